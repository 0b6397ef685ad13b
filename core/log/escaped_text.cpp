#include "core/log/escaped_text.h"

#include <algorithm>

namespace kx_log {

namespace {

// Only printable ASCII is kept. A byte from 0x80 on may be, alone or as part of a UTF-8
// sequence, a C1 control (0x85 next line, 0x9B CSI) or a line or paragraph separator (U+2028,
// U+2029), which terminals and log viewers act on or split lines at. A backslash is escaped too,
// so a received "\x0A" (four characters) cannot pass for an escaped byte.
bool NeedsEscape(unsigned char c) { return c < 0x20 || c >= 0x7F || c == '\\'; }

}  // namespace

std::string EscapeControlBytes(std::string_view text) {
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return NeedsEscape(static_cast<unsigned char>(c)); }))
    return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!NeedsEscape(byte)) {
      out += c;
      continue;
    }
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

}  // namespace kx_log
