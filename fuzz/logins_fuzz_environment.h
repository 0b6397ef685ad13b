// The login service's environment for its fuzz targets: a private data directory for the run,
// removed with its files at exit, a fixed address, known exchanges, a shadow database of its
// own, and the settings of a server that forwards every login ("never"), so that no input
// reaches the operating system's account check.
#pragma once

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "config/exchange_ids.h"
#include "core/host/account_check.h"
#include "core/sys/critical_section_lock.h"
#include "fuzz/fuzz_directory.h"
#include "fuzz/risk_fuzz_environment.h"
#include "logins/locked_accounts.h"
#include "logins/login_decision.h"
#include "logins/login_environment.h"
#include "logins/login_service_lock.h"
#include "platform/shadow_database.h"

namespace kx_logins_fuzz {

class FuzzEnvironment : public kx_core_ns::LoginEnvironment {
 public:
  std::shared_ptr<kx_stream_ns::QELmSession> CreateSession() override {
    throw std::runtime_error("no messaging in the fuzz targets");
  }
  std::string GetDatfileDir() override { return m_dir.Path(); }
  std::string GetConfigDir() override { return m_dir.Path(); }
  uint32_t GetLocalAddress() override { return inet_addr("10.0.0.1"); }
  bool GetSetting(const char* name, std::string& value) override {
    if (std::string(name) == kx_core_ns::kCheckLoginsSetting) {
      value = "never";
      return true;
    }
    if (std::string(name) == kx_core_ns::kTrustedServersSetting) {
      value = "10.9.9.9";
      return true;
    }
    return false;
  }
  uint32_t RealMs(uint32_t ms) override { return ms; }

  const std::string& Dir() const { return m_dir.Path(); }

 private:
  // In memory where the machine has it: every save of these files is flushed to disk.
  kx_fuzz::FuzzDirectory m_dir{std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp",
                               "kx_logins_fuzz"};
};

// Installed once for the run; exchanges 0 to 15 are known; accounts "MEM1GRPTRD1" (expiring in
// 5 days) and "MEM1GRPTRD2" (never) are in the shadow database; accounts whose member begins
// with a letter before 'N' exist for the account check, the others are made up.
inline FuzzEnvironment& Environment() {
  static FuzzEnvironment* environment = [] {
    static FuzzEnvironment instance;
    for (int32_t id = 0; id < 16; ++id) kx_core_ns::AddExchangeId(id);
    kx_core_ns::SetLoginEnvironment(&instance);
    const long today = static_cast<long>(std::time(nullptr) / 86400);
    const std::string shadow = instance.Dir() + "shadow";
    std::ofstream(shadow) << "MEM1GRPTRD1:$6$x:" << today - 25 << ":0:30:7:::\n"
                          << "MEM1GRPTRD2:$6$x:" << today << ":0:99999:7:::\n";
    kx_core_ns::SetShadowSource(kx_platform_ns::MakeShadowFileSource(shadow));
    kx_core_ns::SetAccountKnownCheck([](const char* name) { return name[0] < 'N'; });
    return &instance;
  }();
  return *environment;
}

inline void ClearLockedAccounts() {
  kx_coreutils_ns::CriticalSectionLock lock(kx_core_ns::LoginServiceLock());
  kx_core_ns::GetLockedAccountTable().clear();
}

// The table's locked-out entries (of the known space only with `knownOnly`), checked: each entry
// is locked out (with `onlyLockedOut`), fits a line of the file, and the table is within its
// bounds.
using LockedEntry = std::tuple<int32_t, std::string, std::string, std::string, uint32_t>;

inline std::vector<LockedEntry> LockedEntries(bool onlyLockedOut, bool knownOnly) {
  using namespace kx_core_ns;
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  std::vector<LockedEntry> entries;
  size_t total = 0;
  for (const auto& [exchange, accounts] : GetLockedAccountTable()) {
    for (const LockedAccount& a : accounts) {
      ++total;
      if (a.member[sizeof a.member - 1] != '\0' || a.group[sizeof a.group - 1] != '\0' ||
          a.trader[sizeof a.trader - 1] != '\0')
        std::abort();
      for (const char* field : {a.member, a.group, a.trader}) {
        for (const char* c = field; *c != '\0'; ++c) {
          const auto u = static_cast<unsigned char>(*c);
          if (u <= 0x20 || u == 0x7F || u == ';') std::abort();
        }
      }
      if (onlyLockedOut && a.count != kLockOutCount) std::abort();
      if (a.count >= kLockOutCount && (!knownOnly || a.space == AccountSpace::kKnown))
        entries.emplace_back(exchange, a.member, a.group, a.trader, a.address);
    }
  }
  if (total > kMaxKnownAccounts + kMaxLoggedInPlaces + kMaxUnknownAccounts + kMaxPendingAccounts)
    std::abort();
  if (GetLockedAccountTable().LoggedInPlaceCount() > kMaxLoggedInPlaces) std::abort();
  return entries;
}

inline std::vector<kx_core_ns::LockedAccountTable::LoggedInPlace> LoggedInPlaces() {
  kx_coreutils_ns::CriticalSectionLock lock(kx_core_ns::LoginServiceLock());
  return kx_core_ns::GetLockedAccountTable().LoggedInPlaces();
}

// What the table holds locked out of accounts known here, and the places where accounts logged
// in, are written, read back into an empty table and compared; made-up accounts' lock-outs are
// not written, and no peer's lock-out waits for its account check here.
inline void CheckFileRoundTrip() {
  const std::vector<LockedEntry> before = LockedEntries(false, true);
  const auto placesBefore = LoggedInPlaces();
  if (kx_core_ns::SaveLockedAccounts() != 1) std::abort();
  ClearLockedAccounts();
  if (kx_core_ns::LoadLockedAccounts() != 1 || LockedEntries(true, true) != before ||
      LoggedInPlaces() != placesBefore)
    std::abort();
}

// The fuzz input as the whole content of a file.
using kx_risk_fuzz::WriteInput;

}  // namespace kx_logins_fuzz
