// Opaque data message: the header's fast form followed by the opaque bytes.
#include "messages/server/opaque_data_message.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<OpaqueDataMessage> kRegisterOpaque(
    OpaqueDataMessage::kClassCode, "OpaqueDataMessage");

}  // namespace

void OpaqueDataMessage::InsertFaster(FastInsertContext& c) {
  Header::InsertFaster(c);
  Opaque::InsertBlockFaster(c);
}

void OpaqueDataMessage::ExtractFaster(FastExtractContext& c) {
  Header::ExtractFaster(c);
  Opaque::ExtractBlockFaster(c);
}

}  // namespace kx_core_ns
