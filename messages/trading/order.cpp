// Order: named and fast forms, with the added fields as attachments and the routing part in its
// member form.
#include "messages/trading/order.h"

#include <cassert>
#include <initializer_list>

#include "messages/trading/extension_attachments.h"
#include "messages/trading/order_source_rules.h"
#include "stream/payload_copy.h"
#include "stream/raw_form.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<Order> kRegisterOrder(Order::kClassCode, "Order");
const kx_stream_ns::StreamableRegistration<SAR_Order> kRegisterOrderList(SAR_Order::kClassCode,
                                                                         "SAR_Order");
// Separate from the stream registrations above: both the order and its list are registered for
// payload copying under the same class codes that they stream with.
const PayloadCopyRegistration<Order> kCopyOrder(Order::kClassCode);
const PayloadCopyRegistration<SAR_Order> kCopyOrderList(SAR_Order::kClassCode);

}  // namespace

kx_stream_ns::ObjectStream& Order::Stream(ObjectStream& s, int insert) {
  if (!insert) {
    {
      // The list's entries under the order's keys go to their fields after the members.
      kx_stream_ns::AttachmentTaker take(*this, s, NamedKeys{});
      // The members must be read before the attachments are taken, because the default for
      // attachment 219 is worked out from m_firstSourceAppliedToOrder, which is one of these
      // members.
      StreamMembers(s, insert, *this, kMembers);
      TakeNamedAttachments(take);
    }
    // Runs once the members are in, because the first source occurs twice among them and the
    // second one counts. m_firstSourceCode and the mask are not members of the named form, so this
    // call is what brings them in line with the source.
    DeriveSourcesApplied(m_firstSourceAppliedToOrder, m_firstSourceCode, m_sourcesAppliedMask);
    return s;
  }
  // Must come before the routing values are gathered below, so that they include the key text made
  // from the current clearing account.
  SetRoutingKeyText(m_exchangeClearingAccount);
  // The routing attachments stay on the order (in the order the routing part puts them); the
  // added fields go straight into the written list.
  kx_stream_ns::WrittenValues<kApplicationIdKey, kBrokerKey, kCompanyKey, kCaretakerKey,
                              kPreviousCaretakerKey, kOriginalCaretakerKey, kRoutingKeyKey,
                              kText150Key, kHoldFeaturesKey, kByte213Key, kChars214Key,
                              kChars215Key, kShort249Key, kByte219Key, kText233Key, kText242Key,
                              kText243Key, kPassingStateKey, kText255Key, kValue256Key, kText258Key>
      values;
  const RoutingValueBytes routing(*this);
  KeepRoutingValues(values, routing, ExchangeMgtForm::kMembers);
  using kx_stream_ns::PlainValueBytes;
  // These stay named locals because View() refers to the bytes they hold: they must live until
  // StreamOutWithValues has written the list.
  const PlainValueBytes<int32_t> holdFeatures(m_holdOrderFeatures);
  const PlainValueBytes<int8_t> byte213(m_attachedByte213);
  const PlainValueBytes<int16_t> short249(m_attachedShort249);
  const PlainValueBytes<int8_t> byte219(m_attachedByte219);
  const PlainValueBytes<int32_t> passingState(m_orderPassingState);
  const PlainValueBytes<uint32_t> value256(m_attachedValue256);
  // Of the added fields, 150, 179, 214 and 215 are tested here and left out when empty or zero.
  // The others are handed to Add whatever they hold.
  if (!m_attachedText150.empty()) values.Add(kText150Key, m_attachedText150);
  if (m_holdOrderFeatures) values.Add(kHoldFeaturesKey, holdFeatures.View());
  values.Add(kByte213Key, byte213.View());
  // A zero first character means the field is absent. Otherwise the size is given outright, since
  // the three characters may have no terminator: "AB" goes out as three bytes, the last one zero.
  if (m_attachedChars214[0])
    values.Add(kChars214Key, {m_attachedChars214, sizeof m_attachedChars214});
  if (m_attachedChars215[0])
    values.Add(kChars215Key, {m_attachedChars215, sizeof m_attachedChars215});
  values.Add(kShort249Key, short249.View());
  values.Add(kByte219Key, byte219.View());
  values.Add(kText233Key, m_attachedText233);
  values.Add(kText242Key, m_attachedText242);
  values.Add(kText243Key, m_attachedText243);
  values.Add(kPassingStateKey, passingState.View());
  values.Add(kText255Key, m_attachedText255);
  values.Add(kValue256Key, value256.View());
  values.Add(kText258Key, m_attachedText258);
  // Writes the base part with the gathered values, in place of a plain CoreClass::Stream, and so
  // has to precede the members.
  StreamOutWithValues(s, values.View());
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void Order::StreamBatchPolicies(ObjectStream& s, int insert) {
  uint32_t batchPolicies = 0;
  // The local serves both directions: a write sends its 0, and a read puts the sender's number
  // there so that the next member starts at the right place.
  StreamMember(s, insert, "batchPolicies", batchPolicies, kx_stream_ns::kCompressed);
}

void Order::StreamTransId(ObjectStream& s, int insert) {
  std::string transId;
  StreamMember(s, insert, "trans_id", transId, kx_stream_ns::kText);
}

// The extension fields, then the routing part; a refused value leaves the entries not yet
// taken on the list.
void Order::TakeNamedAttachments(kx_stream_ns::AttachmentTaker& take) {
  TakeTextAttachment(take, kText258Key, m_attachedText258);
  TakeValueAttachment(take, kValue256Key, m_attachedValue256);
  TakeTextAttachment(take, kText255Key, m_attachedText255);
  TakeValueAttachment(take, kPassingStateKey, m_orderPassingState);
  TakeTextAttachment(take, kText243Key, m_attachedText243);
  TakeTextAttachment(take, kText242Key, m_attachedText242);
  TakeTextAttachment(take, kText233Key, m_attachedText233);
  // Without attachment 219 the flag is derived from the first source, so the field does not keep a
  // value from before the read.
  if (!TakeValueAttachment(take, kByte219Key, m_attachedByte219))
    m_attachedByte219 = static_cast<int8_t>(OrderSourceFlagDefault(m_firstSourceAppliedToOrder));
  TakeValueAttachment(take, kShort249Key, m_attachedShort249);
  TakeCharsAttachment(take, kChars215Key, m_attachedChars215);
  TakeCharsAttachment(take, kChars214Key, m_attachedChars214);
  TakeValueAttachment(take, kByte213Key, m_attachedByte213);
  // The key 208 is missing from the values that Stream writes, so m_identityRoutingTable passes
  // through the fast form but is not sent by a named write.
  TakeValueAttachment(take, kIdentityTableKey, m_identityRoutingTable);
  TakeValueAttachment(take, kHoldFeaturesKey, m_holdOrderFeatures);
  TakeTextAttachment(take, kText150Key, m_attachedText150);
  CompleteRoutingRead(take, ExchangeMgtForm::kMembers);
}

void Order::InsertFaster(FastInsertContext& c) {
  // These five texts have no place in the block and no trailing string, so they travel as
  // attachments in the fast form too. ExtractFaster must name the same five keys.
  const std::initializer_list<AddedAttachment> added = {{kText233Key, m_attachedText233},
                                                        {kText242Key, m_attachedText242},
                                                        {kText243Key, m_attachedText243},
                                                        {kText255Key, m_attachedText255},
                                                        {kText258Key, m_attachedText258}};
  // Comes before the sizes are taken and before either road writes the routing part, so that both
  // work with the final key text.
  SetRoutingKeyText(m_exchangeClearingAccount);
  // The usual order (no attachments of its own or of its series, an empty identity table) in
  // one reservation and one pass; anything else takes the road below, which writes the same
  // bytes part by part.
  size_t header = 0;
  // A size of 0 from either nested object means that it cannot be written in one pass. For an
  // empty table the size is 4 plus its block: two bytes of attachment list and two of count.
  const size_t series = srs.NestedFastSize();
  const size_t table = m_identityRoutingTable.NestedFastSize();
  // RawHeaderRoom is asked last, so it runs only when the other conditions hold. It supplies the
  // header size that n starts with.
  if (!HasAttachmentList() && series != 0 && table != 0 && kx_stream_ns::RawHeaderRoom(c, header)) {
    // The terms must match the Put calls below one for one. A new trailing field has to be added
    // here, to those calls, to the slower road and to ExtractFaster, at the same position in the
    // last three.
    const size_t n = header + AddedAttachmentsSize(added) + Block::BlockFastSize() +
                     RoutingBlock::BlockFastSize() +
                     kx_stream_ns::FastString16Size(m_deprecatedRoutingKey.size()) + series +
                     kx_stream_ns::FastStringVector16Size(parents) +
                     kx_stream_ns::FastStringVector16Size(children) +
                     kx_stream_ns::FastString16Size(exchTransNo.size()) +
                     kx_stream_ns::FastString16Size(user_name.size()) +
                     kx_stream_ns::FastString16Size(m_attachedText150.size()) + table;
    NTLSStorage::FastStreamBuffer& b = c.buffer;
    uint8_t* out = kx_stream_ns::PutRawHeader(c, b.Reserve(n), GetClassCode());
    out = PutAddedAttachments(out, added);
    out = Block::PutBlockFast(out);
    out = RoutingBlock::PutBlockFast(out);
    out = kx_stream_ns::PutString16(out, m_deprecatedRoutingKey);
    out = srs.PutNestedFast(out);
    out = kx_stream_ns::PutStringVector16(out, parents);
    out = kx_stream_ns::PutStringVector16(out, children);
    out = kx_stream_ns::PutString16(out, exchTransNo);
    out = kx_stream_ns::PutString16(out, user_name);
    out = kx_stream_ns::PutString16(out, m_attachedText150);
    out = m_identityRoutingTable.PutNestedFast(out);
    // Checks that the parts written add up to n. The check is gone when NDEBUG is defined, so a
    // change to the format should be run in a debug build.
    assert(out == b.data + b.length + n);
    // The length moves only now, after the last part is in place; up to here the buffer's length
    // is still the one from before this order.
    b.length += static_cast<uint32_t>(n);
    return;
  }
  InsertFasterWithAttachments(*this, c, added);
  Block::InsertBlockFaster(c);
  // Stands for two steps of the one-pass road, the routing block and the routing key string, which
  // is why this road seems one part shorter.
  InsertRoutingFaster(c.buffer);
  srs.InsertFaster(c);
  kx_stream_ns::InsertFastStringVector16(c.buffer, parents);
  kx_stream_ns::InsertFastStringVector16(c.buffer, children);
  kx_stream_ns::InsertFastString16(c.buffer, exchTransNo);
  kx_stream_ns::InsertFastString16(c.buffer, user_name);
  kx_stream_ns::InsertFastString16(c.buffer, m_attachedText150);
  m_identityRoutingTable.InsertFaster(c);
}

void Order::ExtractFaster(FastExtractContext& c) {
  ExtractFasterTakingTexts(*this, c,
                           {{kText233Key, &m_attachedText233},
                            {kText242Key, &m_attachedText242},
                            {kText243Key, &m_attachedText243},
                            {kText255Key, &m_attachedText255},
                            {kText258Key, &m_attachedText258}});
  Block::ExtractBlockFaster(c);
  ExtractRoutingFaster(c.buffer);
  srs.ExtractFaster(c);
  kx_stream_ns::ExtractFastStringVector16(c.buffer, parents);
  kx_stream_ns::ExtractFastStringVector16(c.buffer, children);
  kx_stream_ns::ExtractFastString16(c.buffer, exchTransNo);
  kx_stream_ns::ExtractFastString16(c.buffer, user_name);
  kx_stream_ns::ExtractFastString16(c.buffer, m_attachedText150);
  m_identityRoutingTable.ExtractFaster(c);
  // The block has just brought in the sender's m_firstSourceCode and mask. Both are worked out
  // again from the first source, so the receiver's own rule decides.
  DeriveSourcesApplied(m_firstSourceAppliedToOrder, m_firstSourceCode, m_sourcesAppliedMask);
}

}  // namespace kx_core_ns
