// The data-stream messages: their named forms and registrations.
#include "messages/server/data_stream_messages.h"

#include "messages/crypto/dh_parameter_field.h"
#include "stream/class_registry.h"

namespace kx_datastream_ns {
namespace {

// Registers the four data-stream messages during static initialization and defines their named
// forms, the set-up pair in one namespace and the block with its acknowledgement in another. Every
// Stream handles the base part first and then the class's member list, so writer and reader follow
// one order. The data block alone adds a check after reading.
const kx_stream_ns::StreamableRegistration<DataStreamSetupRequest> kRegisterDataStreamSetupRequest(
    DataStreamSetupRequest::kClassCode, "DataStreamSetupRequest");
const kx_stream_ns::StreamableRegistration<DataStreamSetupResponse> kRegisterResponse(
    DataStreamSetupResponse::kClassCode, "DataStreamSetupResponse");

}  // namespace

kx_stream_ns::ObjectStream& DataStreamSetupRequest::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

kx_stream_ns::ObjectStream& DataStreamSetupResponse::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_datastream_ns

namespace datastream_internal_ns {
namespace {

const kx_stream_ns::StreamableRegistration<DataStreamData> kRegisterData(DataStreamData::kClassCode,
                                                                         "DataStreamData");
const kx_stream_ns::StreamableRegistration<DataStreamAck> kRegisterAck(DataStreamAck::kClassCode,
                                                                       "DataStreamAck");

}  // namespace

kx_stream_ns::ObjectStream& DataStreamData::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  // Runs after the members because m_datasize is the last of them. A size of 2048 passes and 2049
  // is refused, so code that uses the size after a successful read stays within m_data. The check
  // is made on reading only.
  if (!insert) kx_core_ns::CheckFieldLength(m_datasize, kBlockSize, "m_datasize");
  return s;
}

kx_stream_ns::ObjectStream& DataStreamAck::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace datastream_internal_ns
