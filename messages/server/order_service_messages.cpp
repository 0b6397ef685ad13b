// Small order-service messages: their named forms.
#include "messages/server/order_service_messages.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

using kx_stream_ns::StreamableRegistration;

// Registers seven small messages by class code, the first four also for payload copy, and gives
// each its named form. Six of them stream the base part and then everything in kMembers.
// OrderKeyMessage instead chooses its members by the type it has just streamed.
const StreamableRegistration<FillSeqReq> kRegisterFillSeqReq(FillSeqReq::kClassCode, "FillSeqReq");
const kx_core_ns::PayloadCopyRegistration<FillSeqReq> kCopyFillSeqReq(FillSeqReq::kClassCode);
const StreamableRegistration<OrderSrvSyncReq> kRegisterSyncReq(OrderSrvSyncReq::kClassCode,
                                                               "OrderSrvSyncReq");
const kx_core_ns::PayloadCopyRegistration<OrderSrvSyncReq> kCopyOrderSrvSyncReq(
    OrderSrvSyncReq::kClassCode);
const StreamableRegistration<Integer> kRegisterInteger(Integer::kClassCode, "Integer");
const kx_core_ns::PayloadCopyRegistration<Integer> kCopyInteger(Integer::kClassCode);
const StreamableRegistration<Key> kRegisterKey(Key::kClassCode, "Key");
const kx_core_ns::PayloadCopyRegistration<Key> kCopyKey(Key::kClassCode);
const StreamableRegistration<OrderKeyMessage> kRegisterOrderKey(OrderKeyMessage::kClassCode,
                                                                "OrderKeyMessage");
const StreamableRegistration<OrderFileType> kRegisterFileType(OrderFileType::kClassCode,
                                                              "OrderFileType");
const StreamableRegistration<OrderFileTypes> kRegisterFileTypes(OrderFileTypes::kClassCode,
                                                                "OrderFileTypes");

}  // namespace

kx_stream_ns::ObjectStream& FillSeqReq::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  // The order comes from kMembers in the header, so a field missing from that list is neither
  // written nor read.
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

kx_stream_ns::ObjectStream& OrderSrvSyncReq::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

kx_stream_ns::ObjectStream& Integer::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

kx_stream_ns::ObjectStream& Key::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  // The three texts go out as server key, low bound and high bound; the bounds are not compared
  // with each other here.
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

kx_stream_ns::ObjectStream& OrderKeyMessage::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  // The test uses the type just written or read.
  StreamMember(s, insert, "msgtype", msgtype, kx_stream_ns::kPlain);
  // Since msgtype goes first, a reader takes the same branch as the writer. Streamed any later, a
  // read would branch on the type the object held before.
  if (msgtype == 1) return s;
  StreamMember(s, insert, "retail", retail, kx_stream_ns::kPlain);
  // A default object has type 3: it passes the first test, streams retail and stops here, so its
  // key is not sent.
  if (msgtype != 2) return s;
  StreamMember(s, insert, "key", key, kx_stream_ns::kText);
  return s;
}

kx_stream_ns::ObjectStream& OrderFileType::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

kx_stream_ns::ObjectStream& OrderFileTypes::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  // The records are handled through the single "files" entry of the list, so this method needs no
  // loop of its own.
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_core_ns
