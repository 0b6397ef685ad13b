// The messaging session: library reference, receiver, factories and the receive loop.
#include "messaging/api/qelm_session.h"

#include "messaging/api/qelm_callback.h"
#include "messaging/client/daemon_monitor.h"
#include "stream/stream_exceptions.h"

namespace kx_stream_ns {

// The cast keeps the low 16 bits of the service number: "70000" becomes 70000 - 65536 = 4464.
QELmSession::QELmSession(const std::string& daemon, const std::string& service,
                         const std::string& /*network*/, int value)
    : m_daemon(daemon),
      m_service(static_cast<uint16_t>(ParseInt64(service.c_str(), 10))),
      m_value(value) {
  Init();
}

QELmSession::QELmSession(const QELmSession& other)
    : m_daemon(other.m_daemon),
      m_service(other.m_service),
      m_value(other.m_value),
      m_receiver(other.m_receiver.load()) {
  if (other.m_library.Holds()) (void)m_library.Acquire();
}

QELmSession& QELmSession::operator=(const QELmSession& other) {
  if (this == &other) return *this;
  m_daemon = other.m_daemon;
  m_service = other.m_service;
  m_value = other.m_value;
  m_receiver.store(other.m_receiver.load());
  if (!other.m_library.Holds()) {
    m_library.Release();
  } else if (!m_library.Holds()) {
    (void)m_library.Acquire();
  }
  return *this;
}

// The exchange tells whether a receiver was still held; after Clear or a finished Run there is
// none, and the release is not repeated here.
QELmSession::~QELmSession() {
  if (m_receiver.exchange(nullptr)) m_library.Release();
}

// The receiver is stored last, so a throw on the way leaves the session without a half-made state:
// a refused second Init keeps the present receiver. The local helper holds its reference through
// all the checks and through the making of the receiver.
void QELmSession::Init(std::shared_ptr<kxm::client::cKXMReceiver> receiver) {
  detail::QELmFiniHelper taken;
  if (!taken.Acquire()) throw QELmException("QELmSession::Init failed to initialize KXM");
  if (m_receiver.load()) throw QELmException("QELmSession::Init attempt to re-init a session");
  if (!receiver) receiver = kxm::client::MakeKXMReceiver();
  if (!receiver) throw QELmException("QELmSession::Init unable to create receiver");
  // The session's own helper takes its reference only once everything has succeeded; the one
  // taken above keeps the count open meanwhile.
  if (!m_library.Holds() && !m_library.Acquire()) {
    throw QELmException("QELmSession::Init failed to initialize KXM");
  }
  m_receiver.store(std::move(receiver));
}

void QELmSession::Clear() {
  // A stop on another thread and the end of Run may both clear: only one releases.
  if (m_receiver.exchange(nullptr)) m_library.Release();
}

QELmSender QELmSession::CreateSender(const char* subject, int option) {
  const QELmSubject s(m_service, subject);
  return InternalCreateSender(&s, 0, option);
}

// Going through the C string form changes how an empty text fails: the handle is built but not
// set, so InternalCreateSender raises its "empty Subject" error instead of the QELmSubject
// constructor raising its own. Text after an embedded NUL is dropped.
QELmSender QELmSession::CreateSender(const std::string& subject, int option) {
  return CreateSender(subject.c_str(), option);
}

QELmSender QELmSession::CreateSender(const QELmSubject& subject, int option) {
  return InternalCreateSender(&subject, 0, option);
}

// The CreateSender forms all end here with option1 as 0 and their own option as option2. The
// subject is only borrowed: it has to live until the sender is constructed, which the local handle
// in the C string form does.
QELmSender QELmSession::InternalCreateSender(const QELmSubject* subject, int option1, int option2) {
  if (!IsInitialized()) {
    throw QELmException("QELmSession::InternalCreateSender called on an unitialized object");
  }
  if (!subject || !subject->IsSet()) {
    throw QELmException("QELmSession::InternalCreateSender called with an empty Subject");
  }
  return QELmSender(*subject->Get(), option1, option2);
}

QELmInbox QELmSession::CreateInbox(QELmDataCallbackBase& callback) {
  return callback.CreateInbox(*this, m_service, true);
}

QELmInbox QELmSession::CreateListener(const std::string& subject, QELmDataCallbackBase& callback) {
  return callback.CreateListener(*this, subject, m_service, true);
}

QELmTimerHandle QELmSession::CreateTimer(QELmTimerCallbackBase& callback, uint32_t intervalMs,
                                         bool repeat) {
  return callback.CreateTimer(*this, intervalMs, repeat, true);
}

void QELmSession::Run(QELmSession* session) {
  if (!session) return;
  // This local reference keeps the receiver alive for the whole loop, even if another thread
  // clears the session meanwhile; the monitor is handed only a raw pointer.
  std::shared_ptr<kxm::client::cKXMReceiver> receiver = session->m_receiver.load();
  if (!receiver) return;
  kxm::client::cDaemonMonitor::Instance()->AddReceiver(receiver.get());
  kxm::client::cReceiver::ReceiveData(receiver);
  session->Clear();
}

void QELmSession::Stop() {
  const std::shared_ptr<kxm::client::cKXMReceiver> receiver = m_receiver.load();
  if (!receiver) return;
  // A false result means that no Run will come to its own Clear, so it is done here. Otherwise the
  // session keeps its receiver until the loop has returned. Should both happen, the exchange in
  // Clear lets one of them release.
  if (!receiver->Stop()) Clear();
}

}  // namespace kx_stream_ns
