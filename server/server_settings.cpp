/*
 * Each call asks CofraxApi again and keeps nothing here. Both list settings pass through one
 * splitter, which returns an empty list for a failed read as well as for a text of separators
 * alone. The callers read that differently: no exchange served, but every address allowed.
 */
#include "server/server_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "config/cofrax_api.h"
#include "config/exchange_ids.h"
#include "core/log/logger.h"

namespace kx_server_ns {

namespace {

std::vector<std::string> SettingItems(const char* key) {
  BriskoNS::CofraxApi api;
  std::string text;
  std::vector<std::string> items;
  if (!api.GetString(key, text, BriskoNS::kSourceBest)) return items;
  std::string item;
  // The added comma ends the last item: "A, B" yields A at its comma, nothing at the blank, and B
  // at the added comma.
  for (const char c : text + ",") {
    if (c == ',' || c == ';' || c == ' ' || c == '\t') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return items;
}

}  // namespace

std::vector<int32_t> ReadServedExchanges() {
  std::vector<int32_t> served;
  for (const std::string& name : SettingItems(kServedExchangesKey)) {
    const int id = kx_core_ns::GetExchangeId(name);
    if (id < 0) {
      kx_log::GetDefaultLogger().Log(kx_log::kSeverityWarning, 10136831,
                                     "Served exchange %s is not in the exchange table",
                                     name.c_str());
      continue;
    }
    if (std::find(served.begin(), served.end(), id) == served.end()) served.push_back(id);
  }
  return served;
}

bool AcceptClearTextPasswords() {
  BriskoNS::CofraxApi api;
  bool value = false;
  return api.GetBool(kAcceptClearTextPasswordsKey, value, BriskoNS::kSourceBest) && value;
}

bool IsAdministrationAddressAllowed(uint32_t address) {
  const std::vector<std::string> allowed = SettingItems(kAdministrationAddressesKey);
  if (allowed.empty()) return true;
  for (const std::string& text : allowed) {
    in_addr a{};
    // inet_pton returns 1 only for a complete dotted IPv4 address, so a host name or range matches
    // nothing.
    if (::inet_pton(AF_INET, text.c_str(), &a) == 1 && a.s_addr == address) return true;
  }
  return false;
}

}  // namespace kx_server_ns
