// Queue timers: IPC timers whose expiries push a task handle into a pool queue named by its
// handle word; whichever thread reads that queue runs the callback.
#pragma once

#include <cstdint>
#include <memory>

#include "messaging/timers/ipc_timer.h"
#include "messaging/transport/pool/smq_queue.h"

namespace kxm::ipc {

class cQueueTimer : public cIPCTimer {
 public:
  explicit cQueueTimer(std::shared_ptr<cExecutionRequestManager> manager)
      : cIPCTimer(std::move(manager)) {}
  ~cQueueTimer() override;

  // Opens the writer on the queue with this handle word, gives the timer its task and arms it.
  template <class T, void (T::*F)()>
  bool Create(uint32_t queueHandle, T* object, uint32_t intervalMs, bool repeat) {
    if (!OpenWriter(queueHandle)) {
      KXM_LOG(0, 10118607, "Unable to initialize queue writer in cQueueTimer::Create!");
      return false;
    }
    if (cIPCTimer::Create<T, F>(object) && Arm(intervalMs, repeat)) return true;
    ResetWriter();
    return false;
  }

  void Stop() override;
  bool OnTimerEvent() override;
  bool OnTimerExpired() override;

  // With returnIfBusy a reset that meets another reset or cancel returns true at once.
  bool Reset(uint32_t intervalMs, bool repeat, bool returnIfBusy);
  // With noWait a cancel neither queues behind another nor waits for a running callback.
  bool Cancel(bool noWait);

 private:
  bool OpenWriter(uint32_t queueHandle);
  void ResetWriter();

  kx_smq_ns::QueueWriter m_writer;
  MMSharedPoolPtr m_writerPool;
  uint32_t m_writerHandle = kx_smq_ns::queue::kAnyHandle;
};

}  // namespace kxm::ipc
