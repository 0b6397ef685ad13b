// SAR_Array: the message class that carries a list, a counted array of elements of one message
// class (or of bytes), sent and received as one object.
#include "stream/sar_array.h"

namespace kx_core_ns {

namespace detail {

void ThrowTooManyBytes(uint32_t inStream, uint32_t size) {
  throw kx_stream_ns::StreamUnderflow(
      "attempt to extract more bytes than available storage. # in stream=" +
      std::to_string(inStream) + " type:char[" + std::to_string(size) + "]");
}

}  // namespace detail

}  // namespace kx_core_ns
