// Two processes exchange 64-byte messages: round trips (one message each way) and a one-way
// stream acknowledged every batch. The same peer loop serves every transport.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_owner.h"
#include "messaging/transport/pool/smq_queue.h"

namespace {

using namespace kx_smq_ns;

constexpr size_t kPayload = 64;
constexpr uint32_t kEcho = 1u << 30, kAck = 1u << 29, kStop = 1u << 28;
constexpr int kBatch = 256;

class Transport {
 public:
  virtual ~Transport() = default;
  // Called in the peer after the fork, and in the parent once the peer is ready.
  virtual bool PeerSetUp() { return true; }
  virtual bool ParentSetUp() { return true; }
  virtual void Send(uint32_t v) = 0;  // parent to peer
  virtual uint32_t Receive() = 0;     // peer to parent
  virtual void PeerSend(uint32_t v) = 0;
  virtual uint32_t PeerReceive() = 0;
};

class PoolTransport : public Transport {
 public:
  PoolTransport() : m_name("bench_" + std::to_string(getpid())) {
    const BankParams p{4, 0, 1024, kPayload, false, 1};
    SMQStatus status;
    m_owner = SMQPoolOwner::Create(m_name, p, status);
    m_pool = MMSharedPool::OpenPool(m_name, false).pool;
    if (!m_pong.CreateQueue(m_pool, QueueKey{queue::kAnyHandle, "pong", 0, ""})) std::abort();
    m_pong.OpenForWriters(0xFFFFFFFF);
  }
  ~PoolTransport() override {
    m_pong.ReleaseQueue();
    m_pool.Reset();
  }
  bool PeerSetUp() override {
    m_pool = MMSharedPool::OpenPool(m_name, false).pool;
    if (!m_pool || !m_ping.CreateQueue(m_pool, QueueKey{queue::kAnyHandle, "ping", 0, ""}))
      return false;
    m_ping.OpenForWriters(0xFFFFFFFF);
    return m_writer.Open(m_pool, QueueKey{queue::kAnyHandle, "pong", 0, ""});
  }
  bool ParentSetUp() override {
    return m_writer.Open(m_pool, QueueKey{queue::kAnyHandle, "ping", 0, ""});
  }
  void Send(uint32_t v) override { Put(v); }
  uint32_t Receive() override { return Take(m_pong); }
  void PeerSend(uint32_t v) override { Put(v); }
  uint32_t PeerReceive() override { return Take(m_ping); }

 private:
  void Put(uint32_t v) {
    sIPCMessagePtr m;
    if (!m_pool->AllocateBuffer(m, -1)) std::abort();
    std::memcpy(m.Data(), &v, sizeof v);
    if (m_writer.Push(m) != SMQ_OK) std::abort();
  }
  static uint32_t Take(QueueReader& reader) {
    sIPCMessagePtr m;
    if (!reader.PopWait(m, -1)) std::abort();
    uint32_t v;
    std::memcpy(&v, m.Data(), sizeof v);
    return v;
  }
  std::string m_name;
  std::unique_ptr<SMQPoolOwner> m_owner;
  MMSharedPoolPtr m_pool;
  QueueReader m_ping, m_pong;
  QueueWriter m_writer;
};

class MessageQueueTransport : public Transport {
 public:
  MessageQueueTransport() {
    const std::string base = "/kx_bench_mq_" + std::to_string(getpid());
    m_ping_name = base + "_ping";
    m_pong_name = base + "_pong";
    mq_attr attr{};
    attr.mq_maxmsg = 10;  // the unprivileged default limit
    attr.mq_msgsize = kPayload;
    m_ping = mq_open(m_ping_name.c_str(), O_RDWR | O_CREAT, 0600, &attr);
    m_pong = mq_open(m_pong_name.c_str(), O_RDWR | O_CREAT, 0600, &attr);
    if (m_ping == -1 || m_pong == -1) std::abort();
  }
  ~MessageQueueTransport() override {
    mq_close(m_ping);
    mq_close(m_pong);
    mq_unlink(m_ping_name.c_str());
    mq_unlink(m_pong_name.c_str());
  }
  void Send(uint32_t v) override { Put(m_ping, v); }
  uint32_t Receive() override { return Take(m_pong); }
  void PeerSend(uint32_t v) override { Put(m_pong, v); }
  uint32_t PeerReceive() override { return Take(m_ping); }

 private:
  static void Put(mqd_t q, uint32_t v) {
    char buf[kPayload] = {};
    std::memcpy(buf, &v, sizeof v);
    if (mq_send(q, buf, sizeof buf, 0) != 0) std::abort();
  }
  static uint32_t Take(mqd_t q) {
    char buf[kPayload];
    if (mq_receive(q, buf, sizeof buf, nullptr) < 0) std::abort();
    uint32_t v;
    std::memcpy(&v, buf, sizeof v);
    return v;
  }
  std::string m_ping_name, m_pong_name;
  mqd_t m_ping = -1, m_pong = -1;
};

class SocketPairTransport : public Transport {
 public:
  SocketPairTransport() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, m_fds) != 0) std::abort();
  }
  ~SocketPairTransport() override {
    close(m_fds[0]);
    close(m_fds[1]);
  }
  void Send(uint32_t v) override { Put(m_fds[0], v); }
  uint32_t Receive() override { return Take(m_fds[0]); }
  void PeerSend(uint32_t v) override { Put(m_fds[1], v); }
  uint32_t PeerReceive() override { return Take(m_fds[1]); }

 private:
  static void Put(int fd, uint32_t v) {
    char buf[kPayload] = {};
    std::memcpy(buf, &v, sizeof v);
    if (write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) std::abort();
  }
  static uint32_t Take(int fd) {
    char buf[kPayload];
    if (read(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) std::abort();
    uint32_t v;
    std::memcpy(&v, buf, sizeof v);
    return v;
  }
  int m_fds[2] = {-1, -1};
};

// Echoes flagged messages, acknowledges batch ends, stops on the stop message.
int PeerLoop(Transport& t) {
  for (;;) {
    const uint32_t v = t.PeerReceive();
    if (v & kStop) return 0;
    if (v & (kEcho | kAck)) t.PeerSend(v);
  }
}

template <class T>
void Run(benchmark::State& state, bool round_trip) {
  T transport;
  int ready[2];
  if (pipe(ready) != 0) std::abort();
  const pid_t peer = fork();
  if (peer == 0) {
    const bool ok = transport.PeerSetUp();
    char c = ok ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || !ok) _exit(1);
    _exit(PeerLoop(transport));
  }
  char c = 0;
  if (read(ready[0], &c, 1) != 1 || c != 'y' || !transport.ParentSetUp()) {
    state.SkipWithError("peer set-up failed");
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    return;
  }
  if (round_trip) {
    uint32_t i = 0;
    for (auto _ : state) {
      transport.Send(kEcho | (i++ & 0xFFFF));
      benchmark::DoNotOptimize(transport.Receive());
    }
  } else {
    while (state.KeepRunningBatch(kBatch)) {
      for (int i = 1; i < kBatch; ++i) transport.Send(static_cast<uint32_t>(i));
      transport.Send(kAck);
      benchmark::DoNotOptimize(transport.Receive());
    }
  }
  state.SetItemsProcessed(state.iterations());
  transport.Send(kStop);
  waitpid(peer, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

void BM_RoundTrip_Pool(benchmark::State& s) { Run<PoolTransport>(s, true); }
void BM_RoundTrip_PosixMessageQueue(benchmark::State& s) { Run<MessageQueueTransport>(s, true); }
void BM_RoundTrip_UnixSocketPair(benchmark::State& s) { Run<SocketPairTransport>(s, true); }
void BM_OneWay_Pool(benchmark::State& s) { Run<PoolTransport>(s, false); }
void BM_OneWay_PosixMessageQueue(benchmark::State& s) { Run<MessageQueueTransport>(s, false); }
void BM_OneWay_UnixSocketPair(benchmark::State& s) { Run<SocketPairTransport>(s, false); }

BENCHMARK(BM_RoundTrip_Pool)->UseRealTime();
BENCHMARK(BM_RoundTrip_PosixMessageQueue)->UseRealTime();
BENCHMARK(BM_RoundTrip_UnixSocketPair)->UseRealTime();
BENCHMARK(BM_OneWay_Pool)->UseRealTime();
BENCHMARK(BM_OneWay_PosixMessageQueue)->UseRealTime();
BENCHMARK(BM_OneWay_UnixSocketPair)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
