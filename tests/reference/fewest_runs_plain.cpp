/*
 * Chooses for each pixel either its own index or its alternative so that the row has the fewest
 * runs. It overwrites Indices with the choice and returns the run count. A forward pass keeps the
 * cheapest change count for each state, and a backward walk applies the choices.
 */
#include "tests/reference/fewest_runs_plain.h"

#include <algorithm>
#include <vector>

size_t FewestRunsPlain(uint8_t* Indices, const uint8_t* Alternative, size_t Count) {
  if (Count == 0) return 0;
  // From[i]: bit s set where state s at pixel i comes from state 1 at pixel i - 1.
  std::vector<uint8_t> from(Count, 0);
  const uint32_t kFar = UINT32_MAX / 2;
  // kFar marks a state with no choice of its own, where the alternative equals the index; it is
  // small enough that adding one change cannot wrap.
  uint32_t cost[2] = {0, Alternative[0] != Indices[0] ? 0 : kFar};
  for (size_t i = 1; i < Count; ++i) {
    const uint8_t value[2] = {Indices[i], Alternative[i]};
    const uint8_t before[2] = {Indices[i - 1], Alternative[i - 1]};
    uint32_t next[2];
    for (int s = 0; s < 2; ++s) {
      if (s == 1 && value[1] == value[0]) {
        next[1] = kFar;
        continue;
      }
      const uint32_t a = cost[0] + (before[0] != value[s]), b = cost[1] + (before[1] != value[s]);
      next[s] = std::min(a, b);
      if (b < a) from[i] |= uint8_t(1 << s);
    }
    cost[0] = next[0];
    cost[1] = next[1];
  }
  int s = cost[1] < cost[0] ? 1 : 0;
  const size_t runs = size_t(cost[s]) + 1;
  // Example: Indices {1,2} and Alternative {2,2} end with costs {0, kFar}, so the walk reaches
  // pixel 0 in state 1, Indices becomes {2,2}, and the result is 1 run.
  for (size_t i = Count; i-- > 0;) {
    const int previous = from[i] >> s & 1;
    if (s == 1) Indices[i] = Alternative[i];
    s = previous;
  }
  return runs;
}
