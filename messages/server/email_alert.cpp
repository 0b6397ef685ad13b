// E-mail alert settings: named form after the transaction header.
#include "messages/server/email_alert.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<EmailAlert> kRegisterEmailAlert(EmailAlert::kClassCode,
                                                                           "EmailAlert");

}  // namespace

kx_stream_ns::ObjectStream& EmailAlert::Stream(ObjectStream& s, int insert) {
  Header::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_core_ns
