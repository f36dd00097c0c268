#include "tests/reference/lzw_choices_plain.h"

#include <algorithm>

#include "gif/lzw_choices_coder.h"

namespace {

// Walks both strings every time: the reach is the greedy walk itself, nothing kept.
class TPlainReach : lzwchoices::TReachStep {
 public:
  using TReachStep::TReachStep;
  // Whether the string of A reaches strictly further than B's.
  bool Further(size_t I, uint32_t A, uint32_t B) { return Reach(I, A) > Reach(I, B); }
  bool Unbeaten(size_t, uint32_t) { return false; }
  void TableCleared() {}
  void Added(uint32_t) {}
  void Taken(size_t, uint32_t) {}

 private:
  // The position of the first pixel the string of Code (ending at pixel I) cannot take.
  size_t Reach(size_t I, uint32_t Code) {
    size_t j = I + 1;
    const size_t end = std::min(FCount, I + lzwchoices::kReach);
    for (; j < end; ++j) {
      const int32_t next = Step(Code, j);
      if (next < 0) break;
      Code = uint32_t(next);
    }
    return j;
  }
};

}  // namespace

std::vector<uint8_t> CompressWithChoicesPlain(uint8_t BitsPerPixel, const uint8_t* Pixels,
                                              const uint8_t* Alternative, size_t Count,
                                              bool KeepFullTable, size_t GiveUpAbove,
                                              bool GiveUpByPace) {
  return lzwchoices::CodeWithChoices<TPlainReach>(BitsPerPixel, Pixels, Alternative, Count,
                                                  KeepFullTable, GiveUpAbove, GiveUpByPace);
}
