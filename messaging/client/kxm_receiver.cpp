// The API's receiver: listener set, daemon notices posted as control messages and handled on
// the receive loop, and the reinitialisation after a daemon reconnect.
#include "messaging/client/kxm_receiver.h"

#include <algorithm>
#include <cstring>

#include "core/sys/critical_section_lock.h"
#include "messaging/client/reset_cookie.h"
#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::client {

using kx_coreutils_ns::CriticalSectionLock;
namespace request = kx_smq_ns::request;

namespace {
constexpr int kMessageWaitMs = 1000;
}  // namespace

// The base receiver gets the configured queue limit and an empty name. Without registerWithMonitor
// someone else must call AddReceiver, or no daemon notice reaches this receiver.
cKXMReceiver::cKXMReceiver(bool registerWithMonitor, uint32_t threshold, uint32_t cacheSwitch,
                           int32_t cutoff)
    : cReceiver(kConfiguredLimit, "", threshold, cacheSwitch, cutoff) {
  if (registerWithMonitor) cDaemonMonitor::Instance()->AddReceiver(this);
}

// Leaves the monitor before stopping, so that no new notice is posted to a receiver that is going
// away. Peek allows for a monitor that is already gone. The removal is attempted whether or not
// this object registered itself.
cKXMReceiver::~cKXMReceiver() {
  if (cDaemonMonitor* monitor = cDaemonMonitor::Peek()) monitor->RemoveReceiver(this);
  Stop();
}

// Listeners are held as plain pointers and not owned; each must be removed before it is destroyed.
// Adding one twice keeps a single entry and still returns true.
bool cKXMReceiver::AddListener(cReceiverObserver* listener) {
  if (!listener) return false;
  CriticalSectionLock lock(m_lock);
  m_listeners.insert(listener);
  return true;
}

bool cKXMReceiver::RemoveListener(cReceiverObserver* listener) {
  CriticalSectionLock lock(m_lock);
  return m_listeners.erase(listener) != 0;
}

size_t cKXMReceiver::ListenerCount() const {
  CriticalSectionLock lock(m_lock);
  return m_listeners.size();
}

// The lock is held for the whole round, so once RemoveListener has returned on another thread,
// that listener gets no further callback. It also means that a slow callback holds up AddListener
// and RemoveListener on other threads.
template <class F>
void cKXMReceiver::ForEachListener(F f) {
  CriticalSectionLock lock(m_lock);
  for (cReceiverObserver* listener : m_listeners) f(listener);
}

// Fails when there is no pool, when the pool has no allocator for the type, or when the allocator
// yields no message. On success the caller owns the message and must post it or hand it to
// GiveBack.
bool cKXMReceiver::TakeMessage(uint32_t type, uint32_t size, sIPCMessagePtr& out) {
  const std::shared_ptr<kxm::ipc::cKXMPool> pool = GetPool();
  kx_smq_ns::RequestAllocator* allocator = pool ? pool->Allocator(type) : nullptr;
  if (!allocator || !allocator->TakeOrCarve(out, kMessageWaitMs)) return false;
  // The key must match both type and size, because the callers write their payload without a
  // further length check; a proxy advisory, for instance, writes 136 bytes.
  if (!kx_smq_ns::RecordPayload(out) ||
      kx_smq_ns::TypeKeyOf(out) != kx_smq_ns::RequestTypeKey(type, size)) {
    kx_smq_ns::ReleaseRequest(out);
    return false;
  }
  return true;
}

void cKXMReceiver::GiveBack(sIPCMessagePtr& message) {
  const std::shared_ptr<kxm::ipc::cKXMPool> pool = GetPool();
  // The request type is the upper half of the 64-bit key: a key of 0x0000000700000000 gives type
  // 7. The pool is looked up anew, as it may have been replaced since the message was taken.
  const uint32_t type = static_cast<uint32_t>(kx_smq_ns::TypeKeyOf(message) >> 32);
  kx_smq_ns::RequestAllocator* allocator = pool ? pool->Allocator(type) : nullptr;
  if (allocator) {
    allocator->Recycle(message);  // a message of another pool is released plainly
  } else {
    kx_smq_ns::ReleaseRequest(message);
  }
}

// The request type alone carries the notice, so the payload is left unwritten. A message that
// cannot be queued goes back to its allocator.
bool cKXMReceiver::PostDaemonDisconnect() {
  sIPCMessagePtr message;
  if (!TakeMessage(request::kDaemonDisconnect, kDisconnectSize, message)) {
    KXM_LOG(0, 10119877,
            "Unable to retrieve a free DaemonDisconnectMessagePtr to notify the receiver that the "
            "daemon is back!");
    return false;
  }
  if (!PostExecutionRequest(message)) {
    GiveBack(message);
    KXM_LOG(0, 10119878, "Unable to send Daemon Disconnect message to receiver thread!");
    return false;
  }
  return true;
}

bool cKXMReceiver::PostDaemonConnect(const std::shared_ptr<cResetCookie>& cookie) {
  sIPCMessagePtr message;
  if (!TakeMessage(request::kDaemonConnect, kConnectSize, message)) {
    KXM_LOG(0, 10119875,
            "Unable to retrieve a free DaemonConnectMessagePtr to notify the receiver that the "
            "daemon is back!");
    return false;
  }
  // A shared pointer cannot travel inside a pool message, so the cookie is registered in this
  // process and only its 32-bit token is sent. Token 0 stands for no cookie. The token is written
  // before the post, since the receive loop may read the message at once.
  const uint32_t token = cookie ? cResetCookie::Register(cookie) : 0;
  kx_smq_ns::SharedU32(kx_smq_ns::RecordPayload(message)).Release(token);
  if (!PostExecutionRequest(message)) {
    // Takes the cookie out of the register again; left there, it would go on holding the old pool
    // although no message refers to it.
    cResetCookie::Take(token);
    GiveBack(message);
    KXM_LOG(0, 10119876, "Unable to send Daemon Connect message to receiver thread!");
    return false;
  }
  return true;
}

bool cKXMReceiver::PostProxyAdvisory(int kind, const std::string& name, int value) {
  sIPCMessagePtr message;
  if (!TakeMessage(request::kProxyAdvisory, kAdvisorySize, message)) {
    KXM_LOG(0, 10119906,
            "Unable to retrieve a free ProxyAdvisoryMessagePtr to notify the receiver that the "
            "proxy has changed state.");
    return false;
  }
  uint8_t* p = kx_smq_ns::RecordPayload(message);
  // Clearing the payload first ends the name with a zero. At most 127 bytes are copied, so a
  // 200-byte name is cut and byte 127 stays zero; the value follows at 128 and the kind at 132,
  // which fills the 136 bytes.
  std::memset(p, 0, kAdvisorySize);
  std::memcpy(p + kAdvisoryName, name.data(), std::min<size_t>(name.size(), kAdvisoryNameMax));
  const int32_t v = value, k = kind;
  std::memcpy(p + kAdvisoryValue, &v, 4);
  std::memcpy(p + kAdvisoryKind, &k, 4);
  if (!PostExecutionRequest(message)) {
    GiveBack(message);
    KXM_LOG(0, 10119907, "Unable to send proxy advisory message to receiver thread.");
    return false;
  }
  return true;
}

namespace {
// The payload of a control message of request type `type` when its buffer is cut for that
// message's record size; else null (the take-over fails).
uint8_t* TakeOver(const sIPCMessagePtr& message, uint32_t type, uint32_t size) {
  if (kx_smq_ns::TypeKeyOf(message) != kx_smq_ns::RequestTypeKey(type, size)) return nullptr;
  return kx_smq_ns::RecordPayload(message);
}
}  // namespace

// Control messages are told apart by their request type. A buffer of a control type that is not
// cut for that message cannot be taken over: it is logged and released, and a daemon notice still
// takes effect (it carries nothing the receiver needs but the reconnection's cookie).
bool cKXMReceiver::OnControlMessage(sIPCMessagePtr& message) {
  // Returns true for the three known request types, even when the buffer could not be taken over,
  // and false for others. In each branch a message that was taken over is given back or released
  // exactly once.
  const uint32_t type = kx_smq_ns::KeyType(kx_smq_ns::TypeKeyOf(message));
  if (type == request::kDaemonDisconnect) {
    const bool taken = TakeOver(message, type, kDisconnectSize) != nullptr;
    if (!taken) {
      KXM_LOG(0, 10119873, "Unable to transfer buffer to a Daemon Disconnect Message type!");
      message.Release();
    }
    NotifyDisconnected();
    if (taken) GiveBack(message);
    return true;
  }
  if (type == request::kDaemonConnect) {
    uint8_t* p = TakeOver(message, type, kConnectSize);
    if (!p) {
      KXM_LOG(0, 10119872, "Unable to transfer buffer to a Daemon Connect Message type!");
      message.Release();
    }
    // The new queues are built and the listeners told while the cookie is still registered, so the
    // old pool stays in place during the move.
    Reinitialize();
    if (p) {
      // Reading and zeroing the token in one step means it can be used only once. The cookie lives
      // to the end of this block, and so outlasts the release of the message below.
      const uint32_t token = kx_smq_ns::SharedU32(p).Exchange(0);
      std::shared_ptr<cResetCookie> cookie = cResetCookie::Take(token);
      // Released directly and not through GiveBack, which would look for an allocator in the
      // receiver's current pool, by now the new one.
      kx_smq_ns::ReleaseRequest(message);  // the old pool's message goes before the old pool
    }
    return true;
  }
  if (type == request::kProxyAdvisory) {
    uint8_t* p = TakeOver(message, type, kAdvisorySize);
    if (!p) {
      KXM_LOG(0, 10119908, "Unable to transfer buffer to a Proxy Advisory Message type.");
      message.Release();
      return true;
    }
    // Copied out of the pool message with a terminating zero of its own, so listeners get a valid
    // string of at most 127 characters.
    char name[kAdvisoryNameMax + 1];
    std::memcpy(name, p + kAdvisoryName, kAdvisoryNameMax);
    name[kAdvisoryNameMax] = 0;
    int32_t value, kind;
    std::memcpy(&value, p + kAdvisoryValue, 4);
    std::memcpy(&kind, p + kAdvisoryKind, 4);
    // A kind other than 1 or 2 reaches no listener, but the message is still given back and counts
    // as handled.
    if (kind == 1) {
      ForEachListener([&](cReceiverObserver* l) { l->OnProxyConnected(name, value); });
    } else if (kind == 2) {
      ForEachListener([&](cReceiverObserver* l) { l->OnProxyDisconnected(name, value); });
    }
    GiveBack(message);
    return true;
  }
  KXM_LOG(0, 10119874, "KXMReceiver got an unsupported message type!");
  message.Release();
  return false;
}

// Shared by the daemon's disconnect notice and OnQueueRecovery, so listeners see the same callback
// in both cases.
void cKXMReceiver::NotifyDisconnected() {
  KXM_LOG(2, 10119880, "Receiver QID 0x%x notified of daemon disconnect.",
          static_cast<unsigned>(QueueId()));
  ForEachListener([](cReceiverObserver* l) { l->OnDaemonDisconnected(); });
}

void cKXMReceiver::OnQueueRecovery() { NotifyDisconnected(); }

void cKXMReceiver::OnDataDropped() {
  ForEachListener([](cReceiverObserver* l) { l->OnDataDropped(); });
}

// Listeners get OnDaemonConnected here, whereas the path through Reinitialize ends in
// OnDaemonReconnect; a listener that must react to both has to implement both.
void cKXMReceiver::OnQueueReopened() {
  KXM_LOG(2, 10119879, "Receiver QID 0x%x reinitializing due to daemon reconnect.",
          static_cast<unsigned>(QueueId()));
  ForEachListener([](cReceiverObserver* l) { l->OnDaemonConnected(); });
}

void cKXMReceiver::OnDisconnectedQueueDrained() {
  ForEachListener([](cReceiverObserver* l) { l->OnDaemonReconnect(); });
}

// The queues are recreated first because the listeners subscribe again from within
// OnDaemonReconnect and need the new queues for that.
void cKXMReceiver::Reinitialize() {
  KXM_LOG(2, 10119879, "Receiver QID 0x%x reinitializing due to daemon reconnect.",
          static_cast<unsigned>(QueueId()));
  RecreateQueues();
  OnDisconnectedQueueDrained();
}

// Passes false, so the new receiver is unknown to the daemon monitor until AddReceiver is called
// for it.
std::shared_ptr<cKXMReceiver> MakeKXMReceiver() {
  return std::make_shared<cKXMReceiver>(false, 1, cReceiver::kConfiguredCacheSwitch,
                                        cReceiver::kConfiguredCutoff);
}

}  // namespace kxm::client
