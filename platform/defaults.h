// The defaults every front end shares (the window, kestrine-cli, the browser page): what a run may
// hold at once and how much work one file may ask for. Byte counts are worded by SizeText
// (size_text.h).
#pragma once

#include <cstdint>

// The memory budget of a run: every decoder and every frame in flight is charged to it.
constexpr int64_t kDefaultMemoryBudget = int64_t(1) << 30;  // 1 GiB
// The work limit: a file whose frames x screen pixels pass it is refused at once.
constexpr uint64_t kDefaultWorkLimit = uint64_t(1) << 32;
