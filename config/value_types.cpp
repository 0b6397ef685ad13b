// Value types of configuration keys: which typed values a key accepts and how values convert to and
// from text.
#include "config/value_types.h"

#include <array>
#include <cctype>

#include "config/shared_helpers.h"

namespace BriskoNS {

// Accepts an optional minus sign followed by decimal digits only; blanks, a plus sign and other
// characters end the parse with false. The result is written only on success, so a caller keeps
// its old value after a refusal.
bool IntTypeSpec::ParseText(std::string_view text, std::int32_t& out) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  const bool negative = text[0] == '-';
  if (negative) pos = 1;
  // Accumulate the magnitude in 64 bits and stop as soon as it leaves the 32-bit range, so
  // any number of digits is handled without overflow.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    // Before each step the magnitude is at most 2147483648, so ten times that plus a digit fits
    // easily in 64 bits. For "2147483648" the last digit exceeds the limit of 2147483647, while
    // with a minus sign the same digits just reach theirs.
    if (magnitude > limit) return false;
  }
  // The sign is applied in 64 bits, since 2147483648 itself has no 32-bit form.
  out = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return true;
}

bool IntTypeSpec::IsValid(const TypedValue& value) const {
  // get_if looks at the stored kind and converts nothing, so a boolean or an empty value is
  // refused.
  const auto* v = std::get_if<std::int32_t>(&value);
  if (v == nullptr) return false;
  // A limit counts only when its flag is set, and both ends are inclusive.
  return (!hasMin || *v >= minLimit) && (!hasMax || *v <= maxLimit);
}

bool IntTypeSpec::ToText(const TypedValue& value, std::string& text) const {
  const auto* v = std::get_if<std::int32_t>(&value);
  if (v == nullptr) return false;
  // Base 10 needs at most 12 characters, for "-2147483648" and its terminator.
  char buffer[40];
  text = kx_coreutils_ns::IntToText(*v, buffer, 10);
  return true;
}

// Checks the form and the 32-bit range only; the configured limits are left to IsValid.
bool IntTypeSpec::FromText(std::string_view text, TypedValue& value) const {
  std::int32_t n = 0;
  if (!ParseText(text, n)) return false;
  value = n;
  return true;
}

// Compares a lower-case copy with whole words, so "Yes" matches, while "y" and " true" match
// neither list and leave out unchanged.
bool BoolTypeSpec::ParseText(std::string_view text, bool& out) {
  static constexpr std::array<std::string_view, 5> kTrue{"true", "t", "1", "yes", "on"};
  static constexpr std::array<std::string_view, 5> kFalse{"false", "f", "0", "no", "off"};
  std::string lower(text);
  // The cast matters because tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto w : kTrue) {
    if (lower == w) {
      out = true;
      return true;
    }
  }
  for (auto w : kFalse) {
    if (lower == w) {
      out = false;
      return true;
    }
  }
  return false;
}

bool BoolTypeSpec::IsValid(const TypedValue& value) const {
  return std::holds_alternative<bool>(value);
}

bool BoolTypeSpec::ToText(const TypedValue& value, std::string& text) const {
  const auto* v = std::get_if<bool>(&value);
  if (v == nullptr) return false;
  text = *v ? "true" : "false";
  return true;
}

bool BoolTypeSpec::FromText(std::string_view text, TypedValue& value) const {
  // Parsing into a local keeps value and its kind untouched when the text is refused.
  bool b = false;
  if (!ParseText(text, b)) return false;
  value = b;
  return true;
}

bool StringTypeSpec::IsValid(const TypedValue& value) const {
  return std::holds_alternative<std::string>(value);
}

bool StringTypeSpec::ToText(const TypedValue& value, std::string& text) const {
  const auto* v = std::get_if<std::string>(&value);
  if (v == nullptr) return false;
  text = *v;
  return true;
}

// Any text is accepted, the empty one included. The value gets its own copy of the characters, so
// it does not depend on the buffer behind text.
bool StringTypeSpec::FromText(std::string_view text, TypedValue& value) const {
  value = std::string(text);
  return true;
}

}  // namespace BriskoNS
