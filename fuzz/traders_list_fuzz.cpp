// Reads arbitrary bytes as the traders list file. What a whole read gives is written again and
// must read back to the same traders and counter.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/risk_fuzz_environment.h"
#include "risk/test/walk_keys.h"
#include "risk/trader_table.h"
#include "risk/traders_list_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx_deprecated_core_ns;
  kx_risk_fuzz::Environment();
  kx_risk_fuzz::WriteInput(TLTradersFilePath(), data, size);
  TLClearTraderDatabase();
  if (TLReadTradersFile(0) == 1) {
    const std::vector<std::string> keys = kx_risk_test::WalkKeys();
    const int32_t counter = TLGetUpdateCounter();
    if (TLWriteTradersFile() != 1) std::abort();
    TLClearTraderDatabase();
    if (TLReadTradersFile(0) != 1 || kx_risk_test::WalkKeys() != keys ||
        TLGetUpdateCounter() != counter)
      std::abort();
  }
  TLClearTraderDatabase();
  return 0;
}
