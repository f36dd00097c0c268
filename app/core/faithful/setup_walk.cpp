#include "app/core/faithful/setup_walk.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "app/core/faithful/color_set.h"
#include "gif/gif_model.h"
#include "platform/frame_source.h"

using faithful::kMaxColors;
using faithful::LoadPixel;
using faithful::TColorSet;

std::vector<uint32_t> FrameColors(const uint8_t* Bgra, size_t Count) {
  auto colors = std::make_unique<TColorSet>();
  for (size_t i = 0; i < Count; ++i)
    if (Bgra[4 * i + 3] && !colors->Add(LoadPixel(Bgra + 4 * i))) return {};
  return colors->ByUse();
}

namespace {

// The first X from From on, short of End, where Same(pixel of Row, Previous) fails; eight at a
// time while it holds for all of them.
template <typename TSame>
uint32_t RunEnd(const uint8_t* Row, const uint32_t* Previous, uint32_t From, uint32_t End,
                TSame Same) {
  uint32_t x = From;
  for (; x + 8 <= End; x += 8) {
    bool all = true;
    for (uint32_t k = 0; k < 8; ++k) all &= Same(LoadPixel(Row + 4 * (x + k)), Previous[x + k]);
    if (!all) break;
  }
  while (x < End && Same(LoadPixel(Row + 4 * x), Previous[x])) ++x;
  return x;
}

void Mark(TColorBits& Bits, uint8_t I) {
  Bits[I >> 6] |= uint64_t(1) << (I & 63);
}

// The walk's colours by the order they were first seen, their index in it kept by the set; Many
// once there are more than 256.
class TSeenColors {
 public:
  uint8_t IndexOf(uint32_t C) {
    if (C != FLast) {
      FLast = C;
      Many = !FColors->Add(C);
      if (!Many && size_t(FColors->Count()) > FSeen.size()) {
        FColors->SetIndex(C, uint8_t(FSeen.size()));
        FSeen.push_back(C);
      }
      FLastIndex = Many ? 0 : FColors->IndexOf(C);
    }
    return FLastIndex;
  }
  // Of a colour seen before.
  uint8_t SeenIndexOf(uint32_t C) const { return FColors->IndexOf(C); }
  const TColorSet& Set() const { return *FColors; }
  size_t SeenCount() const { return FSeen.size(); }

  bool Many = false;

 private:
  std::unique_ptr<TColorSet> FColors = std::make_unique<TColorSet>();
  std::vector<uint32_t> FSeen;
  uint32_t FLast = 0;
  uint8_t FLastIndex = 0;
};

// Walks the composed frames forward, frame by frame, into the result.
class TTransparencyWalk {
 public:
  TTransparencyWalk(uint32_t Width, uint32_t Height, uint32_t Count)
      : FWidth(Width), FHeight(Height), FCount(Count) {
    TComposedTransparency& r = Result;
    r.Pixels.assign(size_t(Width) * Height, 0);
    r.Filled.assign(Count > 0 ? Count - 1 : 0, TPixelRect{});
    r.Emptied = r.Filled;
    r.Departing.assign(r.Filled.size(), TColorBits{});
    r.Arriving = r.Departing;
    r.Changed = r.Filled;
    r.ChangedCount.assign(r.Filled.size(), 0);
    r.Ends.assign(2, TColorBits{});
    FPrevious.assign(r.Pixels.size(), 0);
  }

  // Changed: the box outside which frame I equals frame I - 1.
  void Frame(uint32_t I, const uint8_t* Bits, const TPixelRect& Changed) {
    const bool every = I == 0 || I + 1 == FCount;  // the ends' colours are kept whole
    TPixelRect scope{0, 0, FWidth, FHeight};
    if (!every)
      scope = {std::min(Changed.Left, FWidth), std::min(Changed.Top, FHeight),
               std::min(Changed.Right, FWidth), std::min(Changed.Bottom, FHeight)};
    const size_t span = size_t(scope.Width()) * 4;
    for (uint32_t y = scope.Top; y < scope.Bottom; ++y) {
      const size_t at = size_t(y) * FWidth;
      // Between the first and the last frame only what changed is looked at: a colour counts
      // each time it is drawn anew, as frames draw only what changed.
      if (!every &&
          std::memcmp(Bits + 4 * (at + scope.Left), FPrevious.data() + at + scope.Left, span) == 0)
        continue;
      // Runs of one colour over one colour before count as their first pixel does: the colour
      // set counts a colour again only where another came between.
      const uint8_t* row = Bits + 4 * at;
      uint32_t* previous = FPrevious.data() + at;
      for (uint32_t x = scope.Left; x < scope.Right;) {
        if (!every) {
          x = RunEnd(row, previous, x, scope.Right, [](uint32_t A, uint32_t B) { return A == B; });
          if (x == scope.Right) break;
        }
        const uint32_t c = LoadPixel(row + 4 * x), before = previous[x];
        const uint32_t end = RunEnd(row, previous, x + 1, scope.Right,
                                    [=](uint32_t A, uint32_t B) { return A == c && B == before; });
        if (every || c != before) {
          Run(I, x, end, y, c, before);
          std::fill(previous + x, previous + end, c);
        }
        x = end;
      }
    }
  }

  // With the last frame selected.
  void Finish(IFrameSource& Source) {
    if (!FColors.Many) {
      RankWalkedColors();
    } else {
      DropColorSets();
      if (FCount > 0) Result.LastColors = FrameColors(Source.FrameBits(), Result.Pixels.size());
    }
  }

  TComposedTransparency Result;

 private:
  // Pixels X to End - 1 of row Y turn from Before into C.
  void Run(uint32_t I, uint32_t X, uint32_t End, uint32_t Y, uint32_t C, uint32_t Before) {
    TComposedTransparency& r = Result;
    const size_t at = size_t(Y) * FWidth + X;
    const uint8_t alpha = uint8_t(C >> 24);
    const TPixelRect box{X, Y, End, Y + 1};
    if (alpha == 0) std::fill_n(r.Pixels.data() + at, End - X, uint8_t(1));
    if (I > 0 && alpha != uint8_t(Before >> 24))
      (alpha ? r.Filled[I - 1] : r.Emptied[I - 1]).Join(box);
    if (I > 0 && C != Before) {
      r.Changed[I - 1].Join(box);
      r.ChangedCount[I - 1] += End - X;
    }
    if (FColors.Many) return;
    if (alpha) {
      const uint8_t index = FColors.IndexOf(C);
      if (I == 0 && !FColors.Many) Mark(r.Ends[0], index);
      if (I + 1 == FCount && !FColors.Many) Mark(r.Ends[1], index);
      if (I > 0 && C != Before && !FColors.Many) Mark(r.Arriving[I - 1], index);
    }
    // Seen in the previous frame.
    if (I > 0 && C != Before && (Before >> 24) && !FColors.Many)
      Mark(r.Departing[I - 1], FColors.SeenIndexOf(Before));
  }

  // Colors, the most drawn first, from the walk's set, whose indices are the order in which the
  // colours were first seen; the steps' sets renamed from those to places in Colors.
  void RankWalkedColors() {
    TComposedTransparency& r = Result;
    r.Colors = FColors.Set().ByUse();
    std::array<uint8_t, kMaxColors> place{};
    for (size_t k = 0; k < r.Colors.size(); ++k)
      place[FColors.SeenIndexOf(r.Colors[k])] = uint8_t(k);
    for (auto* sets : {&r.Departing, &r.Arriving, &r.Ends})
      for (TColorBits& set : *sets) {
        TColorBits moved{};
        for (size_t k = 0; k < FColors.SeenCount(); ++k)
          if (set[k >> 6] >> (k & 63) & 1) Mark(moved, place[k]);
        set = moved;
      }
  }

  // Without Colors the steps' colour sets and changes are not kept.
  void DropColorSets() {
    std::vector<TColorBits>().swap(Result.Departing);
    std::vector<TColorBits>().swap(Result.Arriving);
    std::vector<TPixelRect>().swap(Result.Changed);
    std::vector<uint32_t>().swap(Result.ChangedCount);
    std::vector<TColorBits>().swap(Result.Ends);
  }

  const uint32_t FWidth, FHeight, FCount;
  std::vector<uint32_t> FPrevious;  // the previous frame
  TSeenColors FColors;
};

}  // namespace

TComposedTransparency ComposedTransparency(IFrameSource& Source) {
  const uint32_t count = Source.FrameCount();
  TTransparencyWalk walk(Source.Width(), Source.Height(), count);
  for (uint32_t i = 0; i < count; ++i) {
    if (Source.Select(i)) return {};
    walk.Frame(i, Source.FrameBits(), Source.ChangedArea());
  }
  walk.Finish(Source);
  return std::move(walk.Result);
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

int64_t ComposedTransparencyBytes(uint32_t Width, uint32_t Height, uint32_t Frames,
                                  size_t OutputFrames) {
  // The result's pixels and the previous frame; a box and a colour set per step each way, and a
  // box per output frame.
  return int64_t(Width) * Height * 5 +
         int64_t(Frames) * (3 * int64_t(sizeof(TPixelRect)) + 2 * int64_t(sizeof(TColorBits)) + 4) +
         int64_t(OutputFrames) * int64_t(sizeof(TPixelRect));
}
