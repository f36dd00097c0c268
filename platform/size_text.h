// Byte counts in words, for the causes that say memory: beside the memory budget they describe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/memory_budget.h"

// A byte count in words ("1.2 GiB"), and the room a budget has for a holder that has taken Ours
// ("the memory budget of 1.0 GiB", or "the 200.0 MiB left of ..." when others hold some).
std::string SizeText(uint64_t Bytes);
std::string BudgetText(const TMemoryBudget& Budget, int64_t Ours);
// A size to suggest, rounded up so that the figure as written is enough: whole MiB up to a GiB,
// tenths of a GiB above.
std::string SizeAtLeast(uint64_t Bytes);
