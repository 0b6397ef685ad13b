// The system's locks against the standard library's, in the same run (compare ratios).
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>

#include "core/sys/critical_section_lock.h"
#include "core/sys/kx_critical_section.h"
#include "core/sys/read_write_lock.h"

namespace {

using namespace kx_coreutils_ns;

// The locks are globals so that all threads of one benchmark compete for the same object.
KXCriticalSection g_section;
std::recursive_mutex g_recursive;
std::mutex g_plain;
ReadWriteLock g_rw;
std::shared_mutex g_shared;
// A plain integer is enough, because each benchmark increments it only under its own exclusive
// lock and the library runs the benchmarks one after another.
int64_t g_counter = 0;

void BM_CriticalSectionLock(benchmark::State& state) {
  for (auto _ : state) {
    // Construction with false and the separate Lock call are both inside the measured time.
    CriticalSectionLock lock(g_section, false);
    lock.Lock();
    benchmark::DoNotOptimize(++g_counter);
  }
}

void BM_StdRecursiveMutex(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> lock(g_recursive);
    benchmark::DoNotOptimize(++g_counter);
  }
}

void BM_StdMutex(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(g_plain);
    benchmark::DoNotOptimize(++g_counter);
  }
}

void BM_ReadLockHolder(benchmark::State& state) {
  for (auto _ : state) {
    ReadLockHolder hold(g_rw);
    // Readers only load the counter; an increment under a shared lock would be a data race.
    benchmark::DoNotOptimize(g_counter);
  }
}

void BM_StdSharedLock(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> hold(g_shared);
    benchmark::DoNotOptimize(g_counter);
  }
}

void BM_WriteLockHolder(benchmark::State& state) {
  for (auto _ : state) {
    WriteLockHolder hold(g_rw);
    benchmark::DoNotOptimize(++g_counter);
  }
}

void BM_StdUniqueLockShared(benchmark::State& state) {
  for (auto _ : state) {
    // A unique_lock takes the shared_mutex exclusively, the counterpart of WriteLockHolder.
    std::unique_lock<std::shared_mutex> hold(g_shared);
    benchmark::DoNotOptimize(++g_counter);
  }
}

}  // namespace

// ThreadRange doubles from 1 to 4, so each lock runs with 1, 2 and 4 threads.
BENCHMARK(BM_CriticalSectionLock)->ThreadRange(1, 4);
BENCHMARK(BM_StdRecursiveMutex)->ThreadRange(1, 4);
BENCHMARK(BM_StdMutex)->ThreadRange(1, 4);
BENCHMARK(BM_ReadLockHolder)->ThreadRange(1, 4);
BENCHMARK(BM_StdSharedLock)->ThreadRange(1, 4);
BENCHMARK(BM_WriteLockHolder)->ThreadRange(1, 4);
BENCHMARK(BM_StdUniqueLockShared)->ThreadRange(1, 4);

BENCHMARK_MAIN();
