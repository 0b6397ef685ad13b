// Received text made safe for a log line or the audit file: every byte outside printable ASCII
// (below 0x20, 0x7F and above) becomes "\xHH", so no line end, terminal control or separator
// in a key or name, whether in 7 or 8 bits or UTF-8, can start a line of its own; a backslash
// becomes "\x5C", so every "\x" shown starts an escape. Printable ASCII is kept, so ordinary
// text is unchanged.
#pragma once

#include <string>
#include <string_view>

namespace kx_log {

[[nodiscard]] std::string EscapeControlBytes(std::string_view text);

}  // namespace kx_log
