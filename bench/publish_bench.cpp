// Publishing between two processes: a sender of the messaging library in this process and a
// subscriber process reading its receive queue, through the kxmd stand-in, beside ZeroMQ
// PUB/SUB over ipc. 64 B and 1 KiB messages; throughput (bursts of messages, time per message
// until the subscriber has read the last) and one-way latency (one message at a time, stamped
// with the monotonic clock when it is sent and read when it arrives; p50 and p99). Ratios are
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratios.h"
#include "bench/subscriber_link.h"
#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_sender.h"
#include "messaging/transport/pool/message_block.h"
#include "tests/daemon/scripted_client.h"
#include "testsupport/kxmd_stand_in.h"

namespace {

using kx_bench::Link;
using kx_bench::NowNs;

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

// The object a sender publishes, stamped before it is sent.
class Payload : public kx_bench::Payload {
 public:
  using kx_bench::Payload::Payload;
  void Restamp() { Stamp(m_text.data(), m_text.size()); }
};

// The subscriber's side of one command: 'b' read a burst and answer once, 'l' read one message
// and answer with its one-way latency in ns, 'd' drop what is waiting and answer.
template <class ReadOne, class Drain>
void Serve(Link& link, ReadOne readOne, Drain drain) {
  char command;
  while (link.Receive(&command, 1, true)) {
    if (command == 'b') {
      for (int i = 0; i < kBurst; ++i) readOne();
      const uint64_t done = 1;
      link.Send(&done, sizeof done, true);
    } else if (command == 'l') {
      const uint64_t stamp = readOne();  // read before the clock: it waits for the message
      const uint64_t latency = NowNs() - stamp;
      link.Send(&latency, sizeof latency, true);
    } else if (command == 'd') {
      drain();
      const uint64_t done = 1;
      link.Send(&done, sizeof done, true);
    } else {
      break;
    }
  }
}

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
  pid_t child = -1;
  Link link;
};
LibrarySide* g_lib = nullptr;

const char* SubjectFor(int size) { return size == 64 ? "KX.Bench.64" : "KX.Bench.1024"; }

bool StartLibrarySide() {
  g_lib = new LibrarySide;
  g_lib->daemon = std::make_unique<kx_test::KxmdStandIn>(
      std::vector<std::string>{"--buffers=16384", "--stats-interval-ms=60000"});
  if (!g_lib->daemon->Started()) return false;
  setenv("KXM_SMQ_REQUEST_PORT", std::to_string(g_lib->daemon->Port()).c_str(), 1);
  setenv("KXMAPI_LOG_TYPE", "NONE", 1);
  setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-bench", 1);
  g_lib->link.Open();
  // The subscriber is forked before this process starts the library's threads.
  g_lib->child = fork();
  if (g_lib->child == 0) {
    kxmd_test::ScriptedClient client;
    bool ok = client.Connect(g_lib->daemon->Port(), "benchsub");
    for (int size : {64, 1024}) {
      kxm::message::cSubject s;
      s.Init(SubjectFor(size), 7, 1);
      ok = ok && client.Listen(client.Destination(1), s, true).IsValid();
    }
    const uint64_t ready = ok ? 1 : 0;
    g_lib->link.Send(&ready, sizeof ready, true);
    Serve(
        g_lib->link,
        [&]() -> uint64_t {
          kx_smq_ns::sIPCMessagePtr message;
          while (!client.Receive().PopWait(message, 1000)) {
          }
          const kxm::message::MessageHeader h = kxm::message::MessageHeader::Of(message);
          const uint64_t stamp = StampOf(reinterpret_cast<const char*>(h.At(h.DataOffset())),
                                         h.UsedLength() - h.DataOffset());
          message.Release();
          return stamp;
        },
        [] {});
    _exit(0);
  }
  uint64_t ready = 0;
  if (!g_lib->link.Receive(&ready, sizeof ready, false) || ready != 1) return false;
  kxm::KXMStartParams params;
  return kx_stream_ns::detail::QELmInit(g_lib->library, &params);
}

// A sender on the size's subject whose subject is resolved (it pushes directly).
kx_stream_ns::QELmSender& SenderFor(int size) {
  static std::unique_ptr<kx_stream_ns::QELmSender> senders[2];
  auto& sender = senders[size == 64 ? 0 : 1];
  if (!sender) {
    kxm::message::cSubject s;
    s.Init(SubjectFor(size), 7, 1);
    sender = std::make_unique<kx_stream_ns::QELmSender>(s, 0, 0);
    Payload warm(static_cast<size_t>(size));
    while (!sender->Publisher()->LocalPath()->IsDirect()) {
      const char command = 'l';
      g_lib->link.Send(&command, 1, false);
      warm.Restamp();
      sender->Send(warm);
      uint64_t ignored;
      g_lib->link.Receive(&ignored, sizeof ignored, false);
    }
  }
  return *sender;
}

void BM_Throughput_Library(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  kx_stream_ns::QELmSender& sender = SenderFor(size);
  Payload payload(static_cast<size_t>(size));
  payload.Restamp();
  uint64_t spent = 0;
  for (auto _ : state) {
    const uint64_t start = NowNs();
    const char command = 'b';
    g_lib->link.Send(&command, 1, false);
    for (int i = 0; i < kBurst; ++i) sender.Send(payload);
    uint64_t done;
    g_lib->link.Receive(&done, sizeof done, false);
    spent += NowNs() - start;
  }
  state.counters["ns_per_msg"] = double(spent) / double(state.iterations() * kBurst);
}

void BM_Latency_Library(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  kx_stream_ns::QELmSender& sender = SenderFor(size);
  Payload payload(static_cast<size_t>(size));
  std::vector<uint64_t> latencies;
  for (auto _ : state) {
    for (int i = 0; i < kLatencySends; ++i) {
      const char command = 'l';
      g_lib->link.Send(&command, 1, false);
      payload.Restamp();
      sender.Send(payload);
      uint64_t latency;
      g_lib->link.Receive(&latency, sizeof latency, false);
      latencies.push_back(latency);
    }
  }
  Percentiles::Report(state, latencies);
}

// ----- ZeroMQ PUB/SUB over ipc -----

struct ZmqSide {
  void* ctx = nullptr;
  void* pub = nullptr;
  pid_t child = -1;
  Link link;
};

std::unique_ptr<ZmqSide> StartZmq(int size) {
  static int counter = 0;
  const std::string endpoint =
      "ipc:///tmp/kx_publish_bench_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  auto z = std::make_unique<ZmqSide>();
  z->link.Open();
  z->child = fork();
  if (z->child == 0) {
    void* ctx = zmq_ctx_new();
    void* sub = zmq_socket(ctx, ZMQ_SUB);
    int hwm = 0;
    zmq_setsockopt(sub, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
    if (zmq_connect(sub, endpoint.c_str()) != 0) _exit(7);
    std::vector<char> buf(static_cast<size_t>(size) + 64);
    const uint64_t ready = 1;
    z->link.Send(&ready, sizeof ready, true);
    Serve(
        z->link,
        [&]() -> uint64_t {
          const int n = zmq_recv(sub, buf.data(), buf.size(), 0);
          return n > 0 ? StampOf(buf.data(), static_cast<size_t>(n)) : 0;
        },
        [&] {
          usleep(100000);  // probes still on their way
          while (zmq_recv(sub, buf.data(), buf.size(), ZMQ_DONTWAIT) > 0) {
          }
        });
    zmq_close(sub);
    zmq_ctx_term(ctx);
    _exit(0);
  }
  z->ctx = zmq_ctx_new();
  z->pub = zmq_socket(z->ctx, ZMQ_PUB);
  int hwm = 0;
  zmq_setsockopt(z->pub, ZMQ_SNDHWM, &hwm, sizeof hwm);
  if (zmq_bind(z->pub, endpoint.c_str()) != 0) std::abort();
  uint64_t ready;
  z->link.Receive(&ready, sizeof ready, false);
  // A subscription reaches the publisher some time after the connect: probe until one arrives.
  std::vector<char> buf(static_cast<size_t>(size), 'z');
  const char command = 'l';
  z->link.Send(&command, 1, false);
  for (bool answered = false; !answered;) {
    Stamp(buf.data(), buf.size());
    zmq_send(z->pub, buf.data(), buf.size(), 0);
    pollfd pfd{z->link.toParent[0], POLLIN, 0};
    answered = poll(&pfd, 1, 10) == 1;
  }
  uint64_t ignored;
  z->link.Receive(&ignored, sizeof ignored, false);
  // Probes sent before the answer may still wait for the subscriber: it drops them.
  const char drain = 'd';
  z->link.Send(&drain, 1, false);
  z->link.Receive(&ignored, sizeof ignored, false);
  return z;
}

void StopZmq(ZmqSide& z) {
  const char command = 'q';
  z.link.Send(&command, 1, false);
  zmq_close(z.pub);
  zmq_ctx_term(z.ctx);
  kill(z.child, SIGKILL);
  waitpid(z.child, nullptr, 0);
}

void BM_Throughput_Zmq(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  auto z = StartZmq(size);
  std::vector<char> buf(static_cast<size_t>(size), 'z');
  uint64_t spent = 0;
  for (auto _ : state) {
    const uint64_t start = NowNs();
    const char command = 'b';
    z->link.Send(&command, 1, false);
    for (int i = 0; i < kBurst; ++i) {
      Stamp(buf.data(), buf.size());
      zmq_send(z->pub, buf.data(), buf.size(), 0);
    }
    uint64_t done;
    z->link.Receive(&done, sizeof done, false);
    spent += NowNs() - start;
  }
  state.counters["ns_per_msg"] = double(spent) / double(state.iterations() * kBurst);
  StopZmq(*z);
}

void BM_Latency_Zmq(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  auto z = StartZmq(size);
  std::vector<char> buf(static_cast<size_t>(size), 'z');
  std::vector<uint64_t> latencies;
  for (auto _ : state) {
    for (int i = 0; i < kLatencySends; ++i) {
      const char command = 'l';
      z->link.Send(&command, 1, false);
      Stamp(buf.data(), buf.size());
      zmq_send(z->pub, buf.data(), buf.size(), 0);
      uint64_t latency;
      z->link.Receive(&latency, sizeof latency, false);
      latencies.push_back(latency);
    }
  }
  Percentiles::Report(state, latencies);
  StopZmq(*z);
}

BENCHMARK(BM_Throughput_Library)->ArgName("bytes")->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_Throughput_Zmq)->ArgName("bytes")->Arg(64)->Arg(1024)->UseRealTime();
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
  for (const char* size : {"64", "1024"})
    pairs.emplace_back(std::string("BM_Throughput_Library/bytes:") + size + "/real_time",
                       std::string("BM_Throughput_Zmq/bytes:") + size + "/real_time");
  kx_bench::RatioOptions options;
  options.realTime = true;
  options.timeCounter = "ns_per_msg";
  options.repetitions = 5;
  const int result =
      kx_bench::RunWithRatios(argc, argv, pairs, options, [](const kx_bench::Medians& m) {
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
  const char command = 'q';
  g_lib->link.Send(&command, 1, false);
  waitpid(g_lib->child, nullptr, 0);
  return result;
}
