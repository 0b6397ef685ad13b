// Tells the administration clients which traders a validation changed: the names in as many
// KX_TRDLIMIT_UPDATED replies as their 1248-byte texts need, on "KXQEL.VS.VQ.0".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx_server_ns {

inline constexpr size_t kUpdatedTradersTextSize = 1248;

// Always sends at least one reply (with an empty text when there are no names). Failures are
// logged; the names not sent by then are dropped.
void PublishUpdatedTraders(const std::vector<std::string>& names, int32_t number, int32_t count);

}  // namespace kx_server_ns
