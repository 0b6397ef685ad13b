// Listener subscriptions: add, remove, unsubscribe all, stop completion and renewal after a
// daemon reconnect.
#include "messaging/client/listener_base.h"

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

bool cListenerBase::RemoveLocked(std::list<cSubscriber*>::iterator it, bool flag) {
  cSubscriber* subscriber = *it;
  m_stopping.fetch_add(1, std::memory_order_acq_rel);
  m_subscriptions.erase(it);
  if (!subscriber->Started()) {
    // A renewal failed after a reconnect: nothing is registered, so no stop request goes, but
    // the subscriber still completes like a stopped one and is released.
    if (!subscriber->PostStopComplete()) subscriber->Terminate();
    return true;
  }
  subscriber->SetStarted(false);
  if (subscriber->Callback()) subscriber->Callback()->Deactivate();
  if (!subscriber->Unsubscribe(flag)) {
    m_stopping.fetch_sub(1, std::memory_order_acq_rel);
    m_subscriptions.push_back(subscriber);
    subscriber->SetStarted(true);
    return false;
  }
  return true;
}

bool cListenerBase::RemoveSubscription(cSubscriber* subscriber, bool flag) {
  CriticalSectionLock lock(m_listLock);
  for (auto it = m_subscriptions.begin(); it != m_subscriptions.end(); ++it) {
    if (*it == subscriber) return RemoveLocked(it, flag);
  }
  return false;
}

bool cListenerBase::UnsubscribeAll() {
  {
    CriticalSectionLock lock(m_listLock);
    if (!m_subscriptions.empty() || StoppingCount() != 0) {
      while (!m_subscriptions.empty()) {
        if (!RemoveLocked(m_subscriptions.begin(), false)) return false;
      }
      return true;
    }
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
