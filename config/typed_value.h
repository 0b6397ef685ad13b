// Typed configuration values: empty, 32-bit integer, boolean or UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace BriskoNS {

// Index order matters only inside the process; the kinds are never written anywhere.
using TypedValue = std::variant<std::monostate, std::int32_t, bool, std::string>;

inline bool IsEmptyValue(const TypedValue& v) { return std::holds_alternative<std::monostate>(v); }

}  // namespace BriskoNS
