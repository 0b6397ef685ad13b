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
  [[nodiscard]] virtual bool IsValid(const TypedValue& value) const = 0;
  // False, text untouched, when the value is not of this type's kind.
  [[nodiscard]] virtual bool ToText(const TypedValue& value, std::string& text) const = 0;
  // False, value untouched, when the text does not convert. Limits are not applied here.
  [[nodiscard]] virtual bool FromText(std::string_view text, TypedValue& value) const = 0;
  [[nodiscard]] virtual int TypeCode() const = 0;
  [[nodiscard]] virtual const char* TypeName() const = 0;
};

class IntTypeSpec : public TypeSpecBase {
 public:
  [[nodiscard]] bool IsValid(const TypedValue& value) const override;
  [[nodiscard]] bool ToText(const TypedValue& value, std::string& text) const override;
  [[nodiscard]] bool FromText(std::string_view text, TypedValue& value) const override;
  [[nodiscard]] int TypeCode() const override { return 0; }
  [[nodiscard]] const char* TypeName() const override { return "int"; }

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
  [[nodiscard]] static bool ParseText(std::string_view text, std::int32_t& out);

  std::int32_t minLimit = 0;
  std::int32_t maxLimit = 0;
  bool hasMin = false;
  bool hasMax = false;
};

class BoolTypeSpec : public TypeSpecBase {
 public:
  [[nodiscard]] bool IsValid(const TypedValue& value) const override;
  [[nodiscard]] bool ToText(const TypedValue& value, std::string& text) const override;
  [[nodiscard]] bool FromText(std::string_view text, TypedValue& value) const override;
  [[nodiscard]] int TypeCode() const override { return 1; }
  [[nodiscard]] const char* TypeName() const override { return "bool"; }

  // "true"/"t"/"1"/"yes"/"on" and "false"/"f"/"0"/"no"/"off", compared without case.
  [[nodiscard]] static bool ParseText(std::string_view text, bool& out);
};

class StringTypeSpec : public TypeSpecBase {
 public:
  [[nodiscard]] bool IsValid(const TypedValue& value) const override;
  [[nodiscard]] bool ToText(const TypedValue& value, std::string& text) const override;
  [[nodiscard]] bool FromText(std::string_view text, TypedValue& value) const override;
  [[nodiscard]] int TypeCode() const override { return 2; }
  [[nodiscard]] const char* TypeName() const override { return "string"; }
};

}  // namespace BriskoNS
