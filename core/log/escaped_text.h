// Received text made safe for a log line or the audit file: control bytes (below 0x20, and
// 0x7F) become "\xHH", so a line feed or carriage return in a key or name cannot start a line
// of its own; a backslash becomes "\x5C", so every "\x" shown starts an escape. Every other
// byte is kept, so ordinary text is unchanged.
#pragma once

#include <string>
#include <string_view>

namespace kx_log {

[[nodiscard]] std::string EscapeControlBytes(std::string_view text);

}  // namespace kx_log
