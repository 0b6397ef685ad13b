// Serving a 20,000-product table by messages between two processes through the kxmd stand-in, in
// products per second, beside the messaging alone doing what the load cannot avoid: one round
// trip per chunk (a 50-product chunk out, a short request back), in the same run. The ratio is
// the protocol's own cost: walking and converting the table, applying the products and the
// bookkeeping of the transaction.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/bench_ratios.h"
#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "messaging/startup/kx_init.h"
#include "products/product_table.h"
#include "products/product_table_file.h"
#include "products/pt_environment.h"
#include "products/pt_service.h"
#include "stream/carriers.h"
#include "stream/trn_code_values.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/temp_dir.h"
#include "transfer/transfer_environment.h"

namespace {

using namespace kx_core_ns;
using kx_stream_ns::QELmSender;
using kx_stream_ns::QELmSession;
using kx_stream_ns::QELmSubject;
using kx_stream_ns::Streamable;

constexpr const char* kService = "10400";
constexpr const char* kTableSubject = "KXQEL.VS.VS.1";
constexpr const char* kEchoSubject = "KX.Bench.PT.Echo";
constexpr int32_t kExchange = 1;
constexpr int kProducts = 20000;
// Integer division: 20,000 products at 50 a chunk give 400 round trips. The count is exact only
// while the chunk size divides kProducts.
constexpr int kChunks = kProducts / kPTChunkProducts;

// The system clock and the loopback address; the benchmark loads no configuration store.
class Environment : public TransferEnvironment, public PTEnvironment {
 public:
  int64_t NowSeconds() override { return std::time(nullptr); }
  uint32_t TimerMs(uint32_t ms) override { return ms; }
  // INADDR_LOOPBACK is in host byte order, so htonl turns it into network order.
  uint32_t LocalAddress() override { return htonl(INADDR_LOOPBACK); }
  const char* EnvironmentName() override { return "BENCH"; }
};
Environment g_environment;

// Builds one full chunk with the same currency, tick table and description texts as the products
// in RunServer, so that the messaging-only benchmark carries similar data.
SAR_ProdTblReply Chunk() {
  SAR_ProdTblReply list(kPTChunkProducts);
  ProdTblReply* out = list.GetArray();
  for (int i = 0; i < kPTChunkProducts; ++i) {
    out[i].stProd.srs_exch_id = kExchange;
    out[i].stProd.prod_type = 1;
    std::snprintf(out[i].stProd.prod_chr, sizeof out[i].stProd.prod_chr, "P%05d", i);
    std::strcpy(out[i].szCurrency, "USD");
    std::strcpy(out[i].szTickTbl, "None");
    std::strcpy(out[i].szDescription, "A product of the benchmark table");
  }
  return list;
}

// The serving process: the module serves its table; the server's part hands load requests to
// it, and the echo subject answers every chunk with a short request, as a loader asks for the
// next chunk.
class Server : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const QELmSubject&, QELmSender* reply, Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    // The cast gives null for an object of another type. Such messages, and those without a reply
    // sender, are dropped because there is nothing to read or nowhere to answer.
    auto* message = dynamic_cast<Reply*>(object);
    if (!reply || !message) return;
    if (message->header.trnCode == kx_stream_ns::KX_PRODTBL_LOADREQ) {
      // The requester's reply subject is passed on, so the module can address the requester
      // itself.
      PTLoadProdTableAcc(message->header, reply->GetSubject(), 0);
    } else if (message->header.trnCode == kx_stream_ns::KX_PRODTBL_REPLY) {
      // Only the header is copied and no payload is set, which keeps the answer short whatever the
      // size of the chunk received.
      Reply next;
      next.header = message->header;
      next.header.trnCode = kx_stream_ns::KX_PRODTBL_REQNEXT;
      reply->Send(next);
    }
  }
};

// Runs in the forked child and never returns. It leaves through _exit, because a normal exit would
// run the inherited Stop handler on the child's copy of the daemon object.
[[noreturn]] void RunServer(int readyFd) {
  ProductTable* table = _GetProductTable(kExchange, PT_CREATE_TABLE);
  for (int i = 0; i < kProducts; ++i) {
    ProductRecord r;
    r.id.srs_exch_id = kExchange;
    // Spreads the products over types 1 to 4, 5,000 each: product 4999 has type 1, product 19999
    // has type 4.
    r.id.prod_type = 1 + i / 5000;
    std::snprintf(r.id.prod_chr, sizeof r.id.prod_chr, "P%05d", i);
    r.margin = i;
    r.pointValue = 10;
    r.baseTick.n = 1;
    r.baseTick.d = 100;
    std::strcpy(r.tickTable, "None");
    std::strcpy(r.currency, "USD");
    std::strcpy(r.description, "A product of the benchmark table");
    PTAddProduct(table, r);
  }
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  char ok = kx_stream_ns::detail::QELmInit(library, &params) ? 1 : 0;
  std::unique_ptr<QELmSession> session;
  Server server;
  if (ok) {
    session = std::make_unique<QELmSession>("", kService, "", 0);
    // The checks short-circuit in order: attach to the event loop, then create both listeners. The
    // ready byte is sent after them, so the parent's first request cannot precede the listeners.
    ok = PTAttachToProdTblEventLoop(session.get(), nullptr, 0) == 1 &&
         session->CreateListener(kTableSubject, server).Entry() != nullptr &&
         session->CreateListener(kEchoSubject, server).Entry() != nullptr;
  }
  if (!ok) std::fprintf(stderr, "products_protocol_bench: the serving process did not start\n");
  // The byte is written on failure too, as 0, so the parent learns the outcome without waiting for
  // the process to end.
  if (write(readyFd, &ok, 1) != 1 || !ok) _exit(1);
  QELmSession::Run(session.get());  // until the parent kills this process
  _exit(0);
}

// Counts what ended: loads (the end of a product list) or echoed chunks.
struct Counter : kx_stream_ns::NonSelfDeletingQELmCallback {
  void onData(QELmSession&, const QELmSubject&, QELmSender*, Streamable*,
              const kx_stream_ns::QELmInbox&) override {
    Signal();
  }
  // The count changes under the lock, so a waiter cannot miss the notification between testing its
  // condition and going to sleep.
  void Signal() {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_count;
    m_changed.notify_all();
  }
  // Takes a running total, not a number of further signals. If the count has already reached it,
  // the call returns at once, so an answer that arrives before the wait is not lost.
  void WaitFor(uint64_t count) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [&] { return m_count >= count; });
  }
  uint64_t Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_count;
  }
  std::mutex m_lock;
  std::condition_variable m_changed;
  uint64_t m_count = 0;
};

struct Bench {
  std::unique_ptr<kx_test::KxmdStandIn> daemon;
  std::unique_ptr<kx_test::TempDir> dir;
  // Stays at -1 while there is no process to kill. Stop tests for a value above 0, because kill
  // with 0 or -1 would signal a whole group of processes.
  pid_t child = -1;
  kx_stream_ns::detail::QELmFiniHelper library;
  std::unique_ptr<QELmSession> session;
  std::thread loop;
  Counter echoes;
  kx_stream_ns::QELmInbox inbox;
  Counter loads;
};
Bench* g = nullptr;

// A timeout or a failure counts as an ended load just like a normal end; otherwise
// BM_LoadTable20000 would wait forever for a load that broke off.
int OnEvent(int32_t code, int32_t, int32_t, PTEvent*, intptr_t) {
  if (code == kx_stream_ns::KX_PRODTBL_END || code == kx_stream_ns::KX_REQUEST_TIMEOUT ||
      code == kx_stream_ns::KX_PRODTBL_FAILED)
    g->loads.Signal();
  return 1;
}

// Runs both from main and as an exit handler, so it must bear a second call: child is reset once
// reaped, and a pid that may since have been reused is not signalled.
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
  SetTransferEnvironment(&g_environment);
  SetPTEnvironment(&g_environment);
  kx_log::GetDefaultLogger().SetSeverityThreshold(kx_log::kSeverityWarning);
  AddExchangeId(0);
  AddExchangeId(kExchange);
  g = new Bench;
  g->daemon = std::make_unique<kx_test::KxmdStandIn>(
      std::vector<std::string>{"--buffers=16384", "--stats-interval-ms=60000"});
  std::atexit(Stop);
  if (!g->daemon->Started()) return false;
  // Set before the fork and before QELmInit in either process, so that the server inherits the
  // same port and settings.
  setenv("KXM_SMQ_REQUEST_PORT", std::to_string(g->daemon->Port()).c_str(), 1);
  setenv("KXMAPI_LOG_TYPE", "NONE", 1);
  setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-bench", 1);
  g->dir = std::make_unique<kx_test::TempDir>();
  PTSetFileDirectory(g->dir->Path().string() + "/");
  int fds[2];
  if (pipe(fds) != 0) return false;
  // The server is forked before this process starts the library's threads.
  g->child = fork();
  if (g->child == 0) {
    close(fds[0]);
    RunServer(fds[1]);
  }
  // The parent must drop its own write end. Otherwise a child that died without writing would
  // leave the read below blocked instead of returning 0.
  close(fds[1]);
  char ready = 0;
  if (read(fds[0], &ready, 1) != 1 || ready != 1) {
    int status = 0;
    waitpid(g->child, &status, 0);
    g->child = -1;
    std::fprintf(stderr, "products_protocol_bench: the serving process ended (status %d)\n",
                 status);
    return false;
  }
  kxm::KXMStartParams params;
  if (!kx_stream_ns::detail::QELmInit(g->library, &params)) return false;
  g->session = std::make_unique<QELmSession>("", kService, "", 0);
  g->inbox = g->session->CreateInbox(g->echoes);
  // The session runs on its own thread because the benchmark thread blocks in WaitFor until the
  // callbacks signal it.
  g->loop = std::thread([] { QELmSession::Run(g->session.get()); });
  return PTAttachToProdTblEventLoop(g->session.get(), OnEvent, 0) == 1;
}

void BM_LoadTable20000(benchmark::State& state) {
  // The counter keeps its total across repetitions, so each run starts from the current value:
  // after three loads it is 3, and the next run waits for 4.
  uint64_t ended = g->loads.Count();
  for (auto _ : state) {
    if (PTLoadProdTable(kExchange, kTableSubject, nullptr, PT_SEND_ALL_PRODUCTS) <= 0) {
      state.SkipWithError("the load did not start");
      return;
    }
    g->loads.WaitFor(++ended);
  }
  // Since failures and timeouts also advance the counter, the size of the table is checked here,
  // outside the timed loop.
  if (PTGetProductCount(kExchange) != kProducts) state.SkipWithError("the table differs");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kProducts));
}

void BM_RoundTripPerChunk20000(benchmark::State& state) {
  QELmSender sender = g->session->CreateSender(kEchoSubject);
  const QELmSubject reply = g->inbox.GetSubject();
  SAR_ProdTblReply list = Chunk();
  Reply chunk;
  chunk.header.trnCode = kx_stream_ns::KX_PRODTBL_REPLY;
  chunk.header.nElements = kPTChunkProducts;
  chunk.SetPayload(&list, false);
  uint64_t answered = g->echoes.Count();
  for (auto _ : state) {
    for (int i = 0; i < kChunks; ++i) {
      // Each chunk waits for its answer before the next is sent, so a single chunk is in flight at
      // a time and the latency of all 400 trips adds up.
      sender.SendWithReply(reply, chunk);
      g->echoes.WaitFor(++answered);
    }
  }
  // The payload points at the local list, so it is detached before the function ends.
  chunk.SetPayload(nullptr, false);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kProducts));
}

// Real time is measured because much of the work happens in other threads and in the serving
// process, which the CPU time of this thread would not show.
BENCHMARK(BM_LoadTable20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RoundTripPerChunk20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed connection returns an error instead of ending the
  // process. The forked server inherits this.
  signal(SIGPIPE, SIG_IGN);
  if (!Start()) {
    std::fprintf(
        stderr, "products_protocol_bench: the stand-in, the server or the library did not start\n");
    Stop();
    return 1;
  }
  kx_bench::RatioOptions options;
  options.realTime = true;
  options.repetitions = 5;
  // These names must match the registrations exactly: Iterations(3) adds "/iterations:3" and
  // UseRealTime adds "/real_time". Changing either there means changing it here.
  const std::string load = "BM_LoadTable20000/iterations:3/real_time";
  const std::string trips = "BM_RoundTripPerChunk20000/iterations:3/real_time";
  const int result = kx_bench::RunWithRatios(
      argc, argv, {{load, trips}}, options, [&](const kx_bench::Medians& m) {
        const double ms = m.Of(load);
        // Guards the division. A median of 50 ms, for example, prints 20,000 / 0.05 = 400,000
        // products/s.
        if (ms > 0)
          std::printf("20,000-product table by messages: %.0f products/s\n",
                      kProducts / (ms / 1000.0));
      });
  // The order matters: detach while the session still exists, stop the session so that Run
  // returns, and only then join. The server and the daemon go last, once this process no longer
  // uses them.
  PTDetachFromProdTblEventLoop();
  g->session->Stop();
  g->loop.join();
  Stop();
  return result;
}
