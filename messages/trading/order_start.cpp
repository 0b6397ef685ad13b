// The order and fill start and synchronisation messages: named and fast forms.
#include "messages/trading/order_start.h"

#include "messages/trading/extension_attachments.h"
#include "stream/payload_copy.h"
#include "stream/raw_form.h"

namespace kx_core_ns {
namespace {

using kx_stream_ns::StreamableRegistration;

// Registers the message types during static initialisation and holds the stream bodies that need
// more than a plain member list. OrderStart and FillStart carry some fields as keyed attachments
// in the named form, added before CoreClass::Stream writes and taken back after it has read.
// FillSyncComplete and CrossOrder supply trailing data for the fast form, which SyncMessage asks
// for after the header and the block. A non-zero insert means writing, zero means reading.
const StreamableRegistration<OrderStart> kRegisterOrderStart(OrderStart::kClassCode, "OrderStart");
const StreamableRegistration<FillStart> kRegisterFillStart(FillStart::kClassCode, "FillStart");
const StreamableRegistration<FillSeqReqWithKey> kRegisterFillSeqReqWithKey(
    FillSeqReqWithKey::kClassCode, "FillSeqReqWithKey");
const StreamableRegistration<FillSyncComplete> kRegisterFillSync(FillSyncComplete::kClassCode,
                                                                 "FillSyncComplete");
const StreamableRegistration<OrderReq> kRegisterOrderReq(OrderReq::kClassCode, "OrderReq");
const StreamableRegistration<BofPosInquiryReq> kRegisterPosInquiry(BofPosInquiryReq::kClassCode,
                                                                   "BofPosInquiryReq");
const StreamableRegistration<CrossOrder> kRegisterCrossOrder(CrossOrder::kClassCode, "CrossOrder");
const PayloadCopyRegistration<OrderStart> kCopyOrderStart(OrderStart::kClassCode);
const PayloadCopyRegistration<FillStart> kCopyFillStart(FillStart::kClassCode);
const PayloadCopyRegistration<FillSeqReqWithKey> kCopyFillSeqReqWithKey(
    FillSeqReqWithKey::kClassCode);
const PayloadCopyRegistration<OrderReq> kCopyOrderReq(OrderReq::kClassCode);
const PayloadCopyRegistration<BofPosInquiryReq> kCopyPosInquiry(BofPosInquiryReq::kClassCode);
const PayloadCopyRegistration<CrossOrder> kCopyCrossOrder(CrossOrder::kClassCode);

// A value written, and read and dropped.
template <typename T, typename E>
void StreamFixed(kx_stream_ns::ObjectStream& s, int insert, const char* name, T value, E encoding) {
  // The by-value parameter is a local variable, so a constant such as int32_t{1} serves both
  // directions; its type T also selects what is streamed, hence the explicit int32_t and uint64_t
  // at the callers.
  kx_stream_ns::StreamMember(s, insert, name, value, encoding);
}

}  // namespace

kx_stream_ns::ObjectStream& OrderStart::Stream(ObjectStream& s, int insert) {
  // 207 rides in the list for the header only, also when the write throws.
  kx_stream_ns::ScopedAttachments added(*this);
  // The signed field travels as uint32_t and is cast back on reading: -1 goes out as 4294967295
  // and returns as -1.
  if (insert) added.AddValue(kValue207Key, static_cast<uint32_t>(m_attachedValue207));
  CoreClass::Stream(s, insert);
  if (!insert) {
    // The local keeps the member untouched when attachment 207 is absent, so a reused message
    // retains its earlier value.
    uint32_t value = 0;
    if (TakeValueAttachment(*this, kValue207Key, value))
      m_attachedValue207 = static_cast<int32_t>(value);
  }
  StreamFixed(s, insert, "nOrders", int32_t{1}, kx_stream_ns::kPlain);
  // The same statements write and read, so moving one changes the member order in both directions.
  StreamMember(s, insert, "tableSize", tableSize, kx_stream_ns::kPlain);
  StreamFixed(s, insert, "orderMaks", uint64_t{0}, kx_stream_ns::kPlain);
  return s;
}

kx_stream_ns::ObjectStream& FillStart::Stream(ObjectStream& s, int insert) {
  kx_stream_ns::ScopedAttachments added(*this);
  if (insert) {
    added.AddValue(kDownloadTypeKey, m_fillDownloadType);
    added.AddValue(kValue207Key, static_cast<uint32_t>(m_attachedValue207));
  }
  CoreClass::Stream(s, insert);
  if (!insert) {
    // Key 203 is added as the int32_t it is and taken straight into the member, while 207 needs a
    // local because of its cast.
    TakeValueAttachment(*this, kDownloadTypeKey, m_fillDownloadType);
    uint32_t value = 0;
    if (TakeValueAttachment(*this, kValue207Key, value))
      m_attachedValue207 = static_cast<int32_t>(value);
  }
  StreamFixed(s, insert, "numberOfFills", int32_t{0}, kx_stream_ns::kPlain);
  StreamFixed(s, insert, "numberOfPackets", int32_t{0}, kx_stream_ns::kPlain);
  return s;
}

// A std::string cannot be copied as raw bytes, so the name follows the 16-byte block instead of
// being part of it.
void FillSyncComplete::InsertTrailingFaster(FastInsertContext& c) {
  kx_stream_ns::InsertFastString16(c.buffer, m_fillSourceName);
}

void FillSyncComplete::ExtractTrailingFaster(FastExtractContext& c) {
  kx_stream_ns::ExtractFastString16(c.buffer, m_fillSourceName);
}

void BofPosInquiryReq::StreamUnusedDateTimeAccount(ObjectStream& s, int insert) {
  // The zeroed locals supply the written values and receive the read ones, so the message itself
  // is never touched. The place of this rule in kMembers puts the three members between
  // position_type_code and member_id.
  kx_coreutils_ns::KXDate date{};
  kx_coreutils_ns::KXTime time{};
  char account[16] = {};
  StreamMember(s, insert, "pos_date", date, kx_stream_ns::kNested);
  StreamMember(s, insert, "pos_time", time, kx_stream_ns::kNested);
  StreamMember(s, insert, "exchangeClearingAccount", account, kx_stream_ns::kChars);
}

void BofPosInquiryReq::StreamUnusedSessionAndAccounts(ObjectStream& s, int insert) {
  StreamFixed(s, insert, "sessionId", int32_t{-1}, kx_stream_ns::kPlain);
  StreamFixed(s, insert, "vAccount", std::vector<std::string>{}, kx_stream_ns::kSequence);
}

void CrossOrder::InsertTrailingFaster(FastInsertContext& c) {
  // Each order goes through its own InsertFaster, and nothing is added here to mark where one
  // ends, so ExtractTrailingFaster has to read order1, order2 and msgTxt in this same sequence.
  order1.InsertFaster(c);
  order2.InsertFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, msgTxt);
}

void CrossOrder::ExtractTrailingFaster(FastExtractContext& c) {
  order1.ExtractFaster(c);
  order2.ExtractFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, msgTxt);
}

}  // namespace kx_core_ns
