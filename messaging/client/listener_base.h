// cListenerBase: a listener's subscription bookkeeping: its subscribers (one per subscribed
// subject), adding one with its callback, removing one or all, telling the listener when its
// last subscription has stopped (OnClose), and renewing the subscriptions after the daemon
// reconnects.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "core/sys/kx_critical_section.h"
#include "messaging/client/receiver_observer.h"
#include "messaging/transport/pool/data_message_ptr.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/sys/subject.h"

namespace kxm::client {

class cCallback;
class cReceiver;
class cSubscriber;
using kxm::message::cSubject;

class cListenerBase : public cReceiverObserver {
 public:
  static constexpr size_t kMaxSubscriptions = 0x3FFFFFFE;

  cListenerBase() = default;
  ~cListenerBase() override;
  cListenerBase(const cListenerBase&) = delete;
  cListenerBase& operator=(const cListenerBase&) = delete;

  // Renews every subscription in the pool that is current now.
  void OnDaemonReconnect() override;

  // Subscribes to `subject` on `receiver`; the new subscriber, or null. An inbox subject gets
  // the daemon's completed form back.
  cSubscriber* AddSubscription(const std::shared_ptr<cReceiver>& receiver, cSubject& subject,
                               bool resubscribe, bool waitForAnswer, uint32_t option1,
                               uint32_t option2);
  // True when the subscriber was found and its stop requested (or it needed none). The listener
  // is not touched afterwards: its last stop may close it at once.
  bool RemoveSubscription(cSubscriber* subscriber, bool flag);
  // Stops every subscription; true when all stops were requested.
  bool UnsubscribeAll();

  virtual void OnTerminate() { TerminateProcess(); }
  virtual void OnDataReceived(cSubscriber* subscriber, kxm::message::DataMessagePtr& message) = 0;
  virtual void OnUnexpected() { TerminateProcess(); }
  virtual void OnDroppedData(cSubscriber* /*subscriber*/, kx_smq_ns::sIPCMessagePtr& /*notice*/) {}
  virtual void OnSubscriptionStopped(cSubscriber* /*subscriber*/) {}
  virtual void OnClose() = 0;

  // A subscription's stop completed (on the receiver's thread).
  void StopCompleted(cSubscriber* subscriber);
  size_t SubscriptionCount() const;
  int32_t StoppingCount() const { return m_stopping.load(std::memory_order_acquire); }

 private:
  static void TerminateProcess();
  // Takes a subscriber out of the list (under the list lock), counting it as stopping.
  void UnlinkLocked(std::list<cSubscriber*>::iterator it);
  // Stops a subscriber taken out of the list, outside the list lock. A stop that cannot be
  // posted to a running loop completes at once: after a true result the listener may be gone.
  // On failure the subscriber goes back into the list.
  bool StopUnlinked(cSubscriber* subscriber, bool flag);

  std::list<cSubscriber*> m_subscriptions;
  kx_coreutils_ns::KXCriticalSection m_listLock{3000};
  std::atomic<int32_t> m_stopping{0};
};

// The subscriber's subject, or a process-wide empty subject for null.
const cSubject& GetSubjectOrEmpty(const cSubscriber* subscriber);

}  // namespace kxm::client
