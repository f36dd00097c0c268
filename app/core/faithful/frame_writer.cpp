#include "app/core/faithful/frame_writer.h"

#include <algorithm>
#include <array>
#include <memory>

#include "app/core/faithful/color_set.h"
#include "gif/gif_model.h"
#include "gif/lzw.h"
#include "gif/lzw_choices.h"
#include "platform/graphics.h"
#include "platform/streams.h"

namespace faithful {

namespace {

TGIFColor ToGIF(uint32_t C) {
  return {uint8_t(C >> 16), uint8_t(C >> 8), uint8_t(C)};
}

void ImportColors(TGIFColorMap& Map, const std::vector<uint32_t>& Colors) {
  std::vector<TGIFColor> table;
  table.reserve(Colors.size());
  for (uint32_t c : Colors) table.push_back(ToGIF(c));
  Map.ImportColorMap(table.data(), int(table.size()));
}

// An image with the output's logical screen and global colour table, to write one frame in.
void SetUpImage(TGIFImage& Image, uint32_t Width, uint32_t Height,
                const std::vector<uint32_t>& Global) {
  Image.SetWidth(int(Width));
  Image.SetHeight(int(Height));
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
  std::vector<uint8_t> bytes;
  TAppendStream stream(bytes);
  Frame.SaveToStream(stream);
  return bytes;
}

// One frame of exact colours: Local (when not null) becomes its colour table, else it draws with
// the global one. Start: where its image data starts. The model writes the frame's records; the
// image data is coded here, at a code size below the table's where the indices allow.
std::vector<uint8_t> SaveExact(TGIFImage& Image, const TFaithfulJob& Job,
                               const std::vector<uint32_t>* Local, int Transparent,
                               const std::vector<uint8_t>& Indices, size_t& Start) {
  Image.Images()->Clear();
  auto* frame = new TGIFFrame(&Image);
  if (Local) ImportColors(*frame->ColorMap(), *Local);
  AddExtensions(*frame, Job, Transparent);
  frame->ApplyRecordBounds(int(Job.Left), int(Job.Top), int(Job.Width), int(Job.Height));
  std::vector<uint8_t> bytes;
  TAppendStream stream(bytes);
  frame->SaveRecordsToStream(stream);
  Start = bytes.size();
  // The code size follows the largest index the frame uses, not its colour table's size.
  uint8_t largest = 0;
  for (uint8_t i : Indices) largest = std::max(largest, i);
  uint8_t bits = 2;
  while (bits < frame->CodeSize() && (largest >> bits) != 0) ++bits;
  TLZWEncoder().Compress(stream, bits, int32_t(Job.Width), int32_t(Job.Height), false,
                         Indices.data(), 256);
  return bytes;
}

// The job's rectangle as a 24-bit bitmap for the reduction. Transparent pixels take the colour of
// the opaque pixel before them, which neither adds a colour to the palette nor an edge to the
// error diffusion.
void FillBitmap(TBitmap& Bitmap, const TFaithfulJob& Job) {
  Bitmap.SetPixelFormat(pf24bit);
  Bitmap.SetSize(int(Job.Width), int(Job.Height));
  uint32_t fill = 0;
  for (uint32_t p : Job.Pixels)
    if (p) {
      fill = p;
      break;
    }
  for (uint32_t y = 0; y < Job.Height; ++y) {
    uint8_t* row = Bitmap.ScanLine(int(y));
    const uint32_t* src = Job.Pixels.data() + size_t(y) * Job.Width;
    for (uint32_t x = 0; x < Job.Width; ++x) {
      uint32_t p = src[x];
      if (p == 0)
        p = fill;
      else
        fill = p;
      row[3 * x] = uint8_t(p);
      row[3 * x + 1] = uint8_t(p >> 8);
      row[3 * x + 2] = uint8_t(p >> 16);
    }
  }
}

// The index transparent pixels take in a full table: the least used colour's, whose pixels move
// to their nearest other colour.
int FreeLeastUsed(const std::array<uint64_t, kMaxColors>& Uses, const std::vector<TGIFColor>& Table,
                  uint8_t* Data, size_t Count) {
  const auto least = std::min_element(Uses.begin(), Uses.end());
  const int slot = int(least - Uses.begin());
  if (*least == 0) return slot;
  const TGIFColor gone = Table[size_t(slot)];
  int best = -1;
  int bestDistance = 0;
  for (int i = 0; i < kMaxColors; ++i) {
    if (i == slot) continue;
    const int dr = Table[size_t(i)].Red - gone.Red, dg = Table[size_t(i)].Green - gone.Green,
              db = Table[size_t(i)].Blue - gone.Blue;
    const int d = dr * dr + dg * dg + db * db;
    if (best < 0 || d < bestDistance) best = i, bestDistance = d;
  }
  for (size_t i = 0; i < Count; ++i)
    if (Data[i] == slot) Data[i] = uint8_t(best);
  return slot;
}

// A frame of more than 256 colours, reduced by the model (octree, nearest colour). Transparent
// pixels take an index of their own: one the reduction left unused, else the least used colour's.
std::vector<uint8_t> SaveQuantized(TGIFImage& Image, const TFaithfulJob& Job) {
  const size_t count = Job.Pixels.size();
  // Pixels left to show through: transparent ones and those already on screen.
  std::vector<uint8_t> through(count);
  const uint32_t* pixels = Job.Pixels.data();
  const uint8_t* unchanged = Job.Unchanged.empty() ? nullptr : Job.Unchanged.data();
  uint8_t anyThrough = 0;
  for (size_t i = 0; i < count; ++i) {
    through[i] = uint8_t(pixels[i] == 0) | (unchanged ? unchanged[i] : uint8_t(0));
    anyThrough |= through[i];
  }
  const bool transparent = Job.DeclaresTransparency || anyThrough;
  TBitmap bitmap;
  FillBitmap(bitmap, Job);

  Image.Images()->Clear();
  // Each pixel its nearest palette colour, undithered: on screen content (flat areas, text,
  // anti-aliased edges) that is closer to the source than error diffusion, and diffusion's
  // noise lengthens the LZW code (a third of such a frame's bytes on recordings).
  Image.SetDitherMode(dmNearest);
  TGIFFrame* frame = Image.Add(&bitmap);
  frame->SetBitmap(nullptr);  // only its indices are written
  frame->ApplyBounds(int(Job.Left), int(Job.Top), int(Job.Width), int(Job.Height));
  uint8_t* data = frame->Data();
  // Counted in four tables, so that a run of one index does not wait on its own count.
  std::array<std::array<uint64_t, kMaxColors>, 4> counts{};
  for (size_t i = 0; i < count; ++i) counts[i & 3][data[i]] += uint64_t(!through[i]);
  std::array<uint64_t, kMaxColors> uses{};
  for (size_t c = 0; c < size_t(kMaxColors); ++c)
    uses[c] = counts[0][c] + counts[1][c] + counts[2][c] + counts[3][c];
  TGIFColorMap& map = *frame->ColorMap();
  std::vector<TGIFColor> table(map.Data(), map.Data() + map.Count());
  int used = 0;
  for (int i = 0; i < kMaxColors; ++i)
    if (uses[size_t(i)]) used = i + 1;
  int slot = -1;
  if (transparent) {
    slot = used < kMaxColors ? used : FreeLeastUsed(uses, table, data, count);
    for (size_t i = 0; i < count; ++i) data[i] = through[i] ? uint8_t(slot) : data[i];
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

// The ways to write a frame: every pixel drawn as it is (Keep), the pixels already on screen
// left to show through (Through), or each of those taking its colour or the transparent index
// (Keep's colours plus a transparent index), whichever makes the fewest runs of one index (Runs).
// A way is exact when its colours (a transparent pixel or index counting as one) fit in 256.
struct TWay {
  bool Through = false, Runs = false;
  // A Runs that leaves out the colours only unchanged pixels show: those pixels show through, and
  // the frame may code in fewer bits.
  bool Restricted = false;
  std::array<bool, kMaxColors> Draws{};  // by rank: the colours the way draws
  int Count = 0;
  bool Transparent = false;
  bool Fits = false;
};

TWay MakeWay(const TFaithfulJob& Job, const TRankedColors& Ranked, bool Through, bool Runs) {
  TWay way;
  way.Through = Through;
  way.Runs = Runs;
  way.Transparent = Through || Runs || Ranked.Transparent || Job.DeclaresTransparency;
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
// the frame does not draw serving as its transparent index), else with a local table of exactly
// its colours; the shortest frame wins. A local table where the global one would serve rarely
// wins, even where it codes in fewer bits, so it is not tried.
class TShortestFrame {
 public:
  TShortestFrame(TGIFImage& Image, const TFaithfulJob& Job, const TRankedColors& Ranked,
                 const TGlobalTable& Global)
      : FImage(Image),
        FJob(Job),
        FRanked(Ranked),
        FGlobal(Global.Colors),
        FTable(Global),
        FIndices(Job.Pixels.size()) {}

  void Try(const TWay& Way) {
    // The index each rank takes in the global table, and in a local one.
    std::array<uint8_t, kMaxColors> inGlobal{}, inLocal{};
    std::vector<uint32_t> local;
    bool global = !FGlobal.empty();
    for (size_t r = 0; r < FRanked.Colors.size(); ++r) {
      if (!Way.Draws[r]) continue;
      const int at = global ? FTable.IndexOf(FRanked.Colors[r]) : -1;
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
    if (global)
      Write(Way, inGlobal, nullptr, transparent);
    else
      Write(Way, inLocal, &local, Way.Transparent ? localTransparent : -1);
  }

  // The runs of one index that the last Runs way written made.
  size_t LastRuns() const { return FLastRuns; }

  // The shortest frame. A section this long filled the table several times (one that fills it
  // takes at least 5405 bytes): the winner coded again with the full table kept, where that
  // pays. From the fill on, the bench set and the corpus gain 0.05 % for up to half again the
  // time of a file.
  std::vector<uint8_t> Take() {
    const size_t start = FBestStart;
    if (FBest.size() - start > 16384) {
      const std::vector<uint8_t> kept =
          CompressWithChoices(FBest[start], FBestIndices.data(), nullptr, FBestIndices.size(), true,
                              FBest.size() - start - 1);
      if (!kept.empty() && kept.size() < FBest.size() - start) {
        FBest.resize(start);
        FBest.insert(FBest.end(), kept.begin(), kept.end());
      }
    }
    return std::move(FBest);
  }

 private:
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
    if (Way.Runs) {
      FAlternative.resize(n);
      const uint8_t* onScreen = FJob.Unchanged.data();
      for (size_t i = 0; i < n; ++i) FAlternative[i] = onScreen[i] ? t : out[i];
      FLastRuns = FewestRuns(out, FAlternative.data(), n);
    }
    size_t start = 0;
    std::vector<uint8_t> bytes =
        SaveExact(FImage, FJob, Local, Way.Transparent ? Transparent : -1, FIndices, start);
    if (FBest.empty() || bytes.size() < FBest.size()) {
      FBestStart = start;
      FBest = std::move(bytes);
      // The next way writes them anew.
      FBestIndices.swap(FIndices);
      FIndices.resize(n);
    }
  }

  TGIFImage& FImage;
  const TFaithfulJob& FJob;
  const TRankedColors& FRanked;
  const std::vector<uint32_t>& FGlobal;
  const TGlobalTable& FTable;
  size_t FBestStart = 0;  // where FBest's image data starts
  size_t FLastRuns = 0;
  std::vector<uint8_t> FBest, FIndices, FAlternative, FBestIndices;
};

// Whether leaving the unchanged pixels to show through can pay against drawing them all: not where
// they are too few to make the runs of the transparent index that would (the corpus and the bench
// set lose under 0.01 % by never trying it then).
bool ThroughMayPay(const TFaithfulJob& Job) {
  size_t unchanged = 0;
  for (uint8_t u : Job.Unchanged) unchanged += u;
  return unchanged * 32 >= Job.Unchanged.size();
}

// The runs of one index of Keep and of Through, whichever table they take: each colour has an
// index of its own, and the transparent index is none of theirs.
struct TWayRuns {
  size_t Keep = 0, Through = 0;
};

TWayRuns RunsOf(const TFaithfulJob& Job, const TRankedColors& Ranked) {
  const uint32_t* pixels = Job.Pixels.data();
  const uint8_t* rank = Ranked.Rank.data();
  const uint8_t* unchanged = Job.Unchanged.data();
  TWayRuns runs;
  uint32_t keep = UINT32_MAX, through = UINT32_MAX;
  for (size_t i = 0, n = Job.Pixels.size(); i < n; ++i) {
    const uint32_t k = pixels[i] == 0 ? uint32_t(kMaxColors) : rank[i];
    const uint32_t t = unchanged[i] ? uint32_t(kMaxColors) : k;
    runs.Keep += k != keep;
    runs.Through += t != through;
    keep = k;
    through = t;
  }
  return runs;
}

}  // namespace

size_t FewestRuns(uint8_t* Indices, const uint8_t* Alternative, size_t Count) {
  if (Count == 0) return 0;
  // From[i]: bit s set where state s at pixel i comes from state 1 at pixel i - 1. Both states'
  // steps without a branch: which pixels have a choice follows the picture, unpredictably.
  std::vector<uint8_t> from(Count, 0);
  const uint32_t kFar = UINT32_MAX / 2;
  uint32_t cost0 = 0, cost1 = Alternative[0] != Indices[0] ? 0 : kFar;
  uint32_t before0 = Indices[0], before1 = Alternative[0];
  for (size_t i = 1; i < Count; ++i) {
    const uint32_t value0 = Indices[i], value1 = Alternative[i];
    const uint32_t a0 = cost0 + (before0 != value0), b0 = cost1 + (before1 != value0);
    const uint32_t a1 = cost0 + (before0 != value1), b1 = cost1 + (before1 != value1);
    const bool choice = value1 != value0;
    from[i] = uint8_t(uint32_t(b0 < a0) | uint32_t(choice && b1 < a1) << 1);
    cost0 = std::min(a0, b0);
    cost1 = choice ? std::min(a1, b1) : kFar;
    before0 = value0;
    before1 = value1;
  }
  uint32_t s = cost1 < cost0 ? 1 : 0;
  const size_t runs = size_t(s ? cost1 : cost0) + 1;
  for (size_t i = Count; i-- > 0;) {
    Indices[i] = s ? Alternative[i] : Indices[i];
    s = from[i] >> s & 1;
  }
  return runs;
}

std::vector<uint8_t> WriteFrame(const TFaithfulJob& Job, uint32_t ScreenWidth,
                                uint32_t ScreenHeight, const TGlobalTable& Global) {
  TGIFImage image;
  SetUpImage(image, ScreenWidth, ScreenHeight, Global.Colors);
  TRankedColors ranked;
  RankRectColors(Job, true, ranked);
  if (!ranked.Fits && !Job.Unchanged.empty()) RankRectColors(Job, false, ranked);
  if (!ranked.Fits) return SaveQuantized(image, Job);
  TWay ways[3];
  if (ranked.All && !Job.KeepsApproximations) ways[0] = MakeWay(Job, ranked, false, false);
  if (!Job.Unchanged.empty() && (!ways[0].Fits || ThroughMayPay(Job))) {
    ways[1] = MakeWay(Job, ranked, true, false);
    if (ways[0].Fits) ways[2] = MakeWay(Job, ranked, false, true);
    // Colours only unchanged pixels show that cost the frame a bit a code: Runs leaves them out.
    if (ways[0].Fits && TGIFColorMap::BitsPerPixelOfCount(ways[1].Count + 1) <
                            TGIFColorMap::BitsPerPixelOfCount(ways[0].Count + 1)) {
      ways[2].Restricted = true;
      ways[2].Draws = ways[1].Draws;
      ways[2].Count = ways[1].Count;
    }
  }
  if (!ways[0].Fits && !ways[1].Fits) return SaveQuantized(image, Job);
  TShortestFrame shortest(image, Job, ranked, Global);
  if (ways[2].Fits) {
    // Runs first: drawing every pixel rarely wins against it where it makes a fifth fewer runs,
    // leaving every unchanged pixel to show through where it makes half as many. With the local
    // table left out where the global one serves, the bench set codes 1.4 ways a frame instead
    // of 1.9, the corpus 2.2 instead of 3.8 and corpus/screen 1.9 instead of 3.8, for 0 %,
    // 0.023 % and 0.006 % more bytes.
    shortest.Try(ways[2]);
    const size_t runs = shortest.LastRuns();
    const TWayRuns others = RunsOf(Job, ranked);
    if (ways[0].Fits && runs * 5 > others.Keep * 4) shortest.Try(ways[0]);
    if (ways[1].Fits && runs * 2 > others.Through) shortest.Try(ways[1]);
  } else {
    for (const TWay& way : ways)
      if (way.Fits) shortest.Try(way);
  }
  return shortest.Take();
}

int64_t WriteFrameBytes(uint32_t Width, uint32_t Height) {
  // Per pixel of the rectangle (at most the screen): its colour's rank; the indices and the
  // alternatives of the way being written and of the shortest so far; and three image-data
  // sections (the shortest, the one being coded, and its copy while the frame is put together),
  // each at most 12 bits a pixel plus the sub-blocks' lengths. The tables and the model's
  // records fit in the megabyte.
  const int64_t pixels = int64_t(Width) * Height;
  const int64_t section = pixels * 3 / 2 + pixels / 128 + 1024;
  return pixels * 5 + section * 3 + (1 << 20);
}

}  // namespace faithful
