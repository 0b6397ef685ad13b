// The value store's reads and the number helpers against standard-library equivalents, in the
// same run (compare ratios).
#include <benchmark/benchmark.h>

#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "config/data_store.h"
#include "config/shared_helpers.h"
#include "config/value_types.h"

namespace {

using namespace BriskoNS;

constexpr int kKeys = 200;

std::string KeyName(int i) { return "Cofrax.Core.Bench.Key" + std::to_string(i); }

DataStore& BenchStore() {
  // The initialisation of a function-local static runs once even if several benchmark threads
  // arrive together. The store is held by a pointer that is not deleted, so no destructor runs at
  // exit.
  static DataStore* store = [] {
    auto* s = new DataStore;
    // Each key is declared with its type before its value is set; key i holds the number i.
    for (int i = 0; i < kKeys; ++i) {
      (void)s->AddIntType(KeyName(i), "", false, IntTypeSpec());
      (void)s->SetValue(KeyName(i), 0, i);
    }
    return s;
  }();
  return *store;
}

// Reference: a map of values behind a standard reader/writer lock.
struct ReferenceStore {
  std::shared_mutex lock;
  std::unordered_map<std::string, TypedValue> values;
};

ReferenceStore& Reference() {
  static ReferenceStore* ref = [] {
    auto* r = new ReferenceStore;
    // Filled inside the static initialiser, before any reader can see it, so no exclusive lock is
    // needed.
    for (int i = 0; i < kKeys; ++i) r->values[KeyName(i)] = i;
    return r;
  }();
  return *ref;
}

void BM_DataStoreGetBest(benchmark::State& state) {
  DataStore& store = BenchStore();
  // Built outside the loop to keep string building out of the time. With four threads the indexes
  // 0 to 3 select four different keys.
  const std::string name = KeyName(state.thread_index() % kKeys);
  TypedValue v;
  std::int32_t level = 0;
  bool first = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.GetBest(name, v, level, first));
  }
}

void BM_SharedMutexMapRead(benchmark::State& state) {
  ReferenceStore& ref = Reference();
  const std::string name = KeyName(state.thread_index() % kKeys);
  TypedValue v;
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> hold(ref.lock);
    auto it = ref.values.find(name);
    // The lookup cannot miss, because the name comes from the same 200 keys. The copy is made
    // while the shared lock is held.
    v = it->second;
    benchmark::DoNotOptimize(v);
  }
}

void BM_GetNumberString(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kx_coreutils_ns::GetNumberString(n));
    // As 7919 is odd, the sequence visits all 32768 values before it repeats: 0, 7919, 15838,
    // 23757, 31676, then 39595 wraps to 6827. BM_StdToString uses the same sequence.
    n = (n + 7919) & 32767;
  }
}

void BM_StdToString(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::to_string(n));
    n = (n + 7919) & 32767;
  }
}

void BM_IntParseText(benchmark::State& state) {
  std::int32_t out = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(IntTypeSpec::ParseText("-1234567", out));
  }
}

void BM_StdFromChars(benchmark::State& state) {
  const std::string_view text = "-1234567";
  std::int32_t out = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::from_chars(text.data(), text.data() + text.size(), out));
  }
}

}  // namespace

BENCHMARK(BM_DataStoreGetBest)->Threads(1)->Threads(4);
BENCHMARK(BM_SharedMutexMapRead)->Threads(1)->Threads(4);
BENCHMARK(BM_GetNumberString);
BENCHMARK(BM_StdToString);
BENCHMARK(BM_IntParseText);
BENCHMARK(BM_StdFromChars);

BENCHMARK_MAIN();
