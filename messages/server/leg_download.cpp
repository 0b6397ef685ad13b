// Leg downloads, spread types and net-position replies: their named forms.
#include "messages/server/leg_download.h"

#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

using namespace kx_stream_ns;

// Static registration objects tie each class code to its class and name during static
// initialisation; LegDownload alone also gets a payload copy registration. Each Stream method
// below serves both directions, with insert choosing between writing and reading. It handles the
// base part first and then the members, so both sides meet the values in the same order.
const StreamableRegistration<LegDownload> kRegisterLegDownload(LegDownload::kClassCode,
                                                               "LegDownload");
const StreamableRegistration<SpreadType> kRegisterSpreadType(SpreadType::kClassCode, "SpreadType");
const StreamableRegistration<NetPositionReply> kRegisterReply(NetPositionReply::kClassCode,
                                                              "NetPositionReply");
const PayloadCopyRegistration<LegDownload> kCopyLegDownload(LegDownload::kClassCode);

}  // namespace

ObjectStream& LegDownload::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

// Reading keeps the values read so far when the data ends early.
ObjectStream& SpreadType::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMember(s, insert, "mExchId", mExchId, kPlain);
  s.Comment("set: mSpreads");
  if (insert) {
    // The count goes ahead of the entries because the reader uses it to decide how many to take.
    s.InsertCompressed("size", static_cast<uint32_t>(mSpreads.size()));
    for (int16_t v : mSpreads) s.Insert("(assoc entry)", int32_t{v});
    return s;
  }
  uint32_t count = 0;
  s.ExtractCompressed("size", count);
  // Without this, values already held would mix with those read.
  mSpreads.clear();
  for (uint32_t i = 0; i < count; ++i) {
    int32_t v = 0;
    s.Extract("(assoc entry)", v);
    // The set drops repeats, so entries 5, 5 and 7 under a count of 3 leave two elements.
    mSpreads.insert(static_cast<int16_t>(v));
  }
  return s;
}

ObjectStream& NetPositionReply::Stream(ObjectStream& s, int insert) {
  Header::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_core_ns
