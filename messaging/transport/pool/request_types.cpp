// Nested references and handle fields of the request record types.
#include "messaging/transport/pool/request_types.h"

namespace kx_smq_ns {
namespace {
// Maps a request type to the payload offsets where its record holds 8-byte references, as spans
// over constant tables; HandleFields falls back on NestedReferences.
constexpr uint32_t kBlockPlaces[] = {0,  8,  16, 24, 32,  40,  48,  56, 64,
                                     72, 80, 88, 96, 104, 112, 120, 128};
constexpr uint32_t kAt0[] = {0};
constexpr uint32_t kAt8[] = {8};
constexpr uint32_t kAt32[] = {32};
constexpr uint32_t kAt0And8[] = {0, 8};
}  // namespace

std::span<const uint32_t> NestedReferences(uint32_t type) {
  switch (type) {
    case request::kDestinationBlock:
      // Seventeen places fill the record: the last starts at 128 and ends at 136, its full size.
      return kBlockPlaces;
    case request::kSubjectRecord:
    case request::kResolveRequest:
    case request::kPgmResolveRequest:
      return kAt0;
    case request::kDestinationList:
    case request::kPublisherResolver:
    case request::kTaskHandle:
      return kAt8;
    case request::kForwardRequest:
    case request::kOutboundStore:
    case request::kPgmForward:
      return kAt0And8;
    case request::kPgmResolver:
      return kAt32;
    default:
      return {};
  }
}

// An offload send request has a place at 0 that must start empty, though NestedReferences lists
// nothing for that type.
std::span<const uint32_t> HandleFields(uint32_t type) {
  switch (type) {
    case request::kOffloadSend:
    case request::kResolveRequest:
      return kAt0;
    default:
      return NestedReferences(type);
  }
}

}  // namespace kx_smq_ns
