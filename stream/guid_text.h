// Text forms of a 16-byte GUID as the messages and logs show it.
#pragma once

#include <cstdint>
#include <string>

namespace kx_stream_ns {

// Text forms of a GUID: 0 standard upper-case text, 1 the 16 bytes, 2 the compact 22-character
// form ("0" for the nil GUID); any other form gives an empty text.
[[nodiscard]] std::string GuidToText(const uint8_t (&guid)[16], int form);

}  // namespace kx_stream_ns
