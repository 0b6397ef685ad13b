// SAR_LCExchTrader and SAR_LCProductLimit: counted arrays of the limit records, registered so that
// they can be received.
#pragma once

#include <cstdint>

#include "risk/lc_exch_trader.h"
#include "risk/lc_product_limit.h"
#include "stream/sar_array.h"

namespace kx_deprecated_core_ns {

class SAR_LCExchTrader : public kx_core_ns::SAR_Array<LCExchTrader> {
 public:
  static constexpr uint16_t kClassCode = 135;
  explicit SAR_LCExchTrader(uint32_t count = 39) : SAR_Array<LCExchTrader>(count) {}
  ~SAR_LCExchTrader() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_LCExchTrader")
};

class SAR_LCProductLimit : public kx_core_ns::SAR_Array<LCProductLimit> {
 public:
  static constexpr uint16_t kClassCode = 137;
  explicit SAR_LCProductLimit(uint32_t count = 11) : SAR_Array<LCProductLimit>(count) {}
  ~SAR_LCProductLimit() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_LCProductLimit")
};

}  // namespace kx_deprecated_core_ns
