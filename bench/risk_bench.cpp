// How validation, look-ups and loading of the trader table grow from 1,000 to 20,000 traders:
// traders in member/group sets of ten, each with one account and three product limits. The
// ratios of the 20,000 to the 1,000 runs are printed; n log n growth gives about 29, linear 20.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratios.h"
#include "config/exchange_ids.h"
#include "core/log/log_stream.h"
#include "core/log/logger.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_table.h"
#include "risk/trader_validation.h"

namespace {

using namespace kx_deprecated_core_ns;

constexpr int32_t kExchange = 7;
constexpr int kGroupSize = 10;

LCTraderInfo TraderNumber(int i) {
  LCTraderInfo info;
  std::snprintf(info.szMember, sizeof info.szMember, "M%05d", i / kGroupSize);
  std::snprintf(info.szGroup, sizeof info.szGroup, "G%d", i % 7);
  std::snprintf(info.szTrader, sizeof info.szTrader, "T%06d", i);
  info.szBofAccount = "ACC" + std::to_string(i);
  return info;
}

// Fills the table with n traders and returns their keys.
std::vector<std::string> Fill(int n) {
  static const bool once = [] {
    kx_log::GetDefaultLogger().Start(std::make_shared<kxm::util::NullLogStream>(), "BENCH",
                                     "BENCH");
    kx_core_ns::AddExchangeId(kExchange);
    return true;
  }();
  (void)once;
  TLClearTraderDatabase();
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const LCTraderInfo info = TraderNumber(i);
    TLAddTrader(&info);
    keys.push_back(TLMakeTraderKey(info));
    for (int p = 0; p < 3; ++p) {
      LCProductLimit limit;
      limit.stProduct.srs_exch_id = kExchange;
      limit.stProduct.prod_type = 1;
      std::snprintf(limit.stProduct.prod_chr, sizeof limit.stProduct.prod_chr, "P%d", p);
      limit.iMaxPos = 100;
      TLUpdateProductLimit(keys.back().c_str(), limit);
    }
  }
  return keys;
}

void BM_ValidateModifiedTraders(benchmark::State& state) {
  const std::vector<std::string> keys = Fill(static_cast<int>(state.range(0)));
  std::vector<std::string> validated;
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& key : keys) TLSetTraderModified(key.c_str(), 1);
    validated.clear();
    state.ResumeTiming();
    benchmark::DoNotOptimize(TLValidateModifiedTraders(validated));
  }
  if (validated.size() != keys.size()) state.SkipWithError("not every trader was validated");
}

void BM_FindEveryTrader(benchmark::State& state) {
  const std::vector<std::string> keys = Fill(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (const std::string& key : keys) benchmark::DoNotOptimize(TLFindTrader(key.c_str()));
}

// The reference: the same look-ups in a std::map from key to index.
void BM_StdMapFindEveryKey(benchmark::State& state) {
  const std::vector<std::string> keys = Fill(static_cast<int>(state.range(0)));
  std::map<std::string, int> map;
  for (size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], static_cast<int>(i));
  for (auto _ : state)
    for (const std::string& key : keys) benchmark::DoNotOptimize(map.find(key.c_str()));
}

void BM_AddEveryTrader(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<LCTraderInfo> traders;
  for (int i = 0; i < n; ++i) traders.push_back(TraderNumber(i));
  for (auto _ : state) {
    state.PauseTiming();
    TLClearTraderDatabase();
    state.ResumeTiming();
    for (const LCTraderInfo& info : traders) TLAddTrader(&info);
  }
}

BENCHMARK(BM_ValidateModifiedTraders)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindEveryTrader)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapFindEveryKey)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddEveryTrader)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return kx_bench::RunWithRatios(
      argc, argv,
      {{"BM_ValidateModifiedTraders/20000", "BM_ValidateModifiedTraders/1000"},
       {"BM_FindEveryTrader/20000", "BM_FindEveryTrader/1000"},
       {"BM_StdMapFindEveryKey/20000", "BM_StdMapFindEveryKey/1000"},
       {"BM_AddEveryTrader/20000", "BM_AddEveryTrader/1000"},
       {"BM_FindEveryTrader/20000", "BM_StdMapFindEveryKey/20000"}});
}
