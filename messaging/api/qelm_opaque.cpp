// The raw-bytes message object and its registration under class code 2.
#include "messaging/api/qelm_opaque.h"

#include "stream/class_registry.h"

namespace kx_stream_ns {
namespace {

const StreamableRegistration<QELmOpaque> kRegisterQELmOpaque(QELmOpaque::kClassCode, "QELmOpaque");

}  // namespace

ObjectStream& QELmOpaque::Stream(ObjectStream& s, int insert) {
  Streamable::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_stream_ns
