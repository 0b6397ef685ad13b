// QELmSession: the application's handle on the messaging library. It owns one receiver (the
// receive queue and loop of its listeners), creates senders, listeners, inboxes and timers on it
// and runs the receive loop on the calling thread until it is stopped. Copies share the receiver
// and each holds its own library reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_sender.h"
#include "messaging/api/qelm_subject.h"
#include "messaging/client/kxm_receiver.h"
#include "messaging/transport/sys/parse_int64.h"

namespace kx_stream_ns {

class QELmDataCallbackBase;
class QELmTimerCallbackBase;
class QELmInbox;
struct QELmTimerHandle;

// The API's number parsing is the library's (service strings, inbox subjects).
using kxm::sys::ParseDecimalUInt64;
using kxm::sys::ParseHexInt64;
using kxm::sys::ParseInt64;

class QELmSession {
 public:
  // Keeps the daemon text, the service number (low 16 bits of the decimal text) and the value
  // (the network text is not kept), then Init: throws QELmException when the library count is
  // not open or no receiver can be made.
  QELmSession(const std::string& daemon, const std::string& service, const std::string& network,
              int value);
  QELmSession(const QELmSession& other);
  QELmSession& operator=(const QELmSession& other);
  ~QELmSession();

  // Takes a library reference and adopts the receiver, or makes a new one when none is given.
  void Init(std::shared_ptr<kxm::client::cKXMReceiver> receiver = {});
  // Drops the receiver and the library reference.
  void Clear();
  std::shared_ptr<kxm::client::cKXMReceiver> GetReceiver() const { return m_receiver.load(); }
  bool IsInitialized() const { return m_receiver.load() != nullptr; }
  uint16_t GetService() const { return m_service; }
  const std::string& GetDaemon() const { return m_daemon; }
  bool HoldsLibrary() const { return m_library.Holds(); }

  QELmSender CreateSender(const char* subject, int option = 0);
  QELmSender CreateSender(const std::string& subject, int option = 0);
  QELmSender CreateSender(const QELmSubject& subject, int option = 0);
  QELmSender InternalCreateSender(const QELmSubject* subject, int option1, int option2);
  QELmInbox CreateInbox(QELmDataCallbackBase& callback);
  QELmInbox CreateListener(const std::string& subject, QELmDataCallbackBase& callback);
  QELmTimerHandle CreateTimer(QELmTimerCallbackBase& callback, uint32_t intervalMs, bool repeat);

  // Runs the receive loop of the session on the calling thread until Stop; clears the session
  // afterwards. Nothing for no session or one without receiver.
  static void Run(QELmSession* session);
  // Stops the receive loop; a session whose loop is not running is cleared here.
  void Stop();

 private:
  friend class QELmDataCallbackBase;
  friend class QELmTimerCallbackBase;
  friend class QELmAdvisoryCallback;
  // An uninitialised session, the starting state of the copies that callbacks keep.
  QELmSession() = default;

  std::string m_daemon;
  uint16_t m_service = 0;
  int m_value = 0;
  // Atomic: a listener's close clears its session copy on any thread while a delivery on the
  // receive loop reads it.
  std::atomic<std::shared_ptr<kxm::client::cKXMReceiver>> m_receiver;
  detail::QELmFiniHelper m_library;
};

}  // namespace kx_stream_ns
