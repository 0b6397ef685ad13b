// Number parsing of the messaging library's texts.
#include "messaging/transport/sys/parse_int64.h"

namespace kxm::sys {

namespace {
// Gives -1 for whatever is not a digit of the base, the terminating zero included, which is what
// ends the loop in ParseDigits.
int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint64_t ParseDigits(const char* text, int base, const char** end) {
  uint64_t value = 0;
  const char* p = text;
  // A null text skips the loop and gives 0. In base 16, "1f" gives 1, then 1 * 16 + 15 = 31.
  for (int d; p && (d = DigitValue(*p, base)) >= 0; ++p)
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  if (end) *end = p;
  return value;
}
}  // namespace

uint64_t ParseDecimalUInt64(const char* text, const char** end) {
  return ParseDigits(text, 10, end);
}

int64_t ParseHexInt64(const char* text, const char** end) {
  return static_cast<int64_t>(ParseDigits(text, 16, end));
}

int64_t ParseInt64(const char* text, int base, const char** end) {
  if (end) *end = text;
  if (!text || (base != 10 && base != 16)) return 0;
  const bool negative = *text == '-';
  const char* digits = negative ? text + 1 : text;
  const char* stop = digits;
  const uint64_t magnitude = ParseDigits(digits, base, &stop);
  // For a lone "-" the end stays at the sign, as set above, and not behind it.
  if (stop == digits) return 0;
  if (end) *end = stop;
  // Negating as unsigned avoids signed overflow, so "-9223372036854775808" comes out as the
  // smallest int64_t.
  return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

}  // namespace kxm::sys
