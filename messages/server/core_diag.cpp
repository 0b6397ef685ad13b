// The diagnostics message: its named form.
#include "messages/server/core_diag.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<CoreDiag> kRegisterCoreDiag(CoreDiag::kClassCode,
                                                                       "CoreDiag");

}  // namespace

kx_stream_ns::ObjectStream& CoreDiag::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_core_ns
