// Reads arbitrary bytes as the locked-accounts file. Every account taken is locked out, fits a
// line of the file and stays within the table's bound; what a read gives is written again and
// must read back to the same accounts.
#include <cstdint>
#include <cstdlib>

#include "fuzz/logins_fuzz_environment.h"
#include "logins/locked_accounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx_logins_fuzz::Environment();
  kx_logins_fuzz::WriteInput(kx_core_ns::LockedAccountsFilePath(), data, size);
  kx_logins_fuzz::ClearLockedAccounts();
  if (kx_core_ns::LoadLockedAccounts() != 1) std::abort();
  kx_logins_fuzz::CheckFileRoundTrip();
  kx_logins_fuzz::ClearLockedAccounts();
  return 0;
}
