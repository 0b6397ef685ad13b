// Starts as the server does, from the configuration directory given by "-cofraxpath" and nothing
// else: sets up the main log, then prints each setting the lower layers read, one "name=value"
// line each ("name!" when the read failed).
#include <cstdint>
#include <cstdio>
#include <string>

#include "config/cofrax_api.h"
#include "core/hooks/setting_seam.h"
#include "core/host/account_check.h"
#include "core/host/decrypt_string.h"
#include "core/host/host_address.h"
#include "core/log/logger.h"
#include "core/service/logging_setup.h"
#include "core/sys/environment.h"

namespace {

void PrintSetting(const char* key) {
  std::string value;
  if (kx_core_ns::ReadStringSetting(key, value)) {
    std::printf("%s=%s\n", key, value.c_str());
  } else {
    std::printf("%s!\n", key);
  }
}

}  // namespace

int main() {
  BriskoNS::InstallCofraxCoreHooks();
  const int severity = kx_core_ns::ReadAppLogSeverityLevel();
  const int stream = kx_core_ns::InitializeLogging<0>(
      kx_log::GetMainLog(), "PROBE", true, static_cast<kx_log::LogSeverity>(severity), "");
  std::printf("stream=%s\n", stream != 0 ? "started" : "failed");
  std::printf("severity=%d\n", severity);
  std::printf("logdir=%s\n", kx_coreutils_ns::GetLogfileDir());
  char environment[128] = "";
  std::printf(
      "environment=%s\n",
      kx_coreutils_ns::GetEnvironmentName(environment, sizeof environment) ? environment : "!");
  PrintSetting(kx_core_ns::kLocalInterfaceSetting);
  PrintSetting(kx_core_ns::kDecryptionKeyFileSetting);
  PrintSetting(kx_core_ns::kPamServiceSetting);
  // The configured key file deciphers a stored text (the built-in path holds no file).
  // printf 'Trader secret 0042' | openssl enc -des-ede3-cbc
  //   -K $(printf abcdefghijklmnopqrstuvwx | xxd -p) -iv $(printf abcdefgh | xxd -p)
  const unsigned char cipher[] = {0x14, 0xc4, 0xa7, 0x94, 0x73, 0x9b, 0x80, 0x5a,
                                  0x9e, 0xe8, 0x05, 0x1c, 0x87, 0x93, 0x12, 0xf3,
                                  0x25, 0x02, 0xaa, 0x79, 0x9f, 0xc1, 0x00, 0x2d};
  std::string plain;
  const bool deciphered =
      kx_core_ns::DecryptString(std::string(cipher, cipher + sizeof cipher), plain);
  std::printf("deciphered=%s\n", deciphered ? plain.c_str() : "!");
  kx_log::GetMainLog().Log(2, 100, "probe started");
  std::fflush(stdout);
  return kx_core_ns::ShutdownLogging() ? 0 : 3;
}
