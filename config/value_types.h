// Value types of configuration keys: which typed values a key accepts and how values
// convert to and from text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/typed_value.h"

namespace BriskoNS {

class TypeSpecBase {
 public:
  virtual ~TypeSpecBase() = default;
  virtual bool IsValid(const TypedValue& value) const = 0;
  // False, text untouched, when the value is not of this type's kind.
  virtual bool ToText(const TypedValue& value, std::string& text) const = 0;
  // False, value untouched, when the text does not convert. Limits are not applied here.
  virtual bool FromText(std::string_view text, TypedValue& value) const = 0;
  virtual int TypeCode() const = 0;
  virtual const char* TypeName() const = 0;
};

class IntTypeSpec : public TypeSpecBase {
 public:
  bool IsValid(const TypedValue& value) const override;
  bool ToText(const TypedValue& value, std::string& text) const override;
  bool FromText(std::string_view text, TypedValue& value) const override;
  int TypeCode() const override { return 0; }
  const char* TypeName() const override { return "int"; }

  void SetMinLimit(std::int32_t limit) {
    minLimit = limit;
    hasMin = true;
  }
  void SetMaxLimit(std::int32_t limit) {
    maxLimit = limit;
    hasMax = true;
  }

  // Strict decimal: optional leading '-', digits only, within the 32-bit range.
  // A lone "-" gives 0 (its digit run is empty and reaches the end).
  static bool ParseText(std::string_view text, std::int32_t& out);

  std::int32_t minLimit = 0;
  std::int32_t maxLimit = 0;
  bool hasMin = false;
  bool hasMax = false;
};

class BoolTypeSpec : public TypeSpecBase {
 public:
  bool IsValid(const TypedValue& value) const override;
  bool ToText(const TypedValue& value, std::string& text) const override;
  bool FromText(std::string_view text, TypedValue& value) const override;
  int TypeCode() const override { return 1; }
  const char* TypeName() const override { return "bool"; }

  // "true"/"t"/"1"/"yes"/"on" and "false"/"f"/"0"/"no"/"off", compared without case.
  static bool ParseText(std::string_view text, bool& out);
};

class StringTypeSpec : public TypeSpecBase {
 public:
  bool IsValid(const TypedValue& value) const override;
  bool ToText(const TypedValue& value, std::string& text) const override;
  bool FromText(std::string_view text, TypedValue& value) const override;
  int TypeCode() const override { return 2; }
  const char* TypeName() const override { return "string"; }
};

}  // namespace BriskoNS
