// Log-file request and reply: their named forms.
#include "messages/server/log_file_messages.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

// Makes the log-file request and its reply known under their class codes, for streaming and for
// payload copy. Both named forms send the base part and then the members of kMembers.
const kx_stream_ns::StreamableRegistration<LogFileReq> kRegisterLogFileReq(LogFileReq::kClassCode,
                                                                           "LogFileReq");
const kx_core_ns::PayloadCopyRegistration<LogFileReq> kCopyLogFileReq(LogFileReq::kClassCode);
const kx_stream_ns::StreamableRegistration<LogFileReply> kRegisterLogFileReply(
    LogFileReply::kClassCode, "LogFileReply");
const kx_core_ns::PayloadCopyRegistration<LogFileReply> kCopyLogFileReply(LogFileReply::kClassCode);

}  // namespace

kx_stream_ns::ObjectStream& LogFileReq::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  // One list drives writing and reading, so a change to kMembers alters both directions together
  // and must reach both peers.
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

kx_stream_ns::ObjectStream& LogFileReply::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_core_ns
