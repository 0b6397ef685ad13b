// cSubscriber: one subscription of a listener to one subject on one receiver. It registers the
// subscription with the daemon's subscription manager (a StartListenRequest carrying a counted
// reference to its callback's destination record), optionally waiting for the answer, removes
// it with a StopListenRequest, and completes on its receiver's thread, where it is destroyed
// once the daemon has let go of the destination.
#pragma once

#include <cstdint>
#include <memory>

#include "messaging/client/callback.h"
#include "messaging/client/intrusive_ref.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/pool/smq_result.h"
#include "messaging/transport/sys/subject.h"

namespace kxm::client {

class cListenerBase;
class cReceiver;
using kx_coreutils_ns::IntrusiveRef;
using kxm::message::cSubject;

class cSubscriber {
 public:
  // StartListenRequest (0x605, 216 bytes) and StopListenRequest (0x606, 208 bytes) payloads.
  struct StartListen {
    static constexpr uint32_t kType = 0x605, kSize = 216, kDestination = 0, kResponseQueue = 8,
                              kKind = 12, kSubject = 16, kPid = 196, kOption1 = 200, kOption2 = 204,
                              kOptionByte = 208, kFlag = 209;
  };
  struct StopListen {
    static constexpr uint32_t kType = 0x606, kSize = 208, kDestination = 0, kResponseQueue = 8,
                              kKind = 12, kSubject = 16, kPid = 196, kOptionByte = 200, kFlag = 201;
  };
  static constexpr uint32_t kKindAnswer = 3, kKindNoAnswer = 4, kStatusOk = 2;
  static constexpr int kAnswerWaitMs = 10000;
  static constexpr int kStopRetries = 10;
  static constexpr uint32_t kStopRetrySleepMs = 1000;

  // The answer wait and the pause between stop retries (tests shorten them).
  static void SetWaits(int answerWaitMs, uint32_t stopRetrySleepMs);

  cSubscriber(const std::shared_ptr<cReceiver>& receiver, const cSubject& subject,
              cListenerBase* listener, bool resubscribe, uint8_t optionByte, uint32_t option1,
              uint32_t option2);
  ~cSubscriber();
  cSubscriber(const cSubscriber&) = delete;
  cSubscriber& operator=(const cSubscriber&) = delete;

  // Marks it started, takes the callback, activates it and subscribes; undone on failure.
  bool Start(IntrusiveRef<cCallback> callback, bool waitForAnswer, bool flag);
  // True when the request was placed (and, when waiting, answered with success).
  bool Subscribe(bool waitForAnswer, bool flag);
  // True when the stop request was placed (or the manager's queue is gone) and the stop's
  // completion posted to the receiver.
  bool Unsubscribe(bool flag);

  // Posts the stop's completion to the receiver (or completes at once when it cannot be posted);
  // false when no request can be had.
  bool PostStopComplete();
  // On the receiver's thread: the stop completed.
  void OnStopComplete();
  void OnDestroy();
  // Finished, or handed to an OnDestroy request (true); false to be tried again.
  bool TryTerminate();
  // Gives up on a destination that stays in use: references dropped, the object left allocated.
  void Sterilize();
  // Tells the listener and terminates, now or through the receiver's deferred destruction.
  void Terminate();
  // After a subscribe whose request may have reached the daemon failed: the subscriber is
  // kept until its destination is idle instead of being deleted at once.
  void Abandon();
  // Drops the callback, pool, subject and receiver.
  void Release();
  // Releases and deletes.
  static void Destroy(cSubscriber* subscriber);

  const cSubject& Subject() const;
  const std::shared_ptr<cReceiver>& Receiver() const { return m_receiver; }
  cListenerBase* Listener() const { return m_listener; }
  const IntrusiveRef<cCallback>& Callback() const { return m_callback; }
  bool Started() const { return m_started; }
  void SetStarted(bool on) { m_started = on; }
  bool Resubscribe() const { return m_resubscribe != 0; }
  // True once a subscribe request was handed to the subscription manager.
  bool RequestSent() const { return m_requestSent; }

 private:
  enum class Posting { kNoRequest, kPosted, kNotPosted };
  // A one-shot request running F on the receiver's thread, posted to the receiver.
  template <void (cSubscriber::*F)()>
  Posting PostToReceiver();
  void ReleaseRecord(kx_smq_ns::sIPCMessagePtr& record, uint32_t destinationOffset);
  const char* SubjectText(char* buffer, size_t size) const;
  bool SendStopRequest(bool flag, bool detach, int& result);
  // The stop request's record, held from the subscribe on: a stop never waits for a free record.
  bool ReserveStopRecord();

  std::shared_ptr<cReceiver> m_receiver;
  cListenerBase* m_listener;
  std::shared_ptr<cSubject> m_subject;
  std::shared_ptr<kxm::ipc::cKXMPool> m_pool;
  bool m_started = false;
  uint8_t m_resubscribe;
  uint8_t m_optionByte;
  IntrusiveRef<cCallback> m_callback;
  uint32_t m_option1, m_option2;
  bool m_requestSent = false;
  kx_smq_ns::sIPCMessagePtr m_stopRecord;  // reserved for the stop request, in m_pool
};

}  // namespace kxm::client
