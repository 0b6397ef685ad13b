// The yes/no enumerations of the risk-limit records; each travels as a 32-bit value.
#pragma once

#include <cstdint>

namespace kx_deprecated_core_ns {

enum AEnum_LCPermitted : int32_t { LC_PERMITTED_NO = 0, LC_PERMITTED_YES = 1 };
enum AEnum_LCIgnorePL : int32_t { LC_IGNOREPL_NO = 0, LC_IGNOREPL_YES = 1 };
// The inverted pair: 0 means the check is on.
enum AEnum_LCRiskCheck : int32_t { LC_RISKCHECK_ON = 0, LC_RISKCHECK_OFF = 1 };
enum AEnum_LCTradeout : int32_t { LC_TRADEOUT_NO = 0, LC_TRADEOUT_YES = 1 };

}  // namespace kx_deprecated_core_ns
