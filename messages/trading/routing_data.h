// RoutingData: the routing part of order-flow messages (who sent a message inside the network,
// whom it is for at the exchange, the producing application, broker, company and caretakers).
// It is a base of the carrying classes (Position, Order, Fill, ...), which call its operations
// from their own Stream: most fields travel as attachments of the carrying message, the internal
// member, group and trader ("MGT") as members, and the exchange MGT as attachments 138 to 140 or
// as three more members, by the class. RoutingDataAsADataMember streams a routing part alone,
// every field as a member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/kx_uuid.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct RoutingDataBlockCopyableBase {
  char m_kxTrader[12] = {};
  char m_exchangeTrader[12] = {};
  KX_UUID m_applicationID{};
  char m_kxMember[12] = {};
  char m_kxGroup[4] = {};
  char m_exchangeMember[12] = {};
  char m_exchangeGroup[4] = {};
  int16_t m_brokerIdentifier = 0;
  int16_t m_companyIdentifier = 0;
  int32_t m_caretakerIdentifier = 0;
  int32_t m_previousCaretakerIdentifier = 0;
  int32_t m_originalCaretakerIdentifier = 0;
};
static_assert(sizeof(RoutingDataBlockCopyableBase) == 88);
static_assert(offsetof(RoutingDataBlockCopyableBase, m_exchangeTrader) == 12);
static_assert(offsetof(RoutingDataBlockCopyableBase, m_applicationID) == 24);
static_assert(offsetof(RoutingDataBlockCopyableBase, m_kxMember) == 40);
static_assert(offsetof(RoutingDataBlockCopyableBase, m_kxGroup) == 52);
static_assert(offsetof(RoutingDataBlockCopyableBase, m_exchangeMember) == 56);
static_assert(offsetof(RoutingDataBlockCopyableBase, m_exchangeGroup) == 68);
static_assert(offsetof(RoutingDataBlockCopyableBase, m_brokerIdentifier) == 72);
static_assert(offsetof(RoutingDataBlockCopyableBase, m_caretakerIdentifier) == 76);
static_assert(offsetof(RoutingDataBlockCopyableBase, m_originalCaretakerIdentifier) == 84);

}  // namespace detail

// Where a carrying class sends the exchange MGT: as attachments 138 to 140 (Position, RFQC,
// SeriesCreateReq), or as members after the internal ones (Order, Fill).
enum class ExchangeMgtForm { kAttachments, kMembers };

class RoutingData
    : public kx_stream_ns::BlockCopyableExtension<detail::RoutingDataBlockCopyableBase> {
 public:
  using RoutingBlock = kx_stream_ns::BlockCopyableExtension<detail::RoutingDataBlockCopyableBase>;
  using ObjectStream = kx_stream_ns::ObjectStream;

  static constexpr int16_t kExchangeMemberKey = 138;
  static constexpr int16_t kExchangeGroupKey = 139;
  static constexpr int16_t kExchangeTraderKey = 140;
  static constexpr int16_t kApplicationIdKey = 180;
  static constexpr int16_t kRoutingKeyKey = 204;
  static constexpr int16_t kBrokerKey = 205;
  static constexpr int16_t kCompanyKey = 206;
  static constexpr int16_t kCaretakerKey = 252;
  static constexpr int16_t kPreviousCaretakerKey = 253;
  static constexpr int16_t kOriginalCaretakerKey = 257;

  // Each sets the three fields to at most 11 (member, trader) or 3 (group) characters; a null
  // argument changes nothing and is logged.
  void SetKXMGT(const char* member, const char* group, const char* trader);
  void SetExchangeMGT(const char* member, const char* group, const char* trader);
  const char* KXMember() const { return m_kxMember; }
  const char* KXGroup() const { return m_kxGroup; }
  const char* KXTrader() const { return m_kxTrader; }
  const char* ExchangeMember() const { return m_exchangeMember; }
  const char* ExchangeGroup() const { return m_exchangeGroup; }
  const char* ExchangeTrader() const { return m_exchangeTrader; }

  // Writing: puts the routing attachments on `message` before its CoreClass part is written.
  void PrepareRoutingWrite(CoreClass& message, ExchangeMgtForm form) const;
  // The values PrepareRoutingWrite puts, as kept values of a carrier that writes its list with
  // CoreClass::StreamOutWithValues, in their order when the carrier's table lists their keys in
  // it (138 to 140 in the attachment form, then 180, 205, 206, 252, 253, 257, 204). Their encoded
  // bytes live in a RoutingValueBytes for the write.
  struct RoutingValueBytes {
    explicit RoutingValueBytes(const RoutingData& r);
    kx_stream_ns::PlainValueBytes<KX_UUID> application;
    kx_stream_ns::PlainValueBytes<uint16_t> broker;
    kx_stream_ns::PlainValueBytes<uint16_t> company;
    kx_stream_ns::PlainValueBytes<uint32_t> caretaker;
    kx_stream_ns::PlainValueBytes<uint32_t> previous;
    kx_stream_ns::PlainValueBytes<uint32_t> original;
  };
  template <typename Values>
  void KeepRoutingValues(Values& values, const RoutingValueBytes& bytes,
                         ExchangeMgtForm form) const {
    if (form == ExchangeMgtForm::kAttachments) {
      values.Keep(kExchangeMemberKey, {m_exchangeMember, sizeof m_exchangeMember});
      values.Keep(kExchangeGroupKey, {m_exchangeGroup, sizeof m_exchangeGroup});
      values.Keep(kExchangeTraderKey, {m_exchangeTrader, sizeof m_exchangeTrader});
    }
    if (!m_applicationID.IsNil()) values.Keep(kApplicationIdKey, bytes.application.View());
    if (m_brokerIdentifier) values.Keep(kBrokerKey, bytes.broker.View());
    if (m_companyIdentifier) values.Keep(kCompanyKey, bytes.company.View());
    values.Keep(kCaretakerKey, bytes.caretaker.View());
    values.Keep(kPreviousCaretakerKey, bytes.previous.View());
    values.Keep(kOriginalCaretakerKey, bytes.original.View());
    values.Keep(kRoutingKeyKey, m_deprecatedRoutingKey);
  }
  // The MGT members ("field"): internal member, group and trader, then in the member form the
  // exchange ones. A field read keeps at most 11 or 3 characters.
  void StreamRoutingMembers(ObjectStream& s, int insert, ExchangeMgtForm form);
  // Reading, after all members: takes the routing attachments of `message` into the fields and
  // removes them; the attachment form fills empty exchange MGT from the internal one. An
  // exchange attachment longer than its field is refused (StreamUnderflow).
  void CompleteRoutingRead(CoreClass& message, ExchangeMgtForm form);
  // The same through a carrying class's own taker, whose keys include kRoutingReadKeys (and the
  // exchange MGT keys in the attachment form).
  void CompleteRoutingRead(kx_stream_ns::AttachmentTaker& take, ExchangeMgtForm form);
  using RoutingReadKeys =
      kx_stream_ns::TakenKeys<kExchangeMemberKey, kExchangeGroupKey, kExchangeTraderKey,
                              kApplicationIdKey, kRoutingKeyKey, kBrokerKey, kCompanyKey,
                              kCaretakerKey, kPreviousCaretakerKey, kOriginalCaretakerKey>;
  // After a write: removes the routing attachments of `message` and empties the routing key.
  void RemoveRoutingAttachments(CoreClass& message);
  // The fast form: the block with its extension bytes, then the routing key (16-bit length;
  // more than 65535 bytes raise StreamOverflow). Reading discards the key.
  void InsertRoutingFaster(NTLSStorage::FastStreamBuffer& b) const;
  void ExtractRoutingFaster(NTLSStorage::FastStreamBuffer& b);

  // Sent under attachment 204 or as a member by some classes; never kept by a read.
  std::string m_deprecatedRoutingKey;
  // The routing key as a field's text (up to its first NUL); built again only when it changed.
  template <size_t N>
  void SetRoutingKeyText(const char (&field)[N]) {
    const std::string_view text(field, strnlen(field, N));
    if (text != m_deprecatedRoutingKey) m_deprecatedRoutingKey.assign(text);
  }

 private:
  // Copies the three fields without checking the arguments.
  void CopyMgt(char (&member)[12], char (&group)[4], char (&trader)[12], const char* newMember,
               const char* newGroup, const char* newTrader);
};

class RoutingDataAsADataMember : public kx_stream_ns::Streamable,
                                 public kx_stream_ns::EmptyBlockCopyableExtension,
                                 public RoutingData {
 public:
  static constexpr uint16_t kClassCode = 539;
  using OwnBlock = kx_stream_ns::EmptyBlockCopyableExtension;
  using ObjectStream = kx_stream_ns::ObjectStream;

  RoutingDataAsADataMember() = default;
  RoutingDataAsADataMember(const RoutingDataAsADataMember&) = default;
  RoutingDataAsADataMember& operator=(const RoutingDataAsADataMember&) = default;
  ~RoutingDataAsADataMember() override = default;

  KX_CLASS_IDENTITY(kClassCode, "RoutingDataAsADataMember")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(kx_stream_ns::FastExtractContext& c) override;
  void InsertFaster(kx_stream_ns::FastInsertContext& c) override;

 private:
  // After the six MGT fields.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_applicationID", &RoutingDataAsADataMember::m_applicationID,
                           kx_stream_ns::kNested),
      kx_stream_ns::Member("m_brokerIdentifier", &RoutingDataAsADataMember::m_brokerIdentifier,
                           kx_stream_ns::kPlainAs<uint16_t>),
      kx_stream_ns::Member("m_companyIdentifier", &RoutingDataAsADataMember::m_companyIdentifier,
                           kx_stream_ns::kPlainAs<uint16_t>),
      kx_stream_ns::Member("m_caretakerIdentifier",
                           &RoutingDataAsADataMember::m_caretakerIdentifier,
                           kx_stream_ns::kPlainAs<uint32_t>),
      kx_stream_ns::Member("m_previousCaretakerIdentifier",
                           &RoutingDataAsADataMember::m_previousCaretakerIdentifier,
                           kx_stream_ns::kPlainAs<uint32_t>),
      kx_stream_ns::Member("m_originalCaretakerIdentifier",
                           &RoutingDataAsADataMember::m_originalCaretakerIdentifier,
                           kx_stream_ns::kPlainAs<uint32_t>),
      kx_stream_ns::Member("m_deprecatedRoutingKey",
                           &RoutingDataAsADataMember::m_deprecatedRoutingKey, kx_stream_ns::kText));
};

}  // namespace kx_core_ns
