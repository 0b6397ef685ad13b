// cCallback: ties one subscription to the daemon's routing. It owns a listener destination
// record in the pool that tells the daemon which receive queue gets the subscription's messages
// and which token to stamp into them; the receive loop turns that token back into this callback
// (only while it lives) and the callback calls its listener. It also tells whether the daemon
// still holds its destination, which decides when its subscriber may be destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "messaging/transport/pool/data_message_ptr.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/sipc_message_ptr.h"

namespace kxm::client {

class cListenerBase;
class cReceiver;
class cSubscriber;

class cCallback {
 public:
  // Listener destination record (payload offsets).
  static constexpr uint32_t kQueueHandle = 0, kTokenLow = 8, kTokenHigh = 12, kPid = 16,
                            kDroppedWord = 20, kRecordSize = 24;

  cCallback(cListenerBase* listener, cSubscriber* subscriber);
  // Releases the destination; the token stops resolving first.
  virtual ~cCallback();
  cCallback(const cCallback&) = delete;
  cCallback& operator=(const cCallback&) = delete;

  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) DestroyIntrusivePointer();
  }
  virtual void DestroyIntrusivePointer() { delete this; }

  // Takes a destination record in the receiver's pool routed to its receive queue (a record
  // held before goes back first); false when none can be had.
  virtual bool Attach(const std::shared_ptr<cReceiver>& receiver);
  virtual bool Reattach(const std::shared_ptr<cReceiver>& /*receiver*/) { return true; }
  // True when the callback has no destination or only its own reference to it is left.
  virtual bool IsIdle();
  // Also tells every delivery cache that a callback it may hold went out of use.
  virtual void Deactivate();
  // Unroutes the destination so that the daemon sends nothing more to it; false when the
  // record cannot be reached.
  virtual bool Detach();
  void Activate() { m_active.store(1, std::memory_order_release); }
  bool IsActive() const { return m_active.load(std::memory_order_acquire) != 0; }

  void Deliver(kxm::message::DataMessagePtr& message);
  void HandleDroppedData(kx_smq_ns::sIPCMessagePtr& notice);
  // Shares a counted reference to the destination into the first 8 bytes of a request payload;
  // false without a destination or when the request already holds one.
  bool DuplicateDestination(uint8_t* requestPayload);
  // Gives the callback's own reference back and drops the pool.
  void ReleaseDestination();

  // Deliveries by the token a message carries; false when it names no live callback.
  static bool DeliverTo(uint64_t wideToken, kxm::message::DataMessagePtr& message);

  // The callback of the last delivery of one receive loop, held by a counted reference so that
  // a run of messages for one subscription resolves its token once instead of taking the token
  // table's locks for each. A token names one callback for the callback's whole life, so the
  // reference only extends that life: it is let go at a different token, when it is the last
  // reference, after any callback's Deactivate (checked every turn of the loop) and when the
  // loop ends. Loop thread only.
  class DeliveryCache {
   public:
    DeliveryCache() = default;
    ~DeliveryCache() { Drop(); }
    DeliveryCache(const DeliveryCache&) = delete;
    DeliveryCache& operator=(const DeliveryCache&) = delete;

    // As DeliverTo.
    bool Deliver(uint64_t wideToken, kxm::message::DataMessagePtr& message);
    // Lets the callback go when a Deactivate happened since it was taken.
    void DropIfStale();
    void Drop();

   private:
    cCallback* m_callback = nullptr;  // counted
    uint64_t m_wideToken = 0;
    uint64_t m_epoch = 0;
  };
  static bool HandleDroppedDataFor(uint32_t token, kx_smq_ns::sIPCMessagePtr& notice);

  uint32_t Token() const { return m_token; }
  uint64_t WideToken() const;
  kx_smq_ns::SharedHandle Destination() const;
  // The destination record's reference count (0 without one).
  int32_t DestinationRefCount();
  // The destination record's payload, null when it cannot be reached.
  uint8_t* DestinationRecord();
  const std::shared_ptr<kxm::ipc::cKXMPool>& Pool() const { return m_pool; }
  cSubscriber* Subscriber() const { return m_subscriber; }

 private:
  bool TryAddRef();
  static cCallback* Acquire(uint32_t token);

  std::atomic<int32_t> m_refs{0};
  std::atomic<uint32_t> m_active{0};
  alignas(8) uint8_t m_destination[8];
  std::shared_ptr<kxm::ipc::cKXMPool> m_pool;
  cListenerBase* m_listener;
  cSubscriber* m_subscriber;
  uint32_t m_token = 0;
};

}  // namespace kxm::client
