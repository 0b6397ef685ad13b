/*
 * Merges a price server's product data into the table, relays what changed to the peers and tells
 * the local servers when a table is ready. AcceptProductTableUpdate takes the transaction message
 * by message, and g_update carries the result of earlier messages to later ones, so their order
 * matters. OnProductTableEvent handles changes the product-table module reports, made here or by a
 * peer. On both paths a changed table gets its new counter before the file is written, and the
 * local servers are told last.
 */
#include "server/product_table_events.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "products/prod_tbl_reply.h"
#include "products/product_table.h"
#include "products/product_table_file.h"
#include "products/tick_table.h"
#include "server/handler_support.h"
#include "server/peer_module_calls.h"
#include "server/server_state.h"
#include "server/status_publisher.h"
#include "server/trader_limit_peers.h"
#include "stream/carriers.h"
#include "stream/sar_array.h"
#include "stream/trn_code_values.h"

namespace kx_server_ns {

namespace codes = kx_stream_ns;
using kx_core_ns::Header;
using kx_core_ns::Reply;

namespace {

// changeSeen and acceptedProducts belong to the running transaction and are shared by all
// exchanges, while tableReceived is kept per exchange across transactions. A change to a tick
// table or a product sets changeSeen, and KX_TICKTBL_BEGIN clears it, so a tick-table change still
// counts when the products follow.
struct PriceServerUpdate {
  bool changeSeen = false;
  int32_t acceptedProducts = 0;
  std::map<int32_t, int> tableReceived;
};
PriceServerUpdate g_update;

constexpr std::pair<int32_t, const char*> kMaskNames[] = {
    {0x1, "TICK_TABLE,"}, {0x2, "ALIAS,"},        {0x4, "DESCRIPTION,"},
    {0x8, "MARGIN,"},     {0x10, "POINT_VALUE,"}, {0x20, "ROUND_LOT,"},
    {0x40, "CURRENCY,"},  {0x80, "PRC_FORMAT,"},  {0x100, "BASE_TICK,"},
};

// A message is either a carrier that holds a header or a bare header; anything else, and a null
// pointer, gives null.
const Header* HeaderOf(kx_stream_ns::Streamable* message) {
  if (auto* carrier = dynamic_cast<kx_core_ns::BlindCarrierMessage*>(message))
    return &carrier->header;
  return dynamic_cast<Header*>(message);
}

kx_stream_ns::QELmSession* Session() { return GetServerState().session.get(); }

void Broadcast(kx_stream_ns::Streamable& message, const std::string& subject) {
  // Without a session the broadcast is dropped silently; the local table work goes on.
  if (kx_stream_ns::QELmSession* session = Session())
    peer_module_calls::PTBroadcast(message, *session, subject);
}

// A Reply with the header of the transaction and the code, no payload.
void BroadcastCode(const Header& header, int32_t code) {
  Reply reply;
  reply.header = header;
  reply.header.trnCode = code;
  Broadcast(reply, kPeerProductSubject);
}

// A Reply with the code and the counter as its 16-byte text.
void BroadcastCounter(Reply& reply, int32_t counter) {
  kx_core_ns::SAR_char text(16);
  // The longest 32-bit value, "-2147483648", takes 12 bytes with its terminator and so fits the
  // 16.
  std::snprintf(text.GetArray(), 16, "%d", counter);
  reply.header.trnCode = codes::KX_PRODTBL_END;
  reply.SetPayload(&text, true);
  Broadcast(reply, kPeerProductSubject);
}

// Merges each product and collects the stored form of those PTMergeProduct reports with a non-zero
// result. Only these are sent on, so peers get the table's record and not the price server's raw
// one.
void MergeProducts(Reply& incoming, const Header& header) {
  auto* list = incoming.PayloadAs<kx_core_ns::SAR_ProdTblReply>();
  if (list == nullptr) return;
  const uint32_t count =
      std::min<uint32_t>(static_cast<uint32_t>(std::max(header.nElements, 0)), list->GetSize());
  std::vector<kx_core_ns::ProdTblReply> merged;
  for (uint32_t i = 0; i < count; ++i) {
    kx_core_ns::ProductRecord record, stored;
    kx_core_ns::PTReplyToProduct(list->GetArray()[i], record);
    if (kx_core_ns::PTMergeProduct(&record, &stored) == 0) continue;
    // The first change of the transaction may come only now, after KX_PRODTBL_BEGIN has passed
    // unannounced; the peers must get their BEGIN before any product. If a tick table changed
    // earlier, the BEGIN has already gone out and is not repeated.
    if (!g_update.changeSeen) {
      g_update.changeSeen = true;
      BroadcastCode(header, codes::KX_PRODTBL_BEGIN);
    }
    merged.emplace_back();
    kx_core_ns::PTProductToReply(stored, merged.back(), 0);
    ++g_update.acceptedProducts;
  }
  if (merged.empty()) return;
  kx_core_ns::SAR_ProdTblReply changed(static_cast<uint32_t>(merged.size()));
  std::copy(merged.begin(), merged.end(), changed.GetArray());
  Reply reply;
  reply.header = header;
  reply.header.trnCode = codes::KX_PRODTBL_REPLY;
  // The copied header still holds the incoming count: of 50 products with 2 merged, the peers must
  // read 2.
  reply.header.nElements = static_cast<int32_t>(merged.size());
  reply.SetPayload(&changed, false);
  Broadcast(reply, kPeerProductSubject);
}

// With a change, a counter of 7 becomes 8, is saved with the table and goes to the peers as the
// text "8". Without one nothing is written or broadcast, and the local servers are told only if
// this exchange had no earlier table from the price server.
void EndOfUpdate(const Header& header) {
  const int32_t exchange = header.exchange;
  // Looking up an exchange for the first time creates its entry as 0, meaning nothing received
  // yet.
  int& received = g_update.tableReceived[exchange];
  if (g_update.changeSeen) {
    const int32_t counter = kx_core_ns::PTGetUpdateCounter(exchange) + 1;
    kx_core_ns::PTSetUpdateCounter(exchange, counter);
    kx_core_ns::PTWriteProdTableFile(exchange, nullptr);
    Reply reply;
    reply.header = header;
    BroadcastCounter(reply, counter);
    ReplyToLocalServer(exchange);
  } else if (received == 0) {
    ReplyToLocalServer(exchange);
  }
  received = 1;
  kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136739,
                           "Accepted %d product(s) from price server, exchange %d",
                           g_update.acceptedProducts, exchange);
}

// The peer's counter: the whole decimal text of its END as a 32-bit number; none when the text
// is missing or is anything else.
std::optional<int32_t> CounterText(kx_stream_ns::Streamable* message) {
  auto* carrier = dynamic_cast<kx_core_ns::BlindCarrier*>(message);
  auto* text =
      carrier != nullptr ? dynamic_cast<kx_core_ns::SAR_char*>(carrier->PayloadOrNull()) : nullptr;
  if (text == nullptr || text->GetArray() == nullptr) return std::nullopt;
  const char* first = text->GetArray();
  // The text may fill its array without a terminator, so the search stops at the array's size.
  const char* last = first + strnlen(first, text->GetSize());
  int32_t counter = 0;
  const auto [end, error] = std::from_chars(first, last, counter);
  // "12" is accepted; "12x", " 12", an empty text and "99999999999", which overflows, give none.
  if (first == last || error != std::errc() || end != last) return std::nullopt;
  return counter;
}

// The counter an END sets: one more than this server's for a change made here, else the peer's;
// a peer's END without a counter keeps the table's, which 0 would mark as no table at all.
int32_t CounterAtEnd(int32_t exchange, const ProductTableEvent& event) {
  const int32_t current = kx_core_ns::PTGetUpdateCounter(exchange);
  // With the table at 7, a local change gives 8, a peer's "12" gives 12, and a peer's END without
  // text leaves 7.
  if (event.listenerKind == PT_MESSAGE_INBOX) return current + 1;
  if (const std::optional<int32_t> peer = CounterText(event.message)) return *peer;
  kx_log::GetMainLog().Log(kx_log::kSeverityWarning, 10136745,
                           "The product table end from a peer for exchange %d carries no update "
                           "counter; the counter stays %d",
                           exchange, current);
  return current;
}

}  // namespace

std::string FieldMaskNames(int32_t mask) {
  std::string names;
  // Each name brings its own comma, so 0x5 gives "TICK_TABLE,DESCRIPTION,"; bits above 0x100 add
  // nothing.
  for (const auto& [bit, name] : kMaskNames)
    if ((mask & bit) != 0) names += name;
  return names;
}

int AcceptProductTableUpdate(kx_stream_ns::Streamable* message,
                             const kx_stream_ns::QELmSubject& replySubject) {
  const Header* found = HeaderOf(message);
  if (found == nullptr) return 1;
  const Header header = *found;
  const int32_t exchange = header.exchange;
  // Null for a bare header, which is enough for the BEGIN and END codes; the cases that need a
  // payload test it.
  auto* carrier = dynamic_cast<Reply*>(message);
  switch (header.trnCode) {
    case codes::KX_TICKTBL_BEGIN: {
      g_update.changeSeen = false;
      const std::string text =
          "PS product table mask:" + FieldMaskNames(kx_core_ns::PTGetFieldMask(exchange)) +
          "Exchange: " + std::to_string(exchange);
      kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136737, "%s", text.c_str());
      break;
    }
    case codes::KX_TICKTBL_REPLY: {
      auto* table = carrier != nullptr ? carrier->PayloadAs<kx_core_ns::TickTable>() : nullptr;
      if (table != nullptr && kx_core_ns::PTSetTickTable(exchange, *table) != 0) {
        g_update.changeSeen = true;
        const std::string name(table->szName, strnlen(table->szName, sizeof table->szName));
        kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136738,
                                 "Accepted tick table \\%s\\ from price server, exchange: %d",
                                 name.c_str(), exchange);
      }
      break;
    }
    case codes::KX_TICKTBL_END:
      // Changed tick tables go to the peers here, together, and not as each one arrives. The
      // subject ends in the exchange number, for example "KXQEL.VS.VS.5".
      if (g_update.changeSeen && Session() != nullptr)
        peer_module_calls::PTHandleTickTableRequest(header, *Session(),
                                                    kPeerProductSubject + std::to_string(exchange));
      break;
    case codes::KX_PRODTBL_BEGIN:
      g_update.acceptedProducts = 0;
      if (g_update.changeSeen) BroadcastCode(header, codes::KX_PRODTBL_BEGIN);
      break;
    case codes::KX_PRODTBL_REPLY:
      if (carrier != nullptr) MergeProducts(*carrier, header);
      break;
    case codes::KX_PRODTBL_END:
      EndOfUpdate(header);
      break;
    case codes::KX_PRODTBL_LOADACC: {
      // A counter of 0 marks an exchange without a table. Only then is the offered load answered
      // with KX_PRODTBL_WRITE on the reply subject; otherwise the 0 declines it.
      if (kx_core_ns::PTGetUpdateCounter(exchange) != 0) return 0;
      Reply reply;
      reply.header = header;
      reply.header.trnCode = codes::KX_PRODTBL_WRITE;
      Broadcast(reply, replySubject.ToString());
      return 1;
    }
    case codes::KX_PRODTBL_UPDATED:
      ReplyToLocalServer(exchange);
      // Marks the exchange as received, so a later END without changes does not tell the local
      // servers again.
      g_update.tableReceived[exchange] = 1;
      kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136736,
                               "Accepted new product table from price server, exchange %d",
                               exchange);
      break;
    default:
      break;
  }
  return 1;
}

int OnProductTableEvent(int32_t trnCode, int32_t /*unused*/, int32_t exchange,
                        const ProductTableEvent& event) {
  const bool local = event.listenerKind == PT_MESSAGE_INBOX;
  switch (trnCode) {
    case codes::KX_TICKTBL_BEGIN:
    case codes::KX_TICKTBL_REPLY:
    case codes::KX_TICKTBL_END:
    case codes::KX_PRODTBL_BEGIN:
    case codes::KX_PRODTBL_REPLY:
      // Only a change made here is broadcast; passing on a peer's change would send it back to the
      // peers.
      if (local && event.message != nullptr) Broadcast(*event.message, kPeerProductSubject);
      break;
    case codes::KX_PRODTBL_END: {
      const int32_t counter = CounterAtEnd(exchange, event);
      kx_core_ns::PTSetUpdateCounter(exchange, counter);
      kx_core_ns::PTWriteProdTableFile(exchange, nullptr);
      if (local) {
        // Reuses the event's own message, replacing its code and payload, so the counter has to be
        // worked out before this.
        if (auto* reply = dynamic_cast<Reply*>(event.message)) BroadcastCounter(*reply, counter);
      }
      ReplyToLocalServer(exchange);
      break;
    }
    case codes::KX_FTP_END:
      // The table arrived as a file, so it is read in whole, with no counter step or broadcast
      // here.
      kx_core_ns::PTReadProdTableFile(exchange, nullptr);
      ReplyToLocalServer(exchange);
      break;
    default:
      break;
  }
  return 1;
}

int ReplyToLocalServer(int32_t exchange) {
  const ServerState& state = GetServerState();
  // A missing session gives 0 as well, so 0 does not prove that the exchange is not served.
  if (!IsServedExchange(exchange) || !state.session) return 0;
  Reply reply;
  reply.header.trnCode = codes::KX_PRODTBL_UPDATED;
  reply.header.exchange = exchange;
  PublishToSubject(reply, *state.session, kLocalServersSubject, kx_stream_ns::QELmSubject());
  return 1;
}

int PriceServerTableReceived(int32_t exchange) { return g_update.tableReceived[exchange]; }

void ResetProductTableEvents() { g_update = PriceServerUpdate{}; }

}  // namespace kx_server_ns
