// Helpers for receiving-path tests: a pool the pool manager is connected to, the client
// configuration with short waits, data messages built in the pool, a log recorder that threads
// may write to, and a listener that records what reaches it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/sys_thread.h"
#include "messaging/client/listener_base.h"
#include "messaging/client/receiver.h"
#include "messaging/client/subscription_manager_proxy.h"
#include "messaging/core/kxm_client_config_info.h"
#include "messaging/timers/test/wait_for.h"
#include "messaging/timers/timer_event_handler.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/pool/test/pool_fixture.h"
#include "messaging/transport/sys/log_sink.h"

namespace kxm::client::test {

using kx_smq_ns::sIPCMessagePtr;
using kxm::test::WaitFor;

// Library lines, recorded from any thread.
class LogLines {
 public:
  LogLines() {
    Lock l(Mutex());
    Lines().clear();
    m_previous = kxm::sys::SetLogSink(&Record);
  }
  ~LogLines() { kxm::sys::SetLogSink(m_previous); }
  int Count(uint32_t id) const {
    Lock l(Mutex());
    int n = 0;
    for (const auto& [i, text] : Lines()) n += i == id;
    return n;
  }
  std::string Text(uint32_t id) const {
    Lock l(Mutex());
    for (const auto& [i, text] : Lines())
      if (i == id) return text;
    return {};
  }

 private:
  using Lock = std::lock_guard<std::mutex>;
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<uint32_t, std::string>>& Lines() {
    static std::vector<std::pair<uint32_t, std::string>> lines;
    return lines;
  }
  static void Record(kxm::sys::LogTarget, int, uint32_t id, const char* text) {
    Lock l(Mutex());
    Lines().emplace_back(id, text);
  }
  kxm::sys::LogSinkFn m_previous = nullptr;
};

// Takes every free queue of the pool (given back when the result goes).
inline std::vector<std::unique_ptr<kx_smq_ns::QueueReader>> TakeAllQueues(
    const kx_smq_ns::MMSharedPoolPtr& pool) {
  std::vector<std::unique_ptr<kx_smq_ns::QueueReader>> taken;
  for (;;) {
    auto reader = std::make_unique<kx_smq_ns::QueueReader>();
    if (!reader->CreateQueue(pool, kx_smq_ns::QueueKey{})) return taken;
    taken.push_back(std::move(reader));
  }
}

// The configuration string of a daemon, with the receiver settings given.
inline std::string ConfigText(uint32_t timeoutMs, uint32_t cacheSwitch = 750,
                              uint32_t cutoff = 5242880) {
  return "config KXMNG_PROTOCOL_VERSION=2.0; local=false proxy=; LocalServices=; MTU=1400 "
         "DisableDirectSendApi=false PublisherCleanupTimerMs=60000 PublisherTimeoutIntvl=20 "
         "ClientReceiverQueueLimit=0 PGMPublisherQueueLimit=0 ReceiverTimeoutMs=" +
         std::to_string(timeoutMs) + " ReceiverCacheSwitch=" + std::to_string(cacheSwitch) +
         " ReceiverSlowConsumerCutoff=" + std::to_string(cutoff) + " ";
}

// A pool of its own that the pool manager is connected to, with short receive waits.
struct ClientPool {
  kx_smq_ns::test::TestPool p;
  explicit ClientPool(const char* tag, uint32_t buffers = 512, uint32_t dataSize = 4000)
      : p(tag, kx_smq_ns::test::Params(64, 1024, buffers, dataSize, 1, true)) {
    EXPECT_TRUE(p.pool);
    EXPECT_TRUE(kxm::ipc::cPoolManager::Instance()->Connect(p.name, false));
    if (auto current = kxm::ipc::cPoolManager::Instance()->GetPool()) pool = current->Pool();
    cKXMClientConfigInfo::Get()->ResetAndBuild(ConfigText(20).c_str());
    EXPECT_TRUE(kxm::util::cTimerManager::Instance()->StartThread());
  }
  ~ClientPool() { pool.Reset(); }
  // The pool object the library uses (messages must come from it to enter its queues).
  const kx_smq_ns::MMSharedPoolPtr& Pool() const { return pool; }
  kx_smq_ns::MMSharedPoolPtr pool;
};

// A data message of `size` payload bytes (each the byte `fill`) for service `service`, routed
// with the given delivery words; blocks of `perBlock` bytes at most are chained.
inline sIPCMessagePtr MakeData(const kx_smq_ns::MMSharedPoolPtr& pool, uint32_t size, uint8_t fill,
                               uint64_t destination = 0, uint16_t service = 7,
                               uint32_t perBlock = 0xFFFFFFFF) {
  using namespace kxm::message;
  sIPCMessagePtr first;
  uint32_t left = size;
  do {
    sIPCMessagePtr block;
    if (!StampMessageBlock(pool, block)) {
      ADD_FAILURE() << "no block";
      return first;
    }
    MessageHeader h = MessageHeader::Of(block);
    PrepareContinuationBlock(h);
    h.Set(msghdr::kService, service);
    const uint32_t room = h.Capacity() - h.UsedLength();
    const uint32_t n = std::min({left, room, perBlock});
    std::memset(h.Base() + h.UsedLength(), fill, n);
    h.Set(msghdr::kUsedLength, h.UsedLength() + n);
    left -= n;
    if (!first.IsValid()) {
      first = std::move(block);
    } else if (!AppendBlock(first, block)) {
      ADD_FAILURE() << "no chain";
    }
  } while (left > 0);
  first.Entry().Word1().SetRelaxed(static_cast<uint32_t>(destination));
  first.Entry().Word2().SetRelaxed(static_cast<uint32_t>(destination >> 32));
  return first;
}

// The payload bytes of a (possibly chained) data message.
inline std::vector<uint8_t> PayloadOf(const sIPCMessagePtr& message) {
  using namespace kxm::message;
  std::vector<uint8_t> out;
  uint8_t* buffer = message.Buffer().Address();
  while (buffer) {
    MessageHeader h(buffer + kMessageHeaderOffset);
    const uint32_t start = h.PayloadOffset() + kPgmHeaderRoom;
    out.insert(out.end(), h.Base() + start, h.Base() + h.UsedLength());
    buffer = BlockLink::HasNext(buffer)
                 ? message.Pool()->GetBufferAddress(BlockLink::NextBuffer(buffer)).Address()
                 : nullptr;
  }
  return out;
}

// A listener that records deliveries; it can be held inside a delivery.
class RecordingListener : public cListenerBase {
 public:
  void OnDataReceived(cSubscriber* subscriber, kxm::message::DataMessagePtr& message) override {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_received.push_back(PayloadOf(message.Message()));
      m_subscribers.push_back(subscriber);
      m_thread = kx_coreutils_ns::SysGetCurrentThreadId();
      m_inside = true;
      m_cv.wait(lock, [this] { return m_received.size() != m_holdAt; });
      m_inside = false;
    }
  }
  void OnClose() override { ++m_closed; }
  void OnSubscriptionStopped(cSubscriber*) override { ++m_stopped; }
  void OnDroppedData(cSubscriber*, kx_smq_ns::sIPCMessagePtr&) override { ++m_dropped; }

  // The n-th delivery (from 1) waits inside the listener until the hold moves on.
  void HoldAt(size_t n) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_holdAt = n;
    }
    m_cv.notify_all();
  }
  void Release() { HoldAt(0); }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
  }
  bool Inside() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inside;
  }
  std::vector<std::vector<uint8_t>> Received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }
  uint32_t Thread() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread;
  }
  std::atomic<int> m_closed{0}, m_stopped{0}, m_dropped{0};

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  size_t m_holdAt = 0;
  bool m_inside = false;
  std::vector<std::vector<uint8_t>> m_received;
  std::vector<cSubscriber*> m_subscribers;
  uint32_t m_thread = 0;
};

// A receiver whose loop runs on a thread of the test.
struct RunningReceiver {
  std::shared_ptr<cReceiver> receiver;
  std::thread thread;
  explicit RunningReceiver(std::shared_ptr<cReceiver> r) : receiver(std::move(r)) {
    thread = std::thread([rcv = receiver] { cReceiver::ReceiveData(rcv); });
    EXPECT_TRUE(WaitFor([this] { return receiver->ReceiveLoopThreadId() != 0; }));
  }
  ~RunningReceiver() { StopAndJoin(); }
  void StopAndJoin() {
    if (receiver) receiver->Stop();
    if (thread.joinable()) thread.join();
  }
};

// The daemon's subscription manager as far as a test needs it: its queue, and answers.
class FakeSubscriptionManager {
 public:
  explicit FakeSubscriptionManager(const kx_smq_ns::MMSharedPoolPtr& pool) : m_pool(pool) {
    kx_smq_ns::QueueKey key;
    key.m_name = "KXMSubMgr";
    EXPECT_TRUE(m_reader.CreateQueue(pool, key));
    m_reader.OpenForWriters(0xFFFFFFFF);
    cSubscriptionManagerProxy::Instance()->Reset();
    EXPECT_TRUE(cSubscriptionManagerProxy::Instance()->Initialize());
  }
  // Returns the queue to the pool: the proxy's writer then finds it disconnected.
  void Close() { m_reader.ReleaseQueue(); }
  // The next request, waiting up to a few seconds.
  bool Next(sIPCMessagePtr& out) { return m_reader.PopWait(out, 5000); }
  bool Queued(sIPCMessagePtr& out) { return m_reader.Pop(out); }
  void SetState(kx_smq_ns::QueueState state) { m_reader.SetState(state); }
  // Sends a start request back to its response queue with the status.
  bool Answer(sIPCMessagePtr& request, uint32_t status) {
    uint8_t* p = kx_smq_ns::RecordPayload(request);
    std::memcpy(p + 12, &status, 4);
    kx_smq_ns::QueueKey key;
    std::memcpy(&key.m_handle, p + 8, 4);
    kx_smq_ns::QueueWriter writer;
    return writer.Open(m_pool, key) && writer.Push(request) == kx_smq_ns::SMQ_OK;
  }
  // Lets go of a request and the destination reference it holds.
  static void Drop(sIPCMessagePtr& request) {
    uint8_t* p = kx_smq_ns::RecordPayload(request);
    if (p)
      kx_smq_ns::SharedObjectRef::ClaimAndRelease(*request.Pool(), kx_smq_ns::SharedHandleRef(p));
    kx_smq_ns::ReleaseRequest(request);
  }

 private:
  kx_smq_ns::MMSharedPoolPtr m_pool;
  kx_smq_ns::QueueReader m_reader;
};

inline std::shared_ptr<cReceiver> NewReceiver(
    const std::string& name = "rcv", uint32_t cacheSwitch = cReceiver::kConfiguredCacheSwitch,
    int32_t cutoff = cReceiver::kConfiguredCutoff) {
  return std::make_shared<cReceiver>(cReceiver::kConfiguredLimit, name, 1, cacheSwitch, cutoff);
}

}  // namespace kxm::client::test
