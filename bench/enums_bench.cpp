/*
 * Times turning a numeric code into its name, by the library's own lookup and by a standard map
 * filled with names. The tables are set up before the timed loop, and an index taken modulo the
 * key count then cycles through the keys. The two exchange id benchmarks share one key list.
 */
#include <benchmark/benchmark.h>

#include <iterator>
#include <map>
#include <string>
#include <unordered_map>

#include "config/aenum_types.h"
#include "stream/trn_codes.h"

namespace {

using kx_stream_ns::TrnCodeNameTable;

void BM_GetTrnCodeName(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kx_stream_ns::GetTrnCodeName(TrnCodeNameTable[i++ % std::size(TrnCodeNameTable)].code));
  }
}
BENCHMARK(BM_GetTrnCodeName);

void BM_TrnCodeUnorderedMap(benchmark::State& state) {
  std::unordered_map<int32_t, std::string> names;
  for (const auto& r : TrnCodeNameTable) names.emplace(r.code, r.name);
  size_t i = 0;
  for (auto _ : state) {
    auto it = names.find(TrnCodeNameTable[i++ % std::size(TrnCodeNameTable)].code);
    // No end check is needed, since every key comes from the table that filled the map.
    benchmark::DoNotOptimize(std::string(it->second));
  }
}
BENCHMARK(BM_TrnCodeUnorderedMap);

// Both loops below wrap with a literal 6, the length of this list, so change them together. Id 100
// has no row in the std::map, so every sixth lookup there gives an empty string.
constexpr int32_t kExchIds[] = {-1, 0, 5, 78, 79, 100};

// Run-time collection with the built-in rows merged (the server's normal state).
void BM_ExchIdToStringLoaded(benchmark::State& state) {
  (void)BriskoNS::BriskoUpdater("ExchIds").Collection()->SetName(5, "FIVE");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kx_core_ns::AEnum_ExchIds(kExchIds[i++ % 6]).ToString());
  }
}
BENCHMARK(BM_ExchIdToStringLoaded);

void BM_ExchIdStdMap(benchmark::State& state) {
  std::map<int32_t, std::string> names = {
      {-1, "Invalid Exchange ID"}, {0, "KX"}, {5, "FIVE"}, {78, "QUARIL"}, {79, "KXGLOBAL"}};
  size_t i = 0;
  for (auto _ : state) {
    auto it = names.find(kExchIds[i++ % 6]);
    benchmark::DoNotOptimize(it != names.end() ? it->second : std::string());
  }
}
BENCHMARK(BM_ExchIdStdMap);

}  // namespace

BENCHMARK_MAIN();
