// Value-name tables of the server-protocol enumerations and the comments of the text forms.
#include "messages/server/value_names.h"

#include <algorithm>
#include <iterator>

namespace kx_core_ns {
namespace {

using BriskoNS::EnumTableRow;

// Turns enumerated values into names and writes those names as comments when a message is streamed
// in a text form. StreamEnumMember is the entry for a member: it asks ValueComment for the text,
// which picks a naming function through NamesOf and falls back to a fixed text if no name is
// found. Four of the enumerations are looked up in the tables here, the others through functions
// of their own. Rows must stay in ascending order of value, because LookupValueName searches by
// halves.
constexpr EnumTableRow kServerStatusRows[] = {
    {0, "KX_SERVER_UNKNOWN"},
    {1, "KX_SERVER_INIT"},
    {2, "KX_SERVER_LOAD"},
    {3, "KX_SERVER_READY"},
    {4, "KX_SERVER_ACTIVE"},
    {5, "KX_SERVER_PRIMARY"},
    {6, "KX_SERVER_STANDBY"},
    {7, "KX_SERVER_BUSY"},
    {8, "KX_SERVER_SHUTDOWN"},
    {9, "KX_SERVER_SYNCH"},
    {10, "KX_SERVER_EXIT"},
    {11, "KX_SERVER_IDLE"},
    {12, "KX_SERVER_LOCKED"},
    {13, "KX_SERVER_FEED_DOWN"},
    {14, "KX_SERVER_STATE_DOWN"},
    {17, "KX_VELMSERVER_UNKOWN"},
    {18, "KX_VELMSERVER_INIT"},
    {19, "KX_VELMSERVER_ACTIVE"},
    {22, "KX_VELMSERVER_TRANSACTION"},
};

constexpr EnumTableRow kClientStatusRows[] = {
    {0, "KX_CLIENT_UNKOWN"}, {1, "KX_CLIENT_INIT"},  {2, "KX_CLIENT_INIT1"},
    {3, "KX_CLIENT_INIT2"},  {4, "KX_CLIENT_LOGIN"}, {5, "KX_CLIENT_LOAD"},
    {6, "KX_CLIENT_ACTIVE"}, {7, "KX_CLIENT_DOWN"},  {99, "KX_CLIENT_SHUTDOWN"},
};

constexpr EnumTableRow kProcessInfoRows[] = {{0, "KX_PROCESS_NAME"}, {1, "KX_PROCESS_STATUS"}};

constexpr EnumTableRow kAccountRows[] = {
    {0, ""},    {1, "A1"},  {2, "A2"},  {3, "A3"},  {4, "G1"},  {5, "G2"},  {6, "G3"},  {7, "M1"},
    {8, "M2"},  {9, "M3"},  {10, "P1"}, {11, "P2"}, {12, "P3"}, {13, "U1"}, {14, "U2"}, {15, "U3"},
    {16, "A4"}, {17, "A5"}, {18, "A6"}, {19, "A7"}, {20, "A8"}, {21, "A9"},
};

struct Names {
  const char* table;
  std::string (*nameOf)(int32_t);
};

// Gives a table the same signature as functions such as ClientName, so that Names can hold either
// kind.
template <ValueNameTable (*Table)()>
std::string FromTable(int32_t value) {
  return LookupValueName(Table(), value);
}

Names NamesOf(ValueNames names) {
  switch (names) {
    case ValueNames::kServerStatusCodes:
      return {"ServerStatusCodes", &FromTable<ServerStatusCodeNames>};
    case ValueNames::kClntStatus:
      return {"KX_CLNT_STATUS", &FromTable<ClientStatusNames>};
    case ValueNames::kClients:
      return {"Clients", &ClientName};
    case ValueNames::kExchIds:
      return {"ExchIds", &ExchIdName};
    case ValueNames::kServices:
      return {"Services", &ServiceName};
    case ValueNames::kProcessInfoCodes:
      return {"ProcessInfoCodes", &FromTable<ProcessInfoCodeNames>};
    case ValueNames::kAccount:
      return {"Account", &FromTable<AccountNames>};
    case ValueNames::kLoginTypes:
      return {"LoginTypes", &LoginTypeName};
  }
  // Reached only by a value outside the enumeration; the null function makes ValueComment use its
  // fallback text.
  return {"", nullptr};
}

}  // namespace

// Finds the rows equal to the value and returns the first text that is neither null nor empty, so
// among duplicates the earlier row wins. An empty result means no name. The search key may have a
// null text because the comparison looks at the values alone.
std::string LookupValueName(ValueNameTable table, int32_t value) {
  auto range = std::equal_range(
      table.begin(), table.end(), EnumTableRow{value, nullptr},
      [](const EnumTableRow& a, const EnumTableRow& b) { return a.value < b.value; });
  for (auto it = range.first; it != range.second; ++it)
    if (it->text && *it->text) return it->text;
  return {};
}

ValueNameTable ServerStatusCodeNames() { return kServerStatusRows; }
ValueNameTable ClientStatusNames() { return kClientStatusRows; }
ValueNameTable ProcessInfoCodeNames() { return kProcessInfoRows; }
ValueNameTable AccountNames() { return kAccountRows; }

// The result has a space at both ends: client status 99 gives " 99 = (KX_CLNT_STATUS)
// KX_CLIENT_SHUTDOWN ".
std::string ValueComment(ValueNames names, int32_t value) {
  const Names n = NamesOf(names);
  std::string name = n.nameOf ? n.nameOf(value) : std::string();
  if (name.empty()) name = "No Aux Str";
  // Appended part by part: GCC 12 at -O3 takes the chain of + for overlapping copies.
  std::string comment = " ";
  comment.append(std::to_string(value)).append(" = (").append(n.table).append(") ");
  comment.append(name).append(" ");
  return comment;
}

// Kind 0 is taken as binary and any other as text. The protocol is asked for its kind only once
// OnProtocol has said yes.
bool IsTextForm(kx_stream_ns::ObjectStream& s) {
  return s.OnProtocol() && s.GetProtocol().Kind() != 0;
}

void StreamEnumMember(kx_stream_ns::ObjectStream& s, int insert, const char* name, int32_t& value,
                      ValueNames names) {
  if (!insert) {
    s.Extract(name, value);
    return;
  }
  // The comment goes out before the value it explains. In binary form the string is not even
  // built, and the value is written the same way in both cases.
  if (IsTextForm(s)) s.Comment(ValueComment(names, value).c_str());
  s.Insert(name, value);
}

}  // namespace kx_core_ns
