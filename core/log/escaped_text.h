// Received text made safe for a log line or the audit file, with names kept as given: control
// bytes (below 0x20, 0x7F), C1 controls (0x80-0x9F alone, U+0080-U+009F in UTF-8), the UTF-8 line
// and paragraph separators (U+2028, U+2029) and every byte that is not part of a well-formed
// UTF-8 sequence become "\xHH", so no line end or terminal control can start a line of its own;
// a backslash becomes "\x5C", so every "\x" shown starts an escape. Printable ASCII and every
// other well-formed UTF-8 character ("Jörg") stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace kx_log {

[[nodiscard]] std::string EscapeControlBytes(std::string_view text);

}  // namespace kx_log
