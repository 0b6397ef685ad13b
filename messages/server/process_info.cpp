// The process information record and its list: named and fast forms.
#include "messages/server/process_info.h"

#include "messages/server/value_names.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

// Streams one process information record in named and fast form, and registers the list type that
// holds such records. Each form starts with the base part, but the nested process comes first
// among the named members and last in the fast form.
const kx_stream_ns::StreamableRegistration<ProcessInfo> kRegisterProcessInfo(
    ProcessInfo::kClassCode, "ProcessInfo");
const kx_stream_ns::StreamableRegistration<SAR_ProcessInfo> kRegisterProcessInfoList(
    SAR_ProcessInfo::kClassCode, "SAR_ProcessInfo");
const kx_core_ns::PayloadCopyRegistration<SAR_ProcessInfo> kCopyProcessInfoList(
    SAR_ProcessInfo::kClassCode);

}  // namespace

void ProcessInfo::StreamInfoCode(ObjectStream& s, int insert) {
  StreamEnumMember(s, insert, "iInfoCode", iInfoCode, ValueNames::kProcessInfoCodes);
}

kx_stream_ns::ObjectStream& ProcessInfo::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void ProcessInfo::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  // The nested process is not part of the fixed block, so it writes itself after it. ExtractFaster
  // must read in this same order.
  stProcess.InsertFaster(c);
}

void ProcessInfo::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  stProcess.ExtractFaster(c);
}

}  // namespace kx_core_ns
