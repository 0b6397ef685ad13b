// The serving side of the product-table protocol: tick tables, then the products in chunks of at
// most 50 of one product type, one chunk per request, then the end with the update counter; and
// the push of this server's table to another side.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "products/pt_environment.h"
#include "products/pt_frame_state.h"
#include "stream/sar_array.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_core_ns {

using kx_coreutils_ns::CriticalSectionLock;
using kx_stream_ns::QELmSession;
using kx_stream_ns::QELmSubject;
namespace trn = kx_stream_ns;

namespace {

// Answers requests for a product table and offers the table to other sides. A first request brings
// the tick tables, a begin message and one chunk; each later request names the last product
// received and brings the next chunk, or the end message with the update counter. No cursor is
// kept between requests: the position comes from the named product, the selection mode from the
// request header. _UpdateProdTable reverses the start by announcing an update and putting the
// table into the server state. The entry points hold the module lock throughout.
kx_log::Logger& ServeLog() { return kx_log::GetDefaultLogger(); }

// A Reply copy of the request with the table's mask and the protocol version.
Reply Outgoing(const Header& request, const ProductTable& table, int32_t code) {
  Reply reply = PTAnswer(request, code);
  reply.header.connectionId = table.fieldMask;
  reply.header.iOpaque = kPTProtocolVersion;
  return reply;
}

// Every message of the tick tables carries their number in nElements, not the requester's
// address.
void SendTickTables(const Header& request, const ProductTable& table, const QELmSubject& to) {
  Header counted = request;
  counted.nElements = static_cast<int32_t>(table.tickTables.size());
  Reply begin = Outgoing(counted, table, trn::KX_TICKTBL_BEGIN);
  PTSend(to, begin, true);
  for (const MarkedTickTable& tick : table.tickTables) {
    Reply reply = Outgoing(counted, table, trn::KX_TICKTBL_REPLY);
    // The table is const here, so the payload is a local copy; it is detached after sending,
    // before the copy goes out of scope.
    TickTable copy = tick.table;
    reply.SetPayload(&copy, false);
    PTSend(to, reply, true);
    reply.SetPayload(nullptr, false);
  }
  Reply end = Outgoing(counted, table, trn::KX_TICKTBL_END);
  PTSend(to, end, true);
}

// Decides whether a product belongs to the requested mode, and has a side effect: in publish mode
// a product marked PT_PUBLISH moves to PT_PUBLISHING. Products already in that state are chosen
// too, so a repeated request still includes them. File mode selects nothing, and an unlisted mode
// selects everything.
bool Selected(ProductEntry& entry, int32_t mode) {
  switch (mode) {
    case PT_SEND_MODIFIED_PRODUCTS:
      return entry.modified || entry.deleteMark;
    case PT_PUBLISH_PRODUCTS:
      if (entry.publishState == PT_PUBLISH) {
        entry.publishState = PT_PUBLISHING;
        return true;
      }
      return entry.publishState == PT_PUBLISHING;
    case PT_FTP_TABLE:
      return false;
    default:
      return true;
  }
}

// The name of a product identity, bounded by its field.
std::string ProductNameOf(const ProdID& id) {
  return std::string(id.prod_chr, strnlen(id.prod_chr, sizeof id.prod_chr));
}

// Sends one chunk or the end message. For example, with 120 products of one type in a mode that
// selects all, successive requests bring 50, 50 and 20, and the next one moves on to the following
// type.
int ServeProducts(const Header& request, ProductTable& table, const QELmSubject& to,
                  const ProdID* start) {
  ProductMap& products = table.products;
  ProductMap::iterator type = products.begin();
  std::map<std::string, ProductEntry>::iterator name;
  if (!start) {
    SendTickTables(request, table, to);
    Reply begin = Outgoing(request, table, trn::KX_PRODTBL_BEGIN);
    PTSend(to, begin, true);
    // The name iterator is set only while type is valid; the loop below tests type first, so an
    // empty table goes straight to the end message.
    if (type != products.end()) name = type->second.begin();
  } else {
    type = products.find(start->prod_type);
    if (type != products.end()) {
      name = type->second.find(ProductNameOf(*start));
      // An unknown name is treated like an unknown type: both leave type at the end, so the
      // warning is logged, the loop is skipped and the end message follows. This also happens if
      // the product was removed since the last chunk.
      if (name == type->second.end()) type = products.end();
    }
    if (type == products.end()) {
      ServeLog().Log(kx_log::kSeverityWarning, 10001135,
                     "Exit product table transaction. Bad product %d %s %d", table.exchange,
                     ProductNameOf(*start).c_str(), start->prod_type);
    } else if (++name == type->second.end() && ++type != products.end()) {
      name = type->second.begin();
    }
  }
  const int32_t mode = request.trnNumber;
  while (type != products.end()) {
    std::vector<ProductEntry*> chunk;
    // The size is tested before Selected is called, so no product is switched to PT_PUBLISHING
    // without being in this chunk.
    for (; name != type->second.end() && chunk.size() < kPTChunkProducts; ++name)
      if (Selected(name->second, mode)) chunk.push_back(&name->second);
    // Nothing left to send in this type, so the next one is tried; an empty chunk is not sent. As
    // the list is filled from one type at a time, a chunk does not mix types.
    if (chunk.empty()) {
      if (++type != products.end()) name = type->second.begin();
      continue;
    }
    Reply reply = Outgoing(request, table, trn::KX_PRODTBL_REPLY);
    // Replaces the requester's address with the row count, which _AcceptProducts reads on the
    // other side.
    reply.header.nElements = static_cast<int32_t>(chunk.size());
    SAR_ProdTblReply list(static_cast<uint32_t>(chunk.size()));
    ProdTblReply* out = list.GetArray();
    for (size_t i = 0; i < chunk.size(); ++i)
      PTProductToReply(chunk[i]->record, out[i], chunk[i]->deleteMark);
    reply.SetPayload(&list, false);
    PTSend(to, reply, true);
    reply.SetPayload(nullptr, false);
    // One chunk per request: the receiver sets the pace by asking for the next.
    return 1;
  }
  Reply end = Outgoing(request, table, trn::KX_PRODTBL_END);
  // In the end message nElements holds this machine's address again, and the update counter
  // travels as decimal text in the payload.
  end.header.nElements = static_cast<int32_t>(GetPTEnvironment().LocalAddress());
  SAR_char counter(kPTCounterTextSize);
  std::snprintf(counter.GetArray(), kPTCounterTextSize, "%d", table.updateCounter);
  end.SetPayload(&counter, false);
  PTSend(to, end, true);
  end.SetPayload(nullptr, false);
  return 1;
}

}  // namespace

// Sends the tick tables alone, without products. Returns 0 when there is no inbox or table, or
// when sending failed.
int PTHandleTickTableRequest(const Header& request, QELmSession* /*session*/,
                             const QELmSubject& replySubject) {
  CriticalSectionLock lock(PTModuleLock());
  if (!PTFrame().inbox) return 0;
  ProductTable* table = _GetProductTable(request.exchange, PT_GET_TABLE);
  if (!table) return 0;
  try {
    SendTickTables(request, *table, replySubject);
    return 1;
  } catch (const trn::KXMException& e) {
    PTLogMessagingException(10001134, "PTHandleTickTableRequest", e.GetMessage());
  } catch (const std::exception& e) {
    PTLogStdException(10001133, "PTHandleTickTableRequest", e);
  }
  return 0;
}

int PTHandleProdTableRequest(const Header& request, QELmSession* /*session*/,
                             const QELmSubject& replySubject, const ProdID* start) {
  CriticalSectionLock lock(PTModuleLock());
  if (!PTFrame().inbox) return 0;
  ProductTable* table = _GetProductTable(request.exchange, PT_GET_TABLE);
  if (!table) return 0;
  try {
    return ServeProducts(request, *table, replySubject, start);
  } catch (const trn::KXMException& e) {
    PTLogMessagingException(10001137, "PTHandleProdTableRequest", e.GetMessage());
  } catch (const std::exception& e) {
    PTLogStdException(10001136, "PTHandleProdTableRequest", e);
  }
  return 0;
}

// Offers this side's table to the subject. No products are sent here: the peer is expected to
// accept and then ask for chunks, which ServeProducts answers.
int32_t _UpdateProdTable(int32_t exchange, const std::string& subject, int32_t sendMode) {
  CriticalSectionLock lock(PTModuleLock());
  PTFrameState& f = PTFrame();
  if (!f.session || !f.inbox) {
    ServeLog().Log(kx_log::kSeverityWarning, 10001172,
                   "The session is NULL when calling _UpdateProdTable()");
    return 0;
  }
  ProductTable* table = _GetProductTable(exchange, PT_GET_TABLE);
  if (!table) {
    ServeLog().Log(kx_log::kSeverityWarning, 10001173,
                   "Cannot get product table in _UpdateProdTable() for exchange %d", exchange);
    return 0;
  }
  // A table that is loading, updating or already serving cannot be offered. PTCountRefusal limits
  // how often this is logged.
  if (table->transactionState != PT_INITIAL_STATE) {
    if (PTCountRefusal())
      ServeLog().Log(kx_log::kSeverityDebug, 10001174,
                     "Unable to update the product table for exchange %d.  It is in an invalid "
                     "transaction state",
                     exchange);
    return 0;
  }
  Header request;
  request.trnCode = trn::KX_PRODTBL_UPDREQ;
  request.exchange = exchange;
  request.requestId = 0;
  // The mode comes back in the header of the peer's requests, where ServeProducts uses it to
  // select products.
  request.trnNumber = sendMode;
  request.nElements = static_cast<int32_t>(GetPTEnvironment().LocalAddress());
  request.iOpaque = kPTProtocolVersion;
  request.connectionId = table->fieldMask;
  try {
    PTSend(subject, request, true);
  } catch (const trn::KXMException& e) {
    PTLogMessagingException(10001176, "_UpdateProdTable", e.GetMessage());
  } catch (const std::exception& e) {
    PTLogStdException(10001175, "_UpdateProdTable", e);
  }
  return _StartTransaction(PT_TABLE_SERVER, table, request, nullptr, PT_ADD_TIMER);
}

// Marks the given products for publishing, then offers the table. Identities not found are
// skipped. The marks are set before the state check in _UpdateProdTable, so if the offer is
// refused they remain and go out with a later publish.
int32_t PTPublishProducts(int32_t exchange, const std::string& subject,
                          const std::vector<ProdID>& products) {
  CriticalSectionLock lock(PTModuleLock());
  if (ProductTable* table = _GetProductTable(exchange, PT_GET_TABLE))
    for (const ProdID& id : products)
      if (ProductEntry* entry = PTFindProduct(table, id)) entry->publishState = PT_PUBLISH;
  return _UpdateProdTable(exchange, subject, PT_PUBLISH_PRODUCTS);
}

}  // namespace kx_core_ns
