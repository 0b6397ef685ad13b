// How validation, look-ups and loading of the trader table grow from 1,000 to 20,000 traders:
// traders in member/group sets of ten, each with one account and three product limits. The
// ratios of the 20,000 to the 1,000 runs are printed; n log n growth gives about 29, linear 20.
// The load of the whole database from its list and risk files (20,000 and 100,000 traders) is
// set beside reading the same files' bytes (aim: within 2x), and one change train's save (the
// trader's risk file and the list file, each synced) beside writing the same bytes unsynced.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratios.h"
#include "config/exchange_ids.h"
#include "core/log/log_stream.h"
#include "core/log/logger.h"
#include "risk/risk_environment.h"
#include "risk/trader_db.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_table.h"
#include "risk/trader_validation.h"
#include "risk/traders_list_file.h"
#include "stream/object_stream.h"
#include "stream/protocol.h"
#include "testsupport/temp_dir.h"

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

// A data directory of its own for the file benchmarks.
class BenchEnvironment : public RiskEnvironment {
 public:
  void GetLocalDateTime(kx_coreutils_ns::KXDate& date, kx_coreutils_ns::KXTime& time) override {
    date = {1, 2, 2025};
    time = {0, 0, 0, 12};
  }
  std::string GetLogfileDir() override { return Dir(); }
  std::string GetDatfileDir() override { return Dir(); }
  std::string GetEnvironmentName() override { return "BENCH"; }
  uint32_t GetLocalAddress() override { return 0x0100000A; }
  std::string Dir() const { return m_dir.Path().string() + "/"; }

 private:
  kx_test::TempDir m_dir;
};

// A directory holding the list file and the risk files of n traders, made once per size. The
// risk files are written unsynced here, as the saves would have left them.
struct SavedDatabase {
  std::unique_ptr<BenchEnvironment> environment = std::make_unique<BenchEnvironment>();
  std::vector<std::string> keys;
};

SavedDatabase& Saved(int n) {
  static std::map<int, SavedDatabase> saved;
  auto [it, made] = saved.try_emplace(n);
  SavedDatabase& database = it->second;
  SetRiskEnvironment(database.environment.get());
  if (!made) return database;
  database.keys = Fill(n);
  for (const std::string& key : database.keys) {
    const TraderDB* entry = TLFindTrader(key.c_str());
    TraderDBStream content(TraderDBStream::kFileVersion, entry->stTrader, entry->iUpdateCounter,
                           entry->stCreditLimit, entry->pstExchTraders, entry->pstProdLimits);
    std::fstream out(TLTraderFilePath(key.c_str(), "rsk"),
                     std::ios::out | std::ios::binary | std::ios::trunc);
    kx_stream_ns::BinaryProto proto;
    kx_stream_ns::ObjectStream s(out, proto);
    s.InsertObject("traderStream", content);
  }
  TLWriteTradersFile();
  return database;
}

void BM_LoadTraderDatabase(benchmark::State& state) {
  const SavedDatabase& database = Saved(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    TLClearTraderDatabase();
    state.ResumeTiming();
    TLLoadTraderDatabase(nullptr, 0);
  }
  if (TLGetTraderCount() != static_cast<int32_t>(database.keys.size()))
    state.SkipWithError("not every trader was loaded");
}

// The reference: the bytes of the same list file and risk files, each file opened and read whole.
void BM_ReadDatabaseBytes(benchmark::State& state) {
  const SavedDatabase& database = Saved(static_cast<int>(state.range(0)));
  const auto readAll = [](const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (auto _ : state) {
    size_t bytes = readAll(TLTradersFilePath()).size();
    for (const std::string& key : database.keys)
      bytes += readAll(TLTraderFilePath(key.c_str(), "rsk")).size();
    benchmark::DoNotOptimize(bytes);
  }
}

// One change train's save: the trader's risk file and the list file, replaced and synced.
void BM_SaveChangeTrain(benchmark::State& state) {
  const SavedDatabase& database = Saved(static_cast<int>(state.range(0)));
  TLClearTraderDatabase();
  TLLoadTraderDatabase(nullptr, 0);
  const char* key = database.keys[database.keys.size() / 2].c_str();
  for (auto _ : state) {
    TLSetTraderUpdateCounter(key, TLGetTraderUpdateCounter(key) + 1);
    if (TLWriteTraderLimitFile(key) != 1 || TLWriteTradersFile() != 1)
      state.SkipWithError("a save failed");
  }
}

// The reference: the same two files' bytes written in place, unsynced.
void BM_WriteSavedBytes(benchmark::State& state) {
  const SavedDatabase& database = Saved(static_cast<int>(state.range(0)));
  const std::string risk = TLTraderFilePath(database.keys[database.keys.size() / 2].c_str(), "rsk");
  const auto contents = [](const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string riskBytes = contents(risk), listBytes = contents(TLTradersFilePath());
  for (auto _ : state) {
    std::ofstream(risk, std::ios::binary | std::ios::trunc) << riskBytes;
    std::ofstream(TLTradersFilePath(), std::ios::binary | std::ios::trunc) << listBytes;
  }
}

BENCHMARK(BM_LoadTraderDatabase)
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDatabaseBytes)
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveChangeTrain)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSavedBytes)->Arg(20000)->Unit(benchmark::kMillisecond);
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
       {"BM_FindEveryTrader/20000", "BM_StdMapFindEveryKey/20000"},
       {"BM_LoadTraderDatabase/20000/iterations:1", "BM_ReadDatabaseBytes/20000/iterations:1"},
       {"BM_LoadTraderDatabase/100000/iterations:1", "BM_ReadDatabaseBytes/100000/iterations:1"},
       {"BM_SaveChangeTrain/20000", "BM_WriteSavedBytes/20000"}});
}
