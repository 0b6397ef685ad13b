// The product-table store: lookup, product roads, tick tables, marks and the checksum.
#include "products/product_table.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "config/exchange_ids.h"
#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/kx_critical_section.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_coreutils_ns::KXCriticalSection;

// Lock and tables sit in one object, so whoever can reach the tables can also reach the lock that
// guards them.
struct ModuleState {
  KXCriticalSection lock;
  // A deque keeps table addresses stable while new tables are appended.
  std::deque<ProductTable> tables;
};

// The language builds a function-local static once, on the first call, even when several threads
// arrive together; the lock therefore exists before anyone can take it.
ModuleState& State() {
  static ModuleState* state = new ModuleState();  // lives until exit, for late callers
  return *state;
}

// Length below `size`, or `size` when no terminator is found within it.
size_t BoundedLength(const char* text, size_t size) { return strnlen(text, size); }

// Any byte below 32 (line ends among them) before the terminator.
bool HasControl(const char* text, size_t size) {
  const size_t n = BoundedLength(text, size);
  // The cast matters where char is signed: a byte such as 0xE9 would read as -23, fall below 32
  // and be taken for a control byte.
  return std::any_of(text, text + n, [](char c) { return static_cast<unsigned char>(c) < 32; });
}

// True for a text that is terminated inside its array and holds neither control bytes nor ";",
// which ends a field in the table file. A char[4] currency can thus hold three characters, and a
// field filled to its last byte is refused. An empty text passes.
template <size_t N>
bool Fits(const char (&text)[N]) {
  const size_t n = BoundedLength(text, N);
  return n < N && !HasControl(text, N) && !std::memchr(text, ';', n);
}

// A name that the table file writes as it stands: a blank would split it there.
template <size_t N>
bool FitsName(const char (&text)[N]) {
  return Fits(text) && !std::memchr(text, ' ', BoundedLength(text, N));
}

// Copies between arrays of different sizes, cutting to N - 1 bytes and zeroing the rest, so the
// result is always terminated: "EURO" from a 16-byte field becomes "EUR" in a 4-byte one. The
// target is cleared before the source is read, so the two must not overlap.
template <size_t N, size_t M>
void CopyCut(char (&to)[N], const char (&from)[M]) {
  const size_t n = std::min(BoundedLength(from, M), N - 1);
  std::memset(to, 0, N);
  std::memcpy(to, from, n);
}

template <size_t N>
bool SameText(const char (&a)[N], const char (&b)[N]) {
  // Comparison stops at the terminator, so bytes left behind it do not make two texts differ.
  return std::strncmp(a, b, N) == 0;
}

// Builds the key of the inner product map. Adding, finding and deleting all use it, so they agree
// on the key even if the array has no terminator.
std::string NameOf(const ProdID& id) {
  return std::string(id.prod_chr, BoundedLength(id.prod_chr, sizeof id.prod_chr));
}

// A received name as a log line shows it: at most `limit` bytes, control bytes escaped.
template <size_t N>
std::string Shown(const char (&text)[N], size_t limit = N) {
  return kx_log::EscapeControlBytes(
      std::string_view(text, BoundedLength(text, std::min(N, limit))));
}

bool TickTableAcceptable(int32_t exchange, const TickTable& t) {
  const size_t n = BoundedLength(t.szName, sizeof t.szName);
  // The limit of 15 bytes keeps each stored name short enough for ProductRecord::tickTable, 16
  // bytes with its terminator. Wrong lengths and band counts are refused silently; only a name
  // with unusable bytes is logged below.
  if (n < 1 || n > 15 || t.iNumEntries < 0 || t.iNumEntries >= TickTable::kMaxBands) return false;
  if (FitsName(t.szName)) return true;
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10001167,
                                 "Bad tick table name ignored \"%s\" [%d]", Shown(t.szName).c_str(),
                                 exchange);
  return false;
}

// Compares only the bands in use. Names are left out because the caller has already found the
// stored table by name.
bool SameBands(const TickTable& a, const TickTable& b) {
  if (a.iNumEntries != b.iNumEntries) return false;
  for (int i = 0; i < a.iNumEntries; ++i)
    if (a.pTickItem[i].iPrice != b.pTickItem[i].iPrice ||
        a.pTickItem[i].iTicks != b.pTickItem[i].iTicks)
      return false;
  return true;
}

// The id is not compared: the caller looked the entry up by it. A field added to ProductRecord
// must be added here too, or PTSetProduct will treat a change in it as no change.
bool SameProduct(const ProductRecord& a, const ProductRecord& b) {
  return a.baseTick.n == b.baseTick.n && a.baseTick.d == b.baseTick.d &&
         a.fractional == b.fractional && a.displayType == b.displayType && a.margin == b.margin &&
         a.pointValue == b.pointValue && a.pvDecimals == b.pvDecimals &&
         a.precision == b.precision && a.roundLot == b.roundLot &&
         SameText(a.currency, b.currency) && SameText(a.tickTable, b.tickTable) &&
         SameText(a.alias, b.alias) && SameText(a.description, b.description);
}

// Each byte counts as a signed 8-bit value, so 0xE9 adds -23 whether the platform's char is signed
// or not. The sum runs in unsigned arithmetic, where wrapping is defined.
int32_t AddChars(int32_t sum, const char* text, size_t size) {
  const size_t n = BoundedLength(text, size);
  uint32_t u = static_cast<uint32_t>(sum);
  for (size_t i = 0; i < n; ++i)
    u += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(text[i])));
  return static_cast<int32_t>(u);
}

// Wraps instead of overflowing: 2147483647 plus 1 gives -2147483648.
int32_t Add(int32_t sum, int32_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(v));
}

// Runs `f` on the exchange's table under the lock; `none` without a table.
template <typename F>
int32_t OnTable(int32_t exchange, int32_t none, F f) {
  // Held until `f` has returned, so the table cannot change while `f` works on it; the lookup
  // below takes the same lock again, which needs it to be recursive.
  CriticalSectionLock lock(State().lock);
  ProductTable* t = _GetProductTable(exchange, PT_GET_TABLE);
  return t ? static_cast<int32_t>(f(*t)) : none;
}

// Both tick-table roads: `priceServer` replaces a differing table only under PT_TICK_TABLE.
int StoreTickTable(int32_t exchange, const TickTable& t, bool addIfMissing, bool priceServer) {
  if (!TickTableAcceptable(exchange, t)) return 0;
  CriticalSectionLock lock(State().lock);
  // The exchange's table is created here even when the tick table is then not added.
  ProductTable* table = _GetProductTable(exchange, PT_CREATE_TABLE);
  MarkedTickTable* found = PTFindTickTable(table, t.szName);
  if (!found) {
    if (!addIfMissing) return 0;
    // New tick tables are added whatever the field mask says. Growing the vector can move its
    // elements, so pointers from an earlier PTFindTickTable are no longer valid afterwards.
    table->tickTables.push_back({0, t});
    return 1;
  }
  // Cleared before the tests below, so that a table received again survives
  // PTRemoveMarkedTickTables even if it is unchanged or the mask forbids replacing it.
  found->mark = 0;
  if (SameBands(found->table, t)) return 0;
  // With a mask of 0 a differing table from the price server is left alone and 0 returned, while
  // the same table through PTAddTickTable is replaced.
  if (priceServer && !(table->fieldMask & PT_TICK_TABLE)) return 0;
  found->table = t;
  return 1;
}

}  // namespace

const KXCriticalSection& PTModuleLock() { return State().lock; }

// The lock is released on return, so a caller that goes on using the pointer must hold the module
// lock itself, as the functions below do.
ProductTable* _GetProductTable(int32_t exchange, int32_t flag) {
  CriticalSectionLock lock(State().lock);
  for (auto& t : State().tables)
    if (t.exchange == exchange) return &t;
  // Any flag other than PT_CREATE_TABLE is a plain lookup.
  if (flag != PT_CREATE_TABLE) return nullptr;
  ProductTable& fresh = State().tables.emplace_back();
  fresh.exchange = exchange;
  return &fresh;
}

int PTClearTables() {
  CriticalSectionLock lock(State().lock);
  State().tables.clear();
  return 1;
}

// A result of 0 means either an empty mask or no table for the exchange.
int32_t PTGetFieldMask(int32_t exchange) {
  return OnTable(exchange, 0, [](ProductTable& t) { return t.fieldMask; });
}

// The comma expression stores the mask and yields 1. A missing table is not created; the call then
// returns 0.
int PTSetFieldMask(int32_t exchange, int32_t mask) {
  return OnTable(exchange, 0, [&](ProductTable& t) { return (t.fieldMask = mask, 1); });
}

int32_t PTGetUpdateCounter(int32_t exchange) {
  return OnTable(exchange, 0, [](ProductTable& t) { return t.updateCounter; });
}

int PTSetUpdateCounter(int32_t exchange, int32_t value) {
  return OnTable(exchange, 0, [&](ProductTable& t) { return (t.updateCounter = value, 1); });
}

// A plain wrapping sum, so the order of tick tables and products has no effect on it. Tick table
// names and the products' displayType, precision and pvDecimals take no part. Without a table the
// result is 0, the same as for an empty one.
int32_t PTGetChecksum(int32_t exchange) {
  CriticalSectionLock lock(State().lock);
  const ProductTable* t = _GetProductTable(exchange, PT_GET_TABLE);
  if (!t) return 0;
  int32_t sum = 0;
  for (const auto& m : t->tickTables)
    for (int i = 0; i < m.table.iNumEntries && i < TickTable::kMaxBands; ++i)
      sum = Add(Add(sum, m.table.pTickItem[i].iPrice), m.table.pTickItem[i].iTicks);
  for (const auto& [type, byName] : t->products) {
    for (const auto& [name, entry] : byName) {
      const ProductRecord& r = entry.record;
      // Exchange and type are added once per product, not once per table or type.
      sum = Add(Add(sum, exchange), type);
      sum = AddChars(sum, name.c_str(), name.size() + 1);
      for (int32_t v :
           {r.roundLot, r.margin, r.pointValue, r.fractional, r.baseTick.d, r.baseTick.n})
        sum = Add(sum, v);
      sum = AddChars(sum, r.currency, sizeof r.currency);
      sum = AddChars(sum, r.tickTable, sizeof r.tickTable);
      sum = AddChars(sum, r.alias, sizeof r.alias);
      sum = AddChars(sum, r.description, sizeof r.description);
    }
  }
  return sum;
}

int32_t PTGetProductCount(int32_t exchange) {
  CriticalSectionLock lock(State().lock);
  const ProductTable* t = _GetProductTable(exchange, PT_GET_TABLE);
  if (!t) return 0;
  int32_t count = 0;
  for (const auto& [type, byName] : t->products) count += static_cast<int32_t>(byName.size());
  return count;
}

// New entries start with `modified` at 1; the file reader calls this with 0 after loading, so that
// products just read do not count as changed.
int PTSetModifiedFlags(int32_t exchange, int32_t value) {
  return OnTable(exchange, 0, [&](ProductTable& t) {
    for (auto& [type, byName] : t.products)
      for (auto& [name, entry] : byName) entry.modified = value;
    return 1;
  });
}

// A null record is refused without a log line, so callers may dereference the record once this has
// returned 1.
int PTCheckProduct(const ProductRecord* record, int32_t exchange, int callerMark) {
  if (!record) return 0;
  const ProductRecord& r = *record;
  // The master table's number is no exchange id and its products carry it when read from its
  // file: checked against it, no master product could ever be stored or written.
  const bool exchangesKnown = exchange == kPTMasterExchange ||
                              (IsKnownExchangeId(exchange) && IsKnownExchangeId(r.id.srs_exch_id));
  // Product name, alias and description may contain blanks because the file writer turns these
  // into "|". Currency and tick table name are written unchanged and must be free of them.
  const bool valid = exchangesKnown && r.id.prod_type != 0 && Fits(r.id.prod_chr) &&
                     FitsName(r.currency) && FitsName(r.tickTable) && Fits(r.alias) &&
                     Fits(r.description);
  if (valid) return 1;
  // In the format, %3s and %16s set only a minimum width; the limits given to Shown are what cut
  // the texts.
  kx_log::GetDefaultLogger().Log(
      kx_log::kSeverityInfo, 10001167, "Bad product ignored %d %s %d %3s %16s %d %d %d. [%d]",
      exchange, Shown(r.id.prod_chr).c_str(), r.id.prod_type, Shown(r.currency, 3).c_str(),
      Shown(r.tickTable, 16).c_str(), r.pointValue, r.baseTick.n, r.baseTick.d, callerMark);
  return 0;
}

// Looks up by type and name only; the exchange in the id is ignored, so the caller must pass the
// right table. The entry's address survives the adding and removing of other products, since map
// nodes do not move, but not its own removal.
ProductEntry* PTFindProduct(ProductTable* table, const ProdID& id) {
  if (!table) return nullptr;
  CriticalSectionLock lock(State().lock);
  auto type = table->products.find(id.prod_type);
  if (type == table->products.end()) return nullptr;
  auto entry = type->second.find(NameOf(id));
  return entry == type->second.end() ? nullptr : &entry->second;
}

int PTAddProduct(ProductTable* table, const ProductRecord& record) {
  if (!table) return 0;
  CriticalSectionLock lock(State().lock);
  if (!PTCheckProduct(&record, table->exchange, kPTMarkAdd)) return 0;
  ProductEntry entry;
  entry.record = record;
  // Creates the type's map when needed and overwrites an existing entry completely, which also
  // resets deleteMark to 0, `modified` to 1 and the publish state to PT_DONT_PUBLISH.
  table->products[record.id.prod_type][NameOf(record.id)] = entry;
  return 1;
}

// Returns 1 for every valid record, even if nothing was stored, so the result does not tell
// whether the table changed.
int PTSetProduct(const ProductRecord* record, bool addIfMissing) {
  CriticalSectionLock lock(State().lock);
  if (!PTCheckProduct(record, 0, kPTMarkReplace)) return 0;
  ProductTable* table = _GetProductTable(record->id.srs_exch_id, PT_CREATE_TABLE);
  ProductEntry* entry = PTFindProduct(table, record->id);
  if (!entry) {
    if (addIfMissing) PTAddProduct(table, *record);
    return 1;
  }
  // Done before the early returns, so that a product received again outlives
  // PTRemoveMarkedProducts even when its new content is not taken.
  entry->deleteMark = 0;
  if (SameProduct(entry->record, *record)) return 1;
  // A changed record replaces the stored one only if it names "None" or a tick table already held
  // for this exchange, so tick tables have to arrive before the products that use them. Newly
  // added products do not pass through this test.
  if (std::strncmp(record->tickTable, "None", sizeof record->tickTable) != 0 &&
      !PTFindTickTable(table, record->tickTable))
    return 1;
  entry->modified = 1;
  entry->record = *record;
  return 1;
}

// Returns 0 both for a refused record and for one that changed nothing; `out` is written only when
// 1 is returned.
int PTMergeProduct(const ProductRecord* record, ProductRecord* out) {
  CriticalSectionLock lock(State().lock);
  if (!PTCheckProduct(record, 0, kPTMarkMerge)) return 0;
  ProductTable* table = _GetProductTable(record->id.srs_exch_id, PT_CREATE_TABLE);
  ProductEntry* entry = PTFindProduct(table, record->id);
  if (!entry) {
    // A new product is stored whole, whatever the field mask says.
    if (!PTAddProduct(table, *record)) return 0;
    if (out) *out = *record;
    return 1;
  }
  entry->deleteMark = 0;
  // Reset so that at the end the flag tells whether this very call changed a field.
  entry->modified = 0;
  ProductRecord& s = entry->record;
  const ProductRecord& r = *record;
  const int32_t mask = table->fieldMask;
  // Takes over one field group if it differs and its bit is set; bit 0 stands for no restriction.
  // With a mask of 72 (PT_MARGIN 8 plus PT_CURRENCY 64) a new margin is taken, but a new alias is
  // not, as 72 & 2 is 0.
  auto copy = [&](int32_t bit, bool differs, auto assign) {
    if ((bit == 0 || (mask & bit)) && differs) {
      assign();
      entry->modified = 1;
    }
  };
  copy(PT_BASE_TICK, s.baseTick.n != r.baseTick.n || s.baseTick.d != r.baseTick.d, [&] {
    s.baseTick.n = r.baseTick.n;
    s.baseTick.d = r.baseTick.d;
  });
  copy(PT_PRC_FORMAT, s.fractional != r.fractional, [&] { s.fractional = r.fractional; });
  copy(0, s.displayType != r.displayType, [&] { s.displayType = r.displayType; });
  copy(PT_MARGIN, s.margin != r.margin, [&] { s.margin = r.margin; });
  // These three share one bit and move together: a difference in one copies all of them.
  copy(PT_POINT_VALUE,
       s.pointValue != r.pointValue || s.pvDecimals != r.pvDecimals || s.precision != r.precision,
       [&] {
         s.pointValue = r.pointValue;
         s.pvDecimals = r.pvDecimals;
         s.precision = r.precision;
       });
  copy(PT_ROUND_LOT, s.roundLot != r.roundLot, [&] { s.roundLot = r.roundLot; });
  copy(PT_CURRENCY, !SameText(s.currency, r.currency), [&] { CopyCut(s.currency, r.currency); });
  copy(PT_TICK_TABLE, !SameText(s.tickTable, r.tickTable),
       [&] { CopyCut(s.tickTable, r.tickTable); });
  copy(PT_ALIAS, !SameText(s.alias, r.alias), [&] { CopyCut(s.alias, r.alias); });
  copy(PT_DESCRIPTION, !SameText(s.description, r.description),
       [&] { CopyCut(s.description, r.description); });
  if (!entry->modified) return 0;
  // Hands back the merged product, in which fields closed by the mask keep their old values, not
  // the record received.
  if (out) *out = s;
  return 1;
}

int PTDeleteProduct(const ProdID& id) {
  CriticalSectionLock lock(State().lock);
  ProductTable* table = _GetProductTable(id.srs_exch_id, PT_GET_TABLE);
  if (!table) return 0;
  auto type = table->products.find(id.prod_type);
  if (type == table->products.end() || type->second.erase(NameOf(id)) == 0) return 0;
  // No empty type map is left behind.
  if (type->second.empty()) table->products.erase(type);
  return 1;
}

// First step of a refresh: mark all products with 1, let PTSetProduct or PTMergeProduct clear the
// mark on those received again, then call PTRemoveMarkedProducts for the rest.
int PTMarkProducts(int32_t exchange, int32_t value) {
  return OnTable(exchange, 0, [&](ProductTable& t) {
    for (auto& [type, byName] : t.products)
      for (auto& [name, entry] : byName) entry.deleteMark = value;
    return 1;
  });
}

int PTRemoveMarkedProducts(int32_t exchange) {
  CriticalSectionLock lock(State().lock);
  ProductTable* t = _GetProductTable(exchange, PT_GET_TABLE);
  if (!t) return 0;
  // The header has no increment because the body may erase the current type; erase returns the
  // next position, which keeps the iterator valid.
  for (auto type = t->products.begin(); type != t->products.end();) {
    std::erase_if(type->second, [](const auto& kv) { return kv.second.deleteMark == 1; });
    type = type->second.empty() ? t->products.erase(type) : std::next(type);
  }
  return 1;
}

// Fills only the fields copied below and leaves the others in `out` as they were; when 0 is
// returned `out` is untouched.
int PTGetProductTick(const ProdID& id, ProductRecord* out) {
  if (!out) return 0;
  CriticalSectionLock lock(State().lock);
  const ProductEntry* e = PTFindProduct(_GetProductTable(id.srs_exch_id, PT_GET_TABLE), id);
  if (!e) return 0;
  out->baseTick.n = e->record.baseTick.n;
  out->baseTick.d = e->record.baseTick.d;
  out->fractional = e->record.fractional;
  out->pointValue = e->record.pointValue;
  out->displayType = e->record.displayType;
  std::memcpy(out->tickTable, e->record.tickTable, sizeof out->tickTable);
  return 1;
}

// The price server's road: a missing table is always added, while a stored one is replaced only if
// the mask allows it.
int PTSetTickTable(int32_t exchange, const TickTable& table) {
  return StoreTickTable(exchange, table, true, true);
}

// Replaces a differing table without asking the mask; `addIfMissing` decides only about unknown
// names.
int PTAddTickTable(int32_t exchange, const TickTable& table, bool addIfMissing) {
  return StoreTickTable(exchange, table, addIfMissing, false);
}

// Hands out a copy made under the lock, so later changes to the stored table do not reach the
// caller.
int PTGetTickTable(int32_t exchange, const char* name, TickTable* out) {
  if (!name || !out) return 0;
  CriticalSectionLock lock(State().lock);
  const MarkedTickTable* m = PTFindTickTable(_GetProductTable(exchange, PT_GET_TABLE), name);
  if (!m) return 0;
  *out = m->table;
  return 1;
}

// The pointer leads into a vector and holds only until a tick table is added or removed, so use it
// under the module lock and do not keep it.
MarkedTickTable* PTFindTickTable(ProductTable* table, const char* name) {
  if (!table || !name) return nullptr;
  CriticalSectionLock lock(State().lock);
  for (auto& m : table->tickTables)
    if (std::strncmp(m.table.szName, name, sizeof m.table.szName) == 0) return &m;
  return nullptr;
}

// Tick tables follow the same cycle as products: mark, store again through either road, which
// clears the mark, then remove what is still marked.
int PTMarkTickTables(int32_t exchange) {
  return OnTable(exchange, 0, [](ProductTable& t) {
    for (auto& m : t.tickTables) m.mark = 1;
    return 1;
  });
}

int PTRemoveMarkedTickTables(int32_t exchange) {
  return OnTable(exchange, 0, [](ProductTable& t) {
    std::erase_if(t.tickTables, [](const MarkedTickTable& m) { return m.mark == 1; });
    return 1;
  });
}

// Any nonzero `fractional` becomes the fractional format, so a value of 2 comes back as 1 from
// PTReplyToProduct.
void PTProductToReply(const ProductRecord& record, ProdTblReply& reply, int32_t deleteFlag) {
  reply.stProd = record.id;
  reply.iMargin = record.margin;
  reply.iPointValue = record.pointValue;
  reply.iPVDecimals = record.pvDecimals;
  reply.iProdPrecision = record.precision;
  reply.iRoundLotQty = record.roundLot;
  reply.iPrcDispType = record.displayType;
  reply.iNominator = record.baseTick.n;
  reply.iDenominator = record.baseTick.d;
  reply.iPrcFormat =
      record.fractional ? ProdTblData::kFractionalFormat : ProdTblData::kDecimalFormat;
  reply.iDeleteFlag = deleteFlag;
  CopyCut(reply.szCurrency, record.currency);
  CopyCut(reply.szTickTbl, record.tickTable);
  CopyCut(reply.szAlias, record.alias);
  CopyCut(reply.szDescription, record.description);
}

// Does not validate: the record still has to pass PTCheckProduct, as it does in PTSetProduct and
// PTMergeProduct. The reply's delete flag has no place in the record, so the caller must look at
// it separately.
void PTReplyToProduct(const ProdTblReply& reply, ProductRecord& record) {
  record.id = reply.stProd;
  record.margin = reply.iMargin;
  record.pointValue = reply.iPointValue;
  record.pvDecimals = reply.iPVDecimals;
  record.precision = reply.iProdPrecision;
  record.roundLot = reply.iRoundLotQty;
  record.displayType = reply.iPrcDispType;
  record.fractional = reply.iPrcFormat == ProdTblData::kFractionalFormat ? 1 : 0;
  record.baseTick.n = reply.iNominator;
  record.baseTick.d = reply.iDenominator;
  // Texts too long for the record are cut and terminated here, so the later check does not refuse
  // them for their length.
  CopyCut(record.tickTable, reply.szTickTbl);
  CopyCut(record.currency, reply.szCurrency);
  CopyCut(record.alias, reply.szAlias);
  CopyCut(record.description, reply.szDescription);
}

}  // namespace kx_core_ns
