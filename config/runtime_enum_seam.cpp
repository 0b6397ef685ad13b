/*
 * Forwards four enumeration calls through a replaceable set of function pointers. Each public call
 * copies the current set under one mutex and then calls through the copy; until other functions
 * are installed, the pointers lead to local ones working on an in-process table with a mutex of
 * its own. Installing functions moves no names: what was set earlier stays in that table and is
 * seen again only when the local functions are back in place.
 */
#include "config/runtime_enum_seam.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <strings.h>

namespace BriskoNS {
namespace {

using Names = std::vector<std::pair<std::int32_t, std::string>>;

struct StandIn {
    std::mutex lock;
    std::map<std::string, Names, std::less<>> enums;
};

StandIn& Table() {
    static StandIn table;
    return table;
}

void StandInSetNames(const std::string& enumName, const Names& names) {
    if (enumName.empty()) throw std::invalid_argument("Invalid name passed to BriskoUpdater c-tor()");
    StandIn& t = Table();
    std::lock_guard<std::mutex> hold(t.lock);
    // Creates the enumeration even when `names` is empty. Values keep the order in which they were
    // first added, and a value repeated in `names` ends up with its last name.
    Names& entries = t.enums[enumName];
    for (const auto& [value, name] : names) {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [value = value](const auto& e) { return e.first == value; });
        if (it == entries.end()) {
            entries.emplace_back(value, name);
        } else {
            it->second = name;
        }
    }
}

std::vector<std::string> StandInNamesOf(const std::string& enumName) {
    StandIn& t = Table();
    std::lock_guard<std::mutex> hold(t.lock);
    std::vector<std::string> out;
    for (const auto& e : t.enums[enumName]) out.push_back(e.second);
    return out;
}

Names StandInExchangeMembers() {
    Names members{{-1, "Invalid Exchange ID"}, {0, "KX"}, {78, "QUARIL"}, {79, "KXGLOBAL"}};
    StandIn& t = Table();
    std::lock_guard<std::mutex> hold(t.lock);
    // With 5 set to "FIVE", 0 to "ZERO" and 78 to "", the result is -1, 0 "ZERO", 5 "FIVE", 78
    // "QUARIL", 79. An empty name does not erase a built-in one, but a new value with an empty
    // name still becomes a member.
    for (const auto& [value, name] : t.enums["ExchIds"]) {
        auto it = std::find_if(members.begin(), members.end(),
                               [value = value](const auto& m) { return m.first == value; });
        if (it == members.end()) {
            members.emplace_back(value, name);
        } else if (!name.empty()) {
            it->second = name;
        }
    }
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return members;
}

std::int32_t StandInExchangeIdByName(const std::string& name) {
    // Members may have empty names, so without this test an empty argument could match one. Where
    // two members share a name, the lower value wins because the list is ascending.
    if (name.empty()) return -1;
    for (const auto& [value, n] : StandInExchangeMembers()) {
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return value;
    }
    return -1;
}

std::mutex g_lock;
RuntimeEnumFunctions g_functions{&StandInSetNames, &StandInNamesOf, &StandInExchangeMembers,
                                 &StandInExchangeIdByName};

// Returns a copy so that the call itself runs without g_lock: an installed function may replace
// the set without deadlock, and a call under way finishes with the function it started with.
RuntimeEnumFunctions Current() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_functions;
}

}  // namespace

RuntimeEnumFunctions SetRuntimeEnumFunctions(const RuntimeEnumFunctions& functions) {
    std::lock_guard<std::mutex> hold(g_lock);
    RuntimeEnumFunctions previous = g_functions;
    // Null members are replaced here, so the forwarding calls need no null check. Passing the
    // returned set back restores it.
    g_functions.setNames = functions.setNames ? functions.setNames : &StandInSetNames;
    g_functions.namesOf = functions.namesOf ? functions.namesOf : &StandInNamesOf;
    g_functions.exchangeMembers =
        functions.exchangeMembers ? functions.exchangeMembers : &StandInExchangeMembers;
    g_functions.exchangeIdByName =
        functions.exchangeIdByName ? functions.exchangeIdByName : &StandInExchangeIdByName;
    return previous;
}

void SetRuntimeEnumNames(const std::string& enumName, const Names& names) {
    Current().setNames(enumName, names);
}
std::vector<std::string> RuntimeEnumNamesOf(const std::string& enumName) {
    return Current().namesOf(enumName);
}
Names ExchangeMembers() { return Current().exchangeMembers(); }
std::int32_t ExchangeIdByName(const std::string& name) { return Current().exchangeIdByName(name); }

}  // namespace BriskoNS
