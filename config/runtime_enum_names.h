// The named run-time enumerations as the configuration loader and the exchange-identifier
// table use them: whole lists of names in, names and members out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace BriskoNS {

using EnumNames = std::vector<std::pair<std::int32_t, std::string>>;

// Sets the run-time name of each value in the named enumeration, creating it and adding missing
// values. An empty enumeration name throws std::invalid_argument.
void SetRuntimeEnumNames(const std::string& enumName, const EnumNames& names);
// The name of every entry of the named enumeration, in ascending order of value.
[[nodiscard]] std::vector<std::string> RuntimeEnumNamesOf(const std::string& enumName);
// Every exchange identifier (built-in and run-time) ascending by value, with its name.
EnumNames ExchangeMembers();
// The exchange identifier of a name, compared without regard to case; -1 when none.
[[nodiscard]] std::int32_t ExchangeIdByName(const std::string& name);

}  // namespace BriskoNS
