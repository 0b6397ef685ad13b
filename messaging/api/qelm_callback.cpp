// Listener and timer callbacks: creation, closing, the handler wrappers and the decoding and
// dispatch of received messages.
#include "messaging/api/qelm_callback.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/log/log_message_stream.h"
#include "core/log/logger.h"
#include "messaging/api/message_hook_registry.h"
#include "messaging/api/qelm_opaque.h"
#include "messaging/client/receiver.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "platform/thread_id.h"
#include "stream/class_registry.h"
#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"

namespace kx_stream_ns {
namespace {

using kxm::client::cSubscriber;
using kxm::message::cSubject;
using kxm::message::DataMessagePtr;

// Runs a handler of the application; KXMException and std::exception are logged on the default
// logger (severity -1) with the handler's own identifiers and texts, and the caller goes on.
template <typename F>
bool Wrapped(uint32_t kxmId, const char* kxmText, uint32_t stdId, const char* stdFormat, F f) {
  try {
    f();
    return true;
  } catch (const KXMException& e) {
    kx_log::LogMessageStream line(kx_log::GetDefaultLogger(), kx_log::kSeverityError, kxmId);
    line << kxmText << e.GetMessage();
    line.Flush();
  } catch (const std::exception& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, stdId, stdFormat, e.what());
  }
  return false;
}

// The payload is a serialised object when it is longer than 2 bytes and starts with "QEL".
// `reader` is at the start of the payload and stays there: the tag is looked at in place when the
// first block holds it, else read through a probe reader of its own.
bool IsSerialised(DataMessagePtr& message, const cKXMDataStreamingReader& reader) {
  if (reader.Remaining() <= 2) return false;
  char tag[3];
  if (const uint8_t* head = reader.Peek(3)) {
    std::memcpy(tag, head, 3);
  } else {
    kxm::message::cStreamingDataBufferReader probe(message.Message());
    if (probe.Read(tag, 3) != 3) return false;
  }
  return tag[0] == 'Q' && tag[1] == 'E' && tag[2] == 'L';
}

std::string GatherPayload(DataMessagePtr& message) {
  kxm::message::cStreamingDataBufferReader reader(message.Message());
  std::string bytes(reader.Remaining(), '\0');
  bytes.resize(reader.Read(bytes.data(), bytes.size()));
  return bytes;
}

// Seconds between the summaries of a listener's decoding failures past its burst.
constexpr uint32_t kDecodeLimitSeconds = 15;

// Decodes the object; on failure walks the error-text hooks and logs with the dispatch's line,
// through the listener's limiter.
bool Decode(ObjectStream& stream, CreatedObject& created, int line, kxm::sys::LogLimiter& limiter) {
  try {
    ExtractNewObject(stream, created);
    return true;
  } catch (const std::exception& e) {
    cErrorTextHookRegistry& errors = cErrorTextHookRegistry::Instance();
    if (errors.HasHooks()) {
      ErrorTextRecord record;
      record.text = "QEL (";
      record.text.append("error").append("): ").append("exception creating object: ");
      record.text.append(e.what());
      errors.Walk(walk_mode::kForward, record);
    }
    kxm::sys::KXM_Log_Msg::SetLimitInterval(kDecodeLimitSeconds);
    if (kxm::sys::KXM_Log_Msg::LogLimitedTo(limiter, kxm::sys::LogTarget::Default,
                                            kx_log::kSeverityError, 10000709,
                                            "QELMessaging, line: %d %s", line, e.what()))
      kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000709, "QELMessaging, line: %d %s",
                                     line, e.what());
    return false;
  }
}

// Gives an extracted object back to its factory when the dispatch ends.
struct ReleaseCreated {
  CreatedObject& created;
  ~ReleaseCreated() { created.Release(); }
};

// Reads the subjects of the message the dispatch holds; an empty subject is logged with the
// dispatch's identifier and text, and ends the dispatch (false).
bool ReadSubjects(DataMessagePtr& held, cSubject& subject, cSubject& reply, bool& hasReply,
                  uint32_t emptyId, const char* emptyText) {
  if (!held.IsValid()) return false;
  subject.SetService(0);
  subject.SetOption(1);
  if (!held.GetSubject(subject) || subject.IsEmpty()) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, emptyId, "%s", emptyText);
    return false;
  }
  hasReply = held.GetReplySubject(reply) && !reply.IsEmpty();
  return true;
}

}  // namespace

QELmSubject QELmInbox::GetSubject() const {
  return m_subject ? QELmSubject::MakeSubjectView(*m_subject) : QELmSubject();
}

QELmSubject GetSubscriptionSubject(const QELmInbox& subscription) {
  return QELmSubject::Share(subscription.Subject());
}

QELmDataCallbackBase::~QELmDataCallbackBase() = default;

QELmInbox QELmDataCallbackBase::StartSubscription(QELmSession& session, cSubject& subject,
                                                  bool resubscribe, const std::string& failure) {
  // Only what this call sets up is undone on failure: an earlier subscription of the callback
  // keeps its receiver and session.
  bool associatedHere = false;
  if (!m_session.IsInitialized()) {
    m_session = session;
    associatedHere = AssociateWithReceiver(m_session.GetReceiver());
  }
  m_open.fetch_add(1, std::memory_order_acq_rel);
  cSubscriber* entry = Start(subject, resubscribe, 0, 0);
  if (entry) return QELmInbox(entry, std::make_shared<cSubject>(subject));
  m_open.fetch_sub(1, std::memory_order_acq_rel);
  if (associatedHere) {
    if (Receiver()) DisassociateFromReceiver();
    if (m_session.IsInitialized()) m_session.Clear();
  }
  throw QELmException(failure);
}

QELmInbox QELmDataCallbackBase::CreateListener(QELmSession& session, const std::string& subject,
                                               uint16_t service, bool resubscribe) {
  if (!session.IsInitialized()) {
    throw QELmException("QELmDataCallbackBase::CreateListener called on an unitialized session");
  }
  if (subject.empty()) {
    throw QELmException("QELmDataCallbackBase::CreateListener called on an empty subject");
  }
  cSubject s;
  s.Init(subject.c_str(), service, 1);
  std::string failure = "QELmSession::CreateListener unable to start listener";
  failure.append(subject);
  return StartSubscription(session, s, resubscribe, failure);
}

QELmInbox QELmDataCallbackBase::CreateInbox(QELmSession& session, uint16_t service,
                                            bool resubscribe) {
  if (!session.IsInitialized()) {
    throw QELmException("QELmDataCallbackBase::CreateInbox called on an unitialized session");
  }
  cSubject s;
  s.SetInboxWords(0, 0);
  s.SetService(service);
  s.SetOption(1);
  return StartSubscription(session, s, resubscribe,
                           "QELmDataCallbackBase::CreateInbox unable to start listener");
}

bool QELmDataCallbackBase::RemoveSubscription(cSubscriber* entry) {
  // Lowered first: the last stop may close the callback at once, and a self-deleting one is
  // gone when the removal returns.
  m_open.fetch_sub(1, std::memory_order_acq_rel);
  if (cListenerBase::RemoveSubscription(entry, false)) return true;
  m_open.fetch_add(1, std::memory_order_acq_rel);
  return false;
}

bool QELmDataCallbackBase::Close() {
  m_open.store(0, std::memory_order_release);
  if (Receiver()) DisassociateFromReceiver();
  if (m_session.IsInitialized()) m_session.Clear();
  return UnsubscribeAll();
}

void QELmDataCallbackBase::OnClose() {
  Wrapped(10000712, "KXMException, QELmCallback::onClose: ", 10000713,
          "std::exception, QELmCallback::onClose: %s", [&] { onClose(); });
}

void QELmDataCallbackBase::onDataFirst(QELmInbox /*handle*/) { std::exit(-1); }
void QELmDataCallbackBase::onDataSecond(QELmInbox /*handle*/) { std::exit(-1); }
void QELmDataCallbackBase::onData(QELmSession&, const QELmSubject&, QELmSender*, Streamable*,
                                  const QELmInbox&) {}

void QELmDataCallbackBase::OnDataReceived(cSubscriber* subscriber, DataMessagePtr& message) {
  if (m_open.load(std::memory_order_acquire) == 0 || !detail::QELmLibraryStarted()) return;
  Wrapped(10000707, "KXMException, QELmCallback::onData: ", 10000708,
          "std::exception, QELmCallback::onData: %s", [&] {
            if (cMessageHookRegistry::Instance().HasHooks()) {
              DispatchHooked(subscriber, message);
            } else {
              DispatchPlain(subscriber, message);
            }
          });
}

std::shared_ptr<cSubject> QELmDataCallbackBase::HandleSubject(const cSubscriber* subscriber) {
  const cSubject& subject = kxm::client::GetSubjectOrEmpty(subscriber);
  // Deliveries run on the loop of the subscriber's receiver; a listener reopened on another
  // session may be in two loops at once, so the kept subject is the receiver's.
  kxm::client::cReceiver* receiver = subscriber ? subscriber->Receiver().get() : nullptr;
  if (!receiver) return std::make_shared<cSubject>(subject);
  std::shared_ptr<cSubject>& kept = receiver->HandleSubjectSlot();
  if (kept.use_count() == 1) {
    // The application's last share may have gone on another thread: what it read there happens
    // before the refill.
    std::atomic_thread_fence(std::memory_order_acquire);
    *kept = subject;
  } else {
    kept = std::make_shared<cSubject>(subject);
  }
  return kept;
}

void QELmDataCallbackBase::DispatchPlain(cSubscriber* subscriber, DataMessagePtr& message) {
  // The receiver's hold is the dispatch's: the receiver gives it back once the dispatch returns,
  // so neither a reference of the dispatch's own nor a move of the hold is needed.
  DataMessagePtr& held = message;
  cSubject subject, reply;
  bool hasReply = false;
  if (!ReadSubjects(held, subject, reply, hasReply, 10000720,
                    "Received empty subject in OnDataIsNOTHooked")) {
    return;
  }
  const QELmSubject view = QELmSubject::MakeSubjectView(subject);

  CreatedObject created;
  const ReleaseCreated release{created};
  std::optional<QELmOpaque> opaque;  // made only for raw data
  Streamable* object = nullptr;
  kxm::message::cStreamingDataBufferReader reader(held.Message());
  if (IsSerialised(held, reader)) {
    ObjectStream stream(reader);
    if (!Decode(stream, created, 834, m_decodeLimiter)) return;
    object = created.object;
  } else {
    object = &opaque.emplace(GatherPayload(held));
  }
  const QELmInbox handle(subscriber, HandleSubject(subscriber));
  if (!hasReply) {
    onData(m_session, view, nullptr, object, handle);
    return;
  }
  const QELmSubject replySubject = QELmSubject::MakeSubjectView(reply);
  QELmSender sender = m_session.InternalCreateSender(&replySubject, 0, 0);
  onData(m_session, view, &sender, object, handle);
}

void QELmDataCallbackBase::DispatchHooked(cSubscriber* subscriber, DataMessagePtr& message) {
  cMessageHookRegistry& hooks = cMessageHookRegistry::Instance();
  DataMessagePtr held;
  cSubject subject, reply;
  bool hasReply = false;
  if (!message.Duplicate(held) || !ReadSubjects(held, subject, reply, hasReply, 10000721,
                                                "Received empty subject in OnDataIsHooked")) {
    return;
  }
  MessageHookContext context;
  context.operation = MessageHookContext::kMakeObject;
  context.session = &m_session;
  context.subject = subject.InboxText();
  // The delivery always gets a sender: an empty one when the message names no reply subject.
  QELmSender sender;
  if (hasReply) {
    const QELmSubject replySubject = QELmSubject::MakeSubjectView(reply);
    sender = m_session.InternalCreateSender(&replySubject, 0, 0);
  }

  CreatedObject created;
  const ReleaseCreated release{created};
  std::unique_ptr<QELmOpaque> opaque;
  {
    kx_coreutils_ns::CriticalSectionLock lock(hooks.Lock());
    if (!hooks.WalkLocked(walk_mode::kForward, context)) {
      kxm::message::cStreamingDataBufferReader reader(held.Message());
      if (IsSerialised(held, reader)) {
        std::unique_ptr<ObjectStream> own;
        ObjectStream* stream = context.reader;
        if (!stream) {
          own = std::make_unique<ObjectStream>(reader);
          stream = own.get();
        }
        if (!Decode(*stream, created, 959, m_decodeLimiter)) return;
        context.object = created.object;
      } else {
        opaque = std::make_unique<QELmOpaque>(GatherPayload(held));
        context.object = opaque.get();
      }
    }
    hooks.WalkLocked(walk_mode::kBackward, context);
  }

  context.operation = MessageHookContext::kDeliver;
  kx_coreutils_ns::CriticalSectionLock lock(hooks.Lock());
  if (!hooks.WalkLocked(walk_mode::kForward, context)) {
    message.Message().Release();
    const QELmSubject view = QELmSubject::MakeSubjectView(subject);
    const QELmInbox handle(subscriber, HandleSubject(subscriber));
    onData(m_session, view, &sender, context.object, handle);
  }
  hooks.WalkLocked(walk_mode::kBackward, context);
}

bool QELmCallback::Close() {
  CancelTimer();
  return QELmDataCallbackBase::Close();
}

bool NonSelfDeletingQELmCallback::CloseAndWait(bool wait) {
  bool allowed = false;
  if (wait && ListenSession().IsInitialized()) {
    allowed =
        ListenSession().GetReceiver()->ReceiveLoopThreadId() != kx_platform_ns::CurrentThreadId();
  }
  m_closed.Reset();
  CancelTimer();
  if (!QELmDataCallbackBase::Close()) {
    OnClose();
    return false;
  }
  if (allowed) kx_coreutils_ns::SysConditionWait(m_closed, kCloseWaitMs);
  return true;
}

// ---- timers ----

QELmTimerCallbackBase::~QELmTimerCallbackBase() {
  if (m_timer) m_timer->Cancel();
}

QELmTimerHandle QELmTimerCallbackBase::CreateTimer(QELmSession& session, uint32_t intervalMs,
                                                   bool repeat, bool start) {
  if (intervalMs == 0 && repeat) {
    throw QELmException("Invalid timer interval for a repeating timer");
  }
  CancelTimer();
  m_repeat = repeat;
  m_session = session;
  std::shared_ptr<kxm::client::cKXMReceiver> receiver = m_session.GetReceiver();
  bool bound = false;
  if (receiver) {
    m_timer =
        std::make_shared<kxm::client::cTimer>(receiver->GetExecutionRequestManager(), receiver);
    bound = m_timer->Create<QELmTimerCallbackBase, &QELmTimerCallbackBase::onTimerEntry>(this);
    // A fresh timer is armed directly: unlike a re-arm, arming does not need an open receiver.
    if (bound && start) bound = m_timer->Arm(intervalMs, repeat);
  }
  if (!bound) {
    m_timer.reset();
    throw QELmException("QELmTimerCallbackBase::CreateTimer unable to Create timer");
  }
  return QELmTimerHandle{m_timer, m_timer.use_count(), m_repeat};
}

void QELmTimerCallbackBase::CancelTimer() {
  if (!m_timer) return;
  m_timer->Cancel();
  m_timer.reset();
  if (m_session.IsInitialized()) m_session.Clear();
}

bool QELmTimerCallbackBase::SetInterval(int64_t intervalMs, bool repeat) {
  if (intervalMs < 0) intervalMs = 0;
  if (!m_timer || (intervalMs == 0 && repeat)) return false;
  m_repeat = repeat;
  return m_timer->Reset(static_cast<uint32_t>(intervalMs), repeat);
}

void QELmTimerCallbackBase::onTimerEntry() {
  if (!detail::QELmLibraryStarted()) return;
  QELmTimerHandle handle{m_timer, m_timer.use_count(), m_repeat};
  Wrapped(10000705, "QELmCallback::onTimer() KXMException: ", 10000706,
          "QELmCallback::onTimer() std::exception: %s", [&] { onTimer(m_session, handle); });
}

QELmTimerCallback::QELmTimerCallback(QELmSession& session, int64_t intervalMs, bool repeat,
                                     bool start) {
  CreateTimer(session, static_cast<uint32_t>(intervalMs < 0 ? 0 : intervalMs), repeat, start);
}

int QELmTimerCallback::close() {
  delete this;
  return 1;
}

int QELmTimerCallback::Close() {
  CancelTimer();
  int result = 0;
  Wrapped(10000722, "KXMException, QELmTimerCallback::Close: ", 10000723,
          "std::exception, QELmTimerCallback::Close: %s", [&] { result = close(); });
  return result;
}

}  // namespace kx_stream_ns
