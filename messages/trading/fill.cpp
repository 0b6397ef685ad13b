// Fill, its modification record and its status: named and fast forms, with the added fields as
// attachments and the routing part in its member form.
#include "messages/trading/fill.h"

#include "messages/trading/extension_attachments.h"
#include "messages/trading/order_source_rules.h"
#include "stream/payload_copy.h"
#include "stream/raw_form.h"

namespace kx_core_ns {
namespace {

using kx_stream_ns::StreamableRegistration;

// These namespace-scope objects exist for their constructors, which run during static
// initialization and take the class code, with the class name for the stream registrations. The
// three classes each have a pair: one StreamableRegistration and one PayloadCopyRegistration.
const StreamableRegistration<FillModificationUserData> kRegisterModification(
    FillModificationUserData::kClassCode, "FillModificationUserData");
const StreamableRegistration<Fill> kRegisterFill(Fill::kClassCode, "Fill");
const StreamableRegistration<FillStatus> kRegisterFillStatus(FillStatus::kClassCode, "FillStatus");
const PayloadCopyRegistration<FillModificationUserData> kCopyModification(
    FillModificationUserData::kClassCode);
const PayloadCopyRegistration<Fill> kCopyFill(Fill::kClassCode);
const PayloadCopyRegistration<FillStatus> kCopyFillStatus(FillStatus::kClassCode);

}  // namespace

// ---- FillModificationUserData ----

kx_stream_ns::ObjectStream& FillModificationUserData::Stream(ObjectStream& s, int insert) {
  // StreamOutWithValues stands in for CoreClass::Stream on a write, so the class part still comes
  // before the members, as the read expects. An empty text adds no attachment 145.
  if (insert) {
    kx_stream_ns::WrittenValues<kText145Key> values;
    if (!m_attachedText145.empty()) values.Add(kText145Key, m_attachedText145);
    StreamOutWithValues(s, values.View());
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  // Without attachment 145 the text keeps the value it had before the read. When found, it leaves
  // the list, so it is not held both there and in the field.
  TakeTextAttachment(*this, kText145Key, m_attachedText145);
  return s;
}

// Here the text follows the block as a string of its own instead of travelling as attachment 145.
// ExtractFaster has to read the three parts in the same order.
void FillModificationUserData::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, m_attachedText145);
}

void FillModificationUserData::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, m_attachedText145);
}

// ---- Fill ----

int32_t Fill::TransactionNumber() {
  // A missing and an undecodable attachment both give 0, so the result does not tell them from a
  // stored 0.
  int32_t number = 0;
  if (!GetAttachmentValue(kTransactionNumberKey, number, false)) return 0;
  return number;
}

// Keeps the two copies in step: 4711 goes into attachment 209 as a value and into the text as
// "4711". The named form sends the value and the fast form writes the text, so changing one alone
// would make the forms disagree.
void Fill::SetTransactionNumber(int32_t number) {
  bool stored = false;
  SetAttachmentValue(kTransactionNumberKey, number, stored);
  m_transactionNumberText = std::to_string(number);
}

kx_stream_ns::ObjectStream& Fill::Stream(ObjectStream& s, int insert) {
  if (!insert) {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    // The routing attachments were written first: taken last, they come off the end of the list.
    TakeNamedAttachments();
    CompleteRoutingRead(*this, ExchangeMgtForm::kMembers);
    // Has to follow StreamMembers, which reads m_firstSourceAppliedToOrder. The other two
    // arguments are not in kMembers, so a named read gets them here.
    DeriveSourcesApplied(m_firstSourceAppliedToOrder, m_firstSourceCode, m_sourcesAppliedMask);
    return s;
  }
  // The routing attachments ride in the list for this write only, also when it throws.
  struct Cleanup {
    Fill& fill;
    ~Cleanup() { fill.RemoveRoutingAttachments(fill); }
  } cleanup{*this};
  // Set before the routing part is encoded from this fill; InsertFaster keeps the same order.
  SetRoutingKeyText(m_exchangeClearingAccount);
  // The routing values enter the list as the routing part puts them; the added fields go
  // straight into the written list.
  kx_stream_ns::WrittenValues<kApplicationIdKey, kBrokerKey, kCompanyKey, kCaretakerKey,
                              kPreviousCaretakerKey, kOriginalCaretakerKey, kRoutingKeyKey,
                              kText150Key, kDate186Key, kByte213Key, kText233Key, kText242Key,
                              kText243Key, kText245Key, kPassingStateKey>
      values;
  const RoutingValueBytes routing(*this);
  KeepRoutingValues(values, routing, ExchangeMgtForm::kMembers);
  // The encoded values are named locals because View() of a DateValueBytes points into the object
  // itself, which must outlive the write in StreamOutWithValues.
  const DateValueBytes date186(m_attachedDate186);
  const kx_stream_ns::PlainValueBytes<int8_t> byte213(m_attachedByte213);
  const kx_stream_ns::PlainValueBytes<int32_t> passingState(m_orderPassingState);
  // Text 150 is added when it is not empty; the other texts are handed to Add whatever their
  // length.
  if (!m_attachedText150.empty()) values.Add(kText150Key, m_attachedText150);
  values.Add(kDate186Key, date186.View());
  values.Add(kByte213Key, byte213.View());
  values.Add(kText233Key, m_attachedText233);
  values.Add(kText242Key, m_attachedText242);
  values.Add(kText243Key, m_attachedText243);
  values.Add(kText245Key, m_attachedText245);
  values.Add(kPassingStateKey, passingState.View());
  StreamOutWithValues(s, values.View());
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void Fill::StreamTransactionNumber(ObjectStream& s, int insert) {
  if (insert) {
    s.Insert("transactionNumberToTheWireAsInt", TransactionNumber());
    return;
  }
  int32_t number = 0;
  s.Extract("transactionNumberToTheWireAsInt", number);
  // Zero means no number, as in TransactionNumber(), so attachment 209 and the text stay as they
  // are.
  if (number == 0) return;
  // A received 209 that already holds the number keeps its bytes, so the fill writes back
  // what it read.
  if (TransactionNumber() == number)
    m_transactionNumberText = std::to_string(number);
  else
    SetTransactionNumber(number);
}

// The one-byte field travels as a 32-bit integer: 'B' goes out as 66 in ASCII. A received 300 does
// not fit a char and is refused instead of being cut to 44.
void Fill::StreamBuySell(ObjectStream& s, int insert) {
  StreamPlainSignExtended<int32_t>(s, insert, "buy_sell", buy_sell);
}

// Same widening for a 16-bit field: 500 goes out as the 32-bit 500, and a received 40000 is
// refused because it exceeds 32767.
void Fill::StreamCombCode(ObjectStream& s, int insert) {
  StreamPlainSignExtended<int32_t>(s, insert, "fill_cmb_code", fill_cmb_code);
}

void Fill::StreamDummyPrice(ObjectStream& s, int insert) {
  int32_t dummyPrice = 0;
  StreamMember(s, insert, "dummyPrice", dummyPrice, kx_stream_ns::kPlain);
}

// Taken in the reverse of their write order: each attachment then comes off the end of the
// list.
void Fill::TakeNamedAttachments() {
  // Covers keys 254 down to 233; the lines below go on downwards with 213, 208, 186 and 150.
  TakeFastAttachments();
  TakeValueAttachment(*this, kByte213Key, m_attachedByte213);
  TakeValueAttachment(*this, kIdentityTableKey, m_identityRoutingTable);
  TakeDateAttachment(*this, kDate186Key, m_attachedDate186);
  TakeTextAttachment(*this, kText150Key, m_attachedText150);
}

// These five fields are attachments in both forms, so both reads call this. In the fast form date
// 186 and byte 213 lie in the block and text 150 is a separate string, so they are not taken here.
void Fill::TakeFastAttachments() {
  TakeValueAttachment(*this, kPassingStateKey, m_orderPassingState);
  TakeTextAttachment(*this, kText245Key, m_attachedText245);
  TakeTextAttachment(*this, kText243Key, m_attachedText243);
  TakeTextAttachment(*this, kText242Key, m_attachedText242);
  TakeTextAttachment(*this, kText233Key, m_attachedText233);
}

void Fill::InsertFaster(FastInsertContext& c) {
  // Kept in a local because AddedAttachment holds a view, which must stay valid through the call.
  const std::string passingState = CoreClass::EncodeValue(m_orderPassingState);
  InsertFasterWithAttachments(*this, c,
                              {{kText233Key, m_attachedText233},
                               {kText242Key, m_attachedText242},
                               {kText243Key, m_attachedText243},
                               {kText245Key, m_attachedText245},
                               {kPassingStateKey, passingState}});
  Block::InsertBlockFaster(c);
  SetRoutingKeyText(m_exchangeClearingAccount);
  InsertRoutingFaster(c.buffer);
  srs.InsertFaster(c);
  m_fillModificationUserData.InsertFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, user_name);
  kx_stream_ns::InsertFastString16(c.buffer, m_attachedText150);
  m_identityRoutingTable.InsertFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, m_transactionNumberText);
}

void Fill::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  ExtractRoutingFaster(c.buffer);
  srs.ExtractFaster(c);
  m_fillModificationUserData.ExtractFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, user_name);
  kx_stream_ns::ExtractFastString16(c.buffer, m_attachedText150);
  m_identityRoutingTable.ExtractFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, m_transactionNumberText);
  // CoreClass::ExtractFaster has put the five attachments into the list; they move to their fields
  // here, or the next write would find them in both places.
  TakeFastAttachments();
  DeriveSourcesApplied(m_firstSourceAppliedToOrder, m_firstSourceCode, m_sourcesAppliedMask);
}

// ---- FillStatus ----

kx_stream_ns::ObjectStream& FillStatus::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

// The block, holding status and message text, precedes the fill here, while the named form puts
// the fill between the two.
void FillStatus::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  m_fill.InsertFaster(c);
}

// The nested call also takes the fill's own attachments and derives its source fields, so nothing
// is left to do afterwards.
void FillStatus::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  m_fill.ExtractFaster(c);
}

}  // namespace kx_core_ns
