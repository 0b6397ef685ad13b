// A full resynchronisation of 10,000 traders between two velmserv programs on the two hosts of
// the harness (two network namespaces, a kxmd on each): the first holds the traders' risk files
// and traders list; the second starts with an empty data directory, sees the first's newer
// counter and fetches everything by data stream (zip on the first, the stream between the
// daemons, unzip and reload on the second). Timed in the second's log, from its request to the
// end of its reload (its move of the one orphaned file the archive carries); the 70 s wait before
// the request is not counted. Reported as traders per second, beside the reference: the same
// files zipped and unzipped by the same programs on one host, with nothing else around them.
// Needs root for the namespaces; otherwise it says why and exits 0.
//   build/bench/peer_resync_bench
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratios.h"
#include "risk/lc_trader_info.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_table.h"
#include "risk/traders_list_file.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
namespace tl = kx_deprecated_core_ns;
using kx_velmserv_test::LineTimeMs;
using kx_velmserv_test::Occurrences;
using kx_velmserv_test::ServerRun;

constexpr int kTraders = 10000;
constexpr int32_t kCounter = 100;
// The servers' clock runs this much faster: the 70 s wait takes 35 s, while the zip (15 s) and
// unzip (25 s) limits of the clock leave the programs 7.5 s and 12.5 s for 10,000 files on a
// busy machine.
constexpr int kClockRate = 2;
constexpr const char* kRequested = "Requesting risk files (via datastream) from VS ";
constexpr const char* kReloaded = "Moving orphaned .rsk files completed.";
constexpr const char* kOrphan = "ZZORPHAN.rsk";

kx_velmserv_test::TwoServers* g_servers = nullptr;
int g_fetches = 0;

bool WriteTraders(const fs::path& dir, uint32_t address) {
  kx_velmserv_test::RiskFixtureEnvironment environment("PROD");
  environment.ActAs(dir, address);
  bool written = true;
  for (int i = 0; i < kTraders && written; ++i) {
    tl::LCTraderInfo trader;
    std::snprintf(trader.szMember, sizeof trader.szMember, "M%05d", i);
    std::strncpy(trader.szGroup, "G1", sizeof trader.szGroup - 1);
    std::strncpy(trader.szTrader, "T1", sizeof trader.szTrader - 1);
    trader.szBofAccount = std::string("BO") + trader.szMember;
    const std::string key = std::string(trader.szMember) + "G1T1";
    tl::LCExchTrader account;
    std::strncpy(account.szMember, "XM", sizeof account.szMember - 1);
    std::strncpy(account.szGroup, "XG", sizeof account.szGroup - 1);
    std::snprintf(account.szTrader, sizeof account.szTrader, "X%05d", i);
    tl::LCProductLimit limit;
    limit.stProduct.prod_type = 1;
    std::strncpy(limit.stProduct.prod_chr, "FDAX", sizeof limit.stProduct.prod_chr);
    limit.iMaxPos = 10 + i % 50;
    written = tl::TLAddTrader(&trader) == 1 && tl::TLUpdateExchTrader(key.c_str(), account) == 1 &&
              tl::TLUpdateProductLimit(key.c_str(), limit, 1) &&
              tl::TLWriteTraderLimitFile(key.c_str()) == 1;
  }
  tl::TLSetUpdateCounter(kCounter);
  written = written && tl::TLWriteTradersFile() == 1;
  tl::TLClearTraderDatabase();
  return written;
}

void RemoveContents(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

void RemoveArchives(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().rfind("RiskFiles_", 0) == 0) fs::remove(entry.path(), ec);
}

// One fetch: the second server starts empty and fetches the first's data, zipped afresh.
void BM_ResyncTraders(benchmark::State& state) {
  ServerRun& first = g_servers->Server(0);
  ServerRun& second = g_servers->Server(1);
  const std::string from = kRequested + g_servers->Hosts().At(0).m_address;
  for (auto _ : state) {
    second.Stop();
    RemoveContents(second.Data());
    RemoveArchives(first.Data());
    const size_t n = static_cast<size_t>(++g_fetches);
    if (!second.Start() ||
        !kx_test::WaitUntil([&] { return Occurrences(second.MainLog(), kReloaded) >= n; },
                            std::chrono::minutes(3))) {
      state.SkipWithError("the second server did not fetch and reload the risk files");
      return;
    }
    const std::string log = second.MainLog();
    const int64_t requested = LineTimeMs(log, from, n);
    const int64_t reloaded = LineTimeMs(log, kReloaded, n);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(second.Data()))
      files += entry.path().extension() == ".rsk" ? 1 : 0;
    if (requested < 0 || reloaded < requested || files != kTraders || Occurrences(log, from) != n) {
      state.SkipWithError("the second server's log does not show one whole fetch");
      std::fprintf(stderr, "%s\n", log.c_str());
      return;
    }
    // Where the time went: the request answered (the first's zip), the stream, the unzip.
    const auto at = [&](const char* line) { return LineTimeMs(log, line, n) - requested; };
    std::fprintf(stderr,
                 "fetch %zu: stream started %lld ms, complete %lld ms, unzipped %lld ms, "
                 "reloaded %lld ms\n",
                 n, static_cast<long long>(at("Starting risk file transfer from")),
                 static_cast<long long>(at("Risk file transfer complete from")),
                 static_cast<long long>(at("Unzip of")),
                 static_cast<long long>(reloaded - requested));
    state.SetIterationTime(static_cast<double>(reloaded - requested) / 1000);
  }
  state.counters["traders_per_s"] =
      benchmark::Counter(kTraders, benchmark::Counter::kIsIterationInvariantRate);
}

// The reference: the first server's files zipped into a fresh archive and unpacked, by the same
// programs with the same options.
void BM_ZipAndUnzipSameFiles(benchmark::State& state) {
  const fs::path data = g_servers->Server(0).Data();
  std::vector<std::string> zip = {"/usr/bin/zip", "-q", "-1", "-j"};
  const size_t archiveAt = zip.size();
  zip.emplace_back();
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && (name.ends_with(".rsk") || name == "KXTraders_PROD.dat"))
      zip.push_back(entry.path().string());
  }
  for (auto _ : state) {
    kx_test::TempDir dir;
    zip[archiveAt] = dir.File("archive.zip");
    const auto start = std::chrono::steady_clock::now();
    const kx_test::ChildEnd zipped = kx_test::WaitChild(kx_test::SpawnProgram(zip));
    const kx_test::ChildEnd unzipped = kx_test::WaitChild(kx_test::SpawnProgram(
        {"/usr/bin/unzip", "-q", "-o", zip[archiveAt], "-d", dir.File("out")}));
    const auto spent = std::chrono::steady_clock::now() - start;
    if (!zipped.m_finished || zipped.m_exitCode != 0 || !unzipped.m_finished ||
        unzipped.m_exitCode != 0) {
      state.SkipWithError("zip or unzip failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
  state.counters["traders_per_s"] =
      benchmark::Counter(kTraders, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ResyncTraders)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ZipAndUnzipSameFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string why = kx_test::TwoHosts::Unavailable();
  if (!why.empty()) {
    std::printf("peer_resync_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  kx_velmserv_test::TwoServers servers(
      std::map<std::string, std::string>{{"Cofrax.Core.Velm.Environment", "prod"}});
  if (!servers.Ready()) {
    std::fprintf(stderr, "peer_resync_bench: %s\n", servers.Error().c_str());
    return 1;
  }
  g_servers = &servers;
  ServerRun& first = servers.Server(0);
  if (!WriteTraders(first.Data(), servers.ServerAddress(0))) {
    std::fprintf(stderr, "peer_resync_bench: could not write the traders' files\n");
    return 1;
  }
  for (int host = 0; host < 2; ++host)
    servers.Server(host).AddEnvironment("KX_SERVER_CLOCK_RATE=" + std::to_string(kClockRate));
  // The first server's start-up moves the orphan aside, which tells that its start-up is over;
  // written again, the archive carries it, and its move marks the end of the second's reload.
  kx_test::WriteText(first.Data() / kOrphan, "not a trader");
  if (!first.Start() || !first.WaitForMainLogLine(kReloaded, 1)) {
    std::fprintf(stderr, "peer_resync_bench: the first server did not start\n%s",
                 first.AllText().c_str());
    return 1;
  }
  kx_test::WriteText(first.Data() / kOrphan, "not a trader");
  kx_bench::RatioOptions options;
  options.realTime = true;
  options.repetitions = 3;
  return kx_bench::RunWithRatios(argc, argv,
                                 {{"BM_ResyncTraders/iterations:1/manual_time",
                                   "BM_ZipAndUnzipSameFiles/iterations:1/manual_time"}},
                                 options);
}
