// The status packet and its list: named and fast forms with the flag and nested-packet
// attachments.
#include "messages/server/status_pkt.h"

#include "messages/server/value_names.h"
#include "stream/payload_copy.h"
#include "stream/stream_exceptions.h"
#include "stream/tunnelled_pouch.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<StatusPKT> kRegisterStatusPKT(StatusPKT::kClassCode,
                                                                         "StatusPKT");
const kx_stream_ns::StreamableRegistration<SAR_StatusPKT> kRegisterStatusPKTList(
    SAR_StatusPKT::kClassCode, "SAR_StatusPKT");
const kx_core_ns::PayloadCopyRegistration<SAR_StatusPKT> kCopyStatusPKTList(
    SAR_StatusPKT::kClassCode);

// Nested packets nest in turn; the depth of one thread's decoding is bounded, so a short
// message of nested lists cannot exhaust the stack.
thread_local int t_nestingDepth = 0;

struct NestingLevel {
  NestingLevel() { ++t_nestingDepth; }
  ~NestingLevel() { --t_nestingDepth; }
  bool TooDeep() const { return t_nestingDepth > kx_stream_ns::kMaxPouchDepth; }
};

}  // namespace

std::string StatusPKT::EncodeNestedPackets() const { return EncodeValue(nestedPackets); }

void StatusPKT::TakeNestedPackets() {
  std::string bytes;
  if (!GetAttachment(kNestedPacketsKey, bytes)) return;
  RemoveAttachment(kNestedPacketsKey);
  NestingLevel level;
  if (level.TooDeep()) return;
  NTLSStorage::FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  kx_stream_ns::ObjectStream s(view, false);
  try {
    s.Extract("value", nestedPackets);
  } catch (const kx_stream_ns::StreamUnderflow&) {
    // What was read stays; the message itself reads on.
  }
}

void StatusPKT::StreamStatus(ObjectStream& s, int insert) {
  StreamEnumMember(s, insert, "status", status, ValueNames::kServerStatusCodes);
}
void StatusPKT::StreamClntStatus(ObjectStream& s, int insert) {
  StreamEnumMember(s, insert, "clnt_status", clnt_status, ValueNames::kClntStatus);
}
void StatusPKT::StreamCltCode(ObjectStream& s, int insert) {
  StreamEnumMember(s, insert, "iCltCode", iCltCode, ValueNames::kClients);
}
void StatusPKT::StreamExchange(ObjectStream& s, int insert) {
  StreamEnumMember(s, insert, "exchange", exchange, ValueNames::kExchIds);
}

kx_stream_ns::ObjectStream& StatusPKT::Stream(ObjectStream& s, int insert) {
  if (insert) {
    {
      kx_stream_ns::ScopedAttachments scoped(*this);
      scoped.AddValue(kStatusFlagsKey, statusFlags);
      if (!nestedPackets.empty()) scoped.Add(kNestedPacketsKey, EncodeNestedPackets());
      CoreClass::Stream(s, insert);
    }
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
  // Neither key stays, also when the read ends early: a nested packet read in part is kept.
  struct DropKeys {
    StatusPKT& packet;
    ~DropKeys() {
      packet.RemoveAttachment(kStatusFlagsKey);
      packet.RemoveAttachment(kNestedPacketsKey);
    }
  } drop{*this};
  CoreClass::Stream(s, insert);
  (void)GetAttachmentValue(kStatusFlagsKey, statusFlags, true);
  StreamMembers(s, insert, *this, kMembers);
  TakeNestedPackets();
  return s;
}

void StatusPKT::InsertFaster(FastInsertContext& c) {
  {
    kx_stream_ns::ScopedAttachments scoped(*this);
    if (!nestedPackets.empty()) scoped.Add(kNestedPacketsKey, EncodeNestedPackets());
    CoreClass::InsertFaster(c);
  }
  Block::InsertBlockFaster(c);
}

void StatusPKT::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  TakeNestedPackets();
}

}  // namespace kx_core_ns
