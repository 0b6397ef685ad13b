// Test helpers for the publishing path: a pool made as the daemon makes it, the library's
// managers connected to it, the daemon's subscription manager served on demand (so a test
// chooses when resolutions and forwards are processed), subscriber queues with their listen
// requests, and an object whose encoded size a test chooses.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/subscription_manager.h"
#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_sender.h"
#include "messaging/client/publisher_manager.h"
#include "messaging/core/kxm_client_config_info.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/request_allocator.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/test/daemon_side_pool.h"
#include "messaging/transport/publish/local_publisher_manager.h"
#include "messaging/transport/sys/log_sink.h"
#include "stream/data_streaming.h"
#include "stream/message_framework.h"
#include "stream/object_stream.h"

namespace kxm_publish_test {

using kx_smq_ns::sIPCMessagePtr;
using kxm::message::cSubject;

// An object whose one member is a text "seq=NNNNNN;" followed by filler; a test chooses its
// encoded size.
class Blob : public kx_stream_ns::Streamable {
 public:
  Blob(uint32_t seq, size_t filler) {
    char head[16];
    std::snprintf(head, sizeof head, "seq=%06u;", seq);
    m_text = std::string(head) + std::string(filler, 'b');
  }
  KX_CLASS_IDENTITY(0, "kxtest::Blob")
  kx_stream_ns::ObjectStream& Stream(kx_stream_ns::ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    if (insert) s.InsertString("text", m_text);
    return s;
  }
  // The encoded size of the object as a sender writes it.
  size_t Encoded() {
    kx_stream_ns::MemoryStreamingWriter writer(1u << 20);
    {
      kx_stream_ns::ObjectStream s(writer);
      s.InsertObject("object", *this);
    }
    return writer.Bytes().size();
  }
  // Grows or shrinks the filler until the encoded object takes exactly `total` bytes.
  bool FitTo(size_t total) {
    for (int i = 0; i < 4; ++i) {
      const size_t now = Encoded();
      if (now == total) return true;
      m_text.resize(m_text.size() + total - now, 'b');
    }
    return Encoded() == total;
  }

 private:
  std::string m_text;
};

// Library lines, recorded from any thread.
class Lines {
 public:
  Lines() { m_previous = kxm::sys::SetLogSink(&Record); }
  ~Lines() { kxm::sys::SetLogSink(m_previous); }
  static int Count(uint32_t id) {
    std::lock_guard<std::mutex> lock(Mutex());
    int n = 0;
    for (const auto& [i, text] : All()) n += i == id;
    return n;
  }
  static std::string Last(uint32_t id) {
    std::lock_guard<std::mutex> lock(Mutex());
    for (auto it = All().rbegin(); it != All().rend(); ++it)
      if (it->first == id) return it->second;
    return {};
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<uint32_t, std::string>>& All() {
    static std::vector<std::pair<uint32_t, std::string>> lines;
    return lines;
  }
  static void Record(kxm::sys::LogTarget, int, uint32_t id, const char* text) {
    std::lock_guard<std::mutex> lock(Mutex());
    All().emplace_back(id, text);
  }
  kxm::sys::LogSinkFn m_previous = nullptr;
};

inline std::string Config(const std::string& local, const std::string& proxy,
                          uint32_t timeoutPasses = 3) {
  return "config KXMNG_PROTOCOL_VERSION=2.0; local=" + local + " proxy=" + proxy +
         "; LocalServices=; MTU=1460 DisableDirectSendApi=true PublisherCleanupTimerMs=60000 "
         "PublisherTimeoutIntvl=" +
         std::to_string(timeoutPasses) +
         " ClientReceiverQueueLimit=0 PGMPublisherQueueLimit=0 ReceiverTimeoutMs=20 ";
}

inline cSubject Named(const char* name, uint16_t service = 7) {
  cSubject s;
  s.Init(name, service, 1);
  return s;
}

// The bytes of a message's data (after its frame), over every block of its chain.
inline std::string DataOf(const sIPCMessagePtr& message) {
  using namespace kxm::message;
  std::string out;
  uint8_t* buffer = message.Buffer().Address();
  bool first = true;
  while (buffer) {
    MessageHeader h(buffer + kMessageHeaderOffset);
    const uint32_t start = first ? h.DataOffset() : h.PayloadOffset() + kPgmHeaderRoom;
    out.append(reinterpret_cast<const char*>(h.Base() + start), h.UsedLength() - start);
    first = false;
    buffer = BlockLink::HasNext(buffer)
                 ? message.Pool()->GetBufferAddress(BlockLink::NextBuffer(buffer)).Address()
                 : nullptr;
  }
  return out;
}

// The sequence number a Blob carried; ~0 when there is none.
inline uint32_t SeqOf(const sIPCMessagePtr& message) {
  const std::string data = DataOf(message);
  const size_t at = data.find("seq=");
  return at == std::string::npos ? ~0u : static_cast<uint32_t>(std::stoul(data.substr(at + 4, 6)));
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Connect());
    daemon.AddQueue("KXMSubMgr");
    daemon.AddQueue("ProxyQueue", 4);
    Configure("true", "");
    kxm::client::cKXMClientConfigInfo::SetBoolSetting(true);
    ASSERT_TRUE(
        kxm::subscription::cLocalPublisherManager::Instance()->OpenSubscriptionManagerQueue());
    manager = std::make_unique<kxmd::SubscriptionManager>(daemon.p.pool, htonl(0x7F000001));
    ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, nullptr));
  }
  void TearDown() override {
    receive.clear();
    kxm::client::cPublisherManager::Instance()->Clear();  // publishers go before the pool
    manager.reset();
  }

  void Configure(const std::string& local, const std::string& proxy, uint32_t passes = 3) {
    kxm::client::cKXMClientConfigInfo::Get()->ResetAndBuild(Config(local, proxy, passes).c_str());
  }

  kx_smq_ns::RequestAllocator& Allocator(uint32_t type) {
    return *kxm::ipc::cPoolManager::Instance()->GetPool()->Allocator(type);
  }

  // Serves every request queued for the subscription manager; the number served.
  int Pump() {
    int n = 0;
    sIPCMessagePtr entry;
    while (daemon.queues["KXMSubMgr"]->Pop(entry)) {
      manager->Handle(entry);
      ++n;
    }
    return n;
  }

  // A subscriber queue listening on the subject; returns its index.
  size_t Listen(const cSubject& subject) {
    namespace request = kx_smq_ns::request;
    auto queue = std::make_unique<kx_smq_ns::QueueReader>();
    kx_smq_ns::QueueKey key;
    key.m_name = "sub" + std::to_string(receive.size());
    EXPECT_TRUE(queue->CreateQueue(daemon.p.pool, key));
    queue->OpenForWriters(100000);
    sIPCMessagePtr destination, listen;
    EXPECT_TRUE(Allocator(request::kListenerDestination).TakeOrCarve(destination, 1000));
    EXPECT_TRUE(Allocator(request::kStartListen).TakeOrCarve(listen, 1000));
    uint8_t* d = kx_smq_ns::RecordPayload(destination);
    const uint32_t words[] = {queue->QueueHandle(), 0, 7, 8, static_cast<uint32_t>(getpid())};
    std::memcpy(d, &words[0], 4);
    std::memcpy(d + 8, &words[2], 12);
    uint8_t* p = kx_smq_ns::RecordPayload(listen);
    kx_smq_ns::SharedCounter::Store(p, kx_smq_ns::SharedHandle{});
    EXPECT_TRUE(kx_smq_ns::SharedHandleRef(p).Transfer(destination));
    const uint32_t none = kx_smq_ns::queue::kAnyHandle, noAnswer = 4;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    std::memcpy(p + 8, &none, 4);
    std::memcpy(p + 12, &noAnswer, 4);
    std::memcpy(p + 16, &subject, sizeof subject);
    std::memcpy(p + 196, &pid, 4);
    kx_smq_ns::QueueWriter writer;
    kx_smq_ns::QueueKey subMgr;
    subMgr.m_name = "KXMSubMgr";
    EXPECT_TRUE(writer.Open(kxm::ipc::cPoolManager::Instance()->GetPool()->Pool(), subMgr));
    EXPECT_EQ(writer.Push(listen), kx_smq_ns::SMQ_OK);
    Pump();
    receive.push_back(std::move(queue));
    return receive.size() - 1;
  }

  // The sequence numbers waiting in a subscriber queue, in arrival order.
  std::vector<uint32_t> Received(size_t queue) {
    std::vector<uint32_t> seqs;
    sIPCMessagePtr message;
    while (receive[queue]->Pop(message)) {
      seqs.push_back(SeqOf(message));
      message.Release();
    }
    return seqs;
  }

  kx_smq_ns::test::DaemonSidePool daemon{"pub"};
  std::unique_ptr<kxmd::SubscriptionManager> manager;
  std::vector<std::unique_ptr<kx_smq_ns::QueueReader>> receive;
  kx_stream_ns::detail::QELmFiniHelper library;
  Lines lines;
};

}  // namespace kxm_publish_test
