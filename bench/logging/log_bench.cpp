// Cost of one log call on the calling thread, and lines per second written to a file, for our
// logger and for spdlog's asynchronous logger with a file sink. Compare the two in one run.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/log/logger.h"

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

std::shared_ptr<spdlog::async_logger> MakeSpdlog(
    const std::string& file, std::shared_ptr<spdlog::details::thread_pool> pool) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(BenchDir() + "/" + file, true);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, std::move(pool),
                                                       spdlog::async_overflow_policy::block);
  logger->set_pattern("%d.%m.%Y %H:%M:%S.%e | %t | %l | %v");
  return logger;
}

// ---- caller cost ----

kx_log::Logger* g_kxCaller = nullptr;

void BM_KxLogCall(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::filesystem::remove(BenchDir() + "/caller.log");
    g_kxCaller = new kx_log::Logger(2);
    g_kxCaller->StartFileLog<0>(BenchDir(), "caller", "BENCH", "TEST", false,
                                kx_log::kLineFormatDefault);
  }
  int i = 0;
  for (auto _ : state)
    g_kxCaller->Log(2, 100, "order %d accepted for %s at %.2f", i++, "TRADER01", 101.25);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_kxCaller;  // writes the rest outside the timed loop
    g_kxCaller = nullptr;
  }
}
BENCHMARK(BM_KxLogCall)->Threads(1)->Threads(4)->UseRealTime();

std::shared_ptr<spdlog::async_logger> g_spdCaller;
std::shared_ptr<spdlog::details::thread_pool> g_spdPool;

void BM_SpdlogAsyncCall(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_spdPool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    g_spdCaller = MakeSpdlog("spd_caller.log", g_spdPool);
  }
  int i = 0;
  for (auto _ : state)
    g_spdCaller->info("order {} accepted for {} at {:.2f}", i++, "TRADER01", 101.25);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_spdCaller.reset();
    g_spdPool.reset();
  }
}
BENCHMARK(BM_SpdlogAsyncCall)->Threads(1)->Threads(4)->UseRealTime();

// ---- sustained lines per second, from the first call until the last line is in the file ----

constexpr int kLines = 200000;

void BM_KxLinesToFile(benchmark::State& state) {
  for (auto _ : state) {
    RemoveLog(state, "sustained.log");
    kx_log::Logger logger(2);
    logger.StartFileLog<0>(BenchDir(), "sustained", "BENCH", "TEST", false,
                           kx_log::kLineFormatDefault);
    for (int i = 0; i < kLines; ++i)
      logger.Log(2, 100, "order %d accepted for %s at %.2f", i, "TRADER01", 101.25);
    logger.Shutdown();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_KxLinesToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpdlogLinesToFile(benchmark::State& state) {
  for (auto _ : state) {
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto logger = MakeSpdlog("spd_sustained.log", pool);
    for (int i = 0; i < kLines; ++i)
      logger->info("order {} accepted for {} at {:.2f}", i, "TRADER01", 101.25);
    logger.reset();
    pool.reset();  // drains the queue and joins the worker
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_SpdlogLinesToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
