// The key-exchange fields of the connection and parameter messages on the named path: the
// 512-byte parameter field, whole or in part as the process-wide setting says, and the bound of
// the lengths that count their valid bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/object_stream.h"

namespace kx_core_ns {

// The 512-byte parameter field on the named path: under `name` as a byte array of 512 elements
// when the setting is on, else its first 256 bytes as the character array "tmpBuf", which on
// reading replace the first 256 bytes and leave the rest of the field as it was.
void StreamDHParameterField(kx_stream_ns::ObjectStream& s, int insert, const char* name,
                            unsigned char (&field)[512]);

// Refuses (StreamUnderflow) a length read from the wire that exceeds the field it counts.
void CheckFieldLength(uint32_t length, size_t capacity, const char* name);

}  // namespace kx_core_ns
