#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "app/core/faithful/color_set.h"

namespace {

// The screen's colour count against a plain map, through adds and removes that grow the table,
// empty it again and delete out of the middle of probe runs (which must move later entries back).
TEST(FaithfulColorCount, CountsAsAPlainMapThroughGrowthAndRemoval) {
  struct TCase {
    const char* Name;
    uint32_t Colors;  // the colours drawn from
    int Steps;
    bool Transparent;  // 0 among them
  };
  const TCase cases[] = {
      {"about the 256 limit", 300, 20000, true},
      {"several doublings", 6000, 60000, false},
      {"a photograph's worth", 70000, 200000, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::mt19937 random(7);
    std::vector<uint32_t> palette(c.Colors);
    for (uint32_t i = 0; i < c.Colors; ++i)
      palette[i] = c.Transparent && i == 0 ? 0 : 0xFF000000u | (i * 2654435761u >> 8);
    faithful::TColorCount count;
    std::map<uint32_t, uint32_t> model;
    std::vector<uint32_t> held;  // one entry a counted pixel
    auto check = [&] {
      ASSERT_EQ(count.Size(), model.size());
      for (uint32_t p : palette) {
        const auto at = model.find(p);
        ASSERT_EQ(count.CountOf(p), at == model.end() ? 0u : at->second) << std::hex << p;
      }
    };
    for (int step = 0; step < c.Steps; ++step) {
      // Adds outweigh removes for the first half, removes the second: the table fills and empties.
      const bool add = held.empty() || random() % 100 < (step < c.Steps / 2 ? 70u : 30u);
      if (add) {
        const uint32_t p = palette[random() % c.Colors];
        count.Add(p);
        ++model[p];
        held.push_back(p);
      } else {
        const size_t at = random() % held.size();
        const uint32_t p = held[at];
        held[at] = held.back();
        held.pop_back();
        count.Remove(p);
        if (--model[p] == 0) model.erase(p);
      }
      if (step % (c.Steps / 8) == 0) check();
    }
    check();
    for (uint32_t p : held) count.Remove(p);
    EXPECT_EQ(count.Size(), 0u);
    for (uint32_t p : palette) EXPECT_EQ(count.CountOf(p), 0u);
    count.Clear();
    count.Add(palette[0]);
    EXPECT_EQ(count.Size(), 1u);
  }
}

}  // namespace
