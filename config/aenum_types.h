// Enumeration value classes of the core protocol, each one signed 32-bit value with a built-in
// name table. Exchange identifiers, services and product types can be extended at run time:
// once their named collection ("ExchIds", "Services", "ProdIDs") holds a value set at run time,
// names come from the collection with the built-in rows merged in; until then from the table.
// Login types and client kinds use their table alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/brisko_enum_collection.h"

namespace kx_core_ns {

using BriskoNS::EnumStaticTable;
using BriskoNS::EnumTableRow;

// The name of a value in a built-in table: of the rows with that value, the last with a
// non-empty text; empty when there is none.
std::string EnumValueName(EnumStaticTable table, int32_t value);

// A value class over one 32-bit value.
template <class Derived>
class AEnumValue {
 public:
  constexpr AEnumValue(int32_t value = 0) : m_value(value) {}  // NOLINT: implicit by design
  constexpr int32_t Value() const { return m_value; }
  constexpr operator int32_t() const { return m_value; }  // NOLINT
  std::string ToString() const { return Derived::NameOf(m_value); }

 private:
  int32_t m_value;
};

class AEnum_ExchIds : public AEnumValue<AEnum_ExchIds> {
 public:
  using AEnumValue::AEnumValue;
  static constexpr const char* kTypeName = "AEnum_ExchIds";
  using NameCompare = int (*)(const char*, const char*);

  static EnumStaticTable StaticTable();
  static std::string NameOf(int32_t value);
  // Appends the built-in rows missing from the collection (under its lock).
  static bool MergeStaticValues(BriskoNS::RuntimeBriskoEnumCollection& collection);

  static bool IsValid(int32_t value);
  // The value of the first member (ascending order) whose name compares equal (0); false and
  // value unchanged when none does or the name is null or empty.
  static bool ValueByName(const char* name, int32_t& value, NameCompare compare = std::strcmp);
  // Members by position in ascending order of value; std::out_of_range "index out of range".
  static int32_t ValueAt(size_t position);
  static std::string NameAt(size_t position);
  static size_t Count();
  static int32_t MaxValue();
};

class AEnum_Services : public AEnumValue<AEnum_Services> {
 public:
  using AEnumValue::AEnumValue;
  static constexpr const char* kTypeName = "AEnum_Services";
  static EnumStaticTable StaticTable();
  static std::string NameOf(int32_t value);
  static bool MergeStaticValues(BriskoNS::RuntimeBriskoEnumCollection& collection);
};

class AEnum_ProdIDs : public AEnumValue<AEnum_ProdIDs> {
 public:
  using AEnumValue::AEnumValue;
  static constexpr const char* kTypeName = "AEnum_ProdIDs";
  static EnumStaticTable StaticTable();
  static std::string NameOf(int32_t value);
  static bool MergeStaticValues(BriskoNS::RuntimeBriskoEnumCollection& collection);
};

class AEnum_LoginTypes : public AEnumValue<AEnum_LoginTypes> {
 public:
  using AEnumValue::AEnumValue;
  static constexpr const char* kTypeName = "AEnum_LoginTypes";
  static EnumStaticTable StaticTable();
  static std::string NameOf(int32_t value) { return EnumValueName(StaticTable(), value); }
};

class AEnum_Clients : public AEnumValue<AEnum_Clients> {
 public:
  using AEnumValue::AEnumValue;
  static constexpr const char* kTypeName = "AEnum_Clients";
  static EnumStaticTable StaticTable();
  static std::string NameOf(int32_t value) { return EnumValueName(StaticTable(), value); }
};

// The name of a service or client code into out (emptied when there is none); out's characters.
const char* GetServiceName(int32_t code, std::string& out);
const char* GetClientName(int32_t code, std::string& out);

}  // namespace kx_core_ns
