// The tunnelled pouch: an object of any class carried inside another as a complete stream of its
// own (prelude, class header, members) behind a length, so a reader that does not know the class
// can pass the bytes on, and one that does creates the object through the class registry.
#pragma once

#include "stream/fast_stream_buffer.h"
#include "stream/object_stream.h"
#include "stream/streamable.h"

namespace kx_stream_ns {

// Pouches read inside pouches on one thread, at most: each level of a received message's
// nesting costs stack, so deeper input is refused (StreamUnderflow) instead of exhausting it.
inline constexpr int kMaxPouchDepth = 64;

// Writes or reads a whole object of any class as a length-prefixed complete stream of its own.
// Reading with `owner` replaces the payload (created through the registry); without it the
// existing payload receives the values and must be of the same class.
void StreamTunnelledPouch(ObjectStream& s, int insert, const char* name, Streamable*& payload,
                          bool owner);
// Writes `payload` as a complete stream into `buffer`, then the buffer into `outer`.
void InsertStreamableIntoBuffer(FastStreamBuffer& buffer, ObjectStream& outer, Streamable& payload);

}  // namespace kx_stream_ns
