// A peer's unlock of 880 places under the login lock, naming 156 accounts with about 10,000
// counted entries: accounts at their bound of places (whose counted places the unlock forgets)
// beside accounts one place below it. The two stay near each other when an account's places are
// found by account rather than by a walk of the table.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_ratios.h"
#include "core/sys/critical_section_lock.h"
#include "logins/locked_accounts.h"
#include "logins/login_environment.h"
#include "logins/login_service_lock.h"
#include "messages/server/account.h"
#include "stream/trn_code_values.h"

namespace {

using namespace kx_core_ns;

// The table's file goes to a folder of the run's own; no messaging, no settings.
class BenchEnvironment : public LoginEnvironment {
 public:
  explicit BenchEnvironment(std::string dir) : m_dir(std::move(dir)) {}
  std::shared_ptr<kx_stream_ns::QELmSession> CreateSession() override {
    throw std::runtime_error("no messaging in this benchmark");
  }
  std::string GetDatfileDir() override { return m_dir; }
  std::string GetConfigDir() override { return m_dir; }
  uint32_t GetLocalAddress() override { return inet_addr("10.0.0.1"); }
  bool GetSetting(const char*, std::string&) override { return false; }
  uint32_t RealMs(uint32_t ms) override { return ms; }

 private:
  std::string m_dir;
};

constexpr uint32_t kAccounts = 156;  // at 64 places each, about 10,000 entries
constexpr uint32_t kRecords = 880;

// The table: `places` counted places of each account T<n> of member MEM, group G.
// "T<n>", built by appending: GCC 12 misreports a literal joined in front of a temporary string.
std::string TraderName(uint32_t n) {
  std::string name = "T";
  name += std::to_string(n);
  return name;
}

void Fill(size_t places) {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  GetLockedAccountTable().clear();
  for (uint32_t account = 0; account < kAccounts; ++account) {
    for (size_t i = 0; i < places; ++i) {
      LockedAccount* entry = nullptr;
      const std::string trader = TraderName(account);
      FindLockedAccount(5, "MEM", "G", trader.c_str(), static_cast<uint32_t>(1000 + i), true,
                        entry);
      entry->count = 1;
    }
  }
}

Reply Unlock() {
  SAR_Account accounts(kRecords);
  for (uint32_t i = 0; i < kRecords; ++i) {
    Account& a = accounts.GetArray()[i];
    a.iExchange = 5;
    std::strcpy(a.szMemberId, "MEM");
    std::strcpy(a.szGroupId, "G");
    std::strcpy(a.szTraderId, TraderName(i % kAccounts).c_str());
    a.iIPAddr = static_cast<int32_t>(2000 + i);  // places it has no entry at
  }
  Reply message;
  message.header.trnCode = kx_stream_ns::KX_ACCOUNT_UNLOCK;
  message.header.nElements = static_cast<int32_t>(kRecords);
  message.SetPayload(&accounts, true);
  return message;
}

void RunUnlocks(benchmark::State& state, size_t places) {
  const Reply message = Unlock();
  for (auto _ : state) {
    state.PauseTiming();
    Fill(places);
    state.ResumeTiming();
    ApplyAccountMessage(&message);
  }
}

void BM_UnlockAtTheBound(benchmark::State& state) { RunUnlocks(state, kMaxPlacesPerAccount); }
void BM_UnlockBelowTheBound(benchmark::State& state) {
  RunUnlocks(state, kMaxPlacesPerAccount - 1);
}

BENCHMARK(BM_UnlockAtTheBound)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnlockBelowTheBound)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/kx_locked_accounts_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  BenchEnvironment environment(std::string(pattern) + "/");
  SetLoginEnvironment(&environment);
  kx_bench::RatioOptions options;
  options.repetitions = 5;
  return kx_bench::RunWithRatios(argc, argv, {{"BM_UnlockAtTheBound", "BM_UnlockBelowTheBound"}},
                                 options);
}
