// The process record: its named and fast forms.
#include "messages/server/process.h"

#include "messages/server/value_names.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

// Moves a process record through a stream in two forms. The named form sends the base and then the
// members in kMembers, with the service going through StreamService and its table of names. The
// fast form sends the base and then the fixed block, and its read follows the order of its write.
const kx_stream_ns::StreamableRegistration<Process> kRegisterProcess(Process::kClassCode,
                                                                     "Process");
const kx_core_ns::PayloadCopyRegistration<Process> kCopyProcess(Process::kClassCode);

}  // namespace

void Process::StreamService(ObjectStream& s, int insert) {
  StreamEnumMember(s, insert, "iService", iService, ValueNames::kServices);
}

kx_stream_ns::ObjectStream& Process::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void Process::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
}

void Process::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
}

}  // namespace kx_core_ns
