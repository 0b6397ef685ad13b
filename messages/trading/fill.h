// Fill: one execution of an order (quantities, price, order and fill keys, accounts,
// counterparties, dates and times) with its routing part, series and the user who modified it;
// FillModificationUserData records that user; FillStatus wraps a fill with a status and a text.
// The transaction number of a fill lives in its attachment 209 and, as decimal text, in
// m_transactionNumberText; the named form sends it as a member after the series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/sys/kx_date.h"
#include "messages/trading/identity_routing_table.h"
#include "messages/trading/routing_data.h"
#include "messages/trading/series_id.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

// The fixed-size fields of the record, which the fast form handles as one block through
// InsertBlockFaster and ExtractBlockFaster. Order and widths are part of that form, so a field
// cannot be moved, resized or inserted without changing it. The variable-length text 145 therefore
// lives in the class and not here.
struct FillModificationUserDataBlockCopyableBase {
  // Starts at -1, not 0, and Clear() brings it back to -1.
  int32_t m_deprecatedFillRecordNumber = -1;
  uint32_t m_workstationIP = 0;
  kx_coreutils_ns::KXDate m_modificationDate{};
  kx_coreutils_ns::KXTime m_modificationTime{};
  // At offset 18 because the date takes 4 bytes from 8 and the time 6 bytes from 12. Its 26 bytes
  // end at 44, where m_member begins.
  char m_deprecatedFillKey[26] = {};
  char m_member[12] = {};
  char m_group[4] = {};
  char m_trader[12] = {};
  char m_deprecatedNewExchangeClearingAccountValue[16] = {};
  // Bytes 88 to 91, which bring the struct to 92. kMembers does not name them, so a named write
  // drops them.
  uint8_t m_blockBytes88[4] = {};  // fast form only
};
// The asserts stop the build when a change shifts the block. The size is a multiple of 4, the
// alignment of the integers, so there is no padding at the end.
static_assert(sizeof(FillModificationUserDataBlockCopyableBase) == 92);
static_assert(offsetof(FillModificationUserDataBlockCopyableBase, m_modificationTime) == 12);
static_assert(offsetof(FillModificationUserDataBlockCopyableBase, m_deprecatedFillKey) == 18);
static_assert(offsetof(FillModificationUserDataBlockCopyableBase, m_member) == 44);
static_assert(offsetof(FillModificationUserDataBlockCopyableBase,
                       m_deprecatedNewExchangeClearingAccountValue) == 72);

// The fixed-size fields of a fill in the order of the fast form. They are sorted mostly by width,
// the 8-byte key first, then the 4-byte integers, then the small fields and character arrays, and
// the named form uses its own order from kMembers. Strings and nested objects are members of Fill,
// since they have no place in a block of fixed size.
struct FillBlockCopyableBase {
  uint64_t order_no = 0;
  int32_t record_no = 0;
  int32_t trans_code = 1000;     // an AEnum_FillTransCodes value
  // A character code held in 32 bits, as in the neighbouring code fields: 'O' is stored as 79 in
  // ASCII. The named form sends these as plain integers without narrowing.
  int32_t open_close = 'O';      // an AEnum_OpenCloseCodes value
  int32_t partial_fill = 'F';    // an AEnum_PartFillCodes value
  int32_t order_type = 'M';      // an AEnum_OrderTypeCodes value
  int32_t order_restrict = ' ';  // an AEnum_OrderResCodes value
  int32_t order_flags = 0;
  int32_t long_qty = 0;
  int32_t short_qty = 0;
  int32_t wrk_qty = 0;
  int32_t match_prc = 0;
  int32_t fee_amount = 0;
  int32_t iSession = 0;
  int32_t fee_code = ' ';                   // an AEnum_FeeCodes value
  int32_t acct = 0;                         // an AEnum_Account value
  // Input for the two derived fields further down; both reads recompute them from it.
  int32_t m_firstSourceAppliedToOrder = 0;  // an AEnum_OrderSourceCodes value
  char cti_code = 0;
  // One byte here but a 32-bit value in the named form, so StreamBuySell checks its range on
  // reading. cti_code and origin are single bytes too, yet are streamed directly.
  char buy_sell = ' ';          // a BuySellCodesEnum character
  // Two bytes here and a 32-bit value in the named form, handled by StreamCombCode.
  int16_t fill_cmb_code = 500;  // a SeriesCombCodesEnum value
  kx_coreutils_ns::KXTime order_time{};
  kx_coreutils_ns::KXDate order_date{};
  kx_coreutils_ns::KXTime trans_time{};
  kx_coreutils_ns::KXDate trans_date{};
  // Lies in the block, so the fast form carries it there; the named form carries it as attachment
  // 186, because kMembers does not list it.
  kx_coreutils_ns::KXDate m_attachedDate186{};
  char origin = 0;
  // Like the date above, part of the block in the fast form and attachment 213 in the named form.
  int8_t m_attachedByte213 = 0;
  char giveup_mbr[12] = {};
  char cntr_party[12] = {};
  char cntr_clg[12] = {};
  char clearing_mbr[12] = {};
  char m_exchangeClearingAccount[16] = {};
  char m_exchangeSubAccount[16] = {};
  char m_freeText[16] = {};
  char source_id[16] = {};
  char exchange_order_id[64] = {};
  char fillKey[26] = {};
  char site_order_key[13] = {};
  // Fills the single byte between site_order_key, which ends at 304 + 13 = 317, and the 2-byte
  // field at 318. As a declared member it has a defined initial value, unlike compiler padding.
  uint8_t m_blockByte317 = 0;
  // Not a named member: Fill::Stream and Fill::ExtractFaster both set it through
  // DeriveSourcesApplied. After a fast read the derived value replaces the one that came in the
  // block.
  int16_t m_firstSourceCode = 0;      // derived on reading
  // Set in the same call as m_firstSourceCode. A change to m_firstSourceAppliedToOrder in memory
  // does not update either field by itself.
  uint64_t m_sourcesAppliedMask = 0;  // derived on reading
  uint32_t m_blockValue328 = 0;       // fast form only, as are the bytes up to the end
  uint8_t m_blockByte332 = 0;
  uint8_t m_blockByte333 = 0;
  // Ten bytes from 334 end the block at 344, a multiple of 8, so the 8-byte alignment adds no
  // padding behind them.
  uint8_t m_blockBytes334[10] = {};
};
// Checks on the size and on chosen offsets, most of them where a run of fields starts. For
// example, 96 for the date of attachment 186 follows from 76 + 6 + 4 + 6 + 4, the two time and
// date pairs before it.
static_assert(sizeof(FillBlockCopyableBase) == 344);
static_assert(offsetof(FillBlockCopyableBase, cti_code) == 72);
static_assert(offsetof(FillBlockCopyableBase, fill_cmb_code) == 74);
static_assert(offsetof(FillBlockCopyableBase, order_time) == 76);
static_assert(offsetof(FillBlockCopyableBase, m_attachedDate186) == 96);
static_assert(offsetof(FillBlockCopyableBase, giveup_mbr) == 102);
static_assert(offsetof(FillBlockCopyableBase, m_exchangeClearingAccount) == 150);
static_assert(offsetof(FillBlockCopyableBase, exchange_order_id) == 214);
static_assert(offsetof(FillBlockCopyableBase, fillKey) == 278);
static_assert(offsetof(FillBlockCopyableBase, site_order_key) == 304);
static_assert(offsetof(FillBlockCopyableBase, m_firstSourceCode) == 318);
static_assert(offsetof(FillBlockCopyableBase, m_sourcesAppliedMask) == 320);
static_assert(offsetof(FillBlockCopyableBase, m_blockValue328) == 328);
static_assert(offsetof(FillBlockCopyableBase, m_blockBytes334) == 334);

// The fixed-size part of a FillStatus: 4 bytes of status and 128 of text. The fill itself is a
// member of the class, because it holds strings and nested objects.
struct FillStatusBlockCopyableBase {
  int32_t m_fillStatus = 0;  // an AEnum_FillStatusCodes value
  char m_messageText[128] = {};
};
static_assert(sizeof(FillStatusBlockCopyableBase) == 132);

}  // namespace detail

// Records who changed a fill, and is nested in Fill. The fixed fields come from the block base,
// and the one variable-length field is added here. Its named form is the class part with
// attachment 145, then the members of kMembers; the fast form is the class part, the block, then
// the text.
class FillModificationUserData : public CoreClass,
                                 public kx_stream_ns::BlockCopyableExtension<
                                     detail::FillModificationUserDataBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 175;
  // Equal to the number in the field's name; Stream uses it for both writing and taking the
  // attachment.
  static constexpr int16_t kText145Key = 145;
  using Block =
      kx_stream_ns::BlockCopyableExtension<detail::FillModificationUserDataBlockCopyableBase>;

  FillModificationUserData() = default;
  FillModificationUserData(const FillModificationUserData&) = default;
  FillModificationUserData& operator=(const FillModificationUserData&) = default;
  ~FillModificationUserData() override = default;

  KX_CLASS_IDENTITY(kClassCode, "FillModificationUserData")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // Assigns a new object over this one, so the CoreClass part, the block and the text are all
  // replaced and the defaults return.
  void Clear() override { *this = FillModificationUserData(); }
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::string m_attachedText145;  // carried as attachment 145

 private:
  // The one list serves both directions of Stream, so its order and names define the named form.
  // It differs from the block order: m_deprecatedFillKey comes second here but fifth in the block.
  // m_blockBytes88 and the text are absent.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_deprecatedFillRecordNumber",
                           &FillModificationUserData::m_deprecatedFillRecordNumber,
                           kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_deprecatedFillKey", &FillModificationUserData::m_deprecatedFillKey,
                           kx_stream_ns::kChars),
      kx_stream_ns::Member("m_workstationIP", &FillModificationUserData::m_workstationIP,
                           kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_member", &FillModificationUserData::m_member, kx_stream_ns::kChars),
      kx_stream_ns::Member("m_group", &FillModificationUserData::m_group, kx_stream_ns::kChars),
      kx_stream_ns::Member("m_trader", &FillModificationUserData::m_trader, kx_stream_ns::kChars),
      kx_stream_ns::Member("m_modificationDate", &FillModificationUserData::m_modificationDate,
                           kx_stream_ns::kNested),
      kx_stream_ns::Member("m_modificationTime", &FillModificationUserData::m_modificationTime,
                           kx_stream_ns::kNested),
      kx_stream_ns::Member("m_deprecatedNewExchangeClearingAccountValue",
                           &FillModificationUserData::m_deprecatedNewExchangeClearingAccountValue,
                           kx_stream_ns::kChars));
};

// Joins the class part with its attachments, the fixed block and the routing part, and adds the
// strings and nested objects. A field may travel differently in the two forms: text 150 is an
// attachment in the named form and a plain string in the fast form. A new field therefore needs a
// place in Stream and its takes as well as in InsertFaster and ExtractFaster.
class Fill : public CoreClass,
             public kx_stream_ns::BlockCopyableExtension<detail::FillBlockCopyableBase>,
             public RoutingData {
 public:
  static constexpr uint16_t kClassCode = 177;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::FillBlockCopyableBase>;
  using ObjectStream = kx_stream_ns::ObjectStream;

  // Attachment keys, in ascending order. The takes on reading run from the highest to the lowest,
  // apart from 209, which stays in the list.
  static constexpr int16_t kText150Key = 150;
  static constexpr int16_t kDate186Key = 186;
  static constexpr int16_t kIdentityTableKey = 208;
  // Not taken into a field on reading: TransactionNumber() looks it up in the list at each call.
  static constexpr int16_t kTransactionNumberKey = 209;
  static constexpr int16_t kByte213Key = 213;
  static constexpr int16_t kText233Key = 233;
  static constexpr int16_t kText242Key = 242;
  static constexpr int16_t kText243Key = 243;
  static constexpr int16_t kText245Key = 245;
  static constexpr int16_t kPassingStateKey = 254;

  Fill() = default;
  // The copy starts without the extension bytes of the fill and routing blocks; assignment
  // takes them.
  Fill(const Fill&) = default;
  // Clear() relies on this assignment, which also takes the extension bytes of the new fill, so
  // none from an earlier read remain.
  Fill& operator=(const Fill&) = default;
  ~Fill() override = default;

  KX_CLASS_IDENTITY(kClassCode, "Fill")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // Back to a newly constructed fill (attachment 209 goes too).
  void Clear() override { *this = Fill(); }
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  // The transaction number from attachment 209; 0 when there is none.
  [[nodiscard]] int32_t TransactionNumber();
  // Sets attachment 209 and the text.
  void SetTransactionNumber(int32_t number);

  SeriesID srs;
  // Nested in both forms, with a class part and an attachment list of its own; its text 145 does
  // not mix with the fill's attachments.
  FillModificationUserData m_fillModificationUserData;
  std::string user_name;
  std::string m_attachedText150;
  // Decimal form of the number in attachment 209. Change it through SetTransactionNumber, since
  // assigning it directly leaves the attachment as it was. The fast form carries it as the last
  // string.
  std::string m_transactionNumberText;
  kx_orders_and_fills_ns::IdentityRoutingTable m_identityRoutingTable;
  // This text and the three after it travel as attachments in both forms. A read that lacks one
  // leaves the field as it was.
  std::string m_attachedText233;
  std::string m_attachedText242;
  std::string m_attachedText243;
  std::string m_attachedText245;
  // Encoded as an attachment value in both forms, also when it is 0.
  int32_t m_orderPassingState = 0;  // an AEnum_OrderPassingState value, attachment 254

 private:
  // The number from attachment 209 (kept there); a read of a non-zero one sets it and the text.
  void StreamTransactionNumber(ObjectStream& s, int insert);
  void StreamBuySell(ObjectStream& s, int insert);
  void StreamCombCode(ObjectStream& s, int insert);
  // "dummyPrice": 0, read and dropped.
  void StreamDummyPrice(ObjectStream& s, int insert);
  // Lets the routing members appear at their place inside kMembers, between the modification
  // record and clearing_mbr. ExchangeMgtForm::kMembers is also what Stream passes for the routing
  // attachments, so the two must stay the same form.
  void StreamRouting(ObjectStream& s, int insert) {
    StreamRoutingMembers(s, insert, ExchangeMgtForm::kMembers);
  }
  // The takes for a named read, which include those of TakeFastAttachments.
  void TakeNamedAttachments();
  void TakeFastAttachments();

  // Order and names of the named form, for writing and reading alike. A MemberRule entry calls a
  // method where a field needs more than a plain transfer: widening, the transaction number, the
  // dropped price, the routing part. StreamTransactionNumber may look into attachment 209 because
  // the class part with the list has been read before this list starts. The attached fields, the
  // derived source fields and the m_block fields are not listed.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("record_no", &Fill::record_no, kx_stream_ns::kPlain),
      kx_stream_ns::Member("trans_code", &Fill::trans_code, kx_stream_ns::kPlain),
      kx_stream_ns::Member("srs", &Fill::srs, kx_stream_ns::kNested),
      kx_stream_ns::MemberRule(&Fill::StreamTransactionNumber),
      kx_stream_ns::Member("order_no", &Fill::order_no, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&Fill::StreamBuySell),
      kx_stream_ns::Member("open_close", &Fill::open_close, kx_stream_ns::kPlain),
      kx_stream_ns::Member("partial_fill", &Fill::partial_fill, kx_stream_ns::kPlain),
      kx_stream_ns::Member("order_type", &Fill::order_type, kx_stream_ns::kPlain),
      kx_stream_ns::Member("order_restrict", &Fill::order_restrict, kx_stream_ns::kPlain),
      kx_stream_ns::Member("order_flags", &Fill::order_flags, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&Fill::StreamCombCode),
      kx_stream_ns::Member("long_qty", &Fill::long_qty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("short_qty", &Fill::short_qty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("wrk_qty", &Fill::wrk_qty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("match_prc", &Fill::match_prc, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&Fill::StreamDummyPrice),
      kx_stream_ns::Member("fee_amount", &Fill::fee_amount, kx_stream_ns::kPlain),
      kx_stream_ns::Member("order_time", &Fill::order_time, kx_stream_ns::kNested),
      kx_stream_ns::Member("order_date", &Fill::order_date, kx_stream_ns::kNested),
      kx_stream_ns::Member("trans_time", &Fill::trans_time, kx_stream_ns::kNested),
      kx_stream_ns::Member("trans_date", &Fill::trans_date, kx_stream_ns::kNested),
      kx_stream_ns::Member("m_fillModificationUserData", &Fill::m_fillModificationUserData,
                           kx_stream_ns::kNested),
      kx_stream_ns::MemberRule(&Fill::StreamRouting),
      kx_stream_ns::Member("clearing_mbr", &Fill::clearing_mbr, kx_stream_ns::kChars),
      kx_stream_ns::Member("giveup_mbr", &Fill::giveup_mbr, kx_stream_ns::kChars),
      kx_stream_ns::Member("cntr_party", &Fill::cntr_party, kx_stream_ns::kChars),
      kx_stream_ns::Member("cntr_clg", &Fill::cntr_clg, kx_stream_ns::kChars),
      kx_stream_ns::Member("acct", &Fill::acct, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_exchangeClearingAccount", &Fill::m_exchangeClearingAccount,
                           kx_stream_ns::kChars),
      kx_stream_ns::Member("m_exchangeSubAccount", &Fill::m_exchangeSubAccount,
                           kx_stream_ns::kChars),
      kx_stream_ns::Member("m_freeText", &Fill::m_freeText, kx_stream_ns::kChars),
      kx_stream_ns::Member("source_id", &Fill::source_id, kx_stream_ns::kChars),
      kx_stream_ns::Member("fillKey", &Fill::fillKey, kx_stream_ns::kChars),
      kx_stream_ns::Member("m_firstSourceAppliedToOrder", &Fill::m_firstSourceAppliedToOrder,
                           kx_stream_ns::kPlain),
      kx_stream_ns::Member("exchange_order_id", &Fill::exchange_order_id, kx_stream_ns::kChars),
      kx_stream_ns::Member("site_order_key", &Fill::site_order_key, kx_stream_ns::kChars),
      kx_stream_ns::Member("iSession", &Fill::iSession, kx_stream_ns::kPlain),
      kx_stream_ns::Member("cti_code", &Fill::cti_code, kx_stream_ns::kPlain),
      kx_stream_ns::Member("origin", &Fill::origin, kx_stream_ns::kPlain),
      kx_stream_ns::Member("fee_code", &Fill::fee_code, kx_stream_ns::kPlain),
      kx_stream_ns::Member("user_name", &Fill::user_name, kx_stream_ns::kText));
};

// Wraps a complete fill with a status and a message text. It adds no attachments, so Stream uses
// CoreClass::Stream directly in both directions.
class FillStatus
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtension<detail::FillStatusBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 489;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::FillStatusBlockCopyableBase>;

  FillStatus() = default;
  FillStatus(const FillStatus&) = default;
  FillStatus& operator=(const FillStatus&) = default;
  ~FillStatus() override = default;

  KX_CLASS_IDENTITY(kClassCode, "FillStatus")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  // Held by value, so copying the status copies the fill under the rules of Fill's copy
  // constructor.
  Fill m_fill;

 private:
  // The fill stands between status and text here, whereas the fast form writes it after both.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_fillStatus", &FillStatus::m_fillStatus, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_fill", &FillStatus::m_fill, kx_stream_ns::kNested),
      kx_stream_ns::Member("m_messageText", &FillStatus::m_messageText, kx_stream_ns::kChars));
};

}  // namespace kx_core_ns
