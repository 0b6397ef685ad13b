/*
 * Subscribes the server's listeners and hands each received message to the handler of the first
 * table row that takes it. A concrete listener passes its route table to SubjectListener and
 * subscribes in its constructor body through the session held in the server state, so that session
 * must exist before a listener is built. The inbox listener also registers itself in a file-wide
 * pointer, through which its subject can be asked for without an instance.
 */
#include "server/subject_listeners.h"

#include "core/log/logger.h"
#include "server/listener_routes.h"
#include "server/server_state.h"
#include "stream/carriers.h"
#include "stream/header.h"
#include "stream/stream_exceptions.h"

namespace kx_server_ns {

namespace {

kx_stream_ns::QELmSession& ProcessSession() {
  ServerState& state = GetServerState();
  if (!state.session) throw kx_stream_ns::QELmException("the server has no messaging session");
  return *state.session;
}

LSInbox* g_inbox = nullptr;

}  // namespace

// The casts also accept derived classes, so a record built on Header is routed by its own code. A
// null message fails both casts and gives 0.
int32_t TransactionCodeOf(const kx_stream_ns::Streamable* message) {
  if (const auto* header = dynamic_cast<const kx_core_ns::Header*>(message)) return header->trnCode;
  if (const auto* carrier = dynamic_cast<const kx_core_ns::BlindCarrierMessage*>(message))
    return carrier->header.trnCode;
  return 0;
}

void SubjectListener::OnData(kx_stream_ns::QELmSession& session,
                             const kx_stream_ns::QELmSubject& subject,
                             kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* message,
                             const kx_stream_ns::QELmInbox& handle) {
  const kx_stream_ns::QELmSubject replySubject = ReplySubject(reply);
  if (message == nullptr) return;
  const uint16_t classCode = message->GetClassCode();
  const int32_t trnCode = TransactionCodeOf(message);
  // The first matching row ends the search, so a kAnyTrnCode row placed ahead of a specific row of
  // the same class would hide it.
  for (const DispatchRow& row : m_table) {
    if (row.classCode != classCode || (row.trnCode != kAnyTrnCode && row.trnCode != trnCode))
      continue;
    // Set before the handler runs, so that if it throws, the failure is logged with this row's
    // marker.
    m_line = row.line;
    row.handler(DispatchContext{session, subject, replySubject, message, handle});
    return;
  }
}

void SubjectListener::Listen(const std::string& subject) {
  kx_stream_ns::QELmSession& session = ProcessSession();
  m_handle = session.CreateListener(subject, *this);
}

void SubjectListener::ListenOnInbox() {
  kx_stream_ns::QELmSession& session = ProcessSession();
  m_handle = session.CreateInbox(*this);
}

LSSrvSts::LSSrvSts(const std::string& subject) : SubjectListener(ServerStatusRoutes()) {
  Listen(subject);
}

LSVelmSrvr::LSVelmSrvr(const std::string& subject) : SubjectListener(PeerRoutes()) {
  Listen(subject);
}

LSVelmora::LSVelmora(const std::string& subject) : SubjectListener(AdministrationRoutes()) {
  // Subscribing here rather than in the base constructor means a message that arrives at once
  // already meets this class's OnData, with its catch blocks.
  Listen(subject);
}

void LSVelmora::OnData(kx_stream_ns::QELmSession& session, const kx_stream_ns::QELmSubject& subject,
                       kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* message,
                       const kx_stream_ns::QELmInbox& handle) {
  try {
    SubjectListener::OnData(session, subject, reply, message, handle);
  } catch (const kx_stream_ns::KXMException& e) {
    LogReceivedError(10136687, "KXMEXception: %s", e.GetMessage().c_str());
  } catch (const std::exception& e) {
    LogReceivedError(10136688, "KXMEXception: %s", e.what());
  }
}

LSServer::LSServer(const std::string& subject) : SubjectListener(LocalServerRoutes()) {
  Listen(subject);
}

LSInbox::LSInbox() : SubjectListener(InboxRoutes()) {
  ListenOnInbox();
  // Registered only after the subscription succeeded: if ListenOnInbox throws, the destructor does
  // not run and could not clear the pointer.
  g_inbox = this;
}

LSInbox::~LSInbox() {
  // An older inbox destroyed after a newer one was built must leave the newer one registered.
  if (g_inbox == this) g_inbox = nullptr;
}

kx_stream_ns::QELmSubject LSInbox::GetInboxSubject() {
  if (g_inbox == nullptr) return kx_stream_ns::QELmSubject();
  const kx_stream_ns::QELmSubject view = g_inbox->HandleSubject();
  return view.IsSet() ? kx_stream_ns::QELmSubject(view) : kx_stream_ns::QELmSubject();
}

}  // namespace kx_server_ns
