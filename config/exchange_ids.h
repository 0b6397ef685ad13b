// The exchange-identifier table: exchange names by identifier (0..32767) without touching the
// configuration store. Built from the exchange-identifier enumeration on first use, rebuilt on
// a configuration reload, extended when a peer reports an exchange the configuration lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kx_core_ns {

inline constexpr int kMaxExchangeId = 32767;

// The name, or "" for -1, out-of-range or unknown identifiers. The characters stay valid until
// the process exits.
[[nodiscard]] const char* GetExchangeName(int exchangeId);
[[nodiscard]] bool IsKnownExchangeId(int exchangeId);
// By name, without regard to case; -1 when no exchange has that name.
[[nodiscard]] int GetExchangeId(const std::string& name);
// Adds an exchange named "Exch_<id>" that the table does not know. Identifiers outside
// 0..32767 are ignored with a warning.
void AddExchangeId(int exchangeId);
// Reloads the configuration and, when that succeeds, rebuilds the table.
[[nodiscard]] bool ReloadExchangeIds();

// The current layout: direct (indexed by identifier) or sorted; and the number of slots.
[[nodiscard]] bool ExchangeTableIsDirect();
[[nodiscard]] std::size_t ExchangeTableSize();

}  // namespace kx_core_ns
