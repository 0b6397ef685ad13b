// Net positions, their list and their filter: named forms.
#include "messages/trading/net_position.h"

namespace kx_core_ns {
namespace {

using namespace kx_stream_ns;

const StreamableRegistration<NetPositionFilter> kRegisterFilter(NetPositionFilter::kClassCode,
                                                                "NetPositionFilter");
const StreamableRegistration<NetPosition> kRegisterNetPosition(NetPosition::kClassCode,
                                                               "NetPosition");
const StreamableRegistration<NetPositionList> kRegisterNetPositionList(NetPositionList::kClassCode,
                                                                       "NetPositionList");

}  // namespace

ObjectStream& NetPositionFilter::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  // One call serves both directions by walking kMembers, so reading and writing cannot drift apart
  // in order. The base part comes first in both.
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

ObjectStream& NetPosition::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

ObjectStream& NetPositionList::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  // A single member needs no member list. The elements are NetPosition objects, so a change to
  // that class's kMembers also changes what this list sends and accepts.
  StreamMember(s, insert, "list", list, kSequence);
  return s;
}

}  // namespace kx_core_ns
