// Reads arbitrary bytes as the e-mail alert file. A file read to its end gives addresses of 2 to
// 320 characters; written again, it must read back to the same count, mail server and
// addresses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/logins_fuzz_environment.h"
#include "logins/email_alert_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx_core_ns;
  const std::string path = kx_logins_fuzz::Environment().Dir() + "KXEmailAlert.dat";
  kx_logins_fuzz::WriteInput(path, data, size);
  if (ReadEmailAlertFile() != 1) return 0;
  const int32_t count = GetEmailAlertUpdateCount();
  const uint32_t smtp = GetEmailAlertSmtpServer();
  const std::vector<std::string> addresses = GetEmailAlertAddresses();
  for (const std::string& address : addresses) {
    if (address.size() < 2 || address.size() > kMaxEmailAlertAddressLength) std::abort();
  }
  if (WriteEmailAlertFile() != 1) std::abort();
  if (ReadEmailAlertFile() != 1 || GetEmailAlertUpdateCount() != count ||
      GetEmailAlertSmtpServer() != smtp || GetEmailAlertAddresses() != addresses)
    std::abort();
  return 0;
}
