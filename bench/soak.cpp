// A soak of the whole system on two hosts (two network namespaces, a daemon stand-in and a
// velmserv on each, servers on the harness's ten-times clock): limit changes for new traders
// are sent to the server of host A at a steady rate, and once a minute the program reports for
// each server its resident memory and open descriptors, the buffers in use in host A's pool,
// and the time from a change sent to A until its risk file is on B (p50, p99; changes not on B
// yet are counted apart). Nothing of it may grow without bound over the run.
// Not part of the test suite; needs root for the namespaces (otherwise it says why and exits 0).
//   build/bench/soak [--minutes=10] [--minute-seconds=60] [--changes-per-second=2]
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/pool_manager.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/gcc_false_warnings.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kx_velmserv_test;

struct Options {
  int minutes = 10;
  int minuteSeconds = 60;
  double changesPerSecond = 2;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* name) -> const char* {
      const size_t n = std::strlen(name);
      return arg.compare(0, n, name) == 0 ? arg.c_str() + n : nullptr;
    };
    if (const char* v = value("--minutes=")) {
      options.minutes = std::max(1, std::atoi(v));
    } else if (const char* v = value("--minute-seconds=")) {
      options.minuteSeconds = std::max(1, std::atoi(v));
    } else if (const char* v = value("--changes-per-second=")) {
      options.changesPerSecond = std::max(0.1, std::atof(v));
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      std::exit(2);
    }
  }
  return options;
}

// Resident memory in KiB (VmRSS of /proc/<pid>/status); 0 when the process is gone.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// Buffers of the first bank of this process's pool that are not on its free list.
long PoolBuffersInUse() {
  const auto pool = kxm::ipc::cPoolManager::Instance()->GetPool();
  if (!pool || !pool->Pool()) return -1;
  const kx_smq_ns::BankHeader bank = pool->Pool()->Bank0();
  return static_cast<long>(bank.BufferCount().Acquire()) -
         static_cast<long>(kx_smq_ns::lists::Count(bank.FreeBufferList()));
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  TwoServers servers;
  if (!servers.Ready()) {
    std::printf("soak: skipped: %s\n", servers.Error().c_str());
    return 0;
  }
  if (!servers.StartBoth()) {
    std::fprintf(stderr, "soak: the servers did not start\n%s", servers.AllText().c_str());
    return 1;
  }
  const std::string addressB = servers.Hosts().At(1).m_address;
  if (!servers.Server(0).WaitForLine(" on " + addressB + " is coming up")) {
    std::fprintf(stderr, "soak: A never saw B\n%s", servers.AllText().c_str());
    return 1;
  }
  if (!servers.BecomeClientOf(0)) {
    std::fprintf(stderr, "soak: cannot enter host A\n");
    return 1;
  }
  ScriptedSession session;
  if (!session.Open({"KXQEL.VS.VQ.>"})) {
    std::fprintf(stderr, "soak: no messaging session on host A\n");
    return 1;
  }
  ScriptedClient client(session.Session());
  if (!ValidationAnswered(client, session.subscriber, 1)) {
    std::fprintf(stderr, "soak: A does not answer\n%s", servers.AllText().c_str());
    return 1;
  }

  const uint32_t admin = Address("127.0.0.5");
  const uint32_t serverA = servers.ServerAddress(0);
  const fs::path dataB = servers.Server(1).Data();
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options.changesPerSecond));
  std::map<std::string, Clock::time_point> pending;  // trader: when its change was sent
  std::printf(
      "minute  rss_A_KiB  rss_B_KiB  fds_A  fds_B  pool_in_use  changes  arrived  "
      "p50_ms  p99_ms  not_on_B\n");
  int sent = 0;
  for (int minute = 1; minute <= options.minutes; ++minute) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(options.minuteSeconds);
    std::vector<double> latencies;
    int changes = 0;
    Clock::time_point next = Clock::now();
    while (Clock::now() < end) {
      if (Clock::now() >= next) {
        KX_GCC_FALSE_RESTRICT_BEGIN
        const std::string trader = "S" + std::to_string(++sent);
        KX_GCC_FALSE_WARNING_END
        client.Change(admin, serverA, trader);
        pending.emplace(trader, Clock::now());
        ++changes;
        next += interval;
      }
      for (auto it = pending.begin(); it != pending.end();) {
        if (fs::exists(dataB / ("M1G1" + it->first + ".rsk"))) {
          latencies.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      (void)kx_test::WaitUntil([&] { return Clock::now() >= std::min(next, end); },
                               std::chrono::milliseconds(20));
    }
    std::printf("%6d  %9ld  %9ld  %5ld  %5ld  %11ld  %7d  %7zu  %6.0f  %6.0f  %8zu\n", minute,
                ResidentKiB(servers.Server(0).Pid()), ResidentKiB(servers.Server(1).Pid()),
                OpenDescriptors(servers.Server(0).Pid()), OpenDescriptors(servers.Server(1).Pid()),
                PoolBuffersInUse(), changes, latencies.size(), Percentile(latencies, 0.5),
                Percentile(latencies, 0.99), pending.size());
    std::fflush(stdout);
  }
  session.Close();
  for (int host = 0; host < 2; ++host) servers.Server(host).Stop();
  return 0;
}
