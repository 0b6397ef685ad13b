// Publishing between two hosts (two network namespaces joined by a veth pair): a sender of the
// messaging library on host 1 through its kxmd stand-in, multicast over PGM to the stand-in of
// host 2 and a subscriber there, beside ZeroMQ PUB/SUB over epgm:// (PGM over UDP) on the same
// pair. Both sides send the same bytes, a serialised object encoded once before the run (ours
// copies them into a framed pool message, ZeroMQ hands them to its socket). 64 B and 1 KiB
// messages; throughput as the time from the start of a burst until the subscriber read its last
// message, divided by the messages sent. Multicast may lose packets under a flood: a burst ends
// when the subscriber has read it or heard nothing for a while, and the losses are printed beside
// each ratio.
// Beside ZeroMQ, the library is paired with itself without the source path messages that announce
// its streams' edges (the publish path as it was before them): above 1 they cost.
// Ratios are medians over interleaved repetitions: above 1 the library is slower.
// Needs root for the namespaces; otherwise it says why and exits 0.
//   build/bench/twohost_bench
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratios.h"
#include "bench/subscriber_link.h"
#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_sender.h"
#include "messaging/client/publisher.h"
#include "messaging/core/kxm_client_config_info.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "messaging/transport/publish/pgm_stream_tails.h"
#include "stream/data_streaming.h"
#include "stream/object_stream.h"
#include "tests/daemon/scripted_client.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/two_hosts.h"

namespace {

constexpr int kBurst = 500;
constexpr int kIdleMs = 300;          // a burst is over when nothing arrived for this long
constexpr uint16_t kZmqPort = 47555;  // epgm:// carries its data in UDP to this port
// ZeroMQ's sending rate limit in kbit/s: its default of 100 kbit/s would measure the limit;
// 2 Gbit/s is the largest whose bytes per second still fit ZeroMQ's int.
constexpr int kZmqRateKbit = 2000000;

using kx_bench::Link;
using kx_bench::NowNs;
using kx_bench::Payload;

kx_test::TwoHosts* g_hosts = nullptr;

// What the subscriber answers for a burst: messages read and when it read the last.
struct BurstEnd {
  uint64_t received = 0;
  uint64_t lastNs = 0;
};

// The subscriber's loop: 'b' reads up to a burst (readOne(timeoutMs) is false once nothing came
// for that long) and answers with a BurstEnd; anything else ends it.
template <class ReadOne>
void Serve(Link& link, ReadOne readOne) {
  char command;
  while (link.Receive(&command, 1, true) && command == 'b') {
    BurstEnd end;
    while (end.received < kBurst && readOne(kIdleMs)) {
      ++end.received;
      end.lastNs = NowNs();
    }
    link.Send(&end, sizeof end, true);
  }
}

// One burst: sends kBurst messages with `send`, adds the time until the last arrival and the
// messages read.
template <class SendOne>
void Burst(Link& link, SendOne sendOne, uint64_t& spent, uint64_t& received) {
  const uint64_t start = NowNs();
  const char command = 'b';
  link.Send(&command, 1, false);
  for (int i = 0; i < kBurst; ++i) sendOne();
  BurstEnd end;
  if (!link.Receive(&end, sizeof end, false)) std::abort();
  if (end.received > 0) spent += end.lastNs - start;
  received += end.received;
}

void Report(benchmark::State& state, uint64_t spent, uint64_t received) {
  const double sent = double(state.iterations()) * kBurst;
  state.counters["ns_per_msg"] = received > 0 ? double(spent) / sent : 0;
  state.counters["lost_pct"] = 100.0 * (sent - double(received)) / sent;
}

// The payload object of `size` bytes of text, serialised once: what both sides send.
std::vector<uint8_t> Encoded(int size) {
  Payload payload(static_cast<size_t>(size));
  kx_stream_ns::MemoryStreamingWriter writer(4096);
  {
    kx_stream_ns::ObjectStream stream(writer);
    stream.InsertObject("object", payload);
  }
  return writer.Bytes();
}

void Stop(Link& link, pid_t child) {
  const char command = 'q';
  link.Send(&command, 1, false);
  ::waitpid(child, nullptr, 0);
}

// ----- the messaging library through the stand-ins -----

struct LibrarySide {
  std::unique_ptr<kx_test::KxmdStandIn> daemons[2];
  kx_stream_ns::detail::QELmFiniHelper library;
  pid_t child = -1;
  Link link;
};
LibrarySide* g_lib = nullptr;

const char* SubjectFor(int size) { return size == 64 ? "KX.TwoHost.64" : "KX.TwoHost.1024"; }
constexpr uint16_t kService = 10400;

std::unique_ptr<kx_stream_ns::QELmSender> g_senders[2];

kx_stream_ns::QELmSender& SenderFor(int size) {
  auto& sender = g_senders[size == 64 ? 0 : 1];
  if (!sender) {
    kxm::message::cSubject s;
    s.Init(SubjectFor(size), kService, 1);
    sender = std::make_unique<kx_stream_ns::QELmSender>(s, 0, 0);
  }
  return *sender;
}

// Publishes already-encoded bytes as one message of the sender, as its Send does with the bytes
// it serialises.
void SendEncoded(kx_stream_ns::QELmSender& sender, const std::vector<uint8_t>& bytes) {
  kx_smq_ns::sIPCMessagePtr message;
  sender.PrepareMessage(message, nullptr);
  uint32_t mtu = kxm::client::cKXMClientConfigInfo::Get()->GetMTU();
  if (mtu == 0) mtu = kxm::message::kDefaultMtu;
  kxm::message::cStreamingDataBufferWriter writer(message, mtu);
  if (!writer.Write(bytes.data(), bytes.size())) std::abort();
  writer.Finish();
  sender.PublishMessage(message, kx_stream_ns::QELmSender::kSendLine);
}

// Sends bursts until one arrives whole on the other host and the stream is direct (the
// publisher sends by itself, no longer through the daemon) before anything is measured; false
// when that does not happen.
bool WarmUp(int size) {
  try {
    kx_stream_ns::QELmSender& sender = SenderFor(size);
    const kxm::client::PublisherRef publisher = sender.Publisher();
    if (!publisher || !publisher->HasPGMPath()) {
      std::fprintf(stderr, "twohost_bench: the sender has no multicast path\n");
      return false;
    }
    const std::vector<uint8_t> bytes = Encoded(size);
    for (int round = 0; round < 20; ++round) {
      uint64_t spent = 0, received = 0;
      Burst(
          g_lib->link, [&] { SendEncoded(sender, bytes); }, spent, received);
      if (received == kBurst && publisher->PGMPath()->IsDirect()) return true;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "twohost_bench: %s\n", e.what());
  }
  return false;
}

bool StartLibrarySide() {
  g_lib = new LibrarySide;
  for (int host = 0; host < 2; ++host) {
    g_lib->daemons[host] =
        g_hosts->StartKxmd(host, {"--buffers=16384", "--stats-interval-ms=60000",
                                  "--LocalServices=" + std::to_string(kService) + ":false",
                                  "--DisableDirectSendApi=false"});
    if (!g_lib->daemons[host]->Started()) {
      std::fprintf(stderr, "%s\n", g_lib->daemons[host]->LogText().c_str());
      return false;
    }
  }
  setenv("KXM_SMQ_REQUEST_PORT", std::to_string(g_lib->daemons[0]->Port()).c_str(), 1);
  setenv("KXMAPI_LOG_TYPE", "NONE", 1);
  setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-bench", 1);
  g_lib->link.Open();
  // The subscriber is forked before this process starts the library's threads.
  g_lib->child = fork();
  g_lib->link.Forked(g_lib->child == 0);
  if (g_lib->child == 0) {
    kxmd_test::ScriptedClient client;
    bool ok = g_hosts->Enter(1) && client.Connect(g_lib->daemons[1]->Port(), "benchsub");
    for (int size : {64, 1024}) {
      kxm::message::cSubject s;
      s.Init(SubjectFor(size), kService, 1);
      ok = ok && client.Listen(client.Destination(1), s, true).IsValid();
    }
    const uint64_t ready = ok ? 1 : 0;
    g_lib->link.Send(&ready, sizeof ready, true);
    Serve(g_lib->link, [&](int timeoutMs) {
      kx_smq_ns::sIPCMessagePtr message;
      if (!client.Receive().PopWait(message, static_cast<uint32_t>(timeoutMs))) return false;
      message.Release();
      return true;
    });
    _exit(0);
  }
  uint64_t ready = 0;
  if (!g_lib->link.Receive(&ready, sizeof ready, false) || ready != 1) return false;
  kxm::KXMStartParams params;
  return kx_stream_ns::detail::QELmInit(g_lib->library, &params);
}

void BM_Throughput_Library(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  kx_stream_ns::QELmSender& sender = SenderFor(size);
  const std::vector<uint8_t> bytes = Encoded(size);
  uint64_t spent = 0, received = 0;
  for (auto _ : state)
    Burst(
        g_lib->link, [&] { SendEncoded(sender, bytes); }, spent, received);
  Report(state, spent, received);
}

// The same without announcing the edges of the process's streams.
void BM_Throughput_LibraryPlain(benchmark::State& state) {
  kxm::pgm::SetStreamTails(false);
  BM_Throughput_Library(state);
  kxm::pgm::SetStreamTails(true);
}

// ----- ZeroMQ PUB/SUB over epgm:// -----

struct ZmqSide {
  void* ctx = nullptr;
  void* pub = nullptr;
  pid_t child = -1;
  Link link;
};

std::string ZmqEndpoint(int host) {
  return "epgm://" + g_hosts->At(host).m_address + ";" + g_hosts->Group() + ":" +
         std::to_string(kZmqPort);
}

void SetRate(void* socket) {
  const int rate = kZmqRateKbit;
  zmq_setsockopt(socket, ZMQ_RATE, &rate, sizeof rate);
  const int hwm = 0;
  zmq_setsockopt(socket, ZMQ_SNDHWM, &hwm, sizeof hwm);
  zmq_setsockopt(socket, ZMQ_RCVHWM, &hwm, sizeof hwm);
}

// A subscriber on host 2 and a publisher here (host 1); the publisher's messages reach the
// subscriber once a probe burst arrived. Null when nothing crossed.
std::unique_ptr<ZmqSide> StartZmq(int size) {
  auto z = std::make_unique<ZmqSide>();
  z->link.Open();
  z->child = fork();
  z->link.Forked(z->child == 0);
  if (z->child == 0) {
    if (!g_hosts->Enter(1)) _exit(6);
    void* ctx = zmq_ctx_new();  // its I/O threads start in host 2
    void* sub = zmq_socket(ctx, ZMQ_SUB);
    SetRate(sub);
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
    const uint64_t ready = zmq_connect(sub, ZmqEndpoint(1).c_str()) == 0 ? 1 : 0;
    z->link.Send(&ready, sizeof ready, true);
    std::vector<char> buf(static_cast<size_t>(size) + 256);
    Serve(z->link, [&](int timeoutMs) {
      zmq_pollitem_t item{sub, 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, timeoutMs) != 1) return false;
      return zmq_recv(sub, buf.data(), buf.size(), 0) > 0;
    });
    zmq_close(sub);
    zmq_ctx_term(ctx);
    _exit(0);
  }
  uint64_t ready = 0;
  if (!z->link.Receive(&ready, sizeof ready, false) || ready != 1) {
    std::fprintf(stderr, "twohost_bench: the ZeroMQ subscriber could not connect to %s: %s\n",
                 ZmqEndpoint(1).c_str(), zmq_strerror(zmq_errno()));
    return nullptr;
  }
  z->ctx = zmq_ctx_new();
  z->pub = zmq_socket(z->ctx, ZMQ_PUB);
  SetRate(z->pub);
  if (zmq_connect(z->pub, ZmqEndpoint(0).c_str()) != 0) {
    std::fprintf(stderr, "twohost_bench: ZeroMQ could not publish on %s: %s\n",
                 ZmqEndpoint(0).c_str(), zmq_strerror(zmq_errno()));
    return nullptr;
  }
  // The receiver joins the PGM session with the first packets: probe until a burst arrives.
  const std::vector<uint8_t> bytes = Encoded(size);
  for (int round = 0; round < 20; ++round) {
    uint64_t spent = 0, received = 0;
    Burst(
        z->link, [&] { zmq_send(z->pub, bytes.data(), bytes.size(), 0); }, spent, received);
    if (received == kBurst) return z;
  }
  std::fprintf(stderr, "twohost_bench: ZeroMQ messages did not cross the hosts\n");
  return nullptr;
}

void StopZmq(ZmqSide& z) {
  Stop(z.link, z.child);
  zmq_close(z.pub);
  zmq_ctx_term(z.ctx);
}

void BM_Throughput_Zmq(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  auto z = StartZmq(size);
  if (!z) {
    state.SkipWithError("ZeroMQ over epgm:// did not start");
    return;
  }
  const std::vector<uint8_t> bytes = Encoded(size);
  uint64_t spent = 0, received = 0;
  for (auto _ : state)
    Burst(
        z->link, [&] { zmq_send(z->pub, bytes.data(), bytes.size(), 0); }, spent, received);
  Report(state, spent, received);
  StopZmq(*z);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string why = kx_test::TwoHosts::Unavailable();
  if (!why.empty()) {
    std::printf("twohost_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  kx_test::TwoHosts hosts;
  if (!hosts.Ready()) {
    std::fprintf(stderr, "twohost_bench: the two hosts could not be made: %s\n",
                 hosts.Error().c_str());
    return 1;
  }
  g_hosts = &hosts;
  // This process is the sending host from here on (no thread has started yet).
  if (!hosts.Enter(0)) {
    std::fprintf(stderr, "twohost_bench: could not enter host 1's namespace\n");
    return 1;
  }
  const bool library = StartLibrarySide() && WarmUp(64) && WarmUp(1024);
  if (!library) {
    std::fprintf(stderr,
                 "twohost_bench: the library's messages did not cross the hosts; only ZeroMQ "
                 "runs\n");
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int size : {64, 1024}) {
    const std::string arg = "/bytes:" + std::to_string(size) + "/real_time";
    if (library) {
      benchmark::RegisterBenchmark("BM_Throughput_Library", BM_Throughput_Library)
          ->ArgName("bytes")
          ->Arg(size)
          ->UseRealTime();
      benchmark::RegisterBenchmark("BM_Throughput_LibraryPlain", BM_Throughput_LibraryPlain)
          ->ArgName("bytes")
          ->Arg(size)
          ->UseRealTime();
      pairs.emplace_back("BM_Throughput_Library" + arg, "BM_Throughput_LibraryPlain" + arg);
    }
    benchmark::RegisterBenchmark("BM_Throughput_Zmq", BM_Throughput_Zmq)
        ->ArgName("bytes")
        ->Arg(size)
        ->UseRealTime();
    pairs.emplace_back("BM_Throughput_Library" + arg, "BM_Throughput_Zmq" + arg);
  }
  kx_bench::RatioOptions options;
  options.realTime = true;
  options.timeCounter = "ns_per_msg";
  options.repetitions = 5;
  const int result =
      kx_bench::RunWithRatios(argc, argv, pairs, options, [&](const kx_bench::Medians& m) {
        for (const auto& [ours, theirs] : pairs)
          std::printf("lost %%: %s %.2f, %s %.2f\n", ours.c_str(), m.Of(ours, "lost_pct"),
                      theirs.c_str(), m.Of(theirs, "lost_pct"));
      });
  if (g_lib != nullptr && g_lib->child > 0) Stop(g_lib->link, g_lib->child);
  for (auto& sender : g_senders) sender.reset();
  if (g_lib != nullptr) {
    for (auto& daemon : g_lib->daemons) {
      if (daemon) daemon->Stop();
    }
  }
  return result;
}
