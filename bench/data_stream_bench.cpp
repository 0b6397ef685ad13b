// A 4 MB data stream between two processes through the kxmd stand-in: a receiving end in this
// process asks a sending end in a child process, which streams 4 MB from memory in acknowledged
// 2048-byte blocks. Beside it, the same stop-and-wait transfer with ZeroMQ REQ/REP over ipc: one
// request per 2048-byte block, each answered with the block. MB/s of both; the ratio of the
// medians of the time per stream: above 1 the data stream is slower.
//   build/bench/data_stream_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratios.h"
#include "bench/subscriber_link.h"
#include "messages/server/data_stream_messages.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_session.h"
#include "testsupport/kxmd_stand_in.h"
#include "transfer/data_stream_receive.h"
#include "transfer/data_stream_send.h"

namespace {

using kx_bench::Link;
using kx_datastream_ns::DataStreamReceive;
using kx_datastream_ns::DataStreamSend;
using kx_stream_ns::QELmSession;

// 4194304 bytes, which makes exactly 2048 blocks of kBlock bytes in the ZeroMQ transfer.
constexpr size_t kStreamBytes = size_t{4} << 20;
constexpr size_t kBlock = 2048;
constexpr const char* kServeSubject = "KXBENCH.DS.SERVE";

// Counts what is written, keeping nothing.
class CountingBuffer : public std::streambuf {
 public:
  size_t count = 0;

 protected:
  // No put area is ever set, so output reaches this method or overflow, and the count is exact
  // without a flush.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count += static_cast<size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    ++count;
    return traits_type::not_eof(c);
  }
};

// Waits for event 5 of one end; remembers whether event 1 came.
class Owner : public kx_datastream_ns::IDataStream {
 public:
  // Completion is only recorded; the waiter is woken by the close. Completion followed by close
  // makes WaitComplete return true, a close alone makes it return false. The lock is needed
  // because events can arrive on another thread than the one waiting.
  void OnEvent(uint32_t event, const char*, const char*) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (event == kx_datastream_ns::kStreamComplete) m_complete = true;
    if (event == kx_datastream_ns::kStreamClosed) {
      m_closed = true;
      m_changed.notify_all();
    }
  }
  bool WaitComplete() {
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate covers a close that came before the wait began. The flags are never reset, so
    // an Owner serves one stream only.
    m_changed.wait(lock, [&] { return m_closed; });
    return m_complete;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_closed = false, m_complete = false;
};

// The sending process: streams 4 MB to every requester; the ends are kept until it exits.
class Server : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession& session, const kx_stream_ns::QELmSubject&,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    auto* request = dynamic_cast<kx_datastream_ns::DataStreamSetupRequest*>(object);
    // Objects of another type, and requests without a subject to reply to, are ignored.
    if (!request || !reply) return;
    kx_datastream_ns::DataStreamRequestContext context;
    request->MakeRequestContext(context, session, reply->GetSubject(), "bench");
    // The sending end is given references to the input and the owner, so they need a fixed
    // address. Moving the unique_ptr into the vector, or growing the vector, leaves the Served
    // object where it is.
    auto served = std::make_unique<Served>();
    served->input.str(std::string(kStreamBytes, 'd'));
    served->end.Start(served->input, served->owner, context);
    m_served.push_back(std::move(served));
  }

 private:
  struct Served {
    // Members are destroyed in reverse order, so the end goes before the owner and the input it
    // was started with.
    std::istringstream input;
    Owner owner;
    DataStreamSend end;
  };
  std::vector<std::unique_ptr<Served>> m_served;
};

// A session with its receive loop on a thread of this process.
struct Messaging {
  // Declared first so that it is destroyed last, after the session that depends on the initialised
  // library.
  kx_stream_ns::detail::QELmFiniHelper library;
  std::unique_ptr<QELmSession> session;
  std::thread loop;
  bool Start() {
    kxm::KXMStartParams params;
    if (!kx_stream_ns::detail::QELmInit(library, &params)) return false;
    session = std::make_unique<QELmSession>("", "10400", "", 0);
    // The caller continues only once the loop has published its thread id, so a session is not
    // used before something is receiving. The thread must be joined before this object could be
    // destroyed.
    loop = std::thread([this] { QELmSession::Run(session.get()); });
    while (session->GetReceiver()->ReceiveLoopThreadId() == 0) std::this_thread::yield();
    return true;
  }
};

// Leaves through _exit on each path. The child inherits the parent's atexit registration of Stop,
// and a normal exit would run it here against the parent's daemon.
[[noreturn]] void RunStreamServer(Link& link) {
  Messaging messaging;
  Server server;
  if (!messaging.Start() || !messaging.session->CreateListener(kServeSubject, server).Entry())
    _exit(1);
  // Sent only after the listener exists, so the parent cannot send a request that nobody hears.
  const uint64_t ready = 1;
  link.Send(&ready, sizeof ready, true);
  // Keeps the main thread, and with it the session and the server object, in place while the loop
  // thread answers requests.
  char command = 0;
  (void)link.Receive(&command, 1, true);
  _exit(0);
}

[[noreturn]] void RunZmqServer(Link& link, const std::string& endpoint) {
  void* ctx = zmq_ctx_new();
  void* rep = zmq_socket(ctx, ZMQ_REP);
  if (zmq_bind(rep, endpoint.c_str()) != 0) _exit(1);
  const uint64_t ready = 1;
  link.Send(&ready, sizeof ready, true);
  const std::string source(kStreamBytes, 'd');
  size_t at = 0;
  char request[16];
  for (;;) {
    // A REP socket must alternate between receiving and sending, so each request gets exactly one
    // reply.
    if (zmq_recv(rep, request, sizeof request, 0) < 0) _exit(1);
    if (request[0] == 'q') _exit(0);
    if (request[0] == 's') at = 0;  // a new stream
    // The last of the 2048 blocks ends exactly at the end of the source. A further request would
    // get an empty reply, which the client takes as the end of the transfer.
    const size_t n = std::min(kBlock, source.size() - at);
    zmq_send(rep, source.data() + at, n, 0);
    at += n;
  }
}

struct Sides {
  std::unique_ptr<kx_test::KxmdStandIn> daemon;
  Link streamLink, zmqLink;
  pid_t streamChild = -1, zmqChild = -1;
  std::string endpoint;
  Messaging messaging;
  void* ctx = nullptr;
  void* req = nullptr;
};
// Not deleted, so that Stop can still use it when it runs at exit.
Sides* g_sides = nullptr;

void Stop() {
  if (!g_sides) return;
  for (pid_t child : {g_sides->streamChild, g_sides->zmqChild}) {
    // Skips children that were never started or whose fork failed. It matters because kill with -1
    // or 0 addresses whole sets of processes instead of one child.
    if (child <= 0) continue;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  // Stop runs at the end of main and again at exit; clearing the ids keeps the second call from
  // signalling a process that has since been given the same id.
  g_sides->streamChild = g_sides->zmqChild = -1;
  if (g_sides->daemon) g_sides->daemon->Stop();
}

bool Start() {
  g_sides = new Sides;
  g_sides->daemon =
      std::make_unique<kx_test::KxmdStandIn>(std::vector<std::string>{"--stats-interval-ms=60000"});
  // Registered before the first early return, so a start that fails halfway still ends the
  // children and the daemon.
  std::atexit(Stop);
  if (!g_sides->daemon->Started()) return false;
  // The environment is set before the forks, so the stream child and this process use the same
  // port and settings.
  setenv("KXM_SMQ_REQUEST_PORT", std::to_string(g_sides->daemon->Port()).c_str(), 1);
  setenv("KXMAPI_LOG_TYPE", "NONE", 1);
  setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-bench", 1);
  uint64_t ready = 0;
  // Both children are forked before this process starts any library thread.
  g_sides->streamLink.Open();
  g_sides->streamChild = fork();
  g_sides->streamLink.Forked(g_sides->streamChild == 0);
  if (g_sides->streamChild == 0) RunStreamServer(g_sides->streamLink);
  if (!g_sides->streamLink.Receive(&ready, sizeof ready, false)) return false;
  // Composed before the fork, so both sides hold the same string; the process id keeps concurrent
  // runs apart.
  g_sides->endpoint = "ipc:///tmp/kx_data_stream_bench_" + std::to_string(getpid());
  g_sides->zmqLink.Open();
  g_sides->zmqChild = fork();
  g_sides->zmqLink.Forked(g_sides->zmqChild == 0);
  if (g_sides->zmqChild == 0) RunZmqServer(g_sides->zmqLink, g_sides->endpoint);
  if (!g_sides->zmqLink.Receive(&ready, sizeof ready, false)) return false;
  // Created after both forks, as a ZeroMQ context must not be shared with a forked child.
  g_sides->ctx = zmq_ctx_new();
  g_sides->req = zmq_socket(g_sides->ctx, ZMQ_REQ);
  if (zmq_connect(g_sides->req, g_sides->endpoint.c_str()) != 0) return false;
  // Comes last because it starts a thread, and a fork after that would copy only the calling
  // thread.
  return g_sides->messaging.Start();
}

void Rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
  // Here a megabyte is 1000000 bytes: 10 iterations in half a second are 41.94 MB, shown as about
  // 83.9 per second. The benchmark library does the division by time.
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kStreamBytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_DataStream_4MB(benchmark::State& state) {
  for (auto _ : state) {
    CountingBuffer counted;
    std::ostream output(&counted);
    Owner owner;
    // Declared after the output and the owner it refers to, so it is destroyed first. It is
    // started before the request goes out, so the receiving side is ready when the first block
    // arrives.
    DataStreamReceive end;
    end.Start(*g_sides->messaging.session, output, owner);
    end.SetTimeout(30);
    kx_datastream_ns::DataStreamSetupRequest request;
    request.SetXferType(1);
    end.SendRequest(kServeSubject, request);
    // The byte count is checked as well as the event, so a short stream cannot pass as a fast one.
    if (!owner.WaitComplete() || counted.count != kStreamBytes) {
      state.SkipWithError("the stream did not complete");
      break;
    }
  }
  Rate(state);
}

void BM_ZmqStopAndWait_4MB(benchmark::State& state) {
  std::vector<char> block(kBlock);
  for (auto _ : state) {
    size_t received = 0;
    // The first request of each stream makes the server start again at offset 0; those after it
    // ask for the next block.
    const char* command = "s";
    while (received < kStreamBytes) {
      zmq_send(g_sides->req, command, 1, 0);
      command = "n";
      const int n = zmq_recv(g_sides->req, block.data(), block.size(), 0);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
    if (received != kStreamBytes) {
      state.SkipWithError("the transfer did not complete");
      break;
    }
  }
  Rate(state);
}

// Much of the work happens in other processes and threads, which this thread's CPU time would
// miss. UseRealTime also appends "/real_time" to the name, so the pair in main has to include it.
BENCHMARK(BM_DataStream_4MB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZmqStopAndWait_4MB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Writing to a peer that has gone then returns an error instead of ending the process. Set
  // before Start, so that the forked children inherit it.
  signal(SIGPIPE, SIG_IGN);
  if (!Start()) {
    std::fprintf(stderr,
                 "data_stream_bench: the stand-in, a server or the library did not start\n");
    return 1;
  }
  kx_bench::RatioOptions options;
  options.realTime = true;
  options.repetitions = 5;
  const int result = kx_bench::RunWithRatios(
      argc, argv, {{"BM_DataStream_4MB/real_time", "BM_ZmqStopAndWait_4MB/real_time"}}, options);
  // Stopping the session lets the receive loop return, without which the join would wait for ever.
  g_sides->messaging.session->Stop();
  g_sides->messaging.loop.join();
  // The socket is closed first because zmq_ctx_term blocks until the sockets of its context are
  // closed.
  zmq_close(g_sides->req);
  zmq_ctx_term(g_sides->ctx);
  Stop();
  return result;
}
