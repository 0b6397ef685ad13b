// The application's listeners and timers. QELmDataCallbackBase receives the decoded messages of
// its subscriptions through onData and is told of its closing through onClose; every handler the
// library calls runs inside a wrapper that logs KXMException and std::exception and goes on.
// QELmTimerCallbackBase owns at most one library timer whose expiries run onTimer on the
// receive-loop thread. QELmCallback is both; the self-deleting and non-self-deleting forms differ
// in what onClose does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/sys/sys_thread_condition.h"
#include "messaging/api/qelm_session.h"
#include "messaging/client/kxm_listener_base.h"
#include "messaging/client/subscriber.h"
#include "messaging/timers/ipc_timer.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "stream/streamable.h"

namespace kx_stream_ns {

// A listener handle: the subscription it stands for and that subscription's subject. Moved, not
// copied, on assignment.
class QELmInbox {
 public:
  QELmInbox() = default;
  QELmInbox(kxm::client::cSubscriber* entry, std::shared_ptr<kxm::message::cSubject> subject)
      : m_entry(entry), m_subject(std::move(subject)) {}
  QELmInbox(QELmInbox&& other) noexcept = default;
  QELmInbox& operator=(QELmInbox&& other) noexcept = default;
  QELmInbox(const QELmInbox&) = delete;
  QELmInbox& operator=(const QELmInbox&) = delete;

  kxm::client::cSubscriber* Entry() const { return m_entry; }
  const std::shared_ptr<kxm::message::cSubject>& Subject() const { return m_subject; }
  // The subject as the application names it (an inbox in its text form).
  QELmSubject GetSubject() const;

 private:
  kxm::client::cSubscriber* m_entry = nullptr;
  std::shared_ptr<kxm::message::cSubject> m_subject;
};

// A handle sharing the subscription's subject as its delivery left it (a later delivery does not
// change it), or an empty handle when the subscription has none.
QELmSubject GetSubscriptionSubject(const QELmInbox& subscription);

// What CreateTimer hands back: the timer, its use count and the repeat flag.
struct QELmTimerHandle {
  std::shared_ptr<kxm::client::cTimer> timer;
  long useCount = 0;
  bool repeat = false;
};

class QELmDataCallbackBase : public kxm::client::cKXMListenerBase {
 public:
  QELmDataCallbackBase() = default;
  ~QELmDataCallbackBase() override;

  QELmInbox CreateListener(QELmSession& session, const std::string& subject, uint16_t service,
                           bool resubscribe);
  QELmInbox CreateInbox(QELmSession& session, uint16_t service, bool resubscribe);
  // Ends one subscription and keeps the others; true when its stop was requested.
  bool RemoveSubscription(kxm::client::cSubscriber* entry);
  // Closes the listener: drops arriving messages from now on, detaches from the receiver and
  // unsubscribes. True when OnClose will come (at once when there was nothing to unsubscribe).
  bool Close();

  void OnDataReceived(kxm::client::cSubscriber* subscriber,
                      kxm::message::DataMessagePtr& message) override;
  void OnClose() override;

  // Data handlers that no class of the system overrides; they end the process.
  virtual void onDataFirst(QELmInbox handle);
  virtual void onDataSecond(QELmInbox handle);
  // The application's message handler; `reply` is the sender on the message's reply subject.
  virtual void onData(QELmSession& session, const QELmSubject& subject, QELmSender* reply,
                      Streamable* object, const QELmInbox& handle);
  virtual void onClose() = 0;

  int32_t OpenSubscriptions() const { return m_open.load(std::memory_order_acquire); }
  const QELmSession& Session() const { return m_session; }

 protected:
  // The session the callback listens on, for the close of subclasses.
  QELmSession& ListenSession() { return m_session; }

 private:
  QELmInbox StartSubscription(QELmSession& session, kxm::message::cSubject& subject,
                              bool resubscribe, const std::string& failure);
  void DispatchPlain(kxm::client::cSubscriber* subscriber, kxm::message::DataMessagePtr& message);
  void DispatchHooked(kxm::client::cSubscriber* subscriber, kxm::message::DataMessagePtr& message);
  // The subject of a listener handle: a copy of the subscription's subject, kept by the receiver
  // that delivers and refilled for its next message while the application holds no share of it
  // (no allocation per message).
  static std::shared_ptr<kxm::message::cSubject> HandleSubject(
      const kxm::client::cSubscriber* subscriber);

  QELmSession m_session;
  std::atomic<int32_t> m_open{0};
  // Limits the lines of messages that fail to decode on this listener: outside input can send
  // them at any rate.
  kxm::sys::LogLimiter m_decodeLimiter;
};

class QELmTimerCallbackBase {
 public:
  QELmTimerCallbackBase() = default;
  QELmTimerCallbackBase(const QELmTimerCallbackBase&) = delete;
  QELmTimerCallbackBase& operator=(const QELmTimerCallbackBase&) = delete;
  virtual ~QELmTimerCallbackBase();
  virtual void onTimer(QELmSession& session, QELmTimerHandle& handle) = 0;

  // Replaces any timer of the object with a new one on the session's receiver; started at once
  // when `start` is set. Throws QELmException.
  QELmTimerHandle CreateTimer(QELmSession& session, uint32_t intervalMs, bool repeat, bool start);
  void CancelTimer();
  // Re-arms the timer; false without timer or for interval 0 with repeat.
  bool SetInterval(int64_t intervalMs, bool repeat);
  bool HasTimer() const { return m_timer != nullptr; }

  // The body of the timer's task on the receive-loop thread.
  void onTimerEntry();

 private:
  std::shared_ptr<kxm::client::cTimer> m_timer;
  bool m_repeat = false;
  QELmSession m_session;
};

class QELmCallback : public QELmDataCallbackBase, public QELmTimerCallbackBase {
 public:
  ~QELmCallback() override = default;
  void onTimer(QELmSession& /*session*/, QELmTimerHandle& /*handle*/) override {}
  // Cancels the timer, then closes the listener.
  bool Close();
};

class SelfDeletingQELmCallback : public QELmCallback {
 public:
  void onClose() override { delete this; }
};

class NonSelfDeletingQELmCallback : public QELmCallback {
 public:
  static constexpr uint32_t kCloseWaitMs = 10000;
  void onClose() override { m_closed.Signal(); }
  // Closes; with `wait`, from a thread other than the receive loop's, waits up to 10000 ms for
  // onClose. False when closing the listener failed.
  bool CloseAndWait(bool wait);

 private:
  kx_coreutils_ns::SYSThreadCondition m_closed{false};
};

// A stand-alone timer object; its close operation deletes it unless overridden.
class QELmTimerCallback : public QELmTimerCallbackBase {
 public:
  QELmTimerCallback(QELmSession& session, int64_t intervalMs, bool repeat, bool start);
  virtual int close();
  // Cancels the timer and runs the close operation inside the wrapper; 0 when it threw.
  int Close();
};

}  // namespace kx_stream_ns
