// The keys of the trader table's live traders in walk (slot) order, for tests and fuzz targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "risk/trader_key.h"
#include "risk/trader_table.h"

namespace kx_risk_test {

inline std::vector<std::string> WalkKeys() {
  using namespace kx_deprecated_core_ns;
  std::vector<std::string> keys;
  char key[kTraderKeySize] = {};
  uint32_t cursor = 0;
  for (int more = TLGetFirstTrader(key, cursor); more != 0; more = TLGetNextTrader(key, cursor))
    keys.emplace_back(key);
  return keys;
}

}  // namespace kx_risk_test
