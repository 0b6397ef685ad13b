// Number parsing of the messaging library's texts.
#include "messaging/transport/sys/parse_int64.h"

namespace kxm::sys {

namespace {
int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

int64_t ParseInt64(const char* text, int base, const char** end) {
  if (end) *end = text;
  if (!text || (base != 10 && base != 16)) return 0;
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  uint64_t value = 0;
  for (int d; (d = DigitValue(*p, base)) >= 0; ++p)
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  if (end) *end = p;
  return static_cast<int64_t>(negative ? 0 - value : value);
}

}  // namespace kxm::sys
