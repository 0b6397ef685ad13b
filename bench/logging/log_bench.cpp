// Cost of one log call on the calling thread, and lines per second written to a file, for our
// logger and for spdlog's asynchronous logger. Each pairing gives both sides the same terms:
// - lines of the same length and layout (date, time, thread, level, identifier, text, CR LF);
// - the same durability: our files are write-through and take each batch in one write; spdlog
//   writes through a sink that gathers what its worker takes while the queue has more and writes
//   it with one write to a file opened O_DSYNC when the queue runs dry (or at 1 MiB, our bound);
// - for the caller cost, a queue that holds as many lines as ours and the same policy when it is
//   full: the line is formatted, then dropped and counted (the newest line, never the caller
//   waiting). spdlog's own full-queue policies block or drop the oldest, so its side takes the
//   same relaxed count of queued lines in front of its own enqueue.
// A third figure, heap bytes per queued line, is measured with our writer held in a write.
// The ratios are medians of interleaved repetitions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "bench/bench_ratios.h"
#include "core/log/logger.h"
#include "core/log/logger_registry_settings.h"

namespace {

// A private folder for the log files (and lock files), removed at exit.
std::string BenchDir() {
  static const std::string* dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx_log_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("KX_LOCK_DIR", pattern.c_str(), 1);
    auto* path = new std::string(pattern);  // outlives the exit handler below
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(BenchDir(), ignored);
    });
    return path;
  }();
  return *dir;
}

// Each timed run starts from an empty file, as spdlog's truncating sink does.
void RemoveLog(benchmark::State& state, const std::string& file) {
  state.PauseTiming();
  std::error_code ignored;
  std::filesystem::remove(BenchDir() + "/" + file, ignored);
  state.ResumeTiming();
}

// The benchmark's lines in a file, notices left out (outside the timed part).
long long CountLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  long long n = 0;
  std::string line;
  while (std::getline(in, line)) n += line.find(" | order ") != std::string::npos ? 1 : 0;
  return n;
}

// spdlog's side of a write-through file: lines gather while the worker has more queued and go
// to the O_DSYNC file in one write when the queue runs dry or the buffer reaches 1 MiB.
class DsyncBatchSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit DsyncBatchSink(const std::string& path)
      : m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DSYNC, 0640)) {
    if (m_fd < 0) std::abort();
  }
  ~DsyncBatchSink() override {
    WritePending();
    ::close(m_fd);
  }
  // The pool whose worker calls this sink; it outlives every call (its destructor drains the
  // queue before its members go), and the sink must not own it: the worker would join itself.
  void SetPool(spdlog::details::thread_pool* pool) { m_pool = pool; }
  // Counts down the lines queued in front of the pool, as each is taken (or none).
  void SetQueuedCount(std::atomic<std::int64_t>* queued) { m_queued = queued; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (m_queued != nullptr) m_queued->fetch_sub(1, std::memory_order_relaxed);
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    m_pending.append(formatted.data(), formatted.size());
    if (m_pending.size() >= kx_log::FileBasedLogStream<0>::kMaxWriteBytes ||
        m_pool->queue_size() == 0) {
      WritePending();
    }
  }
  void flush_() override { WritePending(); }

 private:
  void WritePending() {
    std::size_t done = 0;
    while (done < m_pending.size()) {
      const ssize_t n = ::write(m_fd, m_pending.data() + done, m_pending.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    m_pending.clear();
  }

  int m_fd;
  std::string m_pending;
  spdlog::details::thread_pool* m_pool = nullptr;
  std::atomic<std::int64_t>* m_queued = nullptr;
};

// The message of both sides, and spdlog's pattern for our line format 3 at severity INFO with
// identifier 100.
#define KX_BENCH_MESSAGE "order %d accepted for %s at %.2f"
#define SPD_BENCH_MESSAGE "order {} accepted for {} at {:.2f}"
constexpr const char* kSpdlogPattern = "%d.%m.%Y %H:%M:%S.%e | %t | INFO | 00000100 | %v";

std::shared_ptr<spdlog::async_logger> MakeSpdlog(
    const std::string& file, const std::shared_ptr<spdlog::details::thread_pool>& pool,
    spdlog::async_overflow_policy policy, std::atomic<std::int64_t>* queued = nullptr) {
  auto sink = std::make_shared<DsyncBatchSink>(BenchDir() + "/" + file);
  sink->SetPool(pool.get());
  sink->SetQueuedCount(queued);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, policy);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      kSpdlogPattern, spdlog::pattern_time_type::local, "\r\n"));
  return logger;
}

std::unique_ptr<kx_log::Logger> MakeKxLogger(const std::string& file) {
  auto logger = std::make_unique<kx_log::Logger>(2);
  logger->StartFileLog<0>(BenchDir(), file, "BENCH", "TEST", false, kx_log::kLineFormatDefault);
  return logger;
}

// ---- caller cost, both sides dropping the newest line past a queue of the same number of lines

// Our queue limit in lines of the benchmark's length (about 38 characters of text).
std::size_t QueueLines() {
  const std::size_t limit = std::size_t{kx_log::GetLoggerRegistrySettings().m_maxQueuedMegabytes}
                            << 20;
  return limit / (38 + kx_log::Logger::kQueuedLineOverhead);
}

// Lines spdlog's side dropped.
std::atomic<std::int64_t> g_dropped{0};

// The lines a "Queue Full, N messages have been dropped" line of ours counted, in a file.
long long DroppedInFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  long long n = 0;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t at = line.find(" | Queue Full, ");
    if (at != std::string::npos) n += std::atoll(line.c_str() + at + 15);
  }
  return n;
}

// Share of the calls whose line was dropped (set by one thread: counters add up over threads).
void SetDroppedShare(benchmark::State& state, long long dropped) {
  const double calls = static_cast<double>(state.iterations()) * state.threads();
  state.counters["dropped"] = calls > 0 ? static_cast<double>(dropped) / calls : 0;
}

std::unique_ptr<kx_log::Logger> g_kxCaller;

void BM_KxLogCall(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::filesystem::remove(BenchDir() + "/caller.log");
    g_kxCaller = MakeKxLogger("caller");
  }
  int i = 0;
  for (auto _ : state) g_kxCaller->Log(2, 100, KX_BENCH_MESSAGE, i++, "TRADER01", 101.25);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_kxCaller.reset();  // writes the rest outside the timed loop
    SetDroppedShare(state, DroppedInFile(BenchDir() + "/caller.log"));
  }
}
BENCHMARK(BM_KxLogCall)->Threads(1)->Threads(4)->UseRealTime();

// spdlog's front end for the caller cost: formats the line as its logger does, then drops it
// when the count of lines queued and not yet taken by the worker is at the bound, as ours does;
// otherwise posts it to the pool exactly as spdlog's asynchronous logger does.
class DropNewestSink : public spdlog::sinks::sink {
 public:
  DropNewestSink(std::shared_ptr<spdlog::async_logger> back,
                 std::shared_ptr<spdlog::details::thread_pool> pool,
                 std::atomic<std::int64_t>& queued, std::int64_t bound)
      : m_back(std::move(back)), m_pool(std::move(pool)), m_queued(queued), m_bound(bound) {}
  void log(const spdlog::details::log_msg& msg) override {
    if (m_queued.fetch_add(1, std::memory_order_relaxed) >= m_bound) {
      m_queued.fetch_sub(1, std::memory_order_relaxed);
      g_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    m_pool->post_log(std::shared_ptr<spdlog::async_logger>(m_back), msg,
                     spdlog::async_overflow_policy::block);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<spdlog::async_logger> m_back;
  std::shared_ptr<spdlog::details::thread_pool> m_pool;
  std::atomic<std::int64_t>& m_queued;
  const std::int64_t m_bound;
};

std::shared_ptr<spdlog::logger> g_spdCaller;
std::shared_ptr<spdlog::async_logger> g_spdBack;
std::shared_ptr<spdlog::details::thread_pool> g_spdPool;
std::atomic<std::int64_t> g_spdQueued{0};

void BM_SpdlogAsyncCall(benchmark::State& state) {
  if (state.thread_index() == 0) {
    const std::size_t lines = QueueLines();
    g_spdQueued.store(0);
    g_dropped.store(0);
    // Room for the few lines that pass the bound at once, so the pool itself never blocks.
    g_spdPool = std::make_shared<spdlog::details::thread_pool>(lines + 64, 1);
    g_spdBack =
        MakeSpdlog("spd_caller.log", g_spdPool, spdlog::async_overflow_policy::block, &g_spdQueued);
    g_spdCaller = std::make_shared<spdlog::logger>(
        "front", std::make_shared<DropNewestSink>(g_spdBack, g_spdPool, g_spdQueued,
                                                  static_cast<std::int64_t>(lines)));
  }
  int i = 0;
  for (auto _ : state) g_spdCaller->info(SPD_BENCH_MESSAGE, i++, "TRADER01", 101.25);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_spdCaller.reset();
    g_spdBack.reset();
    g_spdPool.reset();
    SetDroppedShare(state, g_dropped.load());
  }
}
BENCHMARK(BM_SpdlogAsyncCall)->Threads(1)->Threads(4)->UseRealTime();

// ---- sustained lines per second, from the first call until the last line is in the file ----

// Fits our queue whole, so no line is dropped: every line reaches the file on both sides.
constexpr int kLines = 200000;

void BM_KxLinesToFile(benchmark::State& state) {
  long long lost = 0;
  for (auto _ : state) {
    RemoveLog(state, "sustained.log");
    auto logger = MakeKxLogger("sustained");
    for (int i = 0; i < kLines; ++i) logger->Log(2, 100, KX_BENCH_MESSAGE, i, "TRADER01", 101.25);
    logger->Shutdown();
    state.PauseTiming();
    logger.reset();
    lost += kLines - CountLines(BenchDir() + "/sustained.log");
    state.ResumeTiming();
  }
  state.counters["lost"] = static_cast<double>(lost);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_KxLinesToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpdlogLinesToFile(benchmark::State& state) {
  for (auto _ : state) {
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto logger = MakeSpdlog("spd_sustained.log", pool, spdlog::async_overflow_policy::block);
    for (int i = 0; i < kLines; ++i) logger->info(SPD_BENCH_MESSAGE, i, "TRADER01", 101.25);
    logger.reset();
    pool.reset();  // drains the queue and joins the worker
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_SpdlogLinesToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- memory per queued line, our writer held in its first write ----

// Bytes the heap has handed out, headers of its blocks included.
double HeapBytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// A stream whose first write waits until released, so that every later line stays queued.
class HeldStream : public kx_log::LogStream {
 public:
  HeldStream() : LogStream(kx_log::kLineFormatDefault) {}
  void Write(const kx_log::LogBatch&, const kx_log::LogSource&) override {
    std::unique_lock<std::mutex> lock(m_lock);
    m_held = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
  }
  void WaitHeld() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return m_held; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_held = false, m_released = false;
};

void BM_KxBytesPerQueuedLine(benchmark::State& state) {
  constexpr int kQueued = 100000;  // well under the queue limit
  double bytes = 0, charged = 0;
  for (auto _ : state) {
    auto stream = std::make_shared<HeldStream>();
    kx_log::Logger logger(2);
    logger.Start(stream, "BENCH", "TEST");
    logger.Log(-1, 100, "held");  // an error wakes the writer at once
    stream->WaitHeld();
    const double before = HeapBytes();
    for (int i = 0; i < kQueued; ++i) logger.Log(2, 100, KX_BENCH_MESSAGE, i, "TRADER01", 101.25);
    bytes = (HeapBytes() - before) / kQueued;
    charged = static_cast<double>(logger.GetQueuedBytes()) / kQueued;
    stream->Release();
    logger.Shutdown();
  }
  state.counters["heap_per_line"] = bytes;
  state.counters["charged_per_line"] = charged;
}
BENCHMARK(BM_KxBytesPerQueuedLine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kx_bench::RatioOptions options;
  options.realTime = true;
  return kx_bench::RunWithRatios(
      argc, argv,
      {{"BM_KxLogCall/real_time/threads:1", "BM_SpdlogAsyncCall/real_time/threads:1"},
       {"BM_KxLogCall/real_time/threads:4", "BM_SpdlogAsyncCall/real_time/threads:4"},
       {"BM_KxLinesToFile/real_time", "BM_SpdlogLinesToFile/real_time"}},
      options);
}
