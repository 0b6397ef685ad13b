// Listener subscriptions: add, remove, unsubscribe all, stop completion and renewal after a
// daemon reconnect.
#include "messaging/client/listener_base.h"

#include <algorithm>
#include <cstdlib>

#include "core/sys/critical_section_lock.h"
#include "messaging/client/callback.h"
#include "messaging/client/receiver.h"
#include "messaging/client/subscriber.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::client {

using kx_coreutils_ns::CriticalSectionLock;

cListenerBase::~cListenerBase() {
  CriticalSectionLock lock(m_listLock);
  // Subscribers still listed were never stopped: they go with the listener, and their tokens
  // with them, so that nothing routed to them later reaches anything.
  for (cSubscriber* subscriber : m_subscriptions) cSubscriber::Destroy(subscriber);
  m_subscriptions.clear();
}

void cListenerBase::TerminateProcess() { std::_Exit(-1); }

cSubscriber* cListenerBase::AddSubscription(const std::shared_ptr<cReceiver>& receiver,
                                            cSubject& subject, bool resubscribe, bool waitForAnswer,
                                            uint32_t option1, uint32_t option2) {
  auto* subscriber = new cSubscriber(receiver, subject, this, resubscribe, 0, option1, option2);
  IntrusiveRef<cCallback> callback(new cCallback(this, subscriber));
  if (!callback->Attach(receiver)) {
    callback.Reset();
    cSubscriber::Destroy(subscriber);
    return nullptr;
  }
  if (!subscriber->Start(callback, waitForAnswer, true)) {
    callback.Reset();
    if (subscriber->RequestSent()) {
      // The daemon may still route to the destination: keep it until it is idle.
      if (subscriber->Callback()) subscriber->Callback()->Deactivate();
      subscriber->Abandon();
    } else {
      cSubscriber::Destroy(subscriber);
    }
    return nullptr;
  }
  {
    CriticalSectionLock lock(m_listLock);
    if (m_subscriptions.size() >= kMaxSubscriptions) throw std::length_error("list<T> too long");
    m_subscriptions.push_back(subscriber);
  }
  if (subject.GetKind() == cSubject::kInboxAddress) subject = subscriber->Subject();
  return subscriber;
}

void cListenerBase::UnlinkLocked(std::list<cSubscriber*>::iterator it) {
  // Counted as stopping before it leaves the list: OnClose cannot come while the caller still
  // works on the listener.
  m_stopping.fetch_add(1, std::memory_order_acq_rel);
  m_subscriptions.erase(it);
}

bool cListenerBase::StopUnlinked(cSubscriber* subscriber, bool flag) {
  if (!subscriber->Started()) {
    // A renewal failed after a reconnect: nothing is registered, so no stop request goes, but
    // the subscriber still completes like a stopped one and is released.
    if (!subscriber->PostStopComplete()) subscriber->Terminate();
    return true;
  }
  subscriber->SetStarted(false);
  if (subscriber->Callback()) subscriber->Callback()->Deactivate();
  if (subscriber->Unsubscribe(flag)) return true;
  // No stop was requested, so none completes: the listener is still whole.
  subscriber->SetStarted(true);
  CriticalSectionLock lock(m_listLock);
  m_stopping.fetch_sub(1, std::memory_order_acq_rel);
  m_subscriptions.push_back(subscriber);
  return false;
}

bool cListenerBase::RemoveSubscription(cSubscriber* subscriber, bool flag) {
  {
    CriticalSectionLock lock(m_listLock);
    const auto it = std::find(m_subscriptions.begin(), m_subscriptions.end(), subscriber);
    if (it == m_subscriptions.end()) return false;
    UnlinkLocked(it);
  }
  return StopUnlinked(subscriber, flag);
}

bool cListenerBase::UnsubscribeAll() {
  for (bool first = true;; first = false) {
    cSubscriber* subscriber;
    bool last;
    {
      CriticalSectionLock lock(m_listLock);
      if (m_subscriptions.empty()) {
        if (!first || StoppingCount() != 0) return true;
        break;
      }
      subscriber = m_subscriptions.front();
      UnlinkLocked(m_subscriptions.begin());
      last = m_subscriptions.empty();
    }
    if (!StopUnlinked(subscriber, false)) return false;
    // The last stop may have completed at once and closed the listener, which a self-deleting
    // listener ends by deleting itself.
    if (last) return true;
  }
  OnClose();
  return true;
}

void cListenerBase::StopCompleted(cSubscriber* subscriber) {
  const int32_t left = m_stopping.fetch_sub(1, std::memory_order_acq_rel) - 1;
  bool empty;
  {
    CriticalSectionLock lock(m_listLock);
    empty = m_subscriptions.empty();
  }
  if (left == 0 && empty) {
    OnClose();
  } else {
    OnSubscriptionStopped(subscriber);
  }
}

size_t cListenerBase::SubscriptionCount() const {
  CriticalSectionLock lock(m_listLock);
  return m_subscriptions.size();
}

void cListenerBase::OnDaemonReconnect() {
  {
    CriticalSectionLock lock(m_listLock);
    for (cSubscriber* subscriber : m_subscriptions) {
      const IntrusiveRef<cCallback>& callback = subscriber->Callback();
      bool renewed = false;
      if (callback && callback->Attach(subscriber->Receiver()) && subscriber->Resubscribe()) {
        subscriber->SetStarted(true);
        callback->Activate();
        renewed = subscriber->Subscribe(true, true);
        if (!renewed) {
          callback->Deactivate();
          subscriber->SetStarted(false);
        }
      } else if (callback) {
        callback->Deactivate();
        subscriber->SetStarted(false);
      }
      if (!renewed) {
        char text[200];
        KXM_LOG(0, 10118505, "Unable to resubscribe to subject %s!",
                subscriber->Subject().AsString(text, sizeof text));
      }
    }
  }
  OnDaemonConnected();
}

const cSubject& GetSubjectOrEmpty(const cSubscriber* subscriber) {
  static const cSubject* empty = new cSubject();
  return subscriber ? subscriber->Subject() : *empty;
}

}  // namespace kxm::client
