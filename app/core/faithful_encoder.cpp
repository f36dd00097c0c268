#include "app/core/faithful_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "gif/gif_model.h"
#include "gif/lzw.h"
#include "platform/graphics.h"
#include "platform/imaging.h"
#include "platform/streams.h"

// The work Plan hands to Encode for one frame.
struct TFaithfulJob : TFrameJob {
  uint32_t Left = 0, Top = 0, Width = 0, Height = 0;
  uint16_t Delay = 0;
  TDisposalMethod Disposal = dmNoDisposal;
  int32_t Loops = -1;  // the looping extension this frame carries, or -1
  // The delay a decoder assumes for this frame when it has no graphic control extension: some
  // reset it to 0, others carry the previous frame's over; only a delay both agree on may go
  // without one.
  uint16_t AssumedDelay = 0;
  std::vector<uint32_t> Pixels;  // the rectangle, rows top to bottom
  // 1 where the pixel is on screen already and may be left to show through; empty: none is.
  std::vector<uint8_t> Unchanged;
  // Some of those show approximations of a quantized frame: drawing them again would change what
  // is displayed where the picture stands still (crawling dither noise), so they must show through.
  bool KeepsApproximations = false;
  // The frame has a transparent index even when none of its pixels is transparent.
  bool DeclaresTransparency = false;
};

namespace {

// Pixels are handled as 0xAARRGGBB (the BGRA bytes read little-endian); a transparent pixel is 0.
// Alpha 0 with any other bits set never occurs in a composed frame: it stands for the pixels of
// the frame before the first.
constexpr uint32_t kUnknown = 1;
constexpr int kMaxColors = 256;

uint32_t Load(const uint8_t* P) {
  uint32_t v;
  std::memcpy(&v, P, sizeof v);
  return v;
}

TGIFColor ToGIF(uint32_t C) {
  return {uint8_t(C >> 16), uint8_t(C >> 8), uint8_t(C)};
}

// The distinct opaque colours of a frame, up to kMaxColors, with an index for each: open
// addressing over twice the capacity (0 is the empty key; opaque colours never are 0).
class TColorSet {
 public:
  // False once the colour would be the 257th.
  bool Add(uint32_t C) { return AddAt(C) >= 0; }
  // Add, answering the colour's slot (-1: the 257th colour).
  int AddAt(uint32_t C) {
    size_t i = Slot(C);
    if (FKeys[i] == C) {
      ++FUses[i];
      return int(i);
    }
    if (FCount == kMaxColors) return -1;
    FKeys[i] = C;
    FUses[i] = 1;
    ++FCount;
    return int(i);
  }
  void SetIndex(uint32_t C, uint8_t Index) { FValues[Slot(C)] = Index; }
  uint8_t IndexOf(uint32_t C) const { return FValues[Slot(C)]; }
  uint8_t IndexAtSlot(size_t Slot) const { return FValues[Slot]; }
  int Count() const { return FCount; }
  std::vector<uint32_t> Sorted() const {
    std::vector<uint32_t> colors;
    for (uint32_t k : FKeys)
      if (k) colors.push_back(k);
    std::sort(colors.begin(), colors.end());
    return colors;
  }
  // The colours, the most often added first.
  std::vector<uint32_t> ByUse() const {
    std::vector<std::pair<uint32_t, uint32_t>> uses;
    for (size_t i = 0; i < kSlots; ++i)
      if (FKeys[i]) uses.push_back({FUses[i], FKeys[i]});
    std::sort(uses.begin(), uses.end(), [](const auto& A, const auto& B) {
      return A.first != B.first ? A.first > B.first : A.second < B.second;
    });
    std::vector<uint32_t> colors;
    for (const auto& u : uses) colors.push_back(u.second);
    return colors;
  }

 private:
  static constexpr size_t kSlots = 1024;
  size_t Slot(uint32_t C) const {
    size_t i = (C * 0x9E3779B1u) >> 22;
    while (FKeys[i] != 0 && FKeys[i] != C) i = (i + 1) & (kSlots - 1);
    return i;
  }
  std::array<uint32_t, kSlots> FKeys{};
  std::array<uint8_t, kSlots> FValues{};
  std::array<uint32_t, kSlots> FUses{};
  int FCount = 0;
};

void ImportColors(TGIFColorMap& Map, const std::vector<uint32_t>& Colors) {
  std::vector<TGIFColor> table;
  table.reserve(Colors.size());
  for (uint32_t c : Colors) table.push_back(ToGIF(c));
  Map.ImportColorMap(table.data(), int(table.size()));
}

// An image with the output's logical screen and global colour table, to write one frame in.
void SetUpImage(TGIFImage& Image, const TEncodeSetup& Setup, const std::vector<uint32_t>& Global) {
  Image.SetWidth(int(Setup.ScreenWidth));
  Image.SetHeight(int(Setup.ScreenHeight));
  if (!Global.empty()) ImportColors(*Image.GlobalColorMap(), Global);
}

// The looping extension on the first frame, then the graphic control extension when the frame
// needs one (a delay, a disposal other than keeping, or a transparent index).
void AddExtensions(TGIFFrame& Frame, const TFaithfulJob& Job, int Transparent) {
  if (Job.Loops >= 0) (new TGIFAppExtNSLoop(&Frame))->SetLoops(uint16_t(Job.Loops));
  if (Job.Delay == 0 && Job.AssumedDelay == 0 && Transparent < 0 && Job.Disposal == dmNoDisposal)
    return;
  auto* gce = new TGIFGraphicControlExtension(&Frame);
  gce->SetDelay(Job.Delay);
  gce->SetDisposal(Job.Disposal);
  if (Transparent >= 0) {
    gce->SetTransparentColorIndex(uint8_t(Transparent));
    gce->SetTransparent(true);
  }
}

std::vector<uint8_t> SaveFrame(TGIFFrame& Frame) {
  TMemoryStream stream;
  Frame.SaveToStream(stream);
  return stream.Bytes();
}

// Where the image descriptor of a frame written by SaveFrame starts: past its extensions.
size_t DescriptorStart(const std::vector<uint8_t>& Frame) {
  size_t at = 0;
  while (at < Frame.size() && Frame[at] == 0x21) {
    at += 2;
    while (at < Frame.size() && Frame[at] != 0) at += size_t(Frame[at]) + 1;
    ++at;
  }
  if (at + 10 > Frame.size() || Frame[at] != 0x2C)
    throw GIFException("A frame was written without its image descriptor");
  return at;
}

// Where its image-data section starts: past the descriptor and its local colour table.
size_t ImageDataStart(const std::vector<uint8_t>& Frame) {
  size_t at = DescriptorStart(Frame);
  const uint8_t packed = Frame[at + 9];
  at += 10;
  if (packed & 0x80) at += size_t(3) << ((packed & 7) + 1);
  if (at >= Frame.size()) throw GIFException("A frame was written without its image data");
  return at;
}

// One frame of exact colours: Local (when not null) becomes its colour table, else it draws with
// the global one. Alternative, when not empty, holds a second index each pixel may take; such a
// frame is given up (empty) as soon as it cannot come out shorter than Beat bytes, or looks
// unlikely to (CompressWithChoices's pace).
// The model writes the frame's records; the image data is coded here, as it takes choices the
// model's encoder does not make (the alternatives, a code size below the table's).
std::vector<uint8_t> SaveExact(TGIFImage& Image, const TFaithfulJob& Job,
                               const std::vector<uint32_t>* Local, int Transparent,
                               const std::vector<uint8_t>& Indices,
                               const std::vector<uint8_t>& Alternative, size_t Beat) {
  Image.Images()->Clear();
  auto* frame = new TGIFFrame(&Image);
  if (Local) ImportColors(*frame->ColorMap(), *Local);
  AddExtensions(*frame, Job, Transparent);
  // The records of a one-pixel frame there, given the rectangle's size after: coding pixels only
  // to replace them would cost as much as coding them.
  frame->ApplyBounds(int(Job.Left), int(Job.Top), 1, 1);
  std::vector<uint8_t> bytes = SaveFrame(*frame);
  const size_t descriptor = DescriptorStart(bytes);
  const uint16_t size[2] = {uint16_t(Job.Width), uint16_t(Job.Height)};
  for (int i = 0; i < 2; ++i) {
    bytes[descriptor + 5 + 2 * size_t(i)] = uint8_t(size[i]);
    bytes[descriptor + 6 + 2 * size_t(i)] = uint8_t(size[i] >> 8);
  }
  const size_t start = ImageDataStart(bytes);
  // The code size follows the largest index the frame uses, not its colour table's size.
  uint8_t largest = 0;
  for (uint8_t i : Indices) largest = std::max(largest, i);
  for (uint8_t i : Alternative) largest = std::max(largest, i);
  uint8_t bits = 2;
  while (bits < bytes[start] && (largest >> bits) != 0) ++bits;
  std::vector<uint8_t> data;
  if (!Alternative.empty()) {
    if (Beat <= start + 1) return {};
    data = CompressWithChoices(bits, Indices.data(), Alternative.data(), Indices.size(), false,
                               Beat == SIZE_MAX ? SIZE_MAX : Beat - start - 1, true);
    if (data.empty()) return {};
  } else {
    TMemoryStream stream;
    TLZWEncoder().Compress(stream, bits, int32_t(Job.Width), int32_t(Job.Height), false,
                           Indices.data(), 256);
    data = stream.Bytes();
  }
  bytes.resize(start);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// A frame of more than 256 colours, reduced by the model (octree, Floyd-Steinberg). Transparent
// pixels take an index of their own: one the reduction left unused, else the least used colour's,
// whose pixels move to their nearest other colour.
std::vector<uint8_t> SaveQuantized(TGIFImage& Image, const TFaithfulJob& Job) {
  const size_t count = Job.Pixels.size();
  // Pixels left to show through: transparent ones and those already on screen.
  auto through = [&Job](size_t I) {
    return Job.Pixels[I] == 0 || (!Job.Unchanged.empty() && Job.Unchanged[I]);
  };
  TBitmap bitmap;
  bitmap.SetPixelFormat(pf24bit);
  bitmap.SetSize(int(Job.Width), int(Job.Height));
  // Transparent pixels take the colour of the opaque pixel before them, which neither adds a
  // colour to the palette nor an edge to the error diffusion.
  uint32_t fill = 0;
  for (uint32_t p : Job.Pixels)
    if (p) {
      fill = p;
      break;
    }
  bool transparent = Job.DeclaresTransparency;
  for (uint32_t y = 0; y < Job.Height; ++y) {
    uint8_t* row = bitmap.ScanLine(int(y));
    const uint32_t* src = Job.Pixels.data() + size_t(y) * Job.Width;
    for (uint32_t x = 0; x < Job.Width; ++x) {
      uint32_t p = src[x];
      if (through(size_t(y) * Job.Width + x)) transparent = true;
      if (p == 0)
        p = fill;
      else
        fill = p;
      row[3 * x] = uint8_t(p);
      row[3 * x + 1] = uint8_t(p >> 8);
      row[3 * x + 2] = uint8_t(p >> 16);
    }
  }

  Image.Images()->Clear();
  TGIFFrame* frame = Image.Add(&bitmap);
  frame->Dormant();
  frame->ApplyBounds(int(Job.Left), int(Job.Top), int(Job.Width), int(Job.Height));
  uint8_t* data = frame->Data();
  std::array<uint64_t, kMaxColors> uses{};
  for (size_t i = 0; i < count; ++i)
    if (!through(i)) ++uses[data[i]];
  TGIFColorMap& map = *frame->ColorMap();
  std::vector<TGIFColor> table(map.Data(), map.Data() + map.Count());
  int used = 0;
  for (int i = 0; i < kMaxColors; ++i)
    if (uses[size_t(i)]) used = i + 1;
  int slot = -1;
  if (transparent) {
    if (used < kMaxColors) {
      slot = used;
    } else {
      const auto least = std::min_element(uses.begin(), uses.end());
      slot = int(least - uses.begin());
      if (*least) {
        // Its pixels move to the nearest remaining colour.
        const TGIFColor gone = table[size_t(slot)];
        int best = -1;
        int bestDistance = 0;
        for (int i = 0; i < kMaxColors; ++i) {
          if (i == slot) continue;
          const int dr = table[size_t(i)].Red - gone.Red, dg = table[size_t(i)].Green - gone.Green,
                    db = table[size_t(i)].Blue - gone.Blue;
          const int d = dr * dr + dg * dg + db * db;
          if (best < 0 || d < bestDistance) best = i, bestDistance = d;
        }
        for (size_t i = 0; i < count; ++i)
          if (data[i] == slot) data[i] = uint8_t(best);
      }
    }
    for (size_t i = 0; i < count; ++i)
      if (through(i)) data[i] = uint8_t(slot);
    used = std::max(used, slot + 1);
  }
  table.resize(size_t(std::max(used, 1)), TGIFColor{0, 0, 0});
  if (slot >= 0) table[size_t(slot)] = TGIFColor{0, 0, 0};
  map.ImportColorMap(table.data(), int(table.size()));
  AddExtensions(*frame, Job, slot);
  return SaveFrame(*frame);
}

// The opaque colours of a frame's rectangle, sorted, and each pixel's rank among them (what a
// transparent pixel's rank holds is never read). The ways below differ only in which pixels show
// through and in the index a table gives each colour, so each pixel's colour is looked up once.
// With All false only the pixels not already on screen are ranked: the frame has too many
// colours for any way but the one that leaves those to show through.
struct TRankedColors {
  std::vector<uint32_t> Colors;
  std::vector<uint8_t> Rank;
  bool All = true;
  bool Fits = false;  // at most 256 colours
  bool Transparent = false;
};

void RankRectColors(const TFaithfulJob& Job, bool All, TRankedColors& Out) {
  const size_t n = Job.Pixels.size();
  const uint32_t* pixels = Job.Pixels.data();
  const uint8_t* skip = All ? nullptr : Job.Unchanged.data();
  auto set = std::make_unique<TColorSet>();
  std::vector<uint16_t> slots(n, 0);
  Out.All = All;
  Out.Fits = false;
  Out.Transparent = false;
  uint32_t last = 0;
  uint16_t lastSlot = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = pixels[i];
    if (p == 0) {
      Out.Transparent = true;
    } else if (!(skip && skip[i])) {
      if (p != last) {
        const int slot = set->AddAt(p);
        if (slot < 0) return;
        last = p;
        lastSlot = uint16_t(slot);
      }
      slots[i] = lastSlot;
    }
  }
  Out.Colors = set->Sorted();
  for (size_t r = 0; r < Out.Colors.size(); ++r) set->SetIndex(Out.Colors[r], uint8_t(r));
  Out.Rank.resize(n);
  for (size_t i = 0; i < n; ++i) Out.Rank[i] = set->IndexAtSlot(slots[i]);
  Out.Fits = true;
}

// Three ways to write a frame: every pixel drawn as it is (Keep), the pixels already on screen
// left to show through (Through), or each of those taking its colour or the transparent index,
// whichever makes the longer LZW string (Either: Keep's colours plus a transparent index). A way
// is exact when its colours (a transparent pixel or index counting as one) fit in 256.
struct TWay {
  bool Through = false, Either = false;
  // An Either that leaves out the colours only unchanged pixels show: those pixels show through,
  // and the frame may code in fewer bits.
  bool Restricted = false;
  std::array<bool, kMaxColors> Draws{};  // by rank: the colours the way draws
  int Count = 0;
  bool Transparent = false;
  bool Fits = false;
};

TWay MakeWay(const TFaithfulJob& Job, const TRankedColors& Ranked, bool Through, bool Either) {
  TWay way;
  way.Through = Through;
  way.Either = Either;
  way.Transparent = Through || Either || Ranked.Transparent || Job.DeclaresTransparency;
  if (Through) {
    const uint32_t* pixels = Job.Pixels.data();
    const uint8_t* unchanged = Job.Unchanged.data();
    for (size_t i = 0, n = Job.Pixels.size(); i < n; ++i)
      if (pixels[i] != 0 && !unchanged[i]) way.Draws[Ranked.Rank[i]] = true;
  } else {
    std::fill_n(way.Draws.begin(), Ranked.Colors.size(), true);
  }
  way.Count = int(std::count(way.Draws.begin(), way.Draws.end(), true));
  way.Fits = way.Count + (way.Transparent ? 1 : 0) <= kMaxColors;
  return way;
}

// Writes a frame's ways, each with the global table when it holds the colours (the first entry
// the frame does not draw serving as its transparent index), and
// with a local table of exactly its colours when there is no global one or that codes in fewer
// bits; the shortest frame wins.
class TShortestFrame {
 public:
  TShortestFrame(TGIFImage& Image, const TFaithfulJob& Job, const TRankedColors& Ranked,
                 const std::vector<uint32_t>& Global,
                 const std::vector<std::pair<uint32_t, uint8_t>>& GlobalIndex)
      : FImage(Image),
        FJob(Job),
        FRanked(Ranked),
        FGlobal(Global),
        FGlobalIndex(GlobalIndex),
        FIndices(Job.Pixels.size()) {}

  void Try(const TWay& Way) {
    // Where leaving the unchanged pixels to show through cost clearly more than drawing them,
    // choosing pixel by pixel rarely pays for its slower coder (by the corpus: in a fifth of such
    // frames, by a few bytes), unless it saves a bit a code.
    if (Way.Either && !Way.Restricted && FShortest[0] != SIZE_MAX && FShortest[1] != SIZE_MAX &&
        FShortest[1] * 20 >= FShortest[0] * 21)
      return;
    // The index each rank takes in the global table, and in a local one.
    std::array<uint8_t, kMaxColors> inGlobal{}, inLocal{};
    std::vector<uint32_t> local;
    bool global = !FGlobal.empty();
    for (size_t r = 0; r < FRanked.Colors.size(); ++r) {
      if (!Way.Draws[r]) continue;
      const int at = global ? GlobalIndexOf(FRanked.Colors[r]) : -1;
      global = at >= 0;
      inGlobal[r] = uint8_t(at);
      inLocal[r] = uint8_t(local.size());
      local.push_back(FRanked.Colors[r]);
    }
    int transparent = -1;
    for (int i = 0; global && transparent < 0 && i < int(FGlobal.size()); ++i)
      if (!Drawn(Way, FGlobal[size_t(i)])) transparent = i;
    if (Way.Transparent && transparent < 0) global = false;
    const int localTransparent = int(local.size());
    if (Way.Transparent) local.push_back(0);
    bool tryLocal = !global || TGIFColorMap::BitsPerPixelOfCount(int(local.size())) <
                                   TGIFColorMap::BitsPerPixelOfCount(int(FGlobal.size()));
    // The slower coder of Either takes only the table that served the other ways best.
    if (Way.Either && global && tryLocal && !FBest.empty()) {
      global = !FBestLocal;
      tryLocal = FBestLocal;
    }
    if (global) Write(Way, inGlobal, nullptr, transparent);
    if (tryLocal) Write(Way, inLocal, &local, Way.Transparent ? localTransparent : -1);
  }

  // The shortest frame. A section this long filled the table several times (one that fills it
  // takes at least 5405 bytes): the winner coded again with the full table kept, where that
  // pays. From the fill on, the bench set and the corpus gain 0.05 % for up to half again the
  // time of a file.
  std::vector<uint8_t> Take() {
    const size_t start = ImageDataStart(FBest);
    if (FBest.size() - start > 16384) {
      const std::vector<uint8_t> kept =
          CompressWithChoices(FBest[start], FBestIndices.data(),
                              FBestAlternative.empty() ? nullptr : FBestAlternative.data(),
                              FBestIndices.size(), true, FBest.size() - start - 1);
      if (!kept.empty() && kept.size() < FBest.size() - start) {
        FBest.resize(start);
        FBest.insert(FBest.end(), kept.begin(), kept.end());
      }
    }
    return std::move(FBest);
  }

 private:
  int GlobalIndexOf(uint32_t C) const {
    const auto at = std::lower_bound(FGlobalIndex.begin(), FGlobalIndex.end(),
                                     std::pair<uint32_t, uint8_t>{C, 0});
    return at != FGlobalIndex.end() && at->first == C ? int(at->second) : -1;
  }
  bool Drawn(const TWay& Way, uint32_t C) const {
    const auto at = std::lower_bound(FRanked.Colors.begin(), FRanked.Colors.end(), C);
    return at != FRanked.Colors.end() && *at == C && Way.Draws[size_t(at - FRanked.Colors.begin())];
  }

  void Write(const TWay& Way, const std::array<uint8_t, kMaxColors>& IndexOf,
             const std::vector<uint32_t>* Local, int Transparent) {
    const uint32_t* pixels = FJob.Pixels.data();
    const uint8_t* rank = FRanked.Rank.data();
    const uint8_t* unchanged = Way.Through || Way.Restricted ? FJob.Unchanged.data() : nullptr;
    const uint8_t t = uint8_t(Transparent);
    uint8_t* out = FIndices.data();
    const size_t n = FJob.Pixels.size();
    if (unchanged) {
      // What a pixel already on screen takes: the transparent index where the way does not draw
      // its colour (Through draws none of them).
      std::array<uint8_t, kMaxColors> onScreen = IndexOf;
      for (size_t r = 0; r < kMaxColors; ++r)
        if (Way.Through || !Way.Draws[r]) onScreen[r] = t;
      const uint8_t* take[2] = {IndexOf.data(), onScreen.data()};
      for (size_t i = 0; i < n; ++i) out[i] = pixels[i] == 0 ? t : take[unchanged[i]][rank[i]];
    } else {
      for (size_t i = 0; i < n; ++i) out[i] = pixels[i] == 0 ? t : IndexOf[rank[i]];
    }
    FAlternative.clear();
    if (Way.Either) {
      FAlternative.resize(n);
      const uint8_t* onScreen = FJob.Unchanged.data();
      for (size_t i = 0; i < n; ++i) FAlternative[i] = onScreen[i] ? t : out[i];
    }
    std::vector<uint8_t> bytes =
        SaveExact(FImage, FJob, Local, Way.Transparent ? Transparent : -1, FIndices, FAlternative,
                  FBest.empty() ? SIZE_MAX : FBest.size());
    if (bytes.empty()) return;
    size_t& shortest = FShortest[Way.Through ? 1 : 0];
    if (!Way.Either) shortest = std::min(shortest, bytes.size());
    if (FBest.empty() || bytes.size() < FBest.size()) {
      FBestLocal = Local != nullptr;
      FBest = std::move(bytes);
      // The next way writes them anew.
      FBestIndices.swap(FIndices);
      FBestAlternative.swap(FAlternative);
      FIndices.resize(n);
    }
  }

  TGIFImage& FImage;
  const TFaithfulJob& FJob;
  const TRankedColors& FRanked;
  const std::vector<uint32_t>& FGlobal;
  const std::vector<std::pair<uint32_t, uint8_t>>& FGlobalIndex;
  std::vector<uint8_t> FBest, FIndices, FAlternative, FBestIndices, FBestAlternative;
  bool FBestLocal = false;
  size_t FShortest[2] = {SIZE_MAX, SIZE_MAX};  // Keep's and Through's shortest frames
};

}  // namespace

std::vector<uint32_t> FrameColors(const uint8_t* Bgra, size_t Count) {
  auto colors = std::make_unique<TColorSet>();
  for (size_t i = 0; i < Count; ++i)
    if (Bgra[4 * i + 3] && !colors->Add(Load(Bgra + 4 * i))) return {};
  return colors->ByUse();
}

namespace {

void Mark(TColorBits& Bits, uint8_t I) {
  Bits[I >> 6] |= uint64_t(1) << (I & 63);
}

// Colors, the most drawn first, from the walk's set, whose indices are the order in which the
// Seen colours were first seen; the steps' sets renamed from those to places in Colors.
void RankWalkedColors(TComposedTransparency& Result, const TColorSet& Colors, size_t Seen) {
  Result.Colors = Colors.ByUse();
  std::array<uint8_t, kMaxColors> place{};
  for (size_t k = 0; k < Result.Colors.size(); ++k)
    place[Colors.IndexOf(Result.Colors[k])] = uint8_t(k);
  for (auto* sets : {&Result.Departing, &Result.Arriving, &Result.Ends})
    for (TColorBits& set : *sets) {
      TColorBits moved{};
      for (size_t k = 0; k < Seen; ++k)
        if (set[k >> 6] >> (k & 63) & 1) Mark(moved, place[k]);
      set = moved;
    }
}

// Without Colors the steps' colour sets and changes are not kept.
void DropColorSets(TComposedTransparency& Result) {
  std::vector<TColorBits>().swap(Result.Departing);
  std::vector<TColorBits>().swap(Result.Arriving);
  std::vector<TPixelRect>().swap(Result.Changed);
  std::vector<uint32_t>().swap(Result.ChangedCount);
  std::vector<TColorBits>().swap(Result.Ends);
}

}  // namespace

TComposedTransparency ComposedTransparency(TGPImage& Source) {
  const uint32_t count = Source.GetFrameCount(FrameDimensionTime);
  const uint32_t width = Source.GetWidth(), height = Source.GetHeight();
  TComposedTransparency result;
  result.Pixels.assign(size_t(width) * height, 0);
  result.Filled.assign(count > 0 ? count - 1 : 0, TPixelRect{});
  result.Emptied = result.Filled;
  result.Departing.assign(result.Filled.size(), TColorBits{});
  result.Arriving = result.Departing;
  result.Changed = result.Filled;
  result.ChangedCount.assign(result.Filled.size(), 0);
  result.Ends.assign(2, TColorBits{});
  std::vector<uint32_t> previous(result.Pixels.size(), 0);  // the previous frame
  auto join = [](TPixelRect& Box, uint32_t X, uint32_t Y) { Box.Join({X, Y, X + 1, Y + 1}); };
  // Colours by the order they were first seen, their index in it kept by the set.
  auto colors = std::make_unique<TColorSet>();
  std::vector<uint32_t> seen;
  bool many = false;
  uint32_t last = 0;
  uint8_t lastIndex = 0;
  auto indexOf = [&](uint32_t C) {
    if (C != last) {
      last = C;
      many = !colors->Add(C);
      if (!many && size_t(colors->Count()) > seen.size()) {
        colors->SetIndex(C, uint8_t(seen.size()));
        seen.push_back(C);
      }
      lastIndex = many ? 0 : colors->IndexOf(C);
    }
    return lastIndex;
  };
  for (uint32_t i = 0; i < count; ++i) {
    if (Source.SelectActiveFrame(FrameDimensionTime, i) != Ok) return {};
    const uint8_t* bits = Source.FrameBits();
    const bool every = i == 0 || i + 1 == count;  // the ends' colours are kept whole
    for (uint32_t y = 0; y < height; ++y) {
      const size_t at = size_t(y) * width;
      // Between the first and the last frame only what changed is looked at: a colour counts
      // each time it is drawn anew, as frames draw only what changed.
      if (!every && std::memcmp(bits + 4 * at, previous.data() + at, size_t(width) * 4) == 0)
        continue;
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t c = Load(bits + 4 * (at + x));
        const uint32_t before = previous[at + x];
        if (!every && c == before) continue;
        const uint8_t alpha = uint8_t(c >> 24);
        if (alpha == 0) result.Pixels[at + x] = 1;
        if (i > 0 && alpha != uint8_t(before >> 24))
          join(alpha ? result.Filled[i - 1] : result.Emptied[i - 1], x, y);
        if (i > 0 && c != before) {
          join(result.Changed[i - 1], x, y);
          ++result.ChangedCount[i - 1];
        }
        if (!many) {
          if (alpha) {
            const uint8_t index = indexOf(c);
            if (i == 0 && !many) Mark(result.Ends[0], index);
            if (i + 1 == count && !many) Mark(result.Ends[1], index);
            if (i > 0 && c != before && !many) Mark(result.Arriving[i - 1], index);
          }
          // Seen in the previous frame.
          if (i > 0 && c != before && (before >> 24) && !many)
            Mark(result.Departing[i - 1], colors->IndexOf(before));
        }
        previous[at + x] = c;
      }
    }
  }
  if (!many) {
    RankWalkedColors(result, *colors, seen.size());
  } else {
    DropColorSets(result);
    // The last frame is selected.
    if (count > 0) result.LastColors = FrameColors(Source.FrameBits(), result.Pixels.size());
  }
  if (Source.SelectActiveFrame(FrameDimensionTime, 0) != Ok) return {};
  return result;
}

std::vector<TPixelRect> ClearBounds(const TComposedTransparency& Transparency,
                                    const std::vector<uint32_t>& Order) {
  std::vector<TPixelRect> bounds;
  if (Transparency.Pixels.empty()) return bounds;
  for (size_t k = 0; k < Order.size(); ++k) {
    TPixelRect box;
    if (k + 1 < Order.size()) {
      const uint32_t a = Order[k], b = Order[k + 1];
      // Going backwards, what the step b -> a filled turns transparent again.
      if (b + 1 == a) box = Transparency.Filled[b];
      if (a + 1 == b) box = Transparency.Emptied[a];
    }
    bounds.push_back(box);
  }
  return bounds;
}

std::vector<uint32_t> RankColors(const TComposedTransparency& Transparency,
                                 const std::vector<uint32_t>& Order, uint64_t& LeftByAll) {
  LeftByAll = 0;
  const size_t n = Transparency.Colors.size();
  if (Transparency.Ends.size() != 2 || n == 0 || Order.empty()) return Transparency.Colors;
  // What each output frame draws, where the walk tells: the first frame everything, and a frame
  // one source frame from the one before what differs between the two.
  std::vector<const TColorBits*> drawn;
  const size_t steps = Transparency.Departing.size();
  if (Order[0] == 0 || Order[0] == steps)
    drawn.push_back(&Transparency.Ends[Order[0] == 0 ? 0 : 1]);
  auto has = [](const TColorBits& Set, size_t C) { return (Set[C >> 6] >> (C & 63) & 1) != 0; };
  for (size_t k = 1; k < Order.size(); ++k) {
    const uint32_t a = Order[k - 1], b = Order[k];
    if (b + 1 != a && a + 1 != b) continue;
    const uint32_t step = std::min(a, b);
    if (step >= steps) continue;
    drawn.push_back(b < a ? &Transparency.Departing[step] : &Transparency.Arriving[step]);
    size_t all = 0;
    for (size_t c = 0; c < n; ++c) all += has(*drawn.back(), c);
    // Drawing the pixels that stay costs little where they are few (long LZW strings of the
    // background): only frames whose box mostly stays count.
    const TPixelRect& box = Transparency.Changed[step];
    const uint64_t changed = Transparency.ChangedCount[step],
                   left = uint64_t(box.Width()) * box.Height() - changed;
    if (all == n && left >= 8 * changed) LeftByAll += left;
  }
  // Two orders (positions in Colors): the most used first, and the colours the most frames draw
  // first. The one whose frames code in fewer bits in all wins: a frame codes in the bits its
  // last colour needs, with room for a transparent index.
  std::vector<uint32_t> byUse(n), byFrames(n), frames(n, 0), position(n);
  for (size_t c = 0; c < n; ++c) byUse[c] = uint32_t(c);
  for (const TColorBits* set : drawn)
    for (size_t c = 0; c < n; ++c) frames[c] += has(*set, c);
  byFrames = byUse;
  std::stable_sort(byFrames.begin(), byFrames.end(),
                   [&](uint32_t A, uint32_t B) { return frames[A] > frames[B]; });
  auto bits = [&](const std::vector<uint32_t>& Ranked) {
    for (size_t k = 0; k < n; ++k) position[Ranked[k]] = uint32_t(k);
    uint64_t total = 0;
    for (const TColorBits* set : drawn) {
      uint32_t entries = 1;
      for (size_t c = 0; c < n; ++c)
        if (has(*set, c)) entries = std::max(entries, position[c] + 2);
      total += uint64_t(std::max(2, TGIFColorMap::BitsPerPixelOfCount(int(entries))));
    }
    return total;
  };
  const std::vector<uint32_t>& ranked = bits(byUse) < bits(byFrames) ? byUse : byFrames;
  std::vector<uint32_t> colors;
  for (uint32_t c : ranked) colors.push_back(Transparency.Colors[c]);
  return colors;
}

void TFaithfulEncoder::Begin(const TEncodeSetup& Setup) {
  if (Setup.ScreenWidth == 0 || Setup.ScreenHeight == 0 || Setup.ScreenWidth > 65535 ||
      Setup.ScreenHeight > 65535)
    throw GIFException("Invalid image size");
  FSetup = Setup;
  const size_t pixels = size_t(Setup.ScreenWidth) * Setup.ScreenHeight;
  FMayClear.clear();
  if (Setup.TransparentPixels.size() == pixels)
    FMayClear = Setup.TransparentPixels;
  else if (Setup.MayBeTransparent)
    FMayClear.assign(pixels, 1);
  FAnyClear = std::find(FMayClear.begin(), FMayClear.end(), 1) != FMayClear.end();
  if (!FAnyClear) std::vector<uint8_t>().swap(FMayClear);
  FBounds =
      Setup.ClearBounds.size() == Setup.FrameCount ? Setup.ClearBounds : std::vector<TPixelRect>();
  std::vector<uint8_t>().swap(FSetup.TransparentPixels);
  std::vector<TPixelRect>().swap(FSetup.ClearBounds);

  FGlobal.clear();
  FGlobalIndex.clear();
  // The source's colours in their order (the most used first, when the setup knows), once each.
  std::vector<uint32_t> colors;
  {
    std::vector<uint32_t> seen;
    for (uint32_t c : Setup.SourceColors) {
      const auto at = std::lower_bound(seen.begin(), seen.end(), c);
      if (at != seen.end() && *at == c) continue;
      seen.insert(at, c);
      colors.push_back(c);
    }
  }
  const size_t needed = colors.size() + (FAnyClear ? 1 : 0);
  FAllExact = !colors.empty() && needed <= kMaxColors;
  // Too many colours for one table: the first frame's then, which its neighbours likely share.
  if (colors.empty() || colors.size() > kMaxColors) colors = Setup.FirstColors;
  if (!colors.empty() && colors.size() <= kMaxColors) {
    // The colours most frames draw first: a frame that draws with the first entries only codes
    // in fewer bits. A frame takes the first entry it does not draw as its transparent index, so
    // a transparent slot comes last, for the frames that draw every colour. It is taken where a
    // transparent source needs it, where it does not widen the table (unchanged pixels can then
    // show through), and where frames that draw every colour leave enough pixels to show
    // through (about eight per byte saved) that it pays for a table twice the size, or for local
    // tables of their own otherwise.
    FGlobal = colors;
    for (size_t i = 0; i < FGlobal.size(); ++i) FGlobalIndex.push_back({FGlobal[i], uint8_t(i)});
    std::sort(FGlobalIndex.begin(), FGlobalIndex.end());
    const int bits = TGIFColorMap::BitsPerPixelOfCount(int(colors.size()));
    const bool free = TGIFColorMap::BitsPerPixelOfCount(int(colors.size()) + 1) == bits;
    const bool pays = colors == Setup.SourceColors && Setup.UnchangedDrawingAll >= uint64_t(24)
                                                                                       << bits;
    if (colors.size() < kMaxColors && (FAnyClear || free || pays)) FGlobal.push_back(0);
  }
  FPreviousDelay = 0;
  FBase.assign(pixels, 0);  // the screen starts fully transparent
  FApprox.assign(pixels, 0);
  FApproxRect = {};
  FHistogram.clear();
  if (FAllExact)
    std::vector<uint32_t>().swap(FPrevious);
  else
    FPrevious.assign(pixels, kUnknown);
}

void TFaithfulEncoder::Count(uint32_t Color, int Delta) {
  if (Color == kUnknown) return;
  if (Delta > 0) {
    ++FHistogram[Color];
  } else {
    auto it = FHistogram.find(Color);
    if (--it->second == 0) FHistogram.erase(it);
  }
}

std::unique_ptr<TFrameJob> TFaithfulEncoder::Plan(const TComposedFrame& Frame,
                                                  uint32_t OutputIndex) {
  const uint32_t width = FSetup.ScreenWidth, height = FSetup.ScreenHeight;
  if (Frame.Width != width || Frame.Height != height || !Frame.Bgra)
    throw GIFException("Frame size differs from the logical screen");
  auto job = std::make_unique<TFaithfulJob>();
  job->OutputIndex = OutputIndex;
  job->Delay = uint16_t(std::min<uint32_t>(Frame.Delay, 65535));
  job->Loops = OutputIndex == 0 ? FSetup.LoopCount : -1;
  // A frame without the extension has the previous frame's delay for a decoder that carries it
  // over (every frame either has the extension or the delay of the one before it).
  job->AssumedDelay = FPreviousDelay;
  FPreviousDelay = job->Delay;

  const bool exactFrame = FAllExact || CountColors(Frame);
  TChanges changes = FindChanges(Frame, OutputIndex);
  TPixelRect rect = changes.Changed;
  if (exactFrame) rect.Join(FApproxRect);
  rect.Join(changes.Clear);
  job->Disposal = changes.Clear.Empty() ? dmNoDisposal : dmBackground;
  // A frame that changes nothing still needs an image: one pixel, which shows what is there.
  if (rect.Empty()) rect = {0, 0, 1, 1};
  // What the first frame leaves uncovered is transparent for giflib and browsers, but the
  // background colour for ImageMagick and Pillow unless the frame has a transparent index.
  job->DeclaresTransparency = OutputIndex == 0 && (rect.Left > 0 || rect.Top > 0 ||
                                                   rect.Right < width || rect.Bottom < height);
  job->Left = rect.Left;
  job->Top = rect.Top;
  job->Width = rect.Width();
  job->Height = rect.Height();

  TBefore before = TakeRect(Frame, *job, exactFrame);
  MarkApproximations(rect, exactFrame);
  if (job->Disposal == dmBackground) ChooseDisposal(*job, changes.Restorable, before);
  job->MemoryBytes = int64_t(job->Pixels.size() * 4 + job->Unchanged.size());
  return job;
}

bool TFaithfulEncoder::CountColors(const TComposedFrame& Frame) {
  // The colours of the whole frame, counted over what changed since the previous one.
  const uint32_t width = FSetup.ScreenWidth;
  const size_t stride = size_t(width) * 4;
  for (uint32_t y = 0; y < FSetup.ScreenHeight; ++y) {
    const uint8_t* row = Frame.Bgra + y * stride;
    uint32_t* previous = FPrevious.data() + size_t(y) * width;
    if (std::memcmp(row, previous, stride) == 0) continue;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t c = Load(row + 4 * x);
      if (c == previous[x]) continue;
      Count(previous[x], -1);
      Count(c, +1);
      previous[x] = c;
    }
  }
  return FHistogram.size() <= kMaxColors;
}

TFaithfulEncoder::TChanges TFaithfulEncoder::FindChanges(const TComposedFrame& Frame,
                                                         uint32_t OutputIndex) const {
  // What differs from the screen, and the opaque pixels at places that some frame needs
  // transparent: the screen must not keep those. Unless told, the next frame may turn any pixel
  // transparent. Restoring what was on screen before this frame instead of clearing is safe only
  // where that was transparent.
  const uint32_t width = FSetup.ScreenWidth, height = FSetup.ScreenHeight;
  const size_t stride = size_t(width) * 4;
  TChanges changes;
  TPixelRect next{0, 0, width, height};
  if (!FBounds.empty()) {
    const TPixelRect& b = FBounds[std::min<size_t>(OutputIndex, FBounds.size() - 1)];
    next = {std::min(b.Left, width), std::min(b.Top, height), std::min(b.Right, width),
            std::min(b.Bottom, height)};
  }
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = Frame.Bgra + y * stride;
    const uint32_t* base = FBase.data() + size_t(y) * width;
    if (FAnyClear && !next.Empty() && y >= next.Top && y < next.Bottom) {
      const uint8_t* may = FMayClear.data() + size_t(y) * width;
      uint32_t left = next.Right, right = 0;
      for (uint32_t x = next.Left; x < next.Right; ++x)
        if (may[x] && row[4 * x + 3]) {
          left = std::min(left, x);
          right = x + 1;
          if (base[x] != 0) changes.Restorable = false;
        }
      if (left < right) changes.Clear.Join({left, y, right, y + 1});
    }
    if (std::memcmp(row, base, stride) == 0) continue;
    uint32_t left = 0, right = width;
    while (Load(row + 4 * left) == base[left]) ++left;
    while (Load(row + 4 * (right - 1)) == base[right - 1]) --right;
    for (uint32_t x = left; x < right; ++x)
      if (Load(row + 4 * x) == 0 && base[x] != 0)
        throw GIFException("A frame is transparent where the screen was told it never is");
    changes.Changed.Join({left, y, right, y + 1});
  }
  return changes;
}

TFaithfulEncoder::TBefore TFaithfulEncoder::TakeRect(const TComposedFrame& Frame, TFaithfulJob& Job,
                                                     bool ExactFrame) {
  // The rectangle's pixels go to the job, and the screen shows them. Pixels already on screen may
  // show through; in a frame that must be exact, a pixel the screen shows only approximately
  // must be drawn. A clearing frame also keeps what the screen showed before it.
  const uint32_t width = FSetup.ScreenWidth;
  const size_t stride = size_t(width) * 4;
  const bool clears = Job.Disposal == dmBackground;
  const size_t area = size_t(Job.Width) * Job.Height;
  Job.Pixels.resize(area);
  TBefore before;
  before.Pixels.resize(clears ? area : 0);
  before.Approx.resize(clears ? area : 0);
  std::vector<uint8_t> unchanged(area, 0);
  bool any = false;
  for (uint32_t y = 0; y < Job.Height; ++y) {
    const size_t row = size_t(y) * Job.Width;
    uint32_t* pixels = Job.Pixels.data() + row;
    std::memcpy(pixels, Frame.Bgra + (Job.Top + y) * stride + size_t(Job.Left) * 4,
                size_t(Job.Width) * 4);
    const size_t at = size_t(Job.Top + y) * width + Job.Left;
    for (uint32_t x = 0; x < Job.Width; ++x)
      if (pixels[x] != 0 && pixels[x] == FBase[at + x] && (!ExactFrame || !FApprox[at + x])) {
        unchanged[row + x] = 1;
        any = true;
        Job.KeepsApproximations |= FApprox[at + x] != 0;
      }
    if (clears) {
      std::memcpy(before.Pixels.data() + row, FBase.data() + at, size_t(Job.Width) * 4);
      std::memcpy(before.Approx.data() + row, FApprox.data() + at, Job.Width);
      for (uint32_t x = 0; x < Job.Width; ++x) {
        before.KeptByRestore += pixels[x] == FBase[at + x];
        before.KeptByClear += pixels[x] == 0;
      }
    }
    std::memcpy(FBase.data() + at, pixels, size_t(Job.Width) * 4);
  }
  if (any) Job.Unchanged = std::move(unchanged);
  return before;
}

void TFaithfulEncoder::Fill(std::vector<uint8_t>& Mask, const TPixelRect& R, uint8_t Value) const {
  for (uint32_t y = R.Top; y < R.Bottom; ++y)
    std::memset(Mask.data() + size_t(y) * FSetup.ScreenWidth + R.Left, Value, R.Width());
}

void TFaithfulEncoder::MarkApproximations(const TPixelRect& Rect, bool ExactFrame) {
  // A frame of more than 256 colours may be quantized: its rectangle shows approximations until
  // an exact frame draws them again.
  if (ExactFrame) {
    Fill(FApprox, FApproxRect, 0);
    FApproxRect = {};
  } else {
    Fill(FApprox, Rect, 1);
    FApproxRect.Join(Rect);
  }
}

void TFaithfulEncoder::ChooseDisposal(TFaithfulJob& Job, bool Restorable, const TBefore& Before) {
  // A frame that must leave no opaque pixel behind either clears its rectangle or restores what
  // was there before it (which has none): whichever leaves more of this frame's pixels in place,
  // as the next frame is likely to resemble it.
  const uint32_t width = FSetup.ScreenWidth;
  const TPixelRect rect{Job.Left, Job.Top, Job.Left + Job.Width, Job.Top + Job.Height};
  if (Restorable && Before.KeptByRestore > Before.KeptByClear) {
    Job.Disposal = dmPrevious;
    for (uint32_t y = 0; y < Job.Height; ++y) {
      const size_t at = size_t(rect.Top + y) * width + rect.Left, row = size_t(y) * Job.Width;
      std::memcpy(FBase.data() + at, Before.Pixels.data() + row, size_t(Job.Width) * 4);
      std::memcpy(FApprox.data() + at, Before.Approx.data() + row, Job.Width);
    }
    if (std::find(Before.Approx.begin(), Before.Approx.end(), 1) != Before.Approx.end())
      FApproxRect.Join(rect);
  } else {
    for (uint32_t y = rect.Top; y < rect.Bottom; ++y)
      std::fill_n(FBase.data() + size_t(y) * width + rect.Left, rect.Width(), 0u);
    Fill(FApprox, rect, 0);
  }
}

std::vector<uint8_t> TFaithfulEncoder::Encode(TFrameJob& AJob) const {
  const auto& job = static_cast<const TFaithfulJob&>(AJob);
  TGIFImage image;
  SetUpImage(image, FSetup, FGlobal);
  TRankedColors ranked;
  RankRectColors(job, true, ranked);
  if (!ranked.Fits && !job.Unchanged.empty()) RankRectColors(job, false, ranked);
  if (!ranked.Fits) return SaveQuantized(image, job);
  TWay ways[3];
  if (ranked.All && !job.KeepsApproximations) ways[0] = MakeWay(job, ranked, false, false);
  if (!job.Unchanged.empty()) {
    ways[1] = MakeWay(job, ranked, true, false);
    if (ways[0].Fits) ways[2] = MakeWay(job, ranked, false, true);
    // Colours only unchanged pixels show that cost the frame a bit a code: Either leaves them out.
    if (ways[0].Fits && TGIFColorMap::BitsPerPixelOfCount(ways[1].Count + 1) <
                            TGIFColorMap::BitsPerPixelOfCount(ways[0].Count + 1)) {
      ways[2].Restricted = true;
      ways[2].Draws = ways[1].Draws;
      ways[2].Count = ways[1].Count;
    }
  }
  if (!ways[0].Fits && !ways[1].Fits) return SaveQuantized(image, job);
  TShortestFrame shortest(image, job, ranked, FGlobal, FGlobalIndex);
  for (const TWay& way : ways)
    if (way.Fits) shortest.Try(way);
  return shortest.Take();
}

std::vector<uint8_t> TFaithfulEncoder::Header() const {
  TGIFImage image;
  SetUpImage(image, FSetup, FGlobal);
  // The version comes from the frames: one with an extension makes it GIF89a.
  new TGIFGraphicControlExtension(new TGIFFrame(&image));
  TMemoryStream stream;
  image.Header()->SaveToStream(stream);
  return stream.Bytes();
}

std::vector<uint8_t> TFaithfulEncoder::Trailer() const {
  TGIFImage image;
  TMemoryStream stream;
  TGIFTrailer(&image).SaveToStream(stream);
  return stream.Bytes();
}

int64_t ComposedTransparencyBytes(uint32_t Width, uint32_t Height, uint32_t Frames,
                                  size_t OutputFrames) {
  // The result's pixels and the previous frame; a box and a colour set per step each way, and a
  // box per output frame.
  return int64_t(Width) * Height * 5 +
         int64_t(Frames) * (3 * int64_t(sizeof(TPixelRect)) + 2 * int64_t(sizeof(TColorBits)) + 4) +
         int64_t(OutputFrames) * int64_t(sizeof(TPixelRect));
}

int64_t TFaithfulEncoder::EncodeBytes(uint32_t Width, uint32_t Height) {
  // Per pixel of the rectangle (at most the screen): its colour's rank; the indices and the
  // alternatives of the way being written and of the shortest so far; and three image-data
  // sections (the shortest, the one being coded, and its copy while the frame is put together),
  // each at most 12 bits a pixel plus the sub-blocks' lengths. The tables and the model's
  // records fit in the megabyte.
  const int64_t pixels = int64_t(Width) * Height;
  const int64_t section = pixels * 3 / 2 + pixels / 128 + 1024;
  return pixels * 5 + section * 3 + (1 << 20);
}

int64_t TFaithfulEncoder::StateBytes(const TEncodeSetup& Setup) {
  const int64_t pixels = int64_t(Setup.ScreenWidth) * Setup.ScreenHeight;
  // FMayClear, FBase, FApprox. What Plan copies aside for a frame (what a clearing frame's
  // rectangle showed before) comes out of that frame's room in flight, whose encoding share is
  // not in use before the frame is planned.
  int64_t bytes = pixels * (1 + 4 + 1);
  const size_t colors = Setup.SourceColors.size();
  if (colors == 0 || colors + (Setup.MayBeTransparent ? 1 : 0) > size_t(kMaxColors)) {
    // FPrevious, and the histogram of its colours: a frame shows at most a table's colours for
    // each frame drawn, and a map entry takes about 48 bytes.
    bytes += pixels * 4 + std::min<int64_t>(pixels, int64_t(kMaxColors) * Setup.FrameCount) * 48;
  }
  return bytes;
}
