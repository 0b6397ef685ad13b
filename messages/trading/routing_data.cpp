// Routing part: its attachments, members and fast form, and the stand-alone routing message.
#include "messages/trading/routing_data.h"

#include <algorithm>
#include <cstring>

#include "stream/raw_form.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

using kx_stream_ns::ObjectStream;

// Moves the routing part between its fields and a carrying message, or streams it alone. For a
// write, the carrier calls PrepareRoutingWrite before its attachment list goes out, streams the
// MGT members, and calls RemoveRoutingAttachments afterwards. For a read, it streams the members
// first and then calls CompleteRoutingRead, which moves the attachments into the fields. The form
// passed must be the same in all these calls, since it decides whether the exchange MGT is looked
// for among attachments or members.
const kx_stream_ns::StreamableRegistration<RoutingDataAsADataMember> kRegisterRoutingData(
    RoutingDataAsADataMember::kClassCode, "RoutingDataAsADataMember");

// Clears the field and copies at most N - 1 characters of `text` (nothing when `text` is the
// field itself).
template <size_t N>
void CopyField(char (&field)[N], const char* text) {
  if (text == field) return;
  const size_t n = strnlen(text, N - 1);
  // The zeroed buffer NUL-fills the rest of the field and lets `text` point inside it. With N = 4,
  // "ABCDE" gives n = 3 and the field becomes "ABC" plus a NUL.
  char copy[N] = {};
  std::memcpy(copy, text, n);
  std::memcpy(field, copy, N);
}

template <size_t N>
void StreamMgtField(ObjectStream& s, int insert, char (&field)[N]) {
  // All MGT fields share one member name, so the call order alone tells them apart.
  kx_stream_ns::StreamMember(s, insert, "field", field, kx_stream_ns::kTextChars);
}

// An exchange MGT attachment into its (cleared) field.
template <size_t N>
void TakeMgtAttachment(kx_stream_ns::AttachmentTaker& take, int16_t key, char (&field)[N]) {
  // Clearing comes before the lookup, so a missing attachment leaves an empty field, which
  // CompleteRoutingRead then uses as the sign to fall back.
  std::memset(field, 0, N);
  std::string_view bytes;
  if (!take.Find(key, bytes)) return;
  // A size of exactly N is normal, because a write sends the whole field with its padding. For a
  // 12-byte field, 12 bytes pass and 13 throw, leaving the field empty and the attachment in
  // place.
  if (bytes.size() > N)
    throw kx_stream_ns::StreamUnderflow("routing attachment " + std::to_string(key) + " of " +
                                        std::to_string(bytes.size()) +
                                        " bytes exceeds its field of " + std::to_string(N));
  // `bytes` is only a view, so its content is copied out before the attachment is taken.
  char buffer[N] = {};
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  take.Take(key);
  CopyField(field, buffer);
}

// The attachment is removed whether or not its value decodes.
template <typename T>
void TakeValue(kx_stream_ns::AttachmentTaker& take, int16_t key, T& value) {
  // A missing or empty attachment leaves `value` untouched, so callers set the default beforehand.
  std::string_view bytes;
  if (!take.Find(key, bytes)) return;
  if (!bytes.empty()) (void)CoreClass::DecodeValue(bytes, value);
  take.Take(key);
}

}  // namespace

void RoutingData::CopyMgt(char (&member)[12], char (&group)[4], char (&trader)[12],
                          const char* newMember, const char* newGroup, const char* newTrader) {
  CopyField(member, newMember);
  CopyField(group, newGroup);
  CopyField(trader, newTrader);
}

void RoutingData::PrepareRoutingWrite(CoreClass& message, ExchangeMgtForm form) const {
  // Each value the write keeps, set on the message's list.
  struct SetOnList {
    CoreClass& message;
    void Keep(int16_t key, std::string_view bytes) {
      message.SetAttachment(key, static_cast<int>(bytes.size()), bytes.data());
    }
  } list{message};
  // KeepRoutingValues only needs an object with Keep, which SetOnList supplies. The temporary
  // RoutingValueBytes lives to the end of this statement, so the views into it stay valid through
  // every Keep call.
  KeepRoutingValues(list, RoutingValueBytes(*this), form);
}

// The signed identifiers are encoded as unsigned values of the same width: a broker of -1 goes out
// as 65535, and CompleteRoutingRead casts it back to -1.
RoutingData::RoutingValueBytes::RoutingValueBytes(const RoutingData& r)
    : application(r.m_applicationID),
      broker(static_cast<uint16_t>(r.m_brokerIdentifier)),
      company(static_cast<uint16_t>(r.m_companyIdentifier)),
      caretaker(static_cast<uint32_t>(r.m_caretakerIdentifier)),
      previous(static_cast<uint32_t>(r.m_previousCaretakerIdentifier)),
      original(static_cast<uint32_t>(r.m_originalCaretakerIdentifier)) {}

void RoutingData::StreamRoutingMembers(ObjectStream& s, int insert, ExchangeMgtForm form) {
  StreamMgtField(s, insert, m_kxMember);
  StreamMgtField(s, insert, m_kxGroup);
  StreamMgtField(s, insert, m_kxTrader);
  // In the attachment form the exchange names are not members; a reader using the other form would
  // expect three more fields here.
  if (form == ExchangeMgtForm::kAttachments) return;
  StreamMgtField(s, insert, m_exchangeMember);
  StreamMgtField(s, insert, m_exchangeGroup);
  StreamMgtField(s, insert, m_exchangeTrader);
}

void RoutingData::CompleteRoutingRead(CoreClass& message, ExchangeMgtForm form) {
  kx_stream_ns::AttachmentTaker take(message, RoutingReadKeys{});
  CompleteRoutingRead(take, form);
}

// The exchange MGT is kept only if all three parts arrived. If member and trader are set but the
// group is empty, all three are replaced by the internal ones, so that the two identities are
// never mixed.
void RoutingData::CompleteRoutingRead(kx_stream_ns::AttachmentTaker& take, ExchangeMgtForm form) {
  if (form == ExchangeMgtForm::kAttachments) {
    TakeMgtAttachment(take, kExchangeMemberKey, m_exchangeMember);
    TakeMgtAttachment(take, kExchangeGroupKey, m_exchangeGroup);
    TakeMgtAttachment(take, kExchangeTraderKey, m_exchangeTrader);
  }
  KX_UUID application;
  TakeValue(take, kApplicationIdKey, application);
  m_applicationID = application;
  // A write omits a zero broker or company, so a missing key has to read as zero. Starting from
  // local zeros also stops a reused object from keeping its old identifiers.
  uint16_t broker = 0;
  uint16_t company = 0;
  TakeValue(take, kBrokerKey, broker);
  TakeValue(take, kCompanyKey, company);
  m_brokerIdentifier = static_cast<int16_t>(broker);
  m_companyIdentifier = static_cast<int16_t>(company);
  uint32_t caretaker = 0;
  uint32_t previous = 0;
  uint32_t original = 0;
  TakeValue(take, kCaretakerKey, caretaker);
  TakeValue(take, kPreviousCaretakerKey, previous);
  TakeValue(take, kOriginalCaretakerKey, original);
  m_caretakerIdentifier = static_cast<int32_t>(caretaker);
  m_previousCaretakerIdentifier = static_cast<int32_t>(previous);
  m_originalCaretakerIdentifier = static_cast<int32_t>(original);
  // The routing key is removed from the list without looking at its value.
  take.Take(kRoutingKeyKey);
  m_deprecatedRoutingKey.clear();
  // A peer that sends no exchange MGT means the internal one.
  if (form == ExchangeMgtForm::kAttachments &&
      (!m_exchangeMember[0] || !m_exchangeGroup[0] || !m_exchangeTrader[0]))
    CopyMgt(m_exchangeMember, m_exchangeGroup, m_exchangeTrader, m_kxMember, m_kxGroup, m_kxTrader);
}

void RoutingData::RemoveRoutingAttachments(CoreClass& message) {
  m_deprecatedRoutingKey.clear();
  // One pass over the list: the routing keys are those of a read.
  message.RemoveAttachmentsIf([](int16_t key) {
    using Keys = RoutingReadKeys;
    // Keys below kMin wrap to large values: one less than kMin gives 65535, which fails the size
    // test, so a single comparison checks both ends. A negative table entry marks a key inside the
    // range that is not a routing key. The exchange keys go too, whichever form was written.
    const auto d = static_cast<size_t>(static_cast<uint16_t>(key - Keys::kMin));
    return d < Keys::kPosition.size() && Keys::kPosition[d] >= 0;
  });
}

void RoutingData::InsertRoutingFaster(NTLSStorage::FastStreamBuffer& b) const {
  RoutingBlock::InsertBlockFaster(b);
  kx_stream_ns::InsertFastString16(b, m_deprecatedRoutingKey);
}

void RoutingData::ExtractRoutingFaster(NTLSStorage::FastStreamBuffer& b) {
  RoutingBlock::ExtractBlockFaster(b);
  // The key is discarded at once but must still be read, or its bytes would be taken for whatever
  // follows the routing part.
  kx_stream_ns::ExtractFastString16(b, m_deprecatedRoutingKey);
  m_deprecatedRoutingKey.clear();
}

ObjectStream& RoutingDataAsADataMember::Stream(ObjectStream& s, int insert) {
  Streamable::Stream(s, insert);
  kx_stream_ns::StreamEmptyAttachments(s, insert);
  // The member form is needed because the attachment section written just above is empty.
  StreamRoutingMembers(s, insert, ExchangeMgtForm::kMembers);
  StreamMembers(s, insert, *this, kMembers);
  // The key is the last member read and is dropped here; a write leaves it in place.
  if (!insert) m_deprecatedRoutingKey.clear();
  return s;
}

void RoutingDataAsADataMember::InsertFaster(kx_stream_ns::FastInsertContext& c) {
  Streamable::InsertFaster(c);
  kx_stream_ns::InsertFasterNoAttachments(c);
  // The order has to match ExtractFaster: the class's own block, then the routing block and key.
  OwnBlock::InsertBlockFaster(c);
  InsertRoutingFaster(c.buffer);
}

void RoutingDataAsADataMember::ExtractFaster(kx_stream_ns::FastExtractContext& c) {
  Streamable::ExtractFaster(c);
  kx_stream_ns::SkipEmbeddedAttachmentsFaster(c);
  OwnBlock::ExtractBlockFaster(c);
  ExtractRoutingFaster(c.buffer);
}

}  // namespace kx_core_ns
