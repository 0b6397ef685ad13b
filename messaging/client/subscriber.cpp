// The subscriber: start and stop listen requests, the answer wait, completion of a stop on the
// receiver's thread and deferred destruction.
#include "messaging/client/subscriber.h"

#include <unistd.h>

#include <cstring>

#include "core/sys/sys_thread.h"
#include "messaging/client/listener_base.h"
#include "messaging/client/one_shot_request.h"
#include "messaging/client/receiver.h"
#include "messaging/client/subscription_manager_proxy.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/record_words.h"
#include "messaging/transport/pool/request_allocator.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::client {

using kx_smq_ns::SharedHandleRef;
using kx_smq_ns::sIPCMessagePtr;

namespace {

// Passed to the allocator for each record taken. A first subscribe takes two, the stop record and
// the start record, so it can spend this wait twice.
constexpr int kSubscriberRecordWaitMs = 1000;
// Shared by every subscriber in the process; SetWaits replaces both values.
int g_answerWaitMs = cSubscriber::kAnswerWaitMs;
uint32_t g_stopRetrySleepMs = cSubscriber::kStopRetrySleepMs;

// A missing proxy is reported as SMQ_QUEUE_NOT_READY. SendStopRequest retries only on
// SMQ_QUEUE_FULL, so without a proxy a stop fails on its first attempt.
kx_smq_ns::SMQResult SendToSubscriptionManager(sIPCMessagePtr& record) {
  cSubscriptionManagerProxy* proxy = cSubscriptionManagerProxy::Peek();
  return proxy ? proxy->Push(record) : kx_smq_ns::SMQ_QUEUE_NOT_READY;
}

// A record of the type from the pool's allocator, reset as the request starts.
bool TakeRecord(kxm::ipc::cKXMPool* pool, uint32_t type, sIPCMessagePtr& out) {
  // With a null pool, or no allocator for the type, the function returns false before `out` is
  // touched.
  kx_smq_ns::RequestAllocator* allocator = pool ? pool->Allocator(type) : nullptr;
  if (!allocator || !allocator->TakeOrCarve(out, kSubscriberRecordWaitMs)) return false;
  uint8_t* p = kx_smq_ns::RecordPayload(out);
  if (!p) {
    kx_smq_ns::ReleaseRequest(out);
    return false;
  }
  // Offset 0 is kDestination in both layouts. It is reset before any later step can fail, because
  // ReleaseRecord hands this field to ClaimAndRelease on the failure paths too and must not find a
  // handle left by an earlier use of the record.
  kx_smq_ns::SharedCounter::Store(p, kx_smq_ns::SharedHandle{});
  // Offset 8 is kResponseQueue in both layouts. The value stays in place unless Subscribe waits
  // for an answer and stores its own queue handle.
  kx_smq_ns::StoreWord(p, 8, kx_smq_ns::queue::kAnyHandle);
  if (type == cSubscriber::StartListen::kType) {
    // Placeholder only: Subscribe overwrites it with kKindAnswer (3) or kKindNoAnswer (4) before
    // sending.
    kx_smq_ns::StoreWord(p, cSubscriber::StartListen::kKind, 0);
    kx_smq_ns::StoreWord(p, cSubscriber::StartListen::kOption1, 0);
    kx_smq_ns::StoreWord(p, cSubscriber::StartListen::kOption2, 0);
    p[cSubscriber::StartListen::kOptionByte] = 0;
    p[cSubscriber::StartListen::kFlag] = 1;
  } else {
    // Unlike the start request's kind, this one is final: SendStopRequest does not write the field
    // again.
    kx_smq_ns::StoreWord(p, cSubscriber::StopListen::kKind, 2);
    p[cSubscriber::StopListen::kOptionByte] = 0;
    p[cSubscriber::StopListen::kFlag] = 1;
  }
  return true;
}

// Stands in once Release or Sterilize has dropped m_subject, so Subject() and the log lines can
// still return a valid reference.
const cSubject& NoSubject() {
  static const cSubject empty;
  return empty;
}

}  // namespace

// Nothing is sent here. The subject is copied into an object of its own because a subscribe to an
// inbox address may later overwrite it with the daemon's version.
cSubscriber::cSubscriber(const std::shared_ptr<cReceiver>& receiver, const cSubject& subject,
                         cListenerBase* listener, bool resubscribe, uint8_t optionByte,
                         uint32_t option1, uint32_t option2)
    : m_receiver(receiver),
      m_listener(listener),
      m_subject(std::make_shared<cSubject>(subject)),
      m_resubscribe(resubscribe ? 1 : 0),
      m_optionByte(optionByte),
      m_option1(option1),
      m_option2(option2) {}

cSubscriber::~cSubscriber() = default;

// These are plain variables without a lock, so set them before other threads start or stop
// subscriptions.
void cSubscriber::SetWaits(int answerWaitMs, uint32_t stopRetrySleepMs) {
  g_answerWaitMs = answerWaitMs;
  g_stopRetrySleepMs = stopRetrySleepMs;
}

const cSubject& cSubscriber::Subject() const { return m_subject ? *m_subject : NoSubject(); }

const char* cSubscriber::SubjectText(char* buffer, size_t size) const {
  return Subject().AsString(buffer, size);
}

// The destination has to be given back before ReleaseRequest, since the record's payload is not
// ours to read afterwards. The offset is a parameter so that start and stop records share this
// code.
void cSubscriber::ReleaseRecord(sIPCMessagePtr& record, uint32_t destinationOffset) {
  uint8_t* p = kx_smq_ns::RecordPayload(record);
  if (p && record.Pool()) {
    // The last use of the request gives its destination reference back.
    const kx_smq_ns::SharedI32 usage(p - kx_smq_ns::kSlotPayload);
    // The use count sits kSlotPayload bytes before the payload. At 2 or more another holder still
    // needs the destination, and only our hold on the record is dropped.
    if (usage.Acquire() == 1)
      kx_smq_ns::SharedObjectRef::ClaimAndRelease(*record.Pool(),
                                                  SharedHandleRef(p + destinationOffset));
  }
  kx_smq_ns::ReleaseRequest(record);
}

// A second call while started returns false and changes nothing. After a failure m_started is
// cleared, so Start may be called again. The callback is dropped only if m_requestSent is false;
// otherwise the daemon may still refer to its destination, and TryTerminate needs the callback to
// see when that ends.
bool cSubscriber::Start(IntrusiveRef<cCallback> callback, bool waitForAnswer, bool flag) {
  if (m_started) return false;
  m_started = true;
  m_callback = std::move(callback);
  if (m_callback) m_callback->Activate();
  const bool ok = Subscribe(waitForAnswer, flag);
  if (!ok) {
    m_started = false;
    if (!m_requestSent) m_callback.Reset();
  }
  return ok;
}

bool cSubscriber::Subscribe(bool waitForAnswer, bool flag) {
  char text[200];
  if (!m_receiver || !m_callback) return false;
  // Called for its effect, as the result is unused: the send below only peeks at the proxy and
  // fails when there is none.
  cSubscriptionManagerProxy::Instance();
  // Fetched anew on each subscribe. If the receiver has changed pools, ReserveStopRecord notices
  // the mismatch and replaces the reserved record.
  m_pool = m_receiver->GetPool();
  sIPCMessagePtr record;
  // The stop record comes first, so no subscription is requested that could not be withdrawn
  // later. If only the start record fails, the reserved one stays in m_stopRecord for the next
  // attempt or for Release.
  if (!ReserveStopRecord() || !TakeRecord(m_pool.get(), StartListen::kType, record)) {
    KXM_LOG(0, 10118570,
            "Unable to retrieve a free StartListenRequestPtr to subscribe to subject %s!",
            SubjectText(text, sizeof text));
    return false;
  }
  uint8_t* p = kx_smq_ns::RecordPayload(record);
  kx_smq_ns::QueueReader response;
  if (waitForAnswer) {
    if (!response.CreateQueue(m_pool->Pool(), kx_smq_ns::QueueKey{})) {
      KXM_LOG(0, 10118571, "Unable to generate a response queue while subscribing to subject %s!",
              SubjectText(text, sizeof text));
      ReleaseRecord(record, StartListen::kDestination);
      return false;
    }
    response.OpenForWriters(0xFFFFFFFF);
    // The queue is created and opened before its handle goes into the record, because the answer
    // may arrive as soon as the request is sent.
    kx_smq_ns::StoreWord(p, StartListen::kResponseQueue, response.QueueHandle());
    kx_smq_ns::StoreWord(p, StartListen::kKind, kKindAnswer);
  } else {
    kx_smq_ns::StoreWord(p, StartListen::kKind, kKindNoAnswer);
  }
  // The subject field runs from offset 16 to kPid at 196, so cSubject may take at most 180 bytes;
  // a larger one would overlap the fields behind it. The stop layout has the same limit.
  std::memcpy(p + StartListen::kSubject, &Subject(), sizeof(cSubject));
  kx_smq_ns::StoreWord(p, StartListen::kPid, static_cast<uint32_t>(getpid()));
  kx_smq_ns::StoreWord(p, StartListen::kOption1, m_option1);
  kx_smq_ns::StoreWord(p, StartListen::kOption2, m_option2);
  p[StartListen::kOptionByte] = m_optionByte;
  p[StartListen::kFlag] = flag ? 1 : 0;
  // The record carries a reference of its own, separate from the callback's. From here on each
  // failure path must go through ReleaseRecord to give it back.
  if (!m_callback->DuplicateDestination(p + StartListen::kDestination)) {
    KXM_LOG(0, 10118572, "Could not duplicate listener destination pointer.");
    ReleaseRecord(record, StartListen::kDestination);
    response.ReleaseQueue();
    return false;
  }
  // Done before the send, so the callback is already active when the daemon first sees the
  // request.
  m_callback->Activate();
  const kx_smq_ns::SMQResult sent = SendToSubscriptionManager(record);
  if (sent != kx_smq_ns::SMQ_OK) {
    KXM_LOG(0, 10118573, "Failed to send subscription request for subject %s",
            SubjectText(text, sizeof text));
    response.ReleaseQueue();
    ReleaseRecord(record, StartListen::kDestination);
    return false;
  }
  // Set before the wait, so a timeout or an unexpected answer leaves it true and Start keeps the
  // callback. Only an explicit refusal clears it.
  m_requestSent = true;
  if (!waitForAnswer) return true;

  sIPCMessagePtr answer;
  if (!response.PopWait(answer, g_answerWaitMs)) {
    KXM_LOG(0, 10118577, "Timed out waiting for daemon's response while subscribing to subject %s",
            SubjectText(text, sizeof text));
    response.ReleaseQueue();
    // The daemon may still register the request: nothing may be routed to this subscription,
    // and the registration is withdrawn again.
    int result = 0;
    // Detaching comes first, so it takes effect even if the stop request cannot be sent.
    // SendStopRequest is therefore called with detach false, and its result is ignored because the
    // subscribe has failed either way.
    if (m_callback) m_callback->Detach();
    (void)SendStopRequest(true, false, result);
    return false;
  }
  const uint64_t key = kx_smq_ns::TypeKeyOf(answer);
  // The answer must be a start record of the expected type and size before the StartListen offsets
  // may be applied to it.
  if (key != kx_smq_ns::RequestTypeKey(StartListen::kType, StartListen::kSize)) {
    KXM_LOG(0, 10118574, "Invalid Message type %lld received while subscribing to subject %s",
            static_cast<long long>(key), SubjectText(text, sizeof text));
    answer.Release();
    response.ReleaseQueue();
    return false;
  }
  uint8_t* a = kx_smq_ns::RecordPayload(answer);
  // The kind field doubles as the status in the answer: the request went out with 3, and 2 means
  // success.
  if (kx_smq_ns::LoadWord(a, StartListen::kKind) != kStatusOk) {
    KXM_LOG(0, 10118575, "Failed to subscribe to subject %s", SubjectText(text, sizeof text));
    kx_smq_ns::SharedObjectRef::ClaimAndRelease(*answer.Pool(),
                                                SharedHandleRef(a + StartListen::kDestination));
    ReleaseRecord(answer, StartListen::kDestination);
    response.ReleaseQueue();
    m_requestSent = false;  // refused: the daemon holds nothing of it
    return false;
  }
  // For an inbox address the daemon's subject replaces ours, so a later stop request names the
  // subject it answered with. The copy must precede ReleaseRecord, which gives up the answer's
  // memory.
  if (Subject().GetKind() == cSubject::kInboxAddress)
    std::memcpy(m_subject.get(), a + StartListen::kSubject, sizeof(cSubject));
  ReleaseRecord(answer, StartListen::kDestination);
  response.ReleaseQueue();
  return true;
}

// A record already held is kept only if it belongs to the current pool. With no pool, TakeRecord
// fails and the result is false.
bool cSubscriber::ReserveStopRecord() {
  if (m_stopRecord.IsValid() && m_pool && m_stopRecord.Pool() == m_pool->Pool()) return true;
  ReleaseRecord(m_stopRecord, StopListen::kDestination);  // of a pool replaced since
  return TakeRecord(m_pool.get(), StopListen::kType, m_stopRecord);
}

bool cSubscriber::SendStopRequest(bool flag, bool detach, int& result) {
  char text[200];
  // The record reserved at the subscribe; taken now only when it could not be.
  sIPCMessagePtr record;
  if (ReserveStopRecord()) record = std::move(m_stopRecord);
  if (!record.IsValid()) {
    KXM_LOG(0, 10118579,
            "Unable to retrieve a free StopListenRequestPtr to unsubscribe from subject %s!",
            SubjectText(text, sizeof text));
    return false;
  }
  // Unsubscribe passes detach true; the timeout path in Subscribe has detached already and passes
  // false.
  if (detach && (!m_callback || !m_callback->Detach())) {
    KXM_LOG(0, 10118580,
            "Unable to access to listener destination data to unsubscribe from subject %s!",
            SubjectText(text, sizeof text));
    ReleaseRecord(record, StopListen::kDestination);
    return false;
  }
  uint8_t* p = kx_smq_ns::RecordPayload(record);
  std::memcpy(p + StopListen::kSubject, &Subject(), sizeof(cSubject));
  kx_smq_ns::StoreWord(p, StopListen::kPid, static_cast<uint32_t>(getpid()));
  p[StopListen::kOptionByte] = m_optionByte;
  // The byte is the inverse of the argument: flag true stores 0, false stores 1. Subscribe stores
  // its flag uninverted.
  p[StopListen::kFlag] = flag ? 0 : 1;
  if (!m_callback || !m_callback->DuplicateDestination(p + StopListen::kDestination)) {
    KXM_LOG(0, 10118581,
            "Could not duplicate listener destination pointer for stop listen request.");
    ReleaseRecord(record, StopListen::kDestination);
    return false;
  }
  result = SendToSubscriptionManager(record);
  if (result == kx_smq_ns::SMQ_QUEUE_FULL) {
    KXM_LOG(0, 10118582,
            "Retrying unsubscribe request for subject %s because SubscriptionManager queue is full",
            SubjectText(text, sizeof text));
    // The same record is offered each time, up to 10 more sends after the first. With the default
    // pause of 1000 ms this can block the calling thread for about 10 seconds.
    for (int i = 0; i < kStopRetries && result == kx_smq_ns::SMQ_QUEUE_FULL; ++i) {
      kx_coreutils_ns::SysSleep(g_stopRetrySleepMs);
      result = SendToSubscriptionManager(record);
    }
  }
  if (result == kx_smq_ns::SMQ_OK) return true;
  // Any result but SMQ_OK leaves the record with us, so it and its destination reference are
  // released here.
  ReleaseRecord(record, StopListen::kDestination);
  // With the manager's queue gone there is nobody to withdraw from, so this counts as success and
  // Unsubscribe goes on to complete the stop.
  if (result == kx_smq_ns::SMQ_QUEUE_DISCONNECTED) return true;
  KXM_LOG(0, 10118583, "Failed to send unsubscribe request for subject %s; retVal=%d",
          SubjectText(text, sizeof text), result);
  return false;
}

// Checks for the proxy before anything is detached, so that failure leaves the subscription
// untouched. After a true result the object may already be deleted, because PostStopComplete can
// run Terminate directly; callers must not use it again.
bool cSubscriber::Unsubscribe(bool flag) {
  char text[200];
  if (!cSubscriptionManagerProxy::Peek()) {
    KXM_LOG(0, 10118578,
            "Unable to retrieve cSubscriptionManagerProxy to unsubscribe from subject %s!",
            SubjectText(text, sizeof text));
    return false;
  }
  // Without an earlier subscribe m_pool is still empty, and the stop record has to come from some
  // pool.
  if (!m_pool && m_receiver) m_pool = m_receiver->GetPool();
  int result = 0;
  if (!SendStopRequest(flag, true, result)) return false;
  return PostStopComplete();
}

// F is fixed at compile time, while the request is created with a raw `this`, so the subscriber
// must stay allocated until the request has run. kNoRequest means none could be created;
// kNotPosted means both queues refused it and it was freed. In both cases the caller has to do the
// work itself.
template <void (cSubscriber::*F)()>
cSubscriber::Posting cSubscriber::PostToReceiver() {
  const std::shared_ptr<kxm::ipc::cExecutionRequestManager> manager =
      m_receiver ? m_receiver->GetExecutionRequestManager() : nullptr;
  sIPCMessagePtr request;
  if (!cOneShotRequest::Create<cSubscriber, F>(manager.get(), this, request))
    return Posting::kNoRequest;
  // Behind what is queued already; the deferred queue when the receive queue refuses it.
  if (m_receiver &&
      (m_receiver->PostToReceiveQueue(request) || m_receiver->PostToDeferredQueue(request)))
    return Posting::kPosted;
  cOneShotRequest::Free(manager.get(), request);
  return Posting::kNotPosted;
}

bool cSubscriber::PostStopComplete() {
  char text[200];
  const Posting posting = PostToReceiver<&cSubscriber::OnStopComplete>();
  // The stop went out: without a request to complete it on the receiver's thread it completes
  // here, as when the receiver refuses the request, instead of leaving the listener believing
  // in a subscription the daemon no longer has.
  if (posting == Posting::kNoRequest)
    KXM_LOG(0, 10118584, "Failed to setup execution request for StopComplete on subject %s",
            SubjectText(text, sizeof text));
  // Terminate can end in Destroy(this), so no member may be touched after it; the return value is
  // a constant for that reason.
  if (posting != Posting::kPosted) Terminate();
  return true;
}

void cSubscriber::OnStopComplete() { Terminate(); }

// m_listener is cleared before the call, so the listener is told once even if StopCompleted leads
// back here. The subscriber may be gone on return.
void cSubscriber::Terminate() {
  cListenerBase* listener = m_listener;
  m_listener = nullptr;
  if (listener) listener->StopCompleted(this);
  Abandon();
}

// Tries three ways in turn: finish now, leave it with the receiver while the callback is busy, or
// destroy it directly if there is no receiver or it declines. Treat `this` as gone afterwards.
void cSubscriber::Abandon() {
  if (TryTerminate()) return;
  if (m_receiver && m_receiver->AddTerminatingSubscriber(this)) return;
  Destroy(this);
}

// False means only that the callback is not idle yet; nothing has changed, so the call can be
// repeated. After true the object is deleted or waits for its OnDestroy request, and the caller
// must drop its pointer.
bool cSubscriber::TryTerminate() {
  char text[200];
  if (m_callback && !m_callback->IsIdle()) return false;
  const Posting posting = PostToReceiver<&cSubscriber::OnDestroy>();
  if (posting == Posting::kNoRequest)
    KXM_LOG(0, 10118585, "Failed to setup execution request for OnDestroy on subject %s",
            SubjectText(text, sizeof text));
  if (posting != Posting::kPosted) Destroy(this);
  return true;
}

void cSubscriber::OnDestroy() { Destroy(this); }

// The object and its callback stay allocated, since m_callback is not reset as it is in Release;
// only the callback's destination is let go. The log line must come first, while the subject still
// exists.
void cSubscriber::Sterilize() {
  char text[200];
  KXM_LOG(0, 10118587, "Sterilizing and leaking cSubscriber for subject %s",
          SubjectText(text, sizeof text));
  if (m_callback) m_callback->ReleaseDestination();
  // Released while m_pool still holds the pool the record came from.
  ReleaseRecord(m_stopRecord, StopListen::kDestination);
  m_receiver.reset();
  m_subject.reset();
  m_pool.reset();
}

// The order matters: the stop record goes back before the pool reference is dropped, and the
// callback is deactivated before our reference to it goes, as others may still hold one.
void cSubscriber::Release() {
  ReleaseRecord(m_stopRecord, StopListen::kDestination);
  if (m_callback) m_callback->Deactivate();
  m_callback.Reset();
  m_pool.reset();
  m_subject.reset();
  m_receiver.reset();
}

// Static, so a null pointer can be passed. The subscriber must have been allocated with new, and
// no posted request may still name it.
void cSubscriber::Destroy(cSubscriber* subscriber) {
  if (!subscriber) return;
  subscriber->Release();
  delete subscriber;
}

}  // namespace kxm::client
