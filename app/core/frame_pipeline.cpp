#include "app/core/frame_pipeline.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>

#include "app/core/thread_pool.h"
#include "platform/size_text.h"

namespace {

// One frame between planning and writing.
struct TSlot {
  std::unique_ptr<TFrameJob> Job;
  std::vector<uint8_t> Bytes;
  std::exception_ptr Error;
  TBudgetReservation Held;  // what the job and its encoding hold
  int64_t HeldBytes = 0;    // that amount, counted until the frame is written
  std::atomic<bool> Done{false};
};

class TPipeline {
 public:
  // The frame being planned has the room of a whole frame (FrameBytes) and one encoding's
  // buffers; once planned, its job keeps what it says it holds.
  TPipeline(IFrameEncoder& Encoder, int64_t FrameBytes, const TPipelineSettings& Settings,
            const TPipelineHooks& Hooks)
      : FEncoder(Encoder),
        FPool(Settings.Pool ? *Settings.Pool : TThreadPool::Shared()),
        FBudget(Settings.Budget),
        FSlotBytes(FrameBytes + Settings.EncodeBytes),
        FEncodeBytes(Settings.EncodeBytes),
        FMaxInFlight(Settings.MaxInFlight ? Settings.MaxInFlight : 64 * FPool.Threads() + 2),
        FMaxHeld(int64_t(Settings.MaxInFlight ? Settings.MaxInFlight : 2 * FPool.Threads() + 2) *
                 FSlotBytes),
        FHooks(Hooks) {}

  // Every way out waits for the encodings still running: they use the encoder and the slots.
  ~TPipeline() {
    FinishInFlight();
    FInFlight.clear();
    if (FBudget) FBudget->Release(FPlanningRoom);
  }

  TPipelineEnd Run(const std::vector<uint32_t>& Order) {
    // The first frame's room is had before anything is written.
    if (!Order.empty()) MakeRoom();
    Write(FEncoder.Header());
    const uint32_t total = uint32_t(Order.size());
    for (uint32_t k = 0; k < total; ++k) {
      if (FHooks.Cancelled && FHooks.Cancelled()) return Cancel();
      WriteFinished(false);
      if (k > 0) MakeRoom();
      const TComposedFrame frame = FHooks.Compose(Order[k]);
      auto slot = std::make_shared<TSlot>();
      slot->Job = FEncoder.Plan(frame, k);
      slot->Held = Hold(*slot);
      IFrameEncoder* encoder = &FEncoder;
      TThreadPool* pool = &FPool;
      FInFlight.push_back(slot);
      struct TUnsubmitted {  // a job that never reached the pool is not waited for
        TSlot* Slot;
        ~TUnsubmitted() {
          if (Slot) Slot->Done.store(true, std::memory_order_release);
        }
      } unsubmitted{slot.get()};
      FPool.SubmitFrameJob([slot, encoder, pool] {
        try {
          slot->Bytes = encoder->Encode(*slot->Job);
        } catch (...) {
          slot->Error = std::current_exception();
        }
        slot->Job.reset();  // its buffers go back for the next frame
        // Given back before Done: once Done is seen, the run may end and its budget go, while
        // this task (and its copy of the slot) is only destroyed afterwards.
        slot->Held.Reset();
        slot->Done.store(true, std::memory_order_release);
        pool->Notify();
      });
      unsubmitted.Slot = nullptr;
      if (FHooks.Progress) FHooks.Progress(k + 1, total);
    }
    while (!FInFlight.empty()) WriteFinished(true);
    Write(FEncoder.Trailer());
    return TPipelineEnd::Written;
  }

 private:
  void FinishInFlight() {
    FPool.HelpUntil([this] {
      for (const auto& slot : FInFlight)
        if (!slot->Done.load(std::memory_order_acquire)) return false;
      return true;
    });
  }

  // A cancel does not hide a failure that came before it: the encodings in flight finish, and the
  // first of them that failed stops the run with its cause instead.
  TPipelineEnd Cancel() {
    FinishInFlight();
    for (const auto& slot : FInFlight)
      if (slot->Error) std::rethrow_exception(slot->Error);
    return TPipelineEnd::Cancelled;
  }

  void Write(const std::vector<uint8_t>& Bytes) {
    if (!Bytes.empty()) FHooks.Write(Bytes.data(), Bytes.size());
  }

  // Writes the finished frames at the head of the queue; with Wait, at least the first.
  void WriteFinished(bool Wait) {
    if (Wait && !FInFlight.empty()) {
      TSlot* first = FInFlight.front().get();
      FPool.HelpUntil([first] { return first->Done.load(std::memory_order_acquire); });
    }
    while (!FInFlight.empty() && FInFlight.front()->Done.load(std::memory_order_acquire)) {
      std::shared_ptr<TSlot> slot = std::move(FInFlight.front());
      FInFlight.pop_front();
      FHeldInFlight -= slot->HeldBytes;
      if (slot->Error) std::rethrow_exception(slot->Error);
      Write(slot->Bytes);
    }
  }

  // Room for one more frame in flight: under the count limit, and a whole frame's room of the
  // budget for planning it.
  void MakeRoom() {
    while (!FInFlight.empty() &&
           (FInFlight.size() >= FMaxInFlight || FHeldInFlight + FSlotBytes > FMaxHeld))
      WriteFinished(true);
    while (FBudget && FPlanningRoom < FSlotBytes) {
      if (FBudget->TryReserve(FSlotBytes - FPlanningRoom)) {
        FPlanningRoom = FSlotBytes;
        return;
      }
      if (FInFlight.empty()) throw Refusal(FSlotBytes);
      WriteFinished(true);
    }
  }

  // What a planned job holds while in flight, taken out of the planning room (and beyond it,
  // waiting for earlier frames to finish while the budget is short): the frames of a file that
  // changes a little at a time take little each, so that many are in flight behind a large one.
  TBudgetReservation Hold(TSlot& Slot) {
    const TFrameJob& Job = *Slot.Job;
    const int64_t need =
        std::max<int64_t>(Job.MemoryBytes, 0) +
        (Job.EncodeBytes >= 0 ? std::min(Job.EncodeBytes, FEncodeBytes) : FEncodeBytes);
    Slot.HeldBytes = need;
    if (!FBudget) {
      FHeldInFlight += need;
      return {};
    }
    if (need > FPlanningRoom) {
      // The job being reserved for is not in flight yet; the others can make room.
      while (!FBudget->TryReserve(need - FPlanningRoom)) {
        if (FInFlight.empty()) throw Refusal(FSlotBytes + need - FPlanningRoom);
        WriteFinished(true);
      }
      FPlanningRoom = need;
    }
    FPlanningRoom -= need;
    FHeldInFlight += need;
    return TBudgetReservation(FBudget, need);
  }

  EMemoryBudget Refusal(int64_t Bytes) const {
    return EMemoryBudget(
        Format("one frame in flight needs %s, more than the memory budget of %s "
               "leaves (%s of it in use)",
               SizeText(uint64_t(Bytes)).c_str(), SizeText(uint64_t(FBudget->Limit())).c_str(),
               SizeText(uint64_t(FBudget->InUse())).c_str()));
  }

  IFrameEncoder& FEncoder;
  TThreadPool& FPool;
  TMemoryBudget* FBudget;
  const int64_t FSlotBytes;
  const int64_t FEncodeBytes;  // what one encoding holds at most besides its job
  // At most so many frames in flight, holding at most what so many whole frames would.
  const size_t FMaxInFlight;
  const int64_t FMaxHeld;
  int64_t FHeldInFlight = 0;
  const TPipelineHooks& FHooks;
  std::deque<std::shared_ptr<TSlot>> FInFlight;
  int64_t FPlanningRoom = 0;  // reserved for the frame planned next
};

}  // namespace

std::vector<uint32_t> ReversedOrder(uint32_t Count, bool PingPong) {
  std::vector<uint32_t> order;
  if (Count == 0) return order;
  order.reserve(PingPong && Count > 1 ? 2 * size_t(Count) - 2 : Count);
  for (uint32_t i = Count; i-- > 0;) order.push_back(i);
  if (PingPong)
    for (uint32_t i = 1; i + 1 < Count; ++i) order.push_back(i);
  return order;
}

TPipelineEnd RunFramePipeline(IFrameEncoder& Encoder, const std::vector<uint32_t>& Order,
                              int64_t FrameBytes, const TPipelineSettings& Settings,
                              const TPipelineHooks& Hooks) {
  TPipeline pipeline(Encoder, FrameBytes, Settings, Hooks);
  return pipeline.Run(Order);
}
