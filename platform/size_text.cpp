/*
 * Turns byte counts into short phrases for memory messages. SizeText divides by 1024 into the
 * largest unit up to TiB. BudgetText takes the holder's own use out of the budget's use to say
 * what is left. SizeAtLeast rounds up, so the figure never reads as less than the bytes.
 */
#include "platform/size_text.h"

#include <algorithm>

#include "platform/system.h"

std::string SizeText(uint64_t Bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  if (Bytes < 1024) return Format("%llu bytes", static_cast<unsigned long long>(Bytes));
  double v = double(Bytes);
  int u = 0;
  while (v >= 1024 && u < 4) v /= 1024, ++u;
  return Format("%.1f %s", v, units[u]);
}

std::string BudgetText(const TMemoryBudget& Budget, int64_t Ours) {
  const int64_t others = Budget.InUse() - Ours;
  if (others <= 0) return "the memory budget of " + SizeText(uint64_t(Budget.Limit()));
  return "the " + SizeText(uint64_t(std::max<int64_t>(0, Budget.Limit() - others))) +
         " left of the memory budget of " + SizeText(uint64_t(Budget.Limit()));
}

std::string SizeAtLeast(uint64_t Bytes) {
  constexpr uint64_t kMiB = uint64_t(1) << 20, kGiB = uint64_t(1) << 30, kTenth = kGiB / 10;
  if (Bytes <= kGiB)
    return Format("%llu MiB", static_cast<unsigned long long>((Bytes + kMiB - 1) / kMiB));
  return Format("%.1f GiB", double((Bytes + kTenth - 1) / kTenth) / 10);
}
