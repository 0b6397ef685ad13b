// Names of the values of the enumerated members of the server-protocol classes, used only in the
// text forms of a Protocol: there each enumerated member is preceded by a comment naming its
// value. Binary streams carry no such comment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "config/brisko_enum_collection.h"
#include "stream/members.h"
#include "stream/object_stream.h"

namespace kx_core_ns {

using ValueNameTable = BriskoNS::EnumStaticTable;

// Of the rows with the value (sorted by value), the first with a non-empty name; else empty.
std::string LookupValueName(ValueNameTable table, int32_t value);

ValueNameTable ServerStatusCodeNames();  // AEnum_ServerStatusCodes
ValueNameTable ClientStatusNames();      // AEnum_KX_CLNT_STATUS
ValueNameTable ProcessInfoCodeNames();   // AEnum_ProcessInfoCodes
ValueNameTable AccountNames();           // AEnum_Account

// Names from the configuration's enumeration collections (extended at run time for some).
std::string ClientName(int32_t value);
std::string ExchIdName(int32_t value);
std::string ServiceName(int32_t value);
std::string LoginTypeName(int32_t value);

// The enumerations a comment can name.
enum class ValueNames {
  kServerStatusCodes,
  kClntStatus,
  kClients,
  kExchIds,
  kServices,
  kProcessInfoCodes,
  kAccount,
  kLoginTypes
};

// " 5 = (ServerStatusCodes) KX_SERVER_PRIMARY ": the value, the table name and the value's name
// ("No Aux Str" when it has none).
std::string ValueComment(ValueNames names, int32_t value);

// True when the stream writes a text form (any protocol but the binary one).
bool IsTextForm(kx_stream_ns::ObjectStream& s);

// A password character field: a text form shows "********" in its place; every other form
// writes and reads the field itself (peers need it).
template <size_t N>
void StreamPasswordChars(kx_stream_ns::ObjectStream& s, int insert, const char* name,
                         char (&field)[N]) {
  static constexpr char kRedacted[] = "********";
  if (insert && IsTextForm(s))
    s.InsertChars(name, kRedacted, sizeof kRedacted - 1);
  else
    kx_stream_ns::StreamMember(s, insert, name, field, kx_stream_ns::kChars);
}

// An enumerated member: 4 bytes, preceded on a text protocol's writer by its comment.
void StreamEnumMember(kx_stream_ns::ObjectStream& s, int insert, const char* name, int32_t& value,
                      ValueNames names);

}  // namespace kx_core_ns
