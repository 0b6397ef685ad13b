// Enumeration value classes of the core protocol, each one signed 32-bit value with a built-in name
// table.
#include "config/aenum_types.h"

#include <algorithm>
#include <stdexcept>

namespace kx_core_ns {

using BriskoNS::Entry;
using BriskoNS::EnumCollectionHolder;
using BriskoNS::RuntimeBriskoEnumCollection;

namespace {

// Rows must stay in ascending order of value: EnumValueName searches by halving, ValueAt and
// NameAt count positions from the start, and MaxValue reads the last row. An exchange added
// between 0 and 78 therefore belongs between those two rows, and it moves 78 from position 2 to 3.
constexpr EnumTableRow kExchIdRows[] = {
    {-1, "Invalid Exchange ID"},
    {0, "KX"},
    {78, "QUARIL"},
    {79, "KXGLOBAL"},
};

// The codes run from 0 to 23 without a gap, yet names are still looked up by value and not by
// index, so a later gap would do no harm.
constexpr EnumTableRow kServiceRows[] = {
    {0, "NONE"},      {1, "PRICE"},   {2, "ORDER"},     {3, "FILL"},      {4, "GATEWAY"},
    {5, "AUTH"},      {6, "RISK"},    {7, "PRODUCT"},   {8, "HISTORY"},   {9, "QUOTE"},
    {10, "ALGO"},     {11, "ADMIN"},  {12, "LOG"},      {13, "ALERT"},    {14, "KEYSERVER"},
    {15, "FEED"},     {16, "RELAY"},  {17, "TRANSFER"}, {18, "CURRENCY"}, {19, "TICK"},
    {20, "POSITION"}, {21, "SPREAD"}, {22, "STATUS"},   {23, "GLOBAL"},
};

// Codes 9 to 29 have no row; such a value gets an empty name unless the run-time collection
// supplies one.
constexpr EnumTableRow kProdIdRows[] = {
    {0, "INVALID"}, {1, "FUTURE"},      {2, "SPREAD"}, {3, "OPTION"},  {4, "STRATEGY"},
    {5, "STOCK"},   {6, "BOND"},        {7, "SWAP"},   {8, "WARRANT"}, {30, "ENERGY"},
    {31, "FOREX"},  {32, "COMMODITY"},  {33, "NDF"},   {34, "CFD"},    {35, "INDEX"},
    {36, "ALGO"},   {37, "AGGREGATOR"},
};

constexpr EnumTableRow kLoginTypeRows[] = {
    {999, "KX_LOGIN_MIN"},  {1000, "KX_LOGIN_APP"},  {1001, "KX_LOGIN_API"},
    {1002, "KX_LOGIN_SRV"}, {1003, "KX_LOGIN_AUTH"},
};

// Several codes share a name, such as 14 and 15 with "FIX", so a name does not lead back to a
// single code.
constexpr EnumTableRow kClientRows[] = {
    {0, "NONE"},          {1, "TRADER"},       {2, "ADMIN"},        {3, "API"},
    {4, "RISKADMIN"},     {5, "MONITOR"},      {6, "AUDIT"},        {7, "BACKOFFICE"},
    {8, "CLEARING"},      {9, "SPREADER"},     {10, "AUTOTRADER"},  {11, "QUOTER"},
    {12, "OPTIONS"},      {13, "ALGO"},        {14, "FIX"},         {15, "FIX"},
    {16, "API"},          {17, "API"},         {18, "SPREADSHEET"}, {19, "CHART"},
    {20, "REPORT"},       {21, "POSITION"},    {22, "ORDERBOOK"},   {23, "GATEWAY"},
    {24, "BRIDGE"},       {25, "FEED"},        {26, "FEED"},        {27, "MOBILE"},
    {28, "WEB"},          {29, "WEB"},         {30, "SCRIPT"},      {31, "SIMULATOR"},
    {32, "REPLAY"},       {33, "RECORDER"},    {34, "LOGVIEWER"},   {35, "CONFIG"},
    {36, "INSTALLER"},    {37, "UPDATER"},     {38, "TEST"},        {39, "TEST"},
    {40, "BLOTTER"},      {41, "LADDER"},      {42, "RFQ"},         {43, "STRATEGY"},
    {44, "HEDGER"},       {45, "MARKETMAKER"}, {46, "EXECUTION"},   {47, "COMPLIANCE"},
    {48, "SURVEILLANCE"}, {49, "ACCOUNTING"},  {50, "DROPCOPY"},    {51, "PRODUCTS"},
    {52, "CURRENCY"},     {53, "OTHER"},
};

// Adding or dropping a row stops the build until the count here is changed with it.
static_assert(std::size(kExchIdRows) == 4 && std::size(kServiceRows) == 24 &&
              std::size(kProdIdRows) == 17 && std::size(kLoginTypeRows) == 5 &&
              std::size(kClientRows) == 54);

[[noreturn]] void ThrowIndexOutOfRange() { throw std::out_of_range("index out of range"); }

// The collection behind an extensible type once a value was set at run time, with the built-in
// rows merged in; null while the built-in table alone applies.
RuntimeBriskoEnumCollection* LoadedCollection(aenum_detail::Accessor accessor,
                                              EnumStaticTable table) {
  // The argument must be true: with false the accessor releases the collection instead of looking
  // it up.
  EnumCollectionHolder* holder = accessor(true);
  RuntimeBriskoEnumCollection* c = holder != nullptr ? holder->Instance() : nullptr;
  if (c == nullptr || !c->IsLoaded()) return nullptr;
  // Merging takes the collection's lock, which is not recursive, so it has to happen before a
  // caller opens SortedEntries. If two threads both get here, the second finds the values already
  // present and appends nothing.
  if (!c->IsMerged()) (void)c->MergeStaticValues(table);
  return c;
}

// A null result tells the exchange methods below to answer from kExchIdRows.
RuntimeBriskoEnumCollection* LoadedExchIds() {
  return LoadedCollection(&AEnum_ExchIds::CollectionHolder, kExchIdRows);
}

}  // namespace

std::string EnumValueName(EnumStaticTable table, int32_t value) {
  // The search stops at the first row not below the value. For 78 in the exchange table that is
  // the "QUARIL" row; for 5 it is the same row, whose value differs, so the loop ends at once and
  // the name is empty.
  auto first = std::lower_bound(table.begin(), table.end(), value,
                                [](const EnumTableRow& r, int32_t v) { return r.value < v; });
  const char* name = "";
  for (auto it = first; it != table.end() && it->value == value; ++it) {
    if (it->text != nullptr && it->text[0] != '\0') name = it->text;
  }
  return name;
}

namespace aenum_detail {

std::string RuntimeName(Accessor accessor, EnumStaticTable table, int32_t value) {
  RuntimeBriskoEnumCollection* c = LoadedCollection(accessor, table);
  if (c == nullptr) return EnumValueName(table, value);
  // The access object holds the collection's lock while it lives. The name pointers below point
  // into the collection, and the returned string is built from them before the lock is given up.
  auto access = c->SortedEntries();
  auto [first, last] = access.EqualRange(value);
  const char* result = "";
  for (size_t i = first; i < last; ++i) {
    // An entry without text does not replace a name found earlier in the range.
    const char* name = access.EntryName(access[i]);
    if (name[0] != '\0') result = name;
  }
  return result;
}

}  // namespace aenum_detail

// ---- AEnum_ExchIds ----

EnumStaticTable AEnum_ExchIds::StaticTable() { return kExchIdRows; }

bool AEnum_ExchIds::IsValid(int32_t value) {
  // Because the built-in rows are merged in, the built-in identifiers stay valid after others are
  // set at run time.
  RuntimeBriskoEnumCollection* c = LoadedExchIds();
  if (c == nullptr) {
    return std::any_of(std::begin(kExchIdRows), std::end(kExchIdRows),
                       [value](const EnumTableRow& r) { return r.value == value; });
  }
  auto access = c->SortedEntries();
  auto [first, last] = access.EqualRange(value);
  return first != last;
}

bool AEnum_ExchIds::ValueByName(const char* name, int32_t& value, NameCompare compare) {
  if (name == nullptr || name[0] == '\0') return false;
  RuntimeBriskoEnumCollection* c = LoadedExchIds();
  if (c == nullptr) {
    for (const EnumTableRow& r : kExchIdRows) {
      // Only a result of zero counts, so a compare function that ignores case works here as well
      // as strcmp.
      if (compare(r.text, name) == 0) {
        value = r.value;
        return true;
      }
    }
    return false;
  }
  auto access = c->SortedEntries();
  for (const Entry& e : access.Entries()) {
    // Entries set without a name are passed over, so they cannot match whatever the compare
    // function does.
    if (e.nameIndex < 0) continue;
    if (compare(name, access.EntryName(e)) == 0) {
      value = e.value;
      return true;
    }
  }
  return false;
}

// Positions shift as values are added: position 2 is 78 in the built-in table, but once 50 is set
// at run time the order is -1, 0, 50, 78, 79 and position 2 is 50. Each call locks separately, so
// a position taken from an earlier Count may name another member by now.
int32_t AEnum_ExchIds::ValueAt(size_t position) {
  RuntimeBriskoEnumCollection* c = LoadedExchIds();
  if (c == nullptr) {
    if (position >= std::size(kExchIdRows)) ThrowIndexOutOfRange();
    return kExchIdRows[position].value;
  }
  auto access = c->SortedEntries();
  if (position >= access.Count()) ThrowIndexOutOfRange();
  return access[position].value;
}

std::string AEnum_ExchIds::NameAt(size_t position) {
  RuntimeBriskoEnumCollection* c = LoadedExchIds();
  if (c == nullptr) {
    if (position >= std::size(kExchIdRows)) ThrowIndexOutOfRange();
    return kExchIdRows[position].text;
  }
  // The collection's NameAt locks for itself; holding a SortedEntries access around this call
  // would block the thread on its own lock.
  return c->NameAt(position);
}

size_t AEnum_ExchIds::Count() {
  RuntimeBriskoEnumCollection* c = LoadedExchIds();
  if (c == nullptr) return std::size(kExchIdRows);
  return c->SortedEntries().Count();
}

int32_t AEnum_ExchIds::MaxValue() {
  RuntimeBriskoEnumCollection* c = LoadedExchIds();
  if (c == nullptr) return std::end(kExchIdRows)[-1].value;
  auto access = c->SortedEntries();
  // The entries are sorted while the access is held, so the last one is the largest; -1 stands for
  // an empty collection.
  return access.Count() > 0 ? access[access.Count() - 1].value : -1;
}

// ---- AEnum_Services, AEnum_ProdIDs, AEnum_LoginTypes, AEnum_Clients ----

EnumStaticTable AEnum_Services::StaticTable() { return kServiceRows; }

EnumStaticTable AEnum_ProdIDs::StaticTable() { return kProdIdRows; }

EnumStaticTable AEnum_LoginTypes::StaticTable() { return kLoginTypeRows; }

EnumStaticTable AEnum_Clients::StaticTable() { return kClientRows; }

// ---- text helpers ----

namespace {

// Lets no standard exception from the lookup reach the caller; a failed lookup looks like a code
// without a name. The returned pointer belongs to out and holds only until out is changed or
// destroyed.
template <class Enum>
const char* NameInto(int32_t code, std::string& out) {
  try {
    out = Enum(code).ToString();
  } catch (const std::exception&) {
    out.clear();
  }
  return out.c_str();
}

}  // namespace

const char* GetServiceName(int32_t code, std::string& out) {
  return NameInto<AEnum_Services>(code, out);
}

const char* GetClientName(int32_t code, std::string& out) {
  return NameInto<AEnum_Clients>(code, out);
}

}  // namespace kx_core_ns
