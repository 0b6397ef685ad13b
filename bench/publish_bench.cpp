// Publishing between two processes: a sender of the messaging library in this process and a
// subscriber process receiving as an application does (a session's listener, its receive loop on
// a thread), through the kxmd stand-in, beside ZeroMQ PUB/SUB over ipc. Both sides send the same
// serialised object and the receiving thread of both decodes it and reads its stamp. 64 B and
// 1 KiB messages; throughput with 1 and 4 publishing threads (bursts of messages, time per message
// until the subscriber has decoded the last) and one-way latency (one message at a time, stamped
// with the monotonic clock when it is sent and read once it is decoded; p50 and p99). The
// throughput benchmarks also give the sender's own time per message (the burst's sends, without
// waiting for the subscriber; a ZeroMQ send hands the message to its I/O thread). Each publishing
// thread has its own sender (our senders, ZeroMQ PUB sockets); a ZeroMQ sender serialises into one
// buffer it reuses, as ours serialises into the pool's buffer without allocating. Ratios are
// medians over interleaved repetitions: above 1 the library is slower.
//   build/bench/publish_bench
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratios.h"
#include "bench/subscriber_link.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_sender.h"
#include "messaging/api/qelm_session.h"
#include "stream/class_registry.h"
#include "stream/data_streaming.h"
#include "stream/object_stream.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/text_note.h"

namespace {

using kx_bench::Link;
using kx_bench::NowNs;
using kx_stream_ns::QELmSession;
using kx_test::Note;

constexpr int kBurst = 500;         // fits the subscriber's queue
constexpr int kLatencySends = 200;  // per iteration of a latency benchmark

// "T=" and the send time in 16 hex digits lead every payload, then filler to the size.
void Stamp(char* p, size_t size) {
  char head[24];
  std::snprintf(head, sizeof head, "T=%016llx", static_cast<unsigned long long>(NowNs()));
  std::memcpy(p, head, std::min<size_t>(18, size));
}
uint64_t StampOf(const char* p, size_t size) {
  const char* t = static_cast<const char*>(memmem(p, size, "T=", 2));
  return t ? std::strtoull(std::string(t + 2, 16).c_str(), nullptr, 16) : 0;
}

// The object both sides publish: a registered note whose text is the stamped payload.
Note MakePayload(int size) { return Note(std::string(static_cast<size_t>(size), 'p')); }
void Restamp(Note& note) { Stamp(note.text.data(), note.text.size()); }

// What the subscriber's receiving thread has decoded: how many objects, and the one-way latency
// of the last (its stamp read once it is decoded).
struct Arrivals {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> lastLatency{0};
  void Decoded(kx_stream_ns::Streamable* object) {
    const auto* note = dynamic_cast<const Note*>(object);
    const uint64_t stamp = note ? StampOf(note->text.data(), note->text.size()) : 0;
    lastLatency.store(NowNs() - stamp, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_release);
  }
  // Waits until `target` objects were decoded; false after 30 s (messages were lost).
  bool WaitFor(uint64_t target) const {
    const uint64_t deadline = NowNs() + 30000000000u;
    for (uint32_t spins = 0; count.load(std::memory_order_acquire) < target; ++spins) {
      if ((spins & 1023) == 0 && NowNs() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

// The subscriber's side of one command, answered once its receiving thread has decoded what the
// command expects: 'b' a burst, 'l' one message (answered with its one-way latency in ns), 'd'
// whatever is still on its way (probes), after a pause.
void Serve(Link& link, Arrivals& arrivals) {
  uint64_t expected = 0;
  char command;
  while (link.Receive(&command, 1, true)) {
    uint64_t answer = 1;
    if (command == 'b' || command == 'l') {
      expected += command == 'b' ? kBurst : 1;
      if (!arrivals.WaitFor(expected)) {
        std::fprintf(stderr, "publish_bench: the subscriber lost messages\n");
        _exit(1);
      }
      if (command == 'l') answer = arrivals.lastLatency.load(std::memory_order_relaxed);
    } else if (command == 'd') {
      usleep(100000);
      expected = arrivals.count.load(std::memory_order_acquire);
    } else {
      break;
    }
    link.Send(&answer, sizeof answer, true);
  }
}

// The parent's read of an answer; a subscriber that died ends the run.
uint64_t Answer(Link& link) {
  uint64_t answer = 0;
  if (!link.Receive(&answer, sizeof answer, false)) {
    std::fprintf(stderr, "publish_bench: the subscriber process ended\n");
    std::exit(1);
  }
  return answer;
}

// Threads that each run `work(index)` once per Run, started together; Run returns when all are
// done. One member runs on the calling thread.
class Crew {
 public:
  Crew(int members, std::function<void(int)> work) : m_work(std::move(work)) {
    for (int i = 1; i < members; ++i) m_threads.emplace_back([this, i] { Serve(i); });
  }
  ~Crew() {
    m_stop.store(true);
    m_round.fetch_add(1);
    m_round.notify_all();
    for (auto& t : m_threads) t.join();
  }
  void Run() {
    m_done.store(0);
    m_round.fetch_add(1, std::memory_order_release);
    m_round.notify_all();
    m_work(0);
    const int others = static_cast<int>(m_threads.size());
    for (int done = m_done.load(); done < others; done = m_done.load()) m_done.wait(done);
  }

 private:
  void Serve(int index) {
    uint32_t seen = 0;
    for (;;) {
      m_round.wait(seen);
      seen = m_round.load(std::memory_order_acquire);
      if (m_stop.load()) return;
      m_work(index);
      m_done.fetch_add(1);
      m_done.notify_one();
    }
  }

  std::function<void(int)> m_work;
  std::vector<std::thread> m_threads;
  std::atomic<uint32_t> m_round{0};
  std::atomic<int> m_done{0};
  std::atomic<bool> m_stop{false};
};

struct Percentiles {
  static void Report(benchmark::State& state, std::vector<uint64_t>& v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return;
    state.counters["p50_ns"] = double(v[v.size() / 2]);
    state.counters["p99_ns"] = double(v[v.size() * 99 / 100]);
  }
};

// ----- the messaging library through the stand-in -----

struct LibrarySide {
  std::unique_ptr<kx_test::KxmdStandIn> daemon;
  kx_stream_ns::detail::QELmFiniHelper library;
  std::unique_ptr<QELmSession> session;
  pid_t child = -1;
  Link link;
};
LibrarySide* g_lib = nullptr;

const char* SubjectFor(int size) { return size == 64 ? "KX.Bench.64" : "KX.Bench.1024"; }
constexpr const char* kService = "10400";

// The application's listener: the receive loop has decoded the object when it calls this.
class Listener : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  explicit Listener(Arrivals& arrivals) : m_arrivals(arrivals) {}
  void onData(QELmSession&, const kx_stream_ns::QELmSubject&, kx_stream_ns::QELmSender*,
              kx_stream_ns::Streamable* object, const kx_stream_ns::QELmInbox&) override {
    m_arrivals.Decoded(object);
  }

 private:
  Arrivals& m_arrivals;
};

// The subscriber process of the library: a session listening on both subjects, its receive loop
// on a thread.
[[noreturn]] void RunLibrarySubscriber(Link& link) {
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  bool ok = kx_stream_ns::detail::QELmInit(library, &params);
  Arrivals arrivals;
  Listener listener(arrivals);
  std::unique_ptr<QELmSession> session;
  std::thread loop;
  if (ok) {
    session = std::make_unique<QELmSession>("", kService, "", 0);
    for (int size : {64, 1024})
      ok = ok && session->CreateListener(SubjectFor(size), listener).Entry() != nullptr;
    loop = std::thread([&] { QELmSession::Run(session.get()); });
    const uint64_t deadline = NowNs() + 30000000000u;
    while (session->GetReceiver()->ReceiveLoopThreadId() == 0 && NowNs() < deadline)
      std::this_thread::yield();
    ok = ok && session->GetReceiver()->ReceiveLoopThreadId() != 0;
  }
  const uint64_t ready = ok ? 1 : 0;
  link.Send(&ready, sizeof ready, true);
  if (ok) Serve(link, arrivals);
  _exit(0);  // the stand-in goes with the parent: nothing to close in order
}

// Ends the subscriber process and stops the stand-in, which removes its pool: a stand-in left
// running outlives this process and keeps its pool's memory.
void StopLibrarySide() {
  if (!g_lib) return;
  if (g_lib->child > 0) {
    const char command = 'q';
    g_lib->link.Send(&command, 1, false);
    waitpid(g_lib->child, nullptr, 0);
    g_lib->child = -1;
  }
  if (g_lib->daemon) g_lib->daemon->Stop();
}

bool StartLibrarySide() {
  g_lib = new LibrarySide;
  g_lib->daemon = std::make_unique<kx_test::KxmdStandIn>(
      std::vector<std::string>{"--buffers=16384", "--stats-interval-ms=60000"});
  std::atexit(StopLibrarySide);  // also when a lost subscriber ends the run
  if (!g_lib->daemon->Started()) return false;
  setenv("KXM_SMQ_REQUEST_PORT", std::to_string(g_lib->daemon->Port()).c_str(), 1);
  setenv("KXMAPI_LOG_TYPE", "NONE", 1);
  setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-bench", 1);
  g_lib->link.Open();
  // The subscriber is forked before this process starts the library's threads.
  g_lib->child = fork();
  g_lib->link.Forked(g_lib->child == 0);
  if (g_lib->child == 0) RunLibrarySubscriber(g_lib->link);
  uint64_t ready = 0;
  if (!g_lib->link.Receive(&ready, sizeof ready, false) || ready != 1) return false;
  kxm::KXMStartParams params;
  if (!kx_stream_ns::detail::QELmInit(g_lib->library, &params)) return false;
  g_lib->session = std::make_unique<QELmSession>("", kService, "", 0);
  return true;
}

constexpr int kMaxPublishers = 4;

// The index-th sender on the size's subject, whose subject is resolved (it pushes directly).
kx_stream_ns::QELmSender& SenderFor(int size, int index = 0) {
  static std::unique_ptr<kx_stream_ns::QELmSender> senders[2][kMaxPublishers];
  auto& sender = senders[size == 64 ? 0 : 1][index];
  if (!sender) {
    sender =
        std::make_unique<kx_stream_ns::QELmSender>(g_lib->session->CreateSender(SubjectFor(size)));
    Note warm = MakePayload(size);
    while (!sender->Publisher()->LocalPath()->IsDirect()) {
      const char command = 'l';
      g_lib->link.Send(&command, 1, false);
      Restamp(warm);
      sender->Send(warm);
      Answer(g_lib->link);
    }
  }
  return *sender;
}

// Bursts through `link`: each of the crew's members sends its share of a burst with send(index),
// and the subscriber answers once it has decoded the whole burst.
void MeasureBursts(benchmark::State& state, Link& link, const std::function<void(int)>& send) {
  const int publishers = static_cast<int>(state.range(1));
  Crew crew(publishers, [&](int index) {
    const int first = kBurst * index / publishers, last = kBurst * (index + 1) / publishers;
    for (int i = first; i < last; ++i) send(index);
  });
  uint64_t spent = 0, sending = 0;
  for (auto _ : state) {
    const uint64_t start = NowNs();
    const char command = 'b';
    link.Send(&command, 1, false);
    const uint64_t first = NowNs();
    crew.Run();
    sending += NowNs() - first;
    Answer(link);
    spent += NowNs() - start;
  }
  state.counters["ns_per_msg"] = double(spent) / double(state.iterations() * kBurst);
  state.counters["send_ns_per_msg"] = double(sending) / double(state.iterations() * kBurst);
}

void BM_Throughput_Library(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int publishers = static_cast<int>(state.range(1));
  std::vector<kx_stream_ns::QELmSender*> senders;
  std::vector<Note> payloads;
  for (int i = 0; i < publishers; ++i) {
    senders.push_back(&SenderFor(size, i));
    payloads.push_back(MakePayload(size));
  }
  MeasureBursts(state, g_lib->link, [&](int index) {
    Restamp(payloads[index]);
    senders[index]->Send(payloads[index]);
  });
}

void BM_Latency_Library(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  kx_stream_ns::QELmSender& sender = SenderFor(size);
  Note payload = MakePayload(size);
  std::vector<uint64_t> latencies;
  for (auto _ : state) {
    for (int i = 0; i < kLatencySends; ++i) {
      const char command = 'l';
      g_lib->link.Send(&command, 1, false);
      Restamp(payload);
      sender.Send(payload);
      latencies.push_back(Answer(g_lib->link));
    }
  }
  Percentiles::Report(state, latencies);
}

// ----- ZeroMQ PUB/SUB over ipc -----

constexpr size_t kBlock = 4096;

// A serialiser into one buffer, rewound for each message: what a ZeroMQ sender keeps between
// sends.
class ReusedWriter : public cKXMDataStreamingWriter {
 public:
  ReusedWriter() : m_buffer(kBlock) { Rewind(); }
  bool NextBlock() override { return false; }  // a note of these sizes fits one block
  void Rewind() {
    m_writePos = m_buffer.data();
    m_dataEnd = m_writePos + m_buffer.size();
  }
  const uint8_t* Data() const { return m_buffer.data(); }
  size_t Size() const { return static_cast<size_t>(m_writePos - m_buffer.data()); }

 private:
  std::vector<uint8_t> m_buffer;
};

// One ZeroMQ publishing thread's sender: its PUB socket, its note and its serialiser.
struct ZmqSender {
  void* pub = nullptr;
  Note note;
  ReusedWriter writer;
};

// Stamps, serialises and sends the sender's note.
void SendZmq(ZmqSender& sender) {
  Restamp(sender.note);
  sender.writer.Rewind();
  {
    kx_stream_ns::ObjectStream stream(sender.writer);
    stream.InsertObject("object", sender.note);
  }
  zmq_send(sender.pub, sender.writer.Data(), sender.writer.Size(), 0);
}

struct ZmqSide {
  void* ctx = nullptr;
  std::vector<std::unique_ptr<ZmqSender>> senders;
  pid_t child = -1;
  Link link;
};

// The ZeroMQ subscriber process: a thread receives and decodes each object as the library's
// receive loop does, while the main thread answers the commands.
[[noreturn]] void RunZmqSubscriber(Link& link, const std::vector<std::string>& endpoints,
                                   int size) {
  void* ctx = zmq_ctx_new();
  void* sub = zmq_socket(ctx, ZMQ_SUB);
  int hwm = 0;
  zmq_setsockopt(sub, ZMQ_RCVHWM, &hwm, sizeof hwm);
  zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
  for (const std::string& endpoint : endpoints)
    if (zmq_connect(sub, endpoint.c_str()) != 0) _exit(7);
  Arrivals arrivals;
  std::thread receiver([&] {
    std::vector<char> buf(static_cast<size_t>(size) + 256);
    for (;;) {
      const int n = zmq_recv(sub, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      kx_stream_ns::MemoryStreamingReader reader(buf.data(), static_cast<size_t>(n), kBlock);
      kx_stream_ns::ObjectStream stream(reader);
      kx_stream_ns::CreatedObject created;
      kx_stream_ns::ExtractNewObject(stream, created);
      arrivals.Decoded(created.object);
      created.Release();
    }
  });
  receiver.detach();  // blocked in zmq_recv until the process exits
  const uint64_t ready = 1;
  link.Send(&ready, sizeof ready, true);
  Serve(link, arrivals);
  _exit(0);
}

// A subscriber process connected to one PUB socket of each publisher.
std::unique_ptr<ZmqSide> StartZmq(int size, int publishers = 1) {
  static int counter = 0;
  std::vector<std::string> endpoints;
  for (int i = 0; i < publishers; ++i)
    endpoints.push_back("ipc:///tmp/kx_publish_bench_" + std::to_string(getpid()) + "_" +
                        std::to_string(counter++));
  auto z = std::make_unique<ZmqSide>();
  z->link.Open();
  z->child = fork();
  z->link.Forked(z->child == 0);
  if (z->child == 0) RunZmqSubscriber(z->link, endpoints, size);
  z->ctx = zmq_ctx_new();
  for (const std::string& endpoint : endpoints) {
    auto sender = std::make_unique<ZmqSender>();
    sender->note = MakePayload(size);
    sender->pub = zmq_socket(z->ctx, ZMQ_PUB);
    int hwm = 0;
    zmq_setsockopt(sender->pub, ZMQ_SNDHWM, &hwm, sizeof hwm);
    if (zmq_bind(sender->pub, endpoint.c_str()) != 0) std::abort();
    z->senders.push_back(std::move(sender));
  }
  Answer(z->link);
  // A subscription reaches a publisher some time after the connect: each probes until one of
  // its messages arrives.
  for (auto& sender : z->senders) {
    const char command = 'l';
    z->link.Send(&command, 1, false);
    for (bool answered = false; !answered;) {
      SendZmq(*sender);
      pollfd pfd{z->link.toParent[0], POLLIN, 0};
      answered = poll(&pfd, 1, 10) == 1;
    }
    Answer(z->link);
    // Probes sent before the answer may still be on their way: the subscriber lets them pass.
    const char drain = 'd';
    z->link.Send(&drain, 1, false);
    Answer(z->link);
  }
  return z;
}

void StopZmq(ZmqSide& z) {
  const char command = 'q';
  z.link.Send(&command, 1, false);
  for (auto& sender : z.senders) zmq_close(sender->pub);
  zmq_ctx_term(z.ctx);
  kill(z.child, SIGKILL);
  waitpid(z.child, nullptr, 0);
}

void BM_Throughput_Zmq(benchmark::State& state) {
  auto z = StartZmq(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  MeasureBursts(state, z->link, [&](int index) { SendZmq(*z->senders[index]); });
  StopZmq(*z);
}

void BM_Latency_Zmq(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  auto z = StartZmq(size);
  std::vector<uint64_t> latencies;
  for (auto _ : state) {
    for (int i = 0; i < kLatencySends; ++i) {
      const char command = 'l';
      z->link.Send(&command, 1, false);
      SendZmq(*z->senders[0]);
      latencies.push_back(Answer(z->link));
    }
  }
  Percentiles::Report(state, latencies);
  StopZmq(*z);
}

BENCHMARK(BM_Throughput_Library)
    ->ArgNames({"bytes", "publishers"})
    ->ArgsProduct({{64, 1024}, {1, 4}})
    ->UseRealTime();
BENCHMARK(BM_Throughput_Zmq)
    ->ArgNames({"bytes", "publishers"})
    ->ArgsProduct({{64, 1024}, {1, 4}})
    ->UseRealTime();
BENCHMARK(BM_Latency_Library)->ArgName("bytes")->Arg(64)->Arg(1024)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Latency_Zmq)->ArgName("bytes")->Arg(64)->Arg(1024)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (!StartLibrarySide()) {
    std::fprintf(stderr, "publish_bench: the stand-in or the library did not start\n");
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* size : {"64", "1024"}) {
    for (const char* publishers : {"1", "4"}) {
      const std::string arg =
          std::string("/bytes:") + size + "/publishers:" + publishers + "/real_time";
      pairs.emplace_back("BM_Throughput_Library" + arg, "BM_Throughput_Zmq" + arg);
    }
  }
  kx_bench::RatioOptions options;
  options.realTime = true;
  options.timeCounter = "ns_per_msg";
  options.repetitions = 5;
  const int result =
      kx_bench::RunWithRatios(argc, argv, pairs, options, [&](const kx_bench::Medians& m) {
        for (const auto& [ours, theirs] : pairs) {
          const double a = m.Of(ours, "send_ns_per_msg"), b = m.Of(theirs, "send_ns_per_msg");
          if (a > 0 && b > 0)
            std::printf("sender's time %s: library %.0f ns / ZeroMQ %.0f ns = %.2f\n",
                        ours.c_str() + std::strlen("BM_Throughput_Library"), a, b, a / b);
        }
        for (const char* size : {"64", "1024"}) {
          const std::string ours =
              std::string("BM_Latency_Library/bytes:") + size + "/iterations:5/real_time";
          const std::string theirs =
              std::string("BM_Latency_Zmq/bytes:") + size + "/iterations:5/real_time";
          for (const char* p : {"p50_ns", "p99_ns"}) {
            const double a = m.Of(ours, p), b = m.Of(theirs, p);
            if (a > 0 && b > 0)
              std::printf("one-way latency %s B %s: library %.0f ns / ZeroMQ %.0f ns = %.2f\n",
                          size, p, a, b, a / b);
          }
        }
      });
  StopLibrarySide();
  return result;
}
