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

namespace aenum_detail {
using Accessor = BriskoNS::EnumCollectionHolder* (*)(bool);
// The name of a value of an extensible type: from the collection (built-in rows merged in)
// once a value was set at run time, else from the built-in table.
std::string RuntimeName(Accessor accessor, EnumStaticTable table, int32_t value);
}  // namespace aenum_detail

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

// A type named by its built-in table alone.
template <class Derived>
class AEnumStatic : public AEnumValue<Derived> {
 public:
  using AEnumValue<Derived>::AEnumValue;
  static std::string NameOf(int32_t value) { return EnumValueName(Derived::StaticTable(), value); }
};

// A type whose named collection extends its built-in table at run time.
template <class Derived>
class AEnumRuntime : public AEnumValue<Derived> {
 public:
  using AEnumValue<Derived>::AEnumValue;
  static std::string NameOf(int32_t value) {
    return aenum_detail::RuntimeName(&Derived::CollectionHolder, Derived::StaticTable(), value);
  }
  // Appends the built-in rows missing from the collection (under its lock).
  static bool MergeStaticValues(BriskoNS::RuntimeBriskoEnumCollection& collection) {
    return collection.MergeStaticValues(Derived::StaticTable());
  }
};

class AEnum_ExchIds : public AEnumRuntime<AEnum_ExchIds> {
 public:
  using AEnumRuntime::AEnumRuntime;
  static constexpr const char* kTypeName = "AEnum_ExchIds";
  using NameCompare = int (*)(const char*, const char*);
  static EnumStaticTable StaticTable();
  static BriskoNS::EnumCollectionHolder* CollectionHolder(bool create) {
    return BriskoNS::GetExchIdsCollection(create);
  }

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

class AEnum_Services : public AEnumRuntime<AEnum_Services> {
 public:
  using AEnumRuntime::AEnumRuntime;
  static constexpr const char* kTypeName = "AEnum_Services";
  static EnumStaticTable StaticTable();
  static BriskoNS::EnumCollectionHolder* CollectionHolder(bool create) {
    return BriskoNS::GetServicesCollection(create);
  }
};

class AEnum_ProdIDs : public AEnumRuntime<AEnum_ProdIDs> {
 public:
  using AEnumRuntime::AEnumRuntime;
  static constexpr const char* kTypeName = "AEnum_ProdIDs";
  static EnumStaticTable StaticTable();
  static BriskoNS::EnumCollectionHolder* CollectionHolder(bool create) {
    return BriskoNS::GetProdIDsCollection(create);
  }
};

class AEnum_LoginTypes : public AEnumStatic<AEnum_LoginTypes> {
 public:
  using AEnumStatic::AEnumStatic;
  static constexpr const char* kTypeName = "AEnum_LoginTypes";
  static EnumStaticTable StaticTable();
};

class AEnum_Clients : public AEnumStatic<AEnum_Clients> {
 public:
  using AEnumStatic::AEnumStatic;
  static constexpr const char* kTypeName = "AEnum_Clients";
  static EnumStaticTable StaticTable();
};

// The name of a service or client code into out (emptied when there is none); out's characters.
const char* GetServiceName(int32_t code, std::string& out);
const char* GetClientName(int32_t code, std::string& out);

}  // namespace kx_core_ns
