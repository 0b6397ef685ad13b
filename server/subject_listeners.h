// The server's subject listeners. Each routes a message by its class code and, inside a class,
// by the transaction code of its header, through a dispatch table: one row per route with its
// handler and line marker, so every route of a listener reads in one place. A message that no
// row takes is ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "server/dispatch_row.h"
#include "server/listener_callback.h"

namespace kx_server_ns {

// The transaction code of a Header, or of the header of a Request or Reply; 0 for other classes.
int32_t TransactionCodeOf(const kx_stream_ns::Streamable* message);

class SubjectListener : public ListenerCallback {
 public:
  void OnData(kx_stream_ns::QELmSession& session, const kx_stream_ns::QELmSubject& subject,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* message,
              const kx_stream_ns::QELmInbox& handle) override;
  // The subject of the listener handle (for the inbox, the inbox subject).
  kx_stream_ns::QELmSubject HandleSubject() const { return m_handle.GetSubject(); }

 protected:
  explicit SubjectListener(std::span<const DispatchRow> table) : m_table(table) {}
  // Subscribes on the process's session; throws the library's exception on failure.
  void Listen(const std::string& subject);
  void ListenOnInbox();

 private:
  std::span<const DispatchRow> m_table;
  kx_stream_ns::QELmInbox m_handle;
};

// Status replies of every server, on "KXQEL.SrvSts.>".
class LSSrvSts : public SubjectListener {
 public:
  explicit LSSrvSts(const std::string& subject);
};

// Peer servers, on "KXQEL.VS.VS.>".
class LSVelmSrvr : public SubjectListener {
 public:
  explicit LSVelmSrvr(const std::string& subject);
};

// Administration clients, on "KXQEL.VQ.VS.>". A failing branch is logged here and the message
// dropped; it never reaches the dispatch wrapper.
class LSVelmora : public SubjectListener {
 public:
  explicit LSVelmora(const std::string& subject);
  void OnData(kx_stream_ns::QELmSession& session, const kx_stream_ns::QELmSubject& subject,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* message,
              const kx_stream_ns::QELmInbox& handle) override;
};

// Local servers, on "_LOCAL.KXQEL.Server2VelmSrvr" exactly.
class LSServer : public SubjectListener {
 public:
  explicit LSServer(const std::string& subject);
};

// The server's own inbox.
class LSInbox : public SubjectListener {
 public:
  LSInbox();
  ~LSInbox() override;
  // A copy of the inbox subject of the process's inbox listener (empty before there is one).
  static kx_stream_ns::QELmSubject GetInboxSubject();
};

}  // namespace kx_server_ns
