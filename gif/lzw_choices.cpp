#include "gif/lzw_choices.h"

#include <algorithm>
#include <utility>

#include "gif/lzw_choices_coder.h"

namespace {

using lzwchoices::kReach;

// The plain way's answers (tests/reference/) with far fewer lookups. The string the coder takes
// next continues the greedy walk of the one it took, so a walk is kept and asked again instead of
// walked again (until the table changes under it); and B's walk is only needed when A's stops
// short of kReach.
class TFastReach : lzwchoices::TReachStep {
 public:
  using TReachStep::TReachStep;
  // Whether the string of A reaches strictly further than B's.
  bool Further(size_t I, uint32_t A, uint32_t B) {
    const size_t end = std::min(FCount, I + kReach);
    const size_t b = Reach(FWalks[0], I, B, end);
    if (b == end) return false;
    return Reach(FWalks[1], I, A, b + 1) > b;
  }
  // Whether no string can reach further than Code's (false: not known).
  bool Unbeaten(size_t I, uint32_t Code) {
    const size_t end = std::min(FCount, I + kReach);
    return Reach(FWalks[0], I, Code, end) == end;
  }
  void TableCleared() { FWalks[0].Start = FWalks[1].Start = SIZE_MAX; }
  // A string was added as an extension of Prefix: only a walk through Prefix could now go
  // another way (a walk looks up extensions of its own codes only).
  void Added(uint32_t Prefix) {
    for (TWalk& w : FWalks) {
      if (w.Start == SIZE_MAX) continue;
      for (size_t p = std::max(w.Start, w.Known > 16 ? w.Known - 16 : 0); p < w.Known; ++p)
        if (w.Codes[p & 15] == Prefix) {
          w.Start = SIZE_MAX;
          break;
        }
    }
  }
  // The coder took Code at pixel I: the walk that holds it is the one to keep.
  void Taken(size_t I, uint32_t Code) {
    if (!Holds(FWalks[0], I, Code) && Holds(FWalks[1], I, Code)) std::swap(FWalks[0], FWalks[1]);
  }

 private:
  // A greedy walk: the codes at positions Start .. Known - 1 (the last 16 in a ring), and
  // whether Known is the pixel where it stopped.
  struct TWalk {
    size_t Start = SIZE_MAX, Known = 0;
    bool Stopped = false;
    uint16_t Codes[16];
  };
  static bool Holds(const TWalk& W, size_t I, uint32_t Code) {
    return W.Start != SIZE_MAX && I >= W.Start && I < W.Known && W.Known - I <= 16 &&
           W.Codes[I & 15] == Code;
  }
  // The reach of Code's string from pixel I when it is below Limit, else Limit.
  size_t Reach(TWalk& W, size_t I, uint32_t Code, size_t Limit) {
    if (!Holds(W, I, Code)) {
      W.Start = I;
      W.Known = I + 1;
      W.Stopped = false;
      W.Codes[I & 15] = uint16_t(Code);
    }
    while (!W.Stopped && W.Known < Limit) {
      const int32_t next = Step(W.Codes[(W.Known - 1) & 15], W.Known);
      if (next < 0) {
        W.Stopped = true;
        break;
      }
      W.Codes[W.Known & 15] = uint16_t(next);
      ++W.Known;
    }
    return std::min(W.Known, Limit);
  }

  TWalk FWalks[2];
};

}  // namespace

std::vector<uint8_t> CompressWithChoices(uint8_t BitsPerPixel, const uint8_t* Pixels,
                                         const uint8_t* Alternative, size_t Count,
                                         bool KeepFullTable, size_t GiveUpAbove,
                                         bool GiveUpByPace) {
  return lzwchoices::CodeWithChoices<TFastReach>(BitsPerPixel, Pixels, Alternative, Count,
                                                 KeepFullTable, GiveUpAbove, GiveUpByPace);
}
