// One memory budget shared by everything a run holds at once: the decoders of every file in work
// and the frames in flight between decoding and writing. Each holder reserves before it allocates
// and releases what it frees; a reservation that would exceed the limit is refused, and the
// holder then fails its file with a cause that says memory. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/defaults.h"

class TMemoryBudget {
 public:
  static constexpr int64_t kDefaultLimit = kDefaultMemoryBudget;

  explicit TMemoryBudget(int64_t Limit = kDefaultLimit) : FLimit(Limit) {}
  TMemoryBudget(const TMemoryBudget&) = delete;
  TMemoryBudget& operator=(const TMemoryBudget&) = delete;

  // Takes Bytes from the budget; false (and nothing taken) when that would pass the limit.
  bool TryReserve(int64_t Bytes) {
    if (Bytes <= 0) return true;
    int64_t used = FInUse.load(std::memory_order_relaxed);
    const int64_t limit = Limit();
    do {
      if (Bytes > limit - used) return false;
    } while (!FInUse.compare_exchange_weak(used, used + Bytes, std::memory_order_relaxed));
    return true;
  }
  void Release(int64_t Bytes) {
    if (Bytes > 0) FInUse.fetch_sub(Bytes, std::memory_order_relaxed);
  }

  int64_t Limit() const { return FLimit.load(std::memory_order_relaxed); }
  // A new limit: what is held stays (even beyond it); later reservations see the new one.
  void SetLimit(int64_t Limit) { FLimit.store(Limit, std::memory_order_relaxed); }
  int64_t InUse() const { return FInUse.load(std::memory_order_relaxed); }
  int64_t Available() const { return Limit() - InUse(); }

 private:
  std::atomic<int64_t> FLimit;
  std::atomic<int64_t> FInUse{0};
};

// Holds a reservation for its lifetime.
class TBudgetReservation {
 public:
  TBudgetReservation() = default;
  TBudgetReservation(TMemoryBudget* Budget, int64_t Bytes) : FBudget(Budget), FBytes(Bytes) {}
  TBudgetReservation(TBudgetReservation&& Other) noexcept
      : FBudget(Other.FBudget), FBytes(Other.FBytes) {
    Other.FBudget = nullptr;
  }
  TBudgetReservation& operator=(TBudgetReservation&& Other) noexcept {
    if (this != &Other) {
      Reset();
      FBudget = Other.FBudget;
      FBytes = Other.FBytes;
      Other.FBudget = nullptr;
    }
    return *this;
  }
  ~TBudgetReservation() { Reset(); }

  // Reserves Bytes of Budget; an empty reservation when the budget refuses.
  static TBudgetReservation Take(TMemoryBudget& Budget, int64_t Bytes) {
    return Budget.TryReserve(Bytes) ? TBudgetReservation(&Budget, Bytes) : TBudgetReservation();
  }
  explicit operator bool() const { return FBudget != nullptr; }
  void Reset() {
    if (FBudget) FBudget->Release(FBytes);
    FBudget = nullptr;
  }

 private:
  TMemoryBudget* FBudget = nullptr;
  int64_t FBytes = 0;
};

// What one holder has taken from a budget, following what it holds as that grows and shrinks.
class TBudgetAccount {
 public:
  explicit TBudgetAccount(TMemoryBudget& Budget) : FBudget(&Budget) {}
  TBudgetAccount(const TBudgetAccount&) = delete;
  TBudgetAccount& operator=(const TBudgetAccount&) = delete;
  ~TBudgetAccount() { FBudget->Release(FBytes); }

  // Holds Bytes from now on; false (and the account unchanged) when the budget cannot give more.
  bool TrySet(int64_t Bytes) {
    if (Bytes > FBytes && !FBudget->TryReserve(Bytes - FBytes)) return false;
    if (Bytes < FBytes) FBudget->Release(FBytes - Bytes);
    FBytes = Bytes;
    return true;
  }
  void Clear() { TrySet(0); }
  int64_t Bytes() const { return FBytes; }
  TMemoryBudget& Budget() const { return *FBudget; }

 private:
  TMemoryBudget* FBudget;
  int64_t FBytes = 0;
};
