// Exchange names by identifier: the table in its direct and sorted layouts against a standard
// hash map of the same names. Prints the median, over interleaved repetitions, of the direct
// table's time over the map's (the ratio is what counts).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_ratios.h"
#include "config/cofrax_api.h"
#include "config/exchange_ids.h"
#include "config/runtime_enum_names.h"
#include "platform/registry.h"

namespace {

// 60 configured exchanges 1..60 plus the built-in ones: the direct layout. One far identifier
// (30000) makes the sorted layout; it is set only for the sorted run, after the direct one.
std::vector<int> Ids() {
  std::vector<int> ids;
  for (int i = 1; i <= 60; ++i) ids.push_back(i);
  ids.push_back(78);
  ids.push_back(79);
  return ids;
}

// A configuration directory (found through the registry stand-in) declaring the 60 exchanges,
// so that the table can be rebuilt by a reload.
void Configure() {
  static const bool done = [] {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("cfgfiles_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.dtd", dir / "cofrax.dtd",
                  fs::copy_options::overwrite_existing);
    std::string enums = "<enum-type name=\"ExchIds\">";
    for (int i = 1; i <= 60; ++i) {
      enums += "<enum auxstr=\"EXCHANGE_" + std::to_string(i) + "\" value=\"" + std::to_string(i) +
               "\"/>";
    }
    enums += "</enum-type>";
    std::ofstream(dir / "cofrax.xml")
        << "<?xml version=\"1.0\"?><!DOCTYPE brisko-config SYSTEM \"cofrax.dtd\">"
           "<brisko-config><config-schema><value-types/><enum-types>"
        << enums
        << "</enum-types><enum-relationships/></config-schema><config-values/></brisko-config>";
    std::ofstream(dir / "cofrax_local.xml")
        << "<?xml version=\"1.0\"?><!DOCTYPE config-values SYSTEM \"cofrax.dtd\"><config-values/>";
    const std::string registry = (dir / "registry.ini").string();
    ::setenv("KX_REGISTRY_FILE", registry.c_str(), 1);
    kx_platform_ns::RegKey key;
    if (key.Create(kx_platform_ns::RegKey::LocalMachine(), "Software\\Norvale\\Cofrax",
                   kx_platform_ns::KEY_ALL_ACCESS) != kx_platform_ns::ERROR_SUCCESS)
      std::abort();
    if (key.SetString("FileLocation", dir.string()) != kx_platform_ns::ERROR_SUCCESS) std::abort();
    BriskoNS::CofraxApi api(0);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("cfgfiles_bench_" + std::to_string(::getpid())),
                     ec);
    });
    return true;
  }();
  (void)done;
}

void BM_TableDirect(benchmark::State& state) {
  Configure();
  const auto ids = Ids();
  if (!kx_core_ns::ExchangeTableIsDirect()) state.SkipWithError("table is not direct");
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(kx_core_ns::GetExchangeName(ids[i++ % ids.size()]));
}
BENCHMARK(BM_TableDirect);

void BM_StdUnorderedMap(benchmark::State& state) {
  std::unordered_map<int, std::string> map;
  for (int i = 1; i <= 60; ++i) map.emplace(i, "EXCHANGE_" + std::to_string(i));
  map.emplace(78, "QUARIL");
  map.emplace(79, "KXGLOBAL");
  const auto ids = Ids();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(map.find(ids[i++ % ids.size()])->second.c_str());
}
BENCHMARK(BM_StdUnorderedMap);

void BM_TableSorted(benchmark::State& state) {
  Configure();
  BriskoNS::SetRuntimeEnumNames("ExchIds", {{30000, "FAR"}});
  if (!kx_core_ns::ReloadExchangeIds()) state.SkipWithError("reload failed");
  // The far identifier makes the rebuilt table sorted.
  if (kx_core_ns::ExchangeTableIsDirect()) state.SkipWithError("table is not sorted");
  const auto ids = Ids();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(kx_core_ns::GetExchangeName(ids[i++ % ids.size()]));
}
BENCHMARK(BM_TableSorted);

}  // namespace

// The direct table and the map run first, as interleaved repetitions (the command line may
// change their number); the sorted table runs last, since it leaves the table sorted.
int main(int argc, char** argv) {
  kx_bench::RatioOptions options;
  options.realTime = true;
  options.repetitions = 15;
  options.phases = {"^(BM_TableDirect|BM_StdUnorderedMap)$", "^BM_TableSorted$"};
  return kx_bench::RunWithRatios(argc, argv, {{"BM_TableDirect", "BM_StdUnorderedMap"}}, options);
}
