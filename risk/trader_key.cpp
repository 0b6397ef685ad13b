// Trader keys and the check of the identifiers they are built from.
#include "risk/trader_key.h"

#include <cstring>
#include <string_view>

#include "core/log/escaped_text.h"
#include "core/log/logger.h"

namespace kx_deprecated_core_ns {
namespace {

bool CharactersAllowed(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '/' || c == '\\') return false;
    // The separators of the traders list file and of the all-traders items.
    if (c == ';' || c == ',') return false;
  }
  return text.find("..") == std::string_view::npos;
}

}  // namespace

std::string TLMakeTraderKey(std::string_view member, std::string_view group,
                            std::string_view trader) {
  std::string key;
  key.reserve(member.size() + group.size() + trader.size());
  key.append(member).append(group).append(trader);
  return key;
}

std::string TLMakeTraderKey(const LCTraderInfo& trader) {
  return TLMakeTraderKey(FieldText(trader.szMember), FieldText(trader.szGroup),
                         FieldText(trader.szTrader));
}

bool TLIsValidTraderIdentity(const LCTraderInfo& trader) {
  const std::string_view member = FieldText(trader.szMember);
  if (member.empty() || member.front() == '-' || member.front() == '.') return false;
  // An empty group or trader would let two identities share one key and one list line.
  if (FieldText(trader.szGroup).empty() || FieldText(trader.szTrader).empty()) return false;
  // Each identifier alone and the key they form (".." across a boundary) are checked.
  return CharactersAllowed(member) && CharactersAllowed(FieldText(trader.szGroup)) &&
         CharactersAllowed(FieldText(trader.szTrader)) &&
         CharactersAllowed(TLMakeTraderKey(trader));
}

bool TLIsValidTraderKey(std::string_view key) {
  return !key.empty() && key.size() < kTraderKeySize && key.front() != '-' && key.front() != '.' &&
         CharactersAllowed(key);
}

void TLLogInvalidTraderRecord(const LCTraderInfo& trader) {
  // The identifiers are received text, often refused for their control bytes: escaped.
  const std::string member = kx_log::EscapeControlBytes(FieldText(trader.szMember));
  const std::string group = kx_log::EscapeControlBytes(FieldText(trader.szGroup));
  const std::string id = kx_log::EscapeControlBytes(FieldText(trader.szTrader));
  const std::string alias = kx_log::EscapeControlBytes(FieldText(trader.szAlias));
  const std::string account = kx_log::EscapeControlBytes(trader.szBofAccount);
  kx_log::GetDefaultLogger().Log(
      kx_log::kSeverityInfo, 10000861,
      "Invalid Trader Record discarded M:|%s| G:|%s| T:|%s| A:|%s| B:|%s|", member.c_str(),
      group.c_str(), id.c_str(), alias.c_str(), account.c_str());
}

}  // namespace kx_deprecated_core_ns
