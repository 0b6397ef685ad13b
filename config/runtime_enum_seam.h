// How the configuration loader and the exchange-identifier table reach the named run-time
// enumerations and the exchange-identifier type. Until the enumeration collections install
// their functions, a small in-process table stands in: named lists of (value, name) and the
// four built-in exchange identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace BriskoNS {

struct RuntimeEnumFunctions {
    // Sets the run-time name of each value in the named enumeration, creating it and adding
    // missing values. An empty enumeration name throws std::invalid_argument.
    void (*setNames)(const std::string& enumName,
                     const std::vector<std::pair<std::int32_t, std::string>>& names) = nullptr;
    // The run-time name of every entry of the named enumeration, in the collection's order
    // ("" for an entry without one); creates the enumeration empty when missing.
    std::vector<std::string> (*namesOf)(const std::string& enumName) = nullptr;
    // Exchange identifiers: every member (built-in and run-time) ascending by value, with the
    // name the type gives it.
    std::vector<std::pair<std::int32_t, std::string>> (*exchangeMembers)() = nullptr;
    // Exchange identifier by name, compared without regard to case; -1 when none.
    std::int32_t (*exchangeIdByName)(const std::string& name) = nullptr;
};

// Installs the functions (null members fall back to the stand-in); returns the previous set.
RuntimeEnumFunctions SetRuntimeEnumFunctions(const RuntimeEnumFunctions& functions);

void SetRuntimeEnumNames(const std::string& enumName,
                         const std::vector<std::pair<std::int32_t, std::string>>& names);
std::vector<std::string> RuntimeEnumNamesOf(const std::string& enumName);
std::vector<std::pair<std::int32_t, std::string>> ExchangeMembers();
std::int32_t ExchangeIdByName(const std::string& name);

}  // namespace BriskoNS
