#include "stream/sar_array.h"

#include "stream/class_registry.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {

namespace detail {

void ThrowTooManyBytes(uint32_t inStream, uint32_t size) {
    throw kx_stream_ns::StreamUnderflow(
        "attempt to extract more bytes than available storage. # in stream=" +
        std::to_string(inStream) + " type:char[" + std::to_string(size) + "]");
}

}  // namespace detail

namespace {
const kx_stream_ns::StreamableRegistration<SAR_char> kRegisterSarChar(111, "SAR_char");
const PayloadCopyRegistration<SAR_char> kCopySarChar(111);
}  // namespace

}  // namespace kx_core_ns
