// A 16 MB file transfer between two processes through the kxmd stand-in, beside the messaging
// alone doing what the transfer cannot avoid: one round trip (a 4096-byte block out, a short
// answer back) per block, in the same run. The ratio is the transfer's own cost: file reads and
// writes, the temporary copy and the protocol's framing.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "bench/bench_ratios.h"
#include "core/log/logger.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "messaging/startup/kx_init.h"
#include "stream/binary_data.h"
#include "stream/carriers.h"
#include "stream/trn_code_values.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/temp_dir.h"
#include "transfer/kxftp_ex.h"
#include "transfer/transfer_environment.h"

namespace {

using kx_stream_ns::QELmSender;
using kx_stream_ns::QELmSession;
using kx_stream_ns::QELmSubject;
using kx_stream_ns::Streamable;

constexpr const char* kService = "10400";
constexpr const char* kTransferSubject = "KX.Bench.Ftp";
constexpr const char* kEchoSubject = "KX.Bench.Echo";
constexpr size_t kFileSize = 16u << 20;
// The file divides evenly into blocks: 16777216 / 4096 gives 4096 round trips with no short block
// at the end.
constexpr size_t kBlock = kx_core_ns::BinaryData::kMaxDataSize;

// The sending process: accepts every transfer request by sending the file, and answers every
// block on the echo subject with a short reply, as a receiver answers KX_FTP_NEXT.
class Server : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  // The engine is only referenced, so it must outlive this object; RunServer declares it first and
  // so destroys it last.
  Server(kx_core_ns::CKXFTP_Ex& engine, std::string file)
      : m_engine(engine), m_file(std::move(file)) {}
  // One handler serves both subjects and tells them apart by the object's type: BinaryData is an
  // echo block, Reply is a transfer request. Any other object, or a null one, fails both casts and
  // is ignored, as is a message without a reply sender.
  void onData(QELmSession&, const QELmSubject&, QELmSender* reply, Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    if (!reply) return;
    if (auto* block = dynamic_cast<kx_core_ns::BinaryData*>(object)) {
      kx_core_ns::Reply next;
      // The block's header is returned with only its transaction code changed.
      next.header = block->m_cHeader;
      next.header.trnCode = kx_stream_ns::KX_FTP_NEXT;
      reply->Send(next);
    } else if (auto* request = dynamic_cast<kx_core_ns::Reply*>(object)) {
      // The file goes to the subject the request named for its reply, under the request's own
      // header.
      m_engine.AcceptTransfer(kx_core_ns::kFtpSend, reply->GetSubject(), request->header,
                              m_file.c_str(), &Ignore, 0, kx_core_ns::kFtpBinary);
    }
  }
  // The sending side has nothing to do on transfer events; the requesting side counts the ends in
  // OnTransfer.
  static void Ignore(int32_t, int32_t, int32_t, Streamable*, int32_t) {}

 private:
  kx_core_ns::CKXFTP_Ex& m_engine;
  std::string m_file;
};

// The system clock and the loopback address: the benchmark loads no configuration store, from
// which the host's address is otherwise chosen.
class Environment : public kx_core_ns::TransferEnvironment {
 public:
  int64_t NowSeconds() override { return std::time(nullptr); }
  uint32_t TimerMs(uint32_t ms) override { return ms; }
  // The address is returned in network byte order, hence htonl.
  uint32_t LocalAddress() override { return htonl(INADDR_LOOPBACK); }
};
Environment g_environment;

// Runs in the forked child and leaves only through _exit. A normal exit would run the inherited
// atexit handler, Stop, which would act on the parent's daemon from here.
[[noreturn]] void RunServer(const std::string& file, int readyFd) {
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  // Kept as a char because this same byte is sent to the parent as the ready signal: 1 for
  // started, 0 for failed.
  char ok = kx_stream_ns::detail::QELmInit(library, &params) ? 1 : 0;
  std::unique_ptr<QELmSession> session;
  std::unique_ptr<kx_core_ns::CKXFTP_Ex> engine;
  std::unique_ptr<Server> server;
  if (ok) {
    session = std::make_unique<QELmSession>("", kService, "", 0);
    engine = std::make_unique<kx_core_ns::CKXFTP_Ex>(*session);
    server = std::make_unique<Server>(*engine, file);
    ok = session->CreateListener(kTransferSubject, *server).Entry() != nullptr &&
         session->CreateListener(kEchoSubject, *server).Entry() != nullptr;
  }
  if (!ok) std::fprintf(stderr, "transfer_bench: the sending process did not start\n");
  if (write(readyFd, &ok, 1) != 1 || !ok) _exit(1);
  QELmSession::Run(session.get());  // until the parent kills this process
  _exit(0);
}

// The requesting side: its session's loop on a thread, an engine and an inbox for the echoes.
struct Client : kx_stream_ns::NonSelfDeletingQELmCallback {
  // The content of an echo does not matter, only that it arrived.
  void onData(QELmSession&, const QELmSubject&, QELmSender*, Streamable*,
              const kx_stream_ns::QELmInbox&) override {
    Signal();
  }
  void Signal() {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_count;
    m_changed.notify_all();
  }
  void WaitFor(uint64_t count) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The count only grows and is tested under the lock, so a signal that comes before the wait is
    // not lost.
    m_changed.wait(lock, [&] { return m_count >= count; });
  }
  std::mutex m_lock;
  std::condition_variable m_changed;
  uint64_t m_count = 0;
};

struct Bench {
  std::unique_ptr<kx_test::KxmdStandIn> daemon;
  std::unique_ptr<kx_test::TempDir> dir;
  pid_t child = -1;
  kx_stream_ns::detail::QELmFiniHelper library;
  std::unique_ptr<QELmSession> session;
  std::thread loop;
  std::unique_ptr<kx_core_ns::CKXFTP_Ex> engine;
  Client client;
  kx_stream_ns::QELmInbox inbox;
  Client ends;  // counts the transfers that ended
};
// Global because OnTransfer and Stop are plain functions that receive no pointer to the bench.
Bench* g = nullptr;

void OnTransfer(int32_t code, int32_t, int32_t, Streamable*, int32_t) {
  // Failure and timeout count as ends too, otherwise the waiting benchmark would hang. Other codes
  // are passed over, so one transfer is not counted at each step.
  if (code == kx_stream_ns::KX_FTP_END || code == kx_stream_ns::KX_FTP_FAILED ||
      code == kx_stream_ns::KX_REQUEST_TIMEOUT)
    g->ends.Signal();
}

// Can run twice, from main and again at exit. Setting child to -1 after reaping keeps the second
// call from signalling a process id that may have been reused, and the test for a positive id
// matters because kill with -1 addresses every process it may signal.
void Stop() {
  if (!g) return;
  if (g->child > 0) {
    kill(g->child, SIGKILL);
    waitpid(g->child, nullptr, 0);
    g->child = -1;
  }
  if (g->daemon) g->daemon->Stop();
}

bool Start() {
  kx_core_ns::SetTransferEnvironment(&g_environment);
  kx_log::GetDefaultLogger().SetSeverityThreshold(kx_log::kSeverityWarning);  // no line per file
  g = new Bench;
  g->daemon = std::make_unique<kx_test::KxmdStandIn>(
      std::vector<std::string>{"--buffers=16384", "--stats-interval-ms=60000"});
  // Registered before the first early return, so a failed start also stops the daemon and any
  // child.
  std::atexit(Stop);
  if (!g->daemon->Started()) return false;
  // Set before the fork and before QELmInit, so both processes inherit the daemon's port.
  setenv("KXM_SMQ_REQUEST_PORT", std::to_string(g->daemon->Port()).c_str(), 1);
  setenv("KXMAPI_LOG_TYPE", "NONE", 1);
  setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-bench", 1);
  g->dir = std::make_unique<kx_test::TempDir>();
  const std::string source = g->dir->File("source");
  {
    // The fixed seed gives the same file content in each run.
    std::mt19937 gen(7);
    std::string bytes(kFileSize, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child exists.
    std::ofstream(source, std::ios::binary) << bytes;
  }
  int fds[2];
  if (pipe(fds) != 0) return false;
  // The server is forked before this process starts the library's threads.
  g->child = fork();
  if (g->child == 0) {
    close(fds[0]);
    setenv("TMPDIR", g->dir->Path().c_str(), 1);
    RunServer(source, fds[1]);
  }
  // The parent must drop its copy of the writing end; otherwise the read below would never see end
  // of file if the child died without reporting.
  close(fds[1]);
  char ready = 0;
  if (read(fds[0], &ready, 1) != 1 || ready != 1) {
    int status = 0;
    waitpid(g->child, &status, 0);
    // The child has already been reaped, so Stop must not signal its id.
    g->child = -1;
    std::fprintf(stderr, "transfer_bench: the sending process ended (status %d)\n", status);
    return false;
  }
  kxm::KXMStartParams params;
  if (!kx_stream_ns::detail::QELmInit(g->library, &params)) return false;
  g->session = std::make_unique<QELmSession>("", kService, "", 0);
  g->engine = std::make_unique<kx_core_ns::CKXFTP_Ex>(*g->session);
  g->inbox = g->session->CreateInbox(g->client);
  // The loop starts last, once the session, the engine and the inbox it serves exist.
  g->loop = std::thread([] { QELmSession::Run(g->session.get()); });
  return g->engine->InboxSubject().IsSet();
}

void BM_Transfer16MB(benchmark::State& state) {
  const QELmSubject peer(g->session->GetService(), kTransferSubject);
  const std::string target = g->dir->File("target");
  // The counter runs on across repetitions, so waiting starts from its present value: after three
  // transfers the next wait is for the fourth.
  uint64_t ended = g->ends.m_count;
  for (auto _ : state) {
    kx_core_ns::Reply request;
    request.header.trnCode = kx_stream_ns::KX_PRODTBL_LOADREQ_FTP_BINARY;
    if (g->engine->RequestTransfer(kx_core_ns::kFtpReceive, peer, request, target.c_str(),
                                   &OnTransfer, 0, kx_core_ns::kFtpBinary) <= 0) {
      state.SkipWithError("the transfer did not start");
      return;
    }
    // Waits for this transfer to end before requesting the next, so transfers never overlap.
    g->ends.WaitFor(++ended);
  }
  if (std::filesystem::file_size(target) != kFileSize) state.SkipWithError("the file differs");
  // Three iterations count as 50331648 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_RoundTripPerBlock16MB(benchmark::State& state) {
  QELmSender sender = g->session->CreateSender(kEchoSubject);
  const QELmSubject reply = g->inbox.GetSubject();
  kx_core_ns::BinaryData block;
  block.m_cHeader.trnCode = kx_stream_ns::KX_FTP_REPLY;
  block.m_data.assign(kBlock, 'x');
  uint64_t answered = g->client.m_count;
  for (auto _ : state) {
    for (size_t sent = 0; sent < kFileSize; sent += kBlock) {
      sender.SendWithReply(reply, block);
      // Only one block is in flight at a time, so the loop measures round trips and not streaming
      // throughput.
      g->client.WaitFor(++answered);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Wall time is used because the work is spread over other threads and processes while this thread
// waits. The fixed iteration count and the real-time setting both become part of the benchmark's
// name.
BENCHMARK(BM_Transfer16MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RoundTripPerBlock16MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket then returns an error instead of ending the process. Set
  // before Start so that the forked child inherits it.
  signal(SIGPIPE, SIG_IGN);
  if (!Start()) {
    std::fprintf(stderr, "transfer_bench: the stand-in, the server or the library did not start\n");
    Stop();
    return 1;
  }
  kx_bench::RatioOptions options;
  options.realTime = true;
  options.repetitions = 5;
  // Must spell out the suffixes the registration adds; changing Iterations or UseRealTime there
  // means changing these names.
  const std::string transfer = "BM_Transfer16MB/iterations:3/real_time";
  const std::string trips = "BM_RoundTripPerBlock16MB/iterations:3/real_time";
  const int result = kx_bench::RunWithRatios(
      argc, argv, {{transfer, trips}}, options, [&](const kx_bench::Medians& m) {
        const double ms = m.Of(transfer);
        // The median is in milliseconds: 200 ms gives 16 / 0.2 = 80.0 MB/s. The test for a
        // positive value avoids a division by zero.
        if (ms > 0) std::printf("16 MB transfer: %.1f MB/s\n", 16.0 / (ms / 1000.0));
      });
  // Stopping the session lets Run return, so the join can finish; only then are the child and the
  // daemon taken down.
  g->session->Stop();
  g->loop.join();
  Stop();
  return result;
}
