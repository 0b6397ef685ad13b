// The product-table store: for each exchange its tick tables and products, its field mask, update
// counter and transaction state. Free functions over process-wide state; each runs under the one
// recursive module lock, so they may call each other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/sys/kx_critical_section.h"
#include "messages/trading/prod_id.h"
#include "messages/trading/tick_price.h"
#include "products/prod_tbl_reply.h"
#include "products/tick_table.h"
#include "stream/header.h"

namespace kx_core_ns {

// Field-mask bits: what the local price server may change.
enum PTFieldMask : int32_t {
  PT_TICK_TABLE = 1,
  PT_ALIAS = 2,
  PT_DESCRIPTION = 4,
  PT_MARGIN = 8,
  PT_POINT_VALUE = 16,
  PT_ROUND_LOT = 32,
  PT_CURRENCY = 64,
  PT_PRC_FORMAT = 128,
  PT_BASE_TICK = 256,
  PT_MAX_BIT = 32768,  // a mask carrying it overrides one without it
};

enum PTPublishState : int32_t {
  PT_DONT_PUBLISH = 0,
  PT_PUBLISH = 1,
  PT_PUBLISHING = 2,
  PT_PUBLISHED = 3,
};

// The state of the one transaction running on a table; 0 when idle.
using PTTransactionState = int32_t;

enum PTTableFlag : int32_t { PT_GET_TABLE = 1, PT_CREATE_TABLE = 2 };

// The exchange number of the master table, which holds products of every exchange.
inline constexpr int32_t kPTMasterExchange = -1;

// The marks callers pass to PTCheckProduct, logged with a refused product.
inline constexpr int kPTMarkAdd = 4500;
inline constexpr int kPTMarkWrite = 1342;
inline constexpr int kPTMarkReplace = 1719;
inline constexpr int kPTMarkMerge = 1825;

struct ProductRecord {
  TickPrice baseTick;
  int32_t fractional = 0;  // 1: fractional prices; 0: decimal
  int32_t pointValue = 0;
  int32_t displayType = 0;
  char tickTable[16] = {};  // "None" without a tick table
  ProdID id;
  int32_t margin = 0;
  int32_t roundLot = 0;
  int32_t precision = 0;
  int32_t pvDecimals = 0;
  char currency[4] = {};
  char alias[16] = {};
  char description[128] = {};
};

struct ProductEntry {
  int32_t deleteMark = 0;
  int32_t modified = 1;
  int32_t publishState = PT_DONT_PUBLISH;
  ProductRecord record;
};

struct MarkedTickTable {
  int32_t mark = 0;
  TickTable table;
};

// Product type, then name in byte order.
using ProductMap = std::map<int32_t, std::map<std::string, ProductEntry>>;

struct ProductTable {
  int32_t exchange = 0;
  int32_t fieldMask = 0;
  int32_t updateCounter = 0;
  PTTransactionState transactionState = 0;
  int32_t fileBacked = 0;
  int32_t transactionId = 0;
  // The header that started the running transaction: requestId is the transaction id,
  // nElements the requester's address, trnNumber the send mode.
  Header transactionHeader;
  ProductMap products;
  std::vector<MarkedTickTable> tickTables;
};

// The recursive lock every operation holds.
const kx_coreutils_ns::KXCriticalSection& PTModuleLock();

// The table of the exchange; with PT_CREATE_TABLE a new empty one is made when missing. The
// pointer stays valid until PTClearTables.
ProductTable* _GetProductTable(int32_t exchange, int32_t flag);
int PTClearTables();
int32_t PTGetFieldMask(int32_t exchange);
int PTSetFieldMask(int32_t exchange, int32_t mask);
int32_t PTGetUpdateCounter(int32_t exchange);
int PTSetUpdateCounter(int32_t exchange, int32_t value);
int32_t PTGetChecksum(int32_t exchange);
int32_t PTGetProductCount(int32_t exchange);
int PTSetModifiedFlags(int32_t exchange, int32_t value);

// 1 when the record may be stored; a refused record is logged with the caller's mark. For the
// master table (`exchange` kPTMasterExchange) the exchange numbers are not checked.
int PTCheckProduct(const ProductRecord* record, int32_t exchange, int callerMark);
ProductEntry* PTFindProduct(ProductTable* table, const ProdID& id);
int PTAddProduct(ProductTable* table, const ProductRecord& record);
// Products from peers and own transfers: the whole record replaces the stored one.
int PTSetProduct(const ProductRecord* record, bool addIfMissing);
// Products from the local price server: only the fields the field mask allows change. 1 when the
// table changed, with the stored product in `out`.
int PTMergeProduct(const ProductRecord* record, ProductRecord* out);
int PTDeleteProduct(const ProdID& id);
int PTMarkProducts(int32_t exchange, int32_t value);
int PTRemoveMarkedProducts(int32_t exchange);
// Copies base tick, price format, point value, display type and tick-table name.
int PTGetProductTick(const ProdID& id, ProductRecord* out);

int PTSetTickTable(int32_t exchange, const TickTable& table);
int PTAddTickTable(int32_t exchange, const TickTable& table, bool addIfMissing);
int PTGetTickTable(int32_t exchange, const char* name, TickTable* out);
MarkedTickTable* PTFindTickTable(ProductTable* table, const char* name);
int PTMarkTickTables(int32_t exchange);
int PTRemoveMarkedTickTables(int32_t exchange);

void PTProductToReply(const ProductRecord& record, ProdTblReply& reply, int32_t deleteFlag);
void PTReplyToProduct(const ProdTblReply& reply, ProductRecord& record);

}  // namespace kx_core_ns
