// Order status and give-up: named forms, the status's message source as attachment 244.
#include "messages/trading/order_status.h"

#include "messages/trading/extension_attachments.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

// Registers both messages and streams OrderStatus, whose message source travels as an attachment
// while its other fields go through the member list.
const kx_stream_ns::StreamableRegistration<OrderStatus> kRegisterOrderStatus(
    OrderStatus::kClassCode, "OrderStatus");
const kx_stream_ns::StreamableRegistration<Giveup> kRegisterGiveup(Giveup::kClassCode, "Giveup");
const PayloadCopyRegistration<OrderStatus> kCopyOrderStatus(OrderStatus::kClassCode);
const PayloadCopyRegistration<Giveup> kCopyGiveup(Giveup::kClassCode);

}  // namespace

kx_stream_ns::ObjectStream& OrderStatus::Stream(ObjectStream& s, int insert) {
  if (insert) {
    // Declared before values, so it is destroyed after it and outlasts the write that uses its
    // view.
    const kx_stream_ns::PlainValueBytes<decltype(m_messageSource)> source(m_messageSource);
    kx_stream_ns::WrittenValues<kMessageSourceKey> values;
    values.Add(kMessageSourceKey, source.View());
    // Takes the place of CoreClass::Stream when writing; the members must follow it, as the read
    // path expects them after the core part.
    StreamOutWithValues(s, values.View());
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  TakeValueAttachment(*this, kMessageSourceKey, m_messageSource);
  return s;
}

}  // namespace kx_core_ns
