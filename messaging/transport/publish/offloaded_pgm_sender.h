// cOffloadedPGMSender: a thread ("OffloadedPGMSendThread") with a receive queue in the pool that
// sends PGM data on behalf of publishing threads, so they never wait for shaping or the socket;
// and cPGMDirectSender, the direct path of a PGM publisher that the thread calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/sys/thread_object.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/publish/pgm_sender_collection.h"

namespace kxm::pgm {

using kx_smq_ns::sIPCMessagePtr;

// Results of a hand-over (those of publishing).
constexpr int kSendDone = 0, kSendQueueFull = 2, kSendFailed = 3;

// The publisher side of an offloaded send. A send request names its publisher by a process-local
// token (request_types.h), resolved by the offload thread; a publisher must not be destroyed
// while sends are in flight, which its in-flight count tells.
class cPGMDirectSender {
 public:
  cPGMDirectSender();
  virtual ~cPGMDirectSender();
  cPGMDirectSender(const cPGMDirectSender&) = delete;
  cPGMDirectSender& operator=(const cPGMDirectSender&) = delete;

  // Sends a message directly (the publisher's own path); 0 when it went out.
  virtual int Send(sIPCMessagePtr& message, bool blocking) = 0;

  uint32_t Token() const { return m_token; }
  static cPGMDirectSender* FromToken(uint32_t token);

  void EnterSend() { m_inFlight.fetch_add(1, std::memory_order_acq_rel); }
  void LeaveSend() { m_inFlight.fetch_sub(1, std::memory_order_acq_rel); }
  int32_t InFlight() const { return m_inFlight.load(std::memory_order_acquire); }

 private:
  uint32_t m_token = 0;
  std::atomic<int32_t> m_inFlight{0};
};

class cOffloadedPGMSender : public kx_coreutils_ns::ThreadedReaderBase<cOffloadedPGMSender> {
 public:
  // On the pool manager's current pool.
  explicit cOffloadedPGMSender(bool shaping);
  cOffloadedPGMSender(bool shaping, std::shared_ptr<kxm::ipc::cKXMPool> pool);
  ~cOffloadedPGMSender() override;

  // Creates the receive queue (limit 0: a tenth of the pool's buffers), opens the writer and
  // starts the thread. False (logged) at the first step that fails.
  bool Start(uint32_t limit);
  // The interface's sender of this offloader; unshaped when the offloader does not shape.
  std::shared_ptr<cPGMSender> GetSender(const kxm::net::Address& iface);
  // Hands a message to the thread: kSendDone (the request now holds the message), kSendQueueFull
  // (not blocking and the queue is full) or kSendFailed. On every result the caller's message
  // reference is gone; on all but kSendDone the publisher's in-flight count is taken back.
  int SendDataToOffloadThread(sIPCMessagePtr& message, cPGMDirectSender* publisher, bool blocking);
  // Stops the thread and closes the queue; what is left in it is released unsent.
  bool CloseQueue();

  // Whether everything handed over has been sent (or dropped) and the last stream's edge
  // announced: the send requests pushed and not yet out are counted from before their push until
  // the batch that sent them has gone.
  bool Idle() const { return m_unsent.load(std::memory_order_acquire) <= 0; }
  bool Shaping() const { return m_shaping; }
  uint32_t QueueHandle() const { return m_queueHandle; }
  uint32_t QueueLimit() const { return m_limit; }
  const std::shared_ptr<kxm::ipc::cKXMPool>& Pool() const { return m_pool; }

 protected:
  // Sets the queue's event, so a thread waiting for requests sees its stop at once.
  void WakeReaderThreads(uint32_t) override;

 private:
  uint32_t Run(void* argument);
  void SendData(sIPCMessagePtr& request);
  // Marks the queue stopped and releases what is left in it, unsent.
  void ReleaseQueued();
  // Releases a send request and the message it still holds.
  void DropSendRequest(sIPCMessagePtr& request);
  // Takes an unsent request's send out of its publisher's in-flight count.
  static void LeaveUnsent(const sIPCMessagePtr& request);

  kx_smq_ns::QueueWriter m_writer;
  kx_smq_ns::QueueReader m_reader;
  std::shared_ptr<kxm::ipc::cKXMPool> m_pool;
  cPGMSenderCollection m_senders;
  bool m_shaping;
  uint32_t m_queueHandle = kx_smq_ns::queue::kAnyHandle;
  uint32_t m_limit = 0;
  std::atomic<int64_t> m_unsent{0};
};

}  // namespace kxm::pgm
