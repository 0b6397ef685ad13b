// Messages between processes through the shared-memory pool, beside a bare model of the pool's
// own per-message steps (its floor), ZeroMQ over ipc and a two-process single-producer ring with
// busy polling: one-way streams from 1, 2 and 4 writer processes to one reader, a reader draining
// a backlog that a writer process queued, and round trips, for 64 B, 1 KiB and 16 KiB messages.
// Every side copies the whole message in and reads every byte of it out, and every side holds at
// most 1024 messages in flight. The reader runs on the first CPU the process may use, the writers
// on the others (run it under `taskset -c A,B` to pin reader and writers to two cores). Ratios
// are medians over interleaved repetitions, but the pool beside its model alternates the two
// sides' rounds within one benchmark and takes the median of its repetitions' ratios; the idle
// benchmarks check with getrusage that a waiting reader or writer sleeps.
//   build/bench/pool_bench   (5 interleaved repetitions unless the command line gives others)
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratios.h"
#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/pool_owner.h"
#include "messaging/transport/pool/smq_queue.h"

namespace {

using namespace kx_smq_ns;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kStop = 0xFFFFFFFFu;
// Messages in flight at most, on every side: pool buffers, ring slots, ZeroMQ high-water marks.
constexpr int kPoolBuffers = 1024;

// The CPUs this process may use, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}
void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}
// The reader takes the first allowed CPU, writer i one of the others (all of them share the
// only CPU when there is one).
const std::vector<int>& Cpus() {
  static const std::vector<int> cpus = AllowedCpus();
  return cpus;
}
void PinReader() {
  if (!Cpus().empty()) PinTo(Cpus()[0]);
}
void PinWriter(int i) {
  const auto& cpus = Cpus();
  if (cpus.size() > 1) PinTo(cpus[1 + static_cast<size_t>(i) % (cpus.size() - 1)]);
}

// Messages each writer sends per benchmark iteration: enough to outrun the pool's buffers.
int PerWriter(int size) { return std::clamp((8 << 20) / size, 256, 4096); }

// Fills a message of `size` bytes whose first word is `value`.
void Fill(uint8_t* p, int size, uint32_t value) {
  std::memset(p + 4, static_cast<int>(value & 0xFF), static_cast<size_t>(size) - 4);
  std::memcpy(p, &value, 4);
}
// Reads every byte of the message; returns its first word.
uint32_t Read(const uint8_t* p, int size) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  uint64_t sum = 0;
  int i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    sum += w;
  }
  for (; i < size; ++i) sum += p[i];
  benchmark::DoNotOptimize(sum);
  return v;
}

// Writer processes that each send a burst of messages whenever the parent asks.
class Writers {
 public:
  template <class Body>
  void Start(int count, Body body) {
    for (int i = 0; i < count; ++i) {
      int fds[2];
      if (pipe(fds) != 0) std::abort();
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[1]);
        PinWriter(i);
        char command = 0;
        while (read(fds[0], &command, 1) == 1 && command == 'g') body(i, false);
        body(i, true);
        _exit(0);
      }
      close(fds[0]);
      m_pids.push_back(pid);
      m_commands.push_back(fds[1]);
    }
  }
  void Go() {
    for (int fd : m_commands)
      if (write(fd, "g", 1) != 1) std::abort();
  }
  ~Writers() {
    for (int fd : m_commands) close(fd);
    for (pid_t pid : m_pids) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> m_pids;
  std::vector<int> m_commands;
};

// The reader's loop of a one-way stream: one untimed round first, so that every side has touched
// its memory and connections before the clock runs, then timed rounds of every writer's burst.
template <class ReceiveAll>
void TimeOneWay(benchmark::State& state, Writers& procs, int messages, ReceiveAll receive_all) {
  PinReader();
  procs.Go();
  receive_all();
  Clock::duration spent{};
  for (auto _ : state) {
    const auto start = Clock::now();
    procs.Go();
    receive_all();
    spent += Clock::now() - start;
  }
  state.SetItemsProcessed(state.iterations() * messages);
  state.counters["ns_per_msg"] = std::chrono::duration<double, std::nano>(spent).count() /
                                 static_cast<double>(state.iterations() * messages);
}

// ---- the pool ----

struct PoolSide {
  std::string name = "bench_" + std::to_string(getpid()) + "_" + std::to_string(Counter()++);
  std::unique_ptr<SMQPoolOwner> owner;
  MMSharedPoolPtr pool;

  explicit PoolSide(int size) {
    SMQStatus status;
    const BankParams p{8, kPoolBuffers, kPoolBuffers, static_cast<uint32_t>(size), false, 1};
    owner = SMQPoolOwner::Create(name, p, status);
    if (!owner) std::abort();
    pool = MMSharedPool::OpenPool(name, false).pool;
    if (!pool) std::abort();
  }
  static std::atomic<int>& Counter() {
    static std::atomic<int> counter{0};
    return counter;
  }
  // In a child: a fresh view of the pool and a writer to queue `queue`.
  MMSharedPoolPtr Attach(QueueWriter& writer, const char* queue) const {
    MMSharedPoolPtr own = MMSharedPool::OpenPool(name, false).pool;
    if (!own || !writer.Open(own, QueueKey{queue::kAnyHandle, queue, 0, ""})) _exit(3);
    return own;
  }
  // The reader's queue "sink", open for writers.
  void OpenSink(QueueReader& reader) const {
    if (!reader.CreateQueue(pool, QueueKey{queue::kAnyHandle, "sink", 0, ""})) std::abort();
    reader.OpenForWriters(0xFFFFFFFF);
  }
  // Writer processes that each send `per_writer` messages to queue "sink" per round.
  void StartWriters(Writers& procs, int writers, int per_writer, int size) const {
    procs.Start(writers, [this, per_writer, size](int id, bool stop) {
      static QueueWriter writer;
      static MMSharedPoolPtr own;
      if (!own) own = Attach(writer, "sink");
      if (stop) return;
      for (int i = 0; i < per_writer; ++i) Send(own, writer, size, uint32_t(id));
    });
  }
  static void Send(const MMSharedPoolPtr& pool, QueueWriter& writer, int size, uint32_t value) {
    sIPCMessagePtr m;
    if (!pool->AllocateBuffer(m, -1)) _exit(4);
    Fill(m.Data(), size, value);
    if (writer.Push(m) != SMQ_OK) _exit(5);
  }
  static uint32_t Receive(QueueReader& reader, int size) {
    sIPCMessagePtr m;
    if (!reader.PopWait(m, -1)) std::abort();
    return Read(m.Data(), size);
  }
};

void BM_OneWay_Pool(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0)), size = static_cast<int>(state.range(1));
  const int per_writer = PerWriter(size);
  PoolSide side(size);
  QueueReader reader;
  side.OpenSink(reader);
  Writers procs;
  side.StartWriters(procs, writers, per_writer, size);
  TimeOneWay(state, procs, writers * per_writer, [&] {
    for (int i = 0; i < writers * per_writer; ++i) PoolSide::Receive(reader, size);
  });
}

// The reader's side alone: a writer process queues a backlog, then the reader drains it. The
// reader meets every entry and buffer in the lines its writer left.
constexpr int kBacklog = kPoolBuffers / 2;

void BM_Drain_Pool(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  PoolSide side(size);
  QueueReader reader;
  if (!reader.CreateQueue(side.pool, QueueKey{queue::kAnyHandle, "drain", 0, ""})) std::abort();
  reader.OpenForWriters(0xFFFFFFFF);
  const QueueRecord record = reader.Record();
  Writers procs;
  procs.Start(1, [&](int, bool stop) {
    static QueueWriter writer;
    static MMSharedPoolPtr own;
    if (!own) own = side.Attach(writer, "drain");
    if (stop) return;
    for (int i = 0; i < kBacklog; ++i) PoolSide::Send(own, writer, size, uint32_t(i));
  });
  Clock::duration spent{};
  for (auto _ : state) {
    procs.Go();
    while (lists::Count(record.WriterList()) + lists::Count(record.ReaderList()) <
           static_cast<uint32_t>(kBacklog))
      sched_yield();
    const auto start = Clock::now();
    for (int i = 0; i < kBacklog; ++i) PoolSide::Receive(reader, size);
    spent += Clock::now() - start;
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
  state.counters["ns_per_msg"] = std::chrono::duration<double, std::nano>(spent).count() /
                                 static_cast<double>(state.iterations() * kBacklog);
}

void BM_RoundTrip_Pool(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  PoolSide side(size);
  QueueReader pong, ping;
  if (!pong.CreateQueue(side.pool, QueueKey{queue::kAnyHandle, "pong", 0, ""})) std::abort();
  pong.OpenForWriters(0xFFFFFFFF);
  if (!ping.CreateQueue(side.pool, QueueKey{queue::kAnyHandle, "ping", 0, ""})) std::abort();
  ping.OpenForWriters(0xFFFFFFFF);
  const pid_t peer = fork();
  if (peer == 0) {
    QueueWriter back;
    MMSharedPoolPtr own = side.Attach(back, "pong");
    // The parent allocated the queue; this process is its only reader.
    for (;;) {
      sIPCMessagePtr m;
      if (!own->PopQueueWait(own->GetQueueRecord(static_cast<uint16_t>(ping.QueueHandle())), m, -1))
        _exit(6);
      const uint32_t v = Read(m.Data(), size);
      m.Release();
      if (v == kStop) _exit(0);
      PoolSide::Send(own, back, size, v);
    }
  }
  QueueWriter out;
  if (!out.Open(side.pool, QueueKey{queue::kAnyHandle, "ping", 0, ""})) std::abort();
  uint32_t i = 0;
  for (auto _ : state) {
    PoolSide::Send(side.pool, out, size, i++);
    benchmark::DoNotOptimize(PoolSide::Receive(pong, size));
  }
  PoolSide::Send(side.pool, out, size, kStop);
  waitpid(peer, nullptr, 0);
}

// ---- ZeroMQ over ipc ----

struct ZmqContext {
  void* ctx = zmq_ctx_new();
  ~ZmqContext() { zmq_ctx_term(ctx); }
};

std::string IpcEndpoint(const char* tag) {
  static std::atomic<int> counter{0};
  return "ipc:///tmp/kx_bench_" + std::string(tag) + "_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++);
}

// Each writer's connection holds its sender's and its receiver's queue: together the writers hold
// at most kPoolBuffers messages, as the pool and the rings do (the kernel's socket buffers aside).
int ZmqHwm(int writers) { return std::max(1, kPoolBuffers / 2 / writers); }

void ZmqSend(void* socket, std::vector<uint8_t>& buf, int size, uint32_t value) {
  Fill(buf.data(), size, value);
  if (zmq_send(socket, buf.data(), static_cast<size_t>(size), 0) != size) std::abort();
}
uint32_t ZmqReceive(void* socket, std::vector<uint8_t>& buf, int size) {
  if (zmq_recv(socket, buf.data(), buf.size(), 0) != size) std::abort();
  return Read(buf.data(), size);
}

void BM_OneWay_Zmq(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0)), size = static_cast<int>(state.range(1));
  const int per_writer = PerWriter(size);
  const std::string endpoint = IpcEndpoint("oneway");
  Writers procs;
  procs.Start(writers, [&](int id, bool stop) {
    static ZmqContext* context = nullptr;
    static void* push = nullptr;
    static std::vector<uint8_t> buf(static_cast<size_t>(size));
    if (!context) {
      context = new ZmqContext;
      push = zmq_socket(context->ctx, ZMQ_PUSH);
      int linger = -1;
      zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
      const int hwm = ZmqHwm(writers);
      zmq_setsockopt(push, ZMQ_SNDHWM, &hwm, sizeof hwm);
      if (zmq_connect(push, endpoint.c_str()) != 0) _exit(7);
    }
    if (stop) {
      zmq_close(push);
      return;
    }
    for (int i = 0; i < per_writer; ++i) ZmqSend(push, buf, size, uint32_t(id));
  });
  ZmqContext context;
  void* pull = zmq_socket(context.ctx, ZMQ_PULL);
  const int hwm = ZmqHwm(writers);
  zmq_setsockopt(pull, ZMQ_RCVHWM, &hwm, sizeof hwm);
  if (zmq_bind(pull, endpoint.c_str()) != 0) std::abort();
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  TimeOneWay(state, procs, writers * per_writer, [&] {
    for (int i = 0; i < writers * per_writer; ++i) ZmqReceive(pull, buf, size);
  });
  zmq_close(pull);
}

void BM_RoundTrip_Zmq(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const std::string endpoint = IpcEndpoint("rt");
  const pid_t peer = fork();
  if (peer == 0) {
    ZmqContext context;
    void* pair = zmq_socket(context.ctx, ZMQ_PAIR);
    if (zmq_connect(pair, endpoint.c_str()) != 0) _exit(7);
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    for (;;) {
      const uint32_t v = ZmqReceive(pair, buf, size);
      if (v == kStop) break;
      ZmqSend(pair, buf, size, v);
    }
    zmq_close(pair);
    _exit(0);
  }
  ZmqContext context;
  void* pair = zmq_socket(context.ctx, ZMQ_PAIR);
  if (zmq_bind(pair, endpoint.c_str()) != 0) std::abort();
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  uint32_t i = 0;
  for (auto _ : state) {
    ZmqSend(pair, buf, size, i++);
    benchmark::DoNotOptimize(ZmqReceive(pair, buf, size));
  }
  ZmqSend(pair, buf, size, kStop);
  waitpid(peer, nullptr, 0);
  zmq_close(pair);
}

// ---- single-producer ring in shared memory, busy polling: the floor ----

// A busy poll that yields the CPU now and then: on a loaded machine a pure spin of one side can
// hold the CPU the other side needs, which made the floor slower than the pool.
struct Poll {
  uint32_t misses = 0;
  void Miss() {
    if (++misses % 256 == 0) sched_yield();
  }
};

struct alignas(64) RingIndex {
  std::atomic<uint64_t> value{0};
};

// One writer's ring of `slots` messages: head advanced by its reader, tail by its writer.
struct Ring {
  RingIndex head, tail;
  uint64_t slots;
  explicit Ring(uint64_t n) : slots(n) {}
  static size_t Bytes(uint64_t slots, int size) { return sizeof(Ring) + slots * size; }
  uint8_t* Slot(uint64_t i, int size) {
    return reinterpret_cast<uint8_t*>(this + 1) + (i % slots) * size;
  }
  void Send(int size, uint32_t value) {
    const uint64_t t = tail.value.load(std::memory_order_relaxed);
    for (Poll poll; t - head.value.load(std::memory_order_acquire) >= slots;) poll.Miss();
    Fill(Slot(t, size), size, value);
    tail.value.store(t + 1, std::memory_order_release);
  }
  bool TryReceive(int size, uint32_t& value) {
    const uint64_t h = head.value.load(std::memory_order_relaxed);
    if (tail.value.load(std::memory_order_acquire) == h) return false;
    value = Read(Slot(h, size), size);
    head.value.store(h + 1, std::memory_order_release);
    return true;
  }
  uint32_t Receive(int size) {
    uint32_t v;
    for (Poll poll; !TryReceive(size, v);) poll.Miss();
    return v;
  }
};

// Rings in one shared anonymous mapping, made before the fork; together they hold kPoolBuffers
// messages.
struct Rings {
  uint64_t slots;
  size_t stride;
  void* base;
  int count;
  Rings(int n, int size)
      : slots(static_cast<uint64_t>(kPoolBuffers / n)),
        stride((Ring::Bytes(slots, size) + 63) & ~size_t{63}),
        count(n) {
    base = mmap(nullptr, stride * n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    for (int i = 0; i < n; ++i) new (At(i)) Ring(slots);
  }
  ~Rings() { munmap(base, stride * count); }
  Ring* At(int i) { return reinterpret_cast<Ring*>(static_cast<uint8_t*>(base) + stride * i); }
};

void BM_OneWay_Ring(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0)), size = static_cast<int>(state.range(1));
  const int per_writer = PerWriter(size);
  Rings rings(writers, size);
  Writers procs;
  procs.Start(writers, [&](int id, bool stop) {
    if (stop) return;
    for (int i = 0; i < per_writer; ++i) rings.At(id)->Send(size, uint32_t(id));
  });
  TimeOneWay(state, procs, writers * per_writer, [&] {
    Poll poll;
    for (int left = writers * per_writer; left > 0;) {
      for (int w = 0; w < writers; ++w) {
        uint32_t v;
        if (rings.At(w)->TryReceive(size, v))
          --left;
        else
          poll.Miss();
      }
    }
  });
}

void BM_Drain_Ring(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Rings rings(1, size);
  Writers procs;
  procs.Start(1, [&](int, bool stop) {
    if (stop) return;
    for (int i = 0; i < kBacklog; ++i) rings.At(0)->Send(size, uint32_t(i));
  });
  Ring& ring = *rings.At(0);
  Clock::duration spent{};
  for (auto _ : state) {
    const uint64_t full = ring.head.value.load(std::memory_order_relaxed) + kBacklog;
    procs.Go();
    while (ring.tail.value.load(std::memory_order_acquire) != full) sched_yield();
    const auto start = Clock::now();
    for (int i = 0; i < kBacklog; ++i) benchmark::DoNotOptimize(ring.Receive(size));
    spent += Clock::now() - start;
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
  state.counters["ns_per_msg"] = std::chrono::duration<double, std::nano>(spent).count() /
                                 static_cast<double>(state.iterations() * kBacklog);
}

void BM_RoundTrip_Ring(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Rings rings(2, size);
  const pid_t peer = fork();
  if (peer == 0) {
    for (;;) {
      const uint32_t v = rings.At(0)->Receive(size);
      if (v == kStop) _exit(0);
      rings.At(1)->Send(size, v);
    }
  }
  uint32_t i = 0;
  for (auto _ : state) {
    rings.At(0)->Send(size, i++);
    benchmark::DoNotOptimize(rings.At(1)->Receive(size));
  }
  rings.At(0)->Send(size, kStop);
  waitpid(peer, nullptr, 0);
}

// ---- the floor model: the pool's per-message steps and nothing else ----

// Shared memory laid out as the pool lays it out: the free buffer list's line (list head, waiter
// count), the queue record's first line (writer list, reader waiting count, state, capacity,
// reader list, push counter, high-water mark, handle), 16-byte stack entries and buffers with
// their 24-byte headers. List heads hold a threshold at 0, then a 64-bit word at 8: count and tag
// in its low half, the first entry's handle in its high half. One stack entry carries each buffer.
// Every atomic step uses the order the pool uses.
class Model {
 public:
  Model(int buffers, int size)
      : m_count(static_cast<uint32_t>(buffers)),
        m_stride((uint64_t{static_cast<uint32_t>(size)} + 28 + 63) & ~uint64_t{63}),
        m_bytes(kEntries + uint64_t{m_count} * 16 + uint64_t{m_count} * m_stride) {
    void* base = mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    m_base = static_cast<uint8_t*>(base);
    for (uint64_t off : {kFreeList, kQueue, kQueue + kReaderList}) {
      U32(off) = 1;  // threshold
      Word(off).store(ListWord(0, kNone));
    }
    U32(kQueue + kState) = 3;
    U32(kQueue + kCapacity) = 0xFFFFFFFFu;
    U32(kQueue + kHandle) = kQueueHandle;
    for (uint32_t h = 0; h < m_count; ++h) {
      I32(Entry(h) + 4) = static_cast<int32_t>(h);
      ResetHeader(Buffer(h));
      U32(Buffer(h) + m_stride - 4) = 0xdeadc0deu;
      Push(kFreeList, h);
    }
  }
  ~Model() { munmap(m_base, m_bytes); }

  // Allocate from the free list, fill, push with its checks and counters.
  void Send(int size, uint32_t value) {
    if (Atomic32(kFreeList + kWaiters).load() != 0) std::abort();  // nobody waits in the model
    uint32_t h;
    for (Poll poll; !Pop(kFreeList, h);) poll.Miss();
    const uint64_t buf = Buffer(static_cast<uint32_t>(I32(Entry(h) + 4)));
    Atomic32(buf + 8).fetch_add(1);
    Fill(m_base + buf + 24, size, value);
    if (U32Load(kQueue + kHandle) != kQueueHandle || U32Load(kQueue + kState) != 3 ||
        Count(kQueue) + Count(kQueue + kReaderList) >= U32Load(kQueue + kCapacity))
      std::abort();
    const uint32_t before = Push(kQueue, h);
    if (before + 1 == U32(kQueue) && Atomic32(kQueue + kReaderWaiting).load() != 0) std::abort();
    auto hwm = Atomic32(kQueue + kHighWater);
    if (before + 1 > hwm.load(std::memory_order_relaxed)) hwm.store(before + 1);
    Atomic32(kQueue + kPushes).fetch_add(1);
  }

  // Pop (refilling the reader list from the writer list), read, release with the header reset
  // and the free-list push.
  uint32_t Receive(int size) {
    uint32_t h;
    for (Poll poll; !PopQueue(h);) poll.Miss();
    const uint64_t buf = Buffer(static_cast<uint32_t>(I32(Entry(h) + 4)));
    const uint32_t v = Read(m_base + buf + 24, size);
    if (Atomic32(buf + 8).fetch_sub(1) == 1) {
      ResetHeader(buf);
      Push(kFreeList, h);
      static_cast<void>(Atomic32(kFreeList + kWaiters).load());
    }
    return v;
  }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu, kCountMask = 0x3FFFF, kTag = 0x40000;
  static constexpr uint32_t kQueueHandle = 0x00010000;
  static constexpr uint64_t kFreeList = 0, kWaiters = 16, kQueue = 64, kReaderWaiting = 16,
                            kState = 24, kCapacity = 28, kReaderList = 32, kPushes = 48,
                            kHighWater = 52, kHandle = 56, kEntries = 192;

  static uint64_t ListWord(uint32_t count_tag, uint32_t head) {
    return uint64_t{head} << 32 | count_tag;
  }
  uint32_t& U32(uint64_t off) { return *reinterpret_cast<uint32_t*>(m_base + off); }
  int32_t& I32(uint64_t off) { return *reinterpret_cast<int32_t*>(m_base + off); }
  std::atomic_ref<uint32_t> Atomic32(uint64_t off) { return std::atomic_ref<uint32_t>(U32(off)); }
  uint32_t U32Load(uint64_t off) { return Atomic32(off).load(std::memory_order_acquire); }
  std::atomic_ref<uint64_t> Word(uint64_t head) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(m_base + head + 8));
  }
  uint32_t Count(uint64_t head) { return static_cast<uint32_t>(Word(head).load()) & kCountMask; }
  uint64_t Entry(uint32_t h) const { return kEntries + uint64_t{h} * 16; }
  uint64_t Buffer(uint32_t h) const { return kEntries + uint64_t{m_count} * 16 + h * m_stride; }
  std::atomic_ref<int32_t> Next(uint32_t h) { return std::atomic_ref<int32_t>(I32(Entry(h))); }

  void ResetHeader(uint64_t buf) {
    U32(buf) = 0x80000;
    U32(buf + 4) = 0;
    Atomic32(buf + 8).store(0, std::memory_order_relaxed);
    I32(buf + 12) = -1;
    I32(buf + 16) = -1;
    m_base[buf + 20] = 0;
  }
  // Links one held entry in front; returns the count before.
  uint32_t Push(uint64_t head, uint32_t h) {
    auto word = Word(head);
    uint64_t old = word.load();
    do {
      Next(h).store(static_cast<int32_t>(old >> 32), std::memory_order_relaxed);
    } while (
        !word.compare_exchange_strong(old, ListWord(static_cast<uint32_t>(old) + kTag + 1, h)));
    return static_cast<uint32_t>(old) & kCountMask;
  }
  bool Pop(uint64_t head, uint32_t& h) {
    auto word = Word(head);
    uint64_t old = word.load();
    for (;;) {
      h = static_cast<uint32_t>(old >> 32);
      if (h == kNone) return false;
      const auto next = static_cast<uint32_t>(Next(h).load(std::memory_order_relaxed));
      if (word.compare_exchange_strong(old,
                                       ListWord(static_cast<uint32_t>(old) + 2 * kTag - 1, next))) {
        Next(h).store(-1, std::memory_order_relaxed);
        return true;
      }
    }
  }
  // The reader's pop: its own list first, else the whole writer list, reversed into arrival
  // order and spliced onto its list in one step.
  bool PopQueue(uint32_t& h) {
    if (Pop(kQueue + kReaderList, h)) return true;
    auto writer = Word(kQueue);
    uint64_t old = writer.load();
    do {
      if (static_cast<uint32_t>(old >> 32) == kNone) return false;
    } while (!writer.compare_exchange_strong(
        old, ListWord((static_cast<uint32_t>(old) + kTag) & ~kCountMask, kNone)));
    uint32_t first = kNone, tail = kNone, count = 0;
    for (uint32_t e = static_cast<uint32_t>(old >> 32); e != kNone; ++count) {
      const auto next = static_cast<uint32_t>(Next(e).load(std::memory_order_relaxed));
      if (first == kNone) tail = e;
      Next(e).store(static_cast<int32_t>(first), std::memory_order_relaxed);
      first = e;
      e = next;
    }
    auto reader = Word(kQueue + kReaderList);
    uint64_t r = reader.load();
    do {
      Next(tail).store(static_cast<int32_t>(r >> 32), std::memory_order_relaxed);
    } while (!reader.compare_exchange_strong(
        r, ListWord(static_cast<uint32_t>(r) + count + kTag, first)));
    return Pop(kQueue + kReaderList, h);
  }

  uint32_t m_count;
  uint64_t m_stride;
  uint64_t m_bytes;
  uint8_t* m_base = nullptr;
};

// The pool and its floor model in one benchmark, their rounds alternating (which one goes first
// alternates too), so that whatever else the machine runs weighs on both alike: the ratio of each
// iteration's two times, rather than of two medians measured apart. Both sides' writers are
// pinned as in the one-way benchmarks and sleep in their command pipe while the other side runs.
void BM_OneWay_PoolByModel(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0)), size = static_cast<int>(state.range(1));
  const int per_writer = PerWriter(size), messages = writers * per_writer;
  PoolSide side(size);
  QueueReader reader;
  side.OpenSink(reader);
  Writers poolProcs;
  side.StartWriters(poolProcs, writers, per_writer, size);
  Model model(kPoolBuffers, size);
  Writers modelProcs;
  modelProcs.Start(writers, [&](int id, bool stop) {
    if (stop) return;
    for (int i = 0; i < per_writer; ++i) model.Send(size, uint32_t(id));
  });
  const auto poolRound = [&] {
    const auto start = Clock::now();
    poolProcs.Go();
    for (int i = 0; i < messages; ++i) PoolSide::Receive(reader, size);
    return Clock::now() - start;
  };
  const auto modelRound = [&] {
    const auto start = Clock::now();
    modelProcs.Go();
    for (int i = 0; i < messages; ++i) model.Receive(size);
    return Clock::now() - start;
  };
  PinReader();
  poolRound();  // untimed: every side touches its memory first
  modelRound();
  Clock::duration pool{}, floor{};
  bool poolFirst = true;
  for (auto _ : state) {
    if (poolFirst) {
      pool += poolRound();
      floor += modelRound();
    } else {
      floor += modelRound();
      pool += poolRound();
    }
    poolFirst = !poolFirst;
  }
  const auto perMessage = [&](Clock::duration spent) {
    return std::chrono::duration<double, std::nano>(spent).count() /
           static_cast<double>(state.iterations() * messages);
  };
  state.counters["pool_ns_per_msg"] = perMessage(pool);
  state.counters["model_ns_per_msg"] = perMessage(floor);
  state.counters["ratio"] = perMessage(pool) / perMessage(floor);
}

// ---- idle waits sleep ----

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of the waiting thread as a share of the time waited: near 0 when it sleeps.
template <class Wait>
void MeasureIdle(benchmark::State& state, Wait wait) {
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double before = CpuSeconds();
    const auto start = Clock::now();
    wait();
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += CpuSeconds() - before;
  }
  state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
}

void BM_Idle_PoolReader(benchmark::State& state) {
  PoolSide side(64);
  QueueReader reader;
  if (!reader.CreateQueue(side.pool, QueueKey{queue::kAnyHandle, "idle", 0, ""})) std::abort();
  reader.OpenForWriters(0xFFFFFFFF);
  MeasureIdle(state, [&] {
    sIPCMessagePtr m;
    if (reader.PopWait(m, 100)) std::abort();
  });
}

void BM_Idle_PoolWriter(benchmark::State& state) {
  PoolSide side(64);
  std::vector<sIPCMessagePtr> held(kPoolBuffers);
  for (auto& m : held)
    if (!side.pool->AllocateBuffer(m, 0)) std::abort();
  MeasureIdle(state, [&] {
    sIPCMessagePtr m;
    if (side.pool->AllocateBuffer(m, 100)) std::abort();
  });
}

void OneWayArgs(benchmark::internal::Benchmark* b) {
  for (int writers : {1, 2, 4})
    for (int size : {64, 1024, 16384}) b->Args({writers, size});
  b->UseRealTime()->ArgNames({"writers", "bytes"});
}
void RoundTripArgs(benchmark::internal::Benchmark* b) {
  for (int size : {64, 1024, 16384}) b->Arg(size);
  b->UseRealTime()->ArgNames({"bytes"});
}

BENCHMARK(BM_OneWay_Pool)->Apply(OneWayArgs);
BENCHMARK(BM_OneWay_Zmq)->Apply(OneWayArgs);
BENCHMARK(BM_OneWay_Ring)->Apply(OneWayArgs);
BENCHMARK(BM_OneWay_PoolByModel)->Apply(OneWayArgs);
BENCHMARK(BM_Drain_Pool)->Apply(RoundTripArgs);
BENCHMARK(BM_Drain_Ring)->Apply(RoundTripArgs);
BENCHMARK(BM_RoundTrip_Pool)->Apply(RoundTripArgs);
BENCHMARK(BM_RoundTrip_Zmq)->Apply(RoundTripArgs);
BENCHMARK(BM_RoundTrip_Ring)->Apply(RoundTripArgs);
BENCHMARK(BM_Idle_PoolReader)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Idle_PoolWriter)->Iterations(5)->UseRealTime();

// The pool beside ZeroMQ and the ring for every writer count and size, 4 writers
// beside 1, and the round trips.
std::vector<std::pair<std::string, std::string>> Pairs() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int writers : {1, 2, 4})
    for (int size : {64, 1024, 16384}) {
      const std::string args =
          "/writers:" + std::to_string(writers) + "/bytes:" + std::to_string(size) + "/real_time";
      pairs.emplace_back("BM_OneWay_Pool" + args, "BM_OneWay_Zmq" + args);
      pairs.emplace_back("BM_OneWay_Pool" + args, "BM_OneWay_Ring" + args);
    }
  for (int size : {64, 1024, 16384}) {
    const std::string args = "/bytes:" + std::to_string(size) + "/real_time";
    pairs.emplace_back("BM_OneWay_Pool/writers:4" + args, "BM_OneWay_Pool/writers:1" + args);
  }
  for (int size : {64, 1024, 16384}) {
    const std::string args = "/bytes:" + std::to_string(size) + "/real_time";
    pairs.emplace_back("BM_Drain_Pool" + args, "BM_Drain_Ring" + args);
    pairs.emplace_back("BM_RoundTrip_Pool" + args, "BM_RoundTrip_Zmq" + args);
    pairs.emplace_back("BM_RoundTrip_Pool" + args, "BM_RoundTrip_Ring" + args);
  }
  return pairs;
}

}  // namespace

// Ratios of nanoseconds per message (above 1: the pool is slower), then the CPU an idle side
// spends while it waits.
int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  kx_bench::RatioOptions options;
  options.realTime = true;
  options.timeCounter = "ns_per_msg";
  options.repetitions = 5;
  return kx_bench::RunWithRatios(argc, argv, Pairs(), options, [](const kx_bench::Medians& m) {
    for (int writers : {1, 2, 4})
      for (int size : {64, 1024, 16384}) {
        const std::string name = "BM_OneWay_PoolByModel/writers:" + std::to_string(writers) +
                                 "/bytes:" + std::to_string(size) + "/real_time";
        if (m.Of(name, "ratio") > 0)
          std::printf("%s: pool / model in alternating rounds = %.2f (spread %.0f%%)\n",
                      name.c_str(), m.Of(name, "ratio"), 100 * m.SpreadOf(name, "ratio"));
      }
    for (const char* name :
         {"BM_Idle_PoolReader/iterations:5/real_time", "BM_Idle_PoolWriter/iterations:5/real_time"})
      std::printf("%s: CPU while waiting %.1f%% of the time waited\n", name,
                  100 * m.Of(name, "cpu_share"));
  });
}
