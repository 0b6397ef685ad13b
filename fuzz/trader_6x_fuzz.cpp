// Converts arbitrary bytes as a 6.x trader file. Every trader a conversion leaves in the table
// must write a risk file that reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/risk_fuzz_environment.h"
#include "risk/test/walk_keys.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx_deprecated_core_ns;
  kx_risk_fuzz::Environment();
  kx_risk_fuzz::WriteInput(TLTraderFilePath("FUZZ", "dat"), data, size);
  TLClearTraderDatabase();
  if (TLConvertTraderLimitFile6x("FUZZ")) {
    for (const std::string& k : kx_risk_test::WalkKeys()) {
      if (TLWriteTraderLimitFile(k.c_str()) != 1) std::abort();
      if (TLReadTraderLimitFileChecked(k.c_str(), nullptr, 0) != 1) std::abort();
      std::remove(TLTraderFilePath(k.c_str(), "rsk").c_str());
    }
  }
  TLClearTraderDatabase();
  return 0;
}
