// The trader table's objects, shared by the units of the risk module that change entries and
// indexes (table, entry updates, validation). Not for use outside risk/.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "risk/trader_db.h"

namespace kx_deprecated_core_ns::detail {

// Width of the exchange-trader text: member, group and trader of an account concatenated.
inline constexpr size_t kExchTraderTextSize = 28;

struct ExchTraderIndexKey {
  int32_t exchange = 0;
  char text[kExchTraderTextSize] = {};
};

// Exchange ascending, then the account text in descending byte order.
struct ExchTraderIndexLess {
  bool operator()(const ExchTraderIndexKey& a, const ExchTraderIndexKey& b) const {
    if (a.exchange != b.exchange) return a.exchange < b.exchange;
    return std::strncmp(a.text, b.text, kExchTraderTextSize) > 0;
  }
};

using KeyMap = std::map<std::string, int32_t, std::less<>>;

struct TraderTableState {
  std::vector<TraderDB> entries;  // one per slot; a slot's index never changes
  KeyMap keys;                    // live traders only
  std::deque<int32_t> freeSlots;  // used as a stack: the last freed slot is reused first
  KeyMap accounts;                // account -> owning slot
  // The accounts each slot owns in the account index, so that an account is only ever released
  // by its owner.
  std::vector<std::vector<std::string>> ownedAccounts;
  std::map<ExchTraderIndexKey, KeyMap, ExchTraderIndexLess> exchTraders;
};

// The table; every access from the receive thread, under the lock where the functions say so.
TraderTableState& Table();

// The slot of a live key, -1 when unknown.
int32_t FindSlot(std::string_view key);

// Keeps the exchange-trader index in step with one account of the trader in a slot.
ExchTraderIndexKey MakeExchTraderIndexKey(const LCExchTrader& account);
void IndexExchTrader(const LCExchTrader& account, const std::string& key, int32_t slot);
void UnindexExchTrader(const LCExchTrader& account, const std::string& key);

}  // namespace kx_deprecated_core_ns::detail
