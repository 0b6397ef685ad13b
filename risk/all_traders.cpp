// Sending and applying the all-traders list.
#include "risk/all_traders.h"

#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "config/shared_helpers.h"
#include "core/log/escaped_text.h"
#include "core/log/log_message_stream.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "risk/trader_key.h"
#include "risk/trader_table.h"
#include "risk/trader_table_state.h"
#include "risk/trader_validation.h"
#include "stream/sar_array.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_deprecated_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;

// Whether an administrator may see the trader: directly, or for a "KXORD" trader through the
// first of its accounts that the administrator may see.
bool Listed(const TraderDB& entry, const std::string& member, const std::string& group,
            const std::string& trader) {
  if (TLAdminCanSeeTrader(member.c_str(), group.c_str(), trader.c_str(), entry.stTrader))
    return true;
  const std::string traderMember(FieldText(entry.stTrader.szMember));
  // For any other member the direct check above is final; only these entries go on to their
  // accounts.
  if (!kx_coreutils_ns::IsKXORDMember(traderMember.c_str(), "", "")) return false;
  for (const LCExchTraderDb& element : entry.pstExchTraders) {
    const LCExchTrader& account = element.stExchTrader;
    // TLAdminCanSeeTrader judges an LCTraderInfo, so the account's three names are copied into one
    // and tested like the trader's own identity.
    LCTraderInfo identity;
    std::memcpy(identity.szMember, account.szMember, sizeof identity.szMember);
    std::memcpy(identity.szGroup, account.szGroup, sizeof identity.szGroup);
    std::memcpy(identity.szTrader, account.szTrader, sizeof identity.szTrader);
    if (TLAdminCanSeeTrader(member.c_str(), group.c_str(), trader.c_str(), identity)) return true;
  }
  return false;
}

// The items of the traders to list, in slot order.
std::vector<std::string> ListedItems(const kx_core_ns::LoginReq* requester) {
  std::string member, group, trader;
  if (requester != nullptr) {
    member = FieldText(requester->memberId);
    group = FieldText(requester->groupId);
    trader = FieldText(requester->traderId);
  }
  std::vector<std::string> items;
  // Held until the return, because the loop and Listed read the entries by reference. The result
  // holds string copies, so the caller can send without the lock.
  CriticalSectionLock lock(TLGetTraderTableLock());
  for (const TraderDB& entry : detail::Table().entries) {
    // Entries with -1 are left out even for a peer; other values, a deletion mark included, do not
    // exclude an entry.
    if (entry.iDeleteFlag == -1) continue;
    if (requester != nullptr && !Listed(entry, member, group, trader)) continue;
    const LCTraderInfo& info = entry.stTrader;
    std::string item;
    item.append(FieldText(info.szMember)).append(",");
    item.append(FieldText(info.szGroup)).append(",");
    item.append(FieldText(info.szTrader)).append(";");
    items.push_back(std::move(item));
  }
  return items;
}

// Sends one text, reusing the same reply and buffer. The chunk must be shorter than
// kAllTradersTextSize, which the caller ensures, so that at least one terminating zero remains
// after it.
void Send(LimitSender& sender, kx_core_ns::Reply& reply, kx_core_ns::SAR_char& text,
          const std::string& chunk, int32_t code) {
  char* chars = text.GetArray();
  // The whole buffer is cleared, since a short chunk would otherwise be followed by the tail of a
  // longer one sent before it.
  std::memset(chars, 0, kAllTradersTextSize);
  std::memcpy(chars, chunk.data(), chunk.size());
  reply.header.trnCode = code;
  sender.Send(reply);
}

// Splits at the separator, dropping empty parts.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // A separator at the end adds no part: "A,B,C;" split at ';' gives just "A,B,C", as start then
  // equals the size. The parts are views, so the characters behind text must outlive them.
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Checks the identifiers, then looks for the trader in the table, and only for an unknown one asks
// about visibility and adds it. A known trader therefore loses its deletion mark whatever the
// administrator may see.
void ApplyItem(std::string_view item, const char* adminMember, const char* adminGroup,
               const char* adminTrader) {
  const std::vector<std::string_view> fields = Split(item, ',');
  const std::string_view member = fields.size() > 0 ? fields[0] : std::string_view();
  const std::string_view group = fields.size() > 1 ? fields[1] : std::string_view();
  const std::string_view id = fields.size() > 2 ? fields[2] : std::string_view();
  LCTraderInfo trader;
  // A fourth field means an identifier held a ','; the item names no trader that exists.
  if (fields.size() > 3) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000884,
                                   "All traders item discarded, more than three identifiers: |%s|",
                                   kx_log::EscapeControlBytes(item.substr(0, 64)).c_str());
    return;
  }
  // An identifier longer than its field would run into the next one's place in the key.
  if (member.size() >= sizeof trader.szMember || group.size() >= sizeof trader.szGroup ||
      id.size() >= sizeof trader.szTrader) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000861,
                                   "All traders item discarded, identifiers too long: |%s|",
                                   kx_log::EscapeControlBytes(item.substr(0, 64)).c_str());
    return;
  }
  // An empty field has no data pointer; copy() takes that, memcpy does not.
  member.copy(trader.szMember, member.size());
  group.copy(trader.szGroup, group.size());
  id.copy(trader.szTrader, id.size());
  const std::string key = TLMakeTraderKey(member, group, id);
  {
    // The entry pointer is used only inside this block, while the lock is held.
    CriticalSectionLock lock(TLGetTraderTableLock());
    if (TraderDB* entry = TLFindTrader(key.c_str()); entry != nullptr) {
      entry->iDeleteFlag = 0;
      return;
    }
  }
  // The visibility check needs all three administrator names; if one is null it is skipped, as in
  // a call that leaves them at their defaults.
  if (adminMember != nullptr && adminGroup != nullptr && adminTrader != nullptr &&
      TLTraderVisibleToAdmin(trader.szMember, trader.szGroup, trader.szTrader, adminMember,
                             adminGroup, adminTrader) == 0)
    return;
  if (TLAddTrader(&trader) == 0) return;  // identifiers that cannot name a trader: logged
  TLSetTraderModified(key.c_str(), 0);
}

}  // namespace

// Sends BEGIN with an empty text, REPLY for each filled chunk and END with what is left. An empty
// list thus gives BEGIN and END only, and a short one travels wholly in END.
int TLSendAllTraders(LimitSession& session, const std::string& subject, int32_t requestId,
                     const kx_core_ns::LoginReq* requester) {
  try {
    kx_core_ns::SAR_char text(kAllTradersTextSize);
    kx_core_ns::Reply reply(&text);
    reply.header.connectionId = TLGetUpdateCounter();
    reply.header.requestId = requestId;
    const std::unique_ptr<LimitSender> sender = session.CreateSender(TLExpandSubject(subject));
    Send(*sender, reply, text, "", kx_stream_ns::KX_ALL_TRADERS_BEGIN);
    std::string chunk;
    for (const std::string& item : ListedItems(requester)) {
      // The >= keeps a chunk at 1247 characters or fewer. With 28-character items, 44 make 1232; a
      // 45th would give 1260, so the 1232 are sent and that item starts the next chunk.
      if (chunk.size() + item.size() >= kAllTradersTextSize) {
        Send(*sender, reply, text, chunk, kx_stream_ns::KX_ALL_TRADERS_REPLY);
        chunk.clear();
      }
      chunk += item;
    }
    Send(*sender, reply, text, chunk, kx_stream_ns::KX_ALL_TRADERS_END);
    return 1;
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::LogExceptionText(e.GetMessage());
  } catch (const std::exception& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000865, "%s", e.what());
  }
  // Reached only after an exception; BEGIN and some replies may already have gone out by then.
  return 0;
}

int TLSendAllTraders(kx_stream_ns::QELmSession session, const std::string& subject,
                     int32_t requestId, const kx_core_ns::LoginReq* requester) {
  QELmLimitSession limitSession(std::move(session));
  return TLSendAllTraders(limitSession, subject, requestId, requester);
}

int TLApplyAllTradersList(const kx_core_ns::Reply& reply, const char* adminMember,
                          const char* adminGroup, const char* adminTrader) {
  std::string text;
  // A missing, unallocated or null payload leaves text empty, so no item is applied and the result
  // is still 1. strnlen stops at the array's size if it finds no zero.
  if (const auto* chars = reply.PayloadAs<kx_core_ns::SAR_char>();
      chars != nullptr && chars->IsAllocated() && chars->m_array != nullptr)
    text.assign(chars->m_array, strnlen(chars->m_array, chars->GetSize()));
  for (const std::string_view item : Split(text, ';'))
    ApplyItem(item, adminMember, adminGroup, adminTrader);
  return 1;
}

}  // namespace kx_deprecated_core_ns
