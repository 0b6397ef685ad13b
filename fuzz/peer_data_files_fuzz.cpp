// Arbitrary bytes as the files and records that peers' data arrives in; the first byte chooses:
// 0 the currency table file, 1 the older currency text file (converted), 2 the e-mail alert
// file, 3 a stored exchange-trader login, 4 a collection of them. What reads is written back and
// must read back the same.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "logins/email_alert_settings.h"
#include "logins/login_environment.h"
#include "messages/server/exchange_trader_login.h"
#include "products/currency_table.h"
#include "products/currency_table_environment.h"
#include "stream/object_stream.h"

namespace {

// A private directory for the run, removed at exit.
const std::string& Directory() {
  // The directory is made once, on the first call, and later inputs reuse it.
  static const std::string dir = [] {
    char path[] = "/tmp/kx_peer_data_fuzz_XXXXXX";
    if (!::mkdtemp(path)) std::abort();
    // An exit handler takes no captures, so the path needs static storage. It is constructed
    // before the handler is registered, so it is destroyed only after the handler has run.
    static const std::string removeAtExit = path;
    std::atexit([] {
      // The error code overload keeps a failed removal from throwing out of the exit handler,
      // which would end the process abnormally.
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    // The trailing slash matters: file names are appended to this string directly.
    return std::string(path) + "/";
  }();
  return dir;
}

// No environment name: the currency audit log stays closed.
class Environment : public kx_core_ns::CurrencyTableEnvironment,
                    public kx_core_ns::LoginEnvironment {
 public:
  std::string GetDatfileDir() override { return Directory(); }
  std::string GetLogfileDir() override { return Directory(); }
  std::string GetEnvironmentName() override { return ""; }
  std::string GetModuleName() override { return "fuzz"; }
  uint32_t GetLocalAddress() override { return 0x0100007F; }
  // A fixed clock, so that the same input sees the same time on each run.
  int64_t NowMs() override { return 0; }
  // The login service's own session, configuration and settings are not used here.
  std::shared_ptr<kx_stream_ns::QELmSession> CreateSession() override {
    throw std::runtime_error("no login session here");
  }
  std::string GetConfigDir() override { return GetDatfileDir(); }
  bool GetSetting(const char*, std::string&) override { return false; }
  uint32_t RealMs(uint32_t ms) override { return ms; }
};

void Fail(const char* what) {
  std::fprintf(stderr, "peer data fuzz: %s\n", what);
  std::abort();
}

void WriteFile(const std::string& name, const uint8_t* data, size_t size) {
  // Files left by an earlier input go first, so that a currency load finds only what this input
  // wrote. An older text file, for instance, must not lie beside a leftover CurrencyTbl.dat.
  for (const char* old : {"CurrencyTbl.dat", "CurrencyTbl.dat.bad", "KXCurrencyTbl.dat"})
    std::remove((Directory() + old).c_str());
  std::ofstream out(Directory() + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

// Nothing is saved explicitly here: the second table loads whatever the first load left in the
// directory, and must match it in rows, update count and primary currency.
void CheckCurrencyTable(const std::string& name, const uint8_t* data, size_t size) {
  WriteFile(name, data, size);
  kx_core_ns::CCurrencyTable table;
  if (!table.Load()) return;  // moved aside; the defaults serve
  kx_core_ns::CCurrencyTable again;
  if (!again.Load()) Fail("a saved currency table does not read back");
  if (again.m_mapRows != table.m_mapRows || again.m_iUpdCnt != table.m_iUpdCnt ||
      again.m_sPrimary != table.m_sPrimary)
    Fail("a saved currency table reads back differently");
}

void CheckAlertFile(const uint8_t* data, size_t size) {
  WriteFile("KXEmailAlert.dat", data, size);
  if (!kx_core_ns::ReadEmailAlertFile()) return;
  // Copied before the write, because the second read replaces the settings these functions report.
  const std::vector<std::string> addresses = kx_core_ns::GetEmailAlertAddresses();
  const int32_t count = kx_core_ns::GetEmailAlertUpdateCount();
  if (!kx_core_ns::WriteEmailAlertFile()) Fail("the alert file cannot be written");
  if (!kx_core_ns::ReadEmailAlertFile()) Fail("a written alert file does not read back");
  if (kx_core_ns::GetEmailAlertAddresses() != addresses ||
      kx_core_ns::GetEmailAlertUpdateCount() != count)
    Fail("a written alert file reads back differently");
}

template <typename Record>
void DecodeRecord(const uint8_t* data, size_t size) {
  // The cast loses nothing, as the entry point turns away sizes above 32 bits.
  NTLSStorage::FastStreamBuffer view(data, static_cast<uint32_t>(size));
  kx_stream_ns::ObjectStream s(view, false);
  Record record;
  // A runtime error is the accepted answer to malformed bytes; an exception of another type
  // escapes and stops the run.
  try {
    s.ExtractObject("record", record);
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static because both setters are handed its address, which must stay valid across inputs.
  static Environment environment;
  static const bool ready = [] {
    kx_core_ns::SetCurrencyTableEnvironment(&environment);
    kx_core_ns::SetLoginEnvironment(&environment);
    return true;
  }();
  (void)ready;
  // An empty input has no byte to choose by.
  if (size == 0 || size > 0xFFFFFFFFu) return 0;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  // The remainder gives each byte value a target: 7 leaves 2, the alert file, and 255 leaves 0,
  // the currency table.
  switch (data[0] % 5) {
    case 0:
      CheckCurrencyTable("CurrencyTbl.dat", body, length);
      break;
    case 1:
      CheckCurrencyTable("KXCurrencyTbl.dat", body, length);
      break;
    case 2:
      CheckAlertFile(body, length);
      break;
    case 3:
      DecodeRecord<kx_core_ns::QELExchangeTraderLogin>(body, length);
      break;
    default:
      DecodeRecord<kx_core_ns::QELExchangeTraderLogins>(body, length);
      break;
  }
  return 0;
}
