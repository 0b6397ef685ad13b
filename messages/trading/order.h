// Order: one order as the order servers know it (status and history, action, type, side,
// quantities, prices, order numbers and keys, dates and times, accounts and counterparties), with
// its routing part, series, parent and child orders and identity routing table; SAR_Order is its
// list. Fields added after the named form was fixed travel there as attachments (150, 179, 213,
// 214, 215, 219, 233, 242, 243, 249, 254 to 256, 258; 208 is read only) and in the fast form
// inside the block or as trailing data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/sys/kx_date.h"
#include "messages/trading/identity_routing_table.h"
#include "messages/trading/routing_data.h"
#include "messages/trading/series_id.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/sar_array.h"

namespace kx_core_ns {

// The value of absent 32-bit prices and quantities.
inline constexpr int32_t kNoValue = static_cast<int32_t>(0xF0000000);

namespace detail {

// The layout is part of the fast form: the block is written and read as a unit, so moving,
// resizing or inserting a field shifts what follows and breaks peers built with the old layout.
// The static_asserts below stop the build when the size or a checked offset moves. The fields use
// up all 464 bytes without hidden padding.
struct OrderBlockCopyableBase {
  int32_t order_status = 0;
  int32_t order_status_modifier = 0;
  int32_t status_history = 0;
  int32_t hints = 0;
  // The default is the character code of a space, 32, and not 0. This also holds for the next
  // three fields and for buy_sell, approve_flag and fee_code, so a test for zero does not find an
  // unset one.
  int32_t order_action = ' ';
  int32_t order_action_orig = ' ';
  int32_t order_type = ' ';
  int32_t order_restrict = ' ';
  // Four single characters fill offsets 32 to 35, so that approve_flag falls on 36 without
  // padding. Adding a fifth would push the integers behind them by four bytes.
  char buy_sell = ' ';
  char origin = 0;
  char price_check = 'N';
  char cti_code = 0;
  int32_t approve_flag = ' ';
  int32_t open_close = 'O';
  int32_t m_firstSourceAppliedToOrder = 0;  // an AEnum_OrderSourceCodes value
  int32_t order_qty = 0;
  int32_t exec_qty = 0;
  int32_t fill_qty = 0;
  int32_t chg_qty = 0;
  // The one quantity here that starts as kNoValue, so that an intended quantity of 0 can be told
  // from none given. The other quantities start at 0.
  int32_t intended_qty = kNoValue;
  int32_t wrk_qty = 0;
  int32_t min_qty = 0;
  int32_t disclosed_qty = 0;
  int32_t deviation_qty = 0;
  // Absent is kNoValue, -268435456, rather than 0, which leaves 0 and ordinary negative prices
  // usable. Code that does arithmetic on a price has to test for it first.
  int32_t limit_prc = kNoValue;
  int32_t stop_prc = kNoValue;
  int32_t stop_trigger_qty = 0;
  // Twenty-four 4-byte slots come before this field, the four characters above sharing one of
  // them: 24 * 4 = 96, a multiple of 8. The three 64-bit numbers therefore need no padding in
  // front.
  uint64_t order_no = 0;
  uint64_t order_no_old = 0;
  uint64_t order_key = 0;
  int32_t sender = 0;
  int32_t order_flags = 0;
  int32_t acct = 0;  // an AEnum_Account value
  int32_t fee_code = ' ';
  int32_t m_holdOrderFeatures = 0;  // an AEnum_HoldOrderFeaturesCodes value
  int32_t handling = 'N';
  int32_t iSession = 0;
  // From here to time_exch, offsets 148 to 202, lie six dates and five times in 54 bytes, which 4
  // bytes a date and 6 a time fill exactly: 24 + 30. A change to the size of KXDate or KXTime
  // would move the rest of the block.
  kx_coreutils_ns::KXDate order_exp_date{};
  kx_coreutils_ns::KXTime order_exp_time{};
  kx_coreutils_ns::KXDate order_submit_date{};
  kx_coreutils_ns::KXTime order_submit_time{};
  kx_coreutils_ns::KXDate order_date{};
  kx_coreutils_ns::KXTime time_sent{};
  kx_coreutils_ns::KXDate date_received{};
  kx_coreutils_ns::KXTime time_received{};
  kx_coreutils_ns::KXDate date_processed{};
  kx_coreutils_ns::KXTime time_processed{};
  kx_coreutils_ns::KXDate date_exch{};
  kx_coreutils_ns::KXTime time_exch{};
  int8_t m_attachedByte213 = 0;
  char m_attachedChars214[3] = {};  // exactly 3 characters, no terminator of its own
  // Four characters at 212 to 215. Like the three before them they count as absent in a named
  // write when the first one is zero, and they go out at full size otherwise.
  char m_attachedChars215[4] = {};
  // Character arrays need no alignment, so from here to exchange_order_id they follow one another
  // directly: 216 + 13 = 229 for clearing_mbr, 229 + 12 = 241 for m_exchangeClearingAccount.
  // Lengthening one moves the others.
  char site_order_key[13] = {};
  char clearing_mbr[12] = {};
  char m_exchangeClearingAccount[16] = {};
  char m_exchangeSubAccount[16] = {};
  char m_freeText[16] = {};
  char cntr_member[12] = {};
  char cntr_group[4] = {};
  char cntr_trader[12] = {};
  char destination[32] = {};
  char exchange_order_id[64] = {};
  // Sits at the odd offset 413, right after the 64 bytes of exchange_order_id, and so brings the
  // 16-bit field that follows to 414.
  int8_t m_attachedByte219 = 0;
  // Setting this by hand has no lasting effect on a receiver: both Stream and ExtractFaster
  // replace it through DeriveSourcesApplied.
  int16_t m_firstSourceCode = 0;  // derived on reading
  // Keeps bytes 416 to 431 occupied, so that the mask stays at 432. This array does not travel in
  // the named form, and neither do m_blockBytes440, m_blockShort448 and m_blockBytes460.
  uint8_t m_blockBytes416[16] = {};
  uint64_t m_sourcesAppliedMask = 0;  // derived on reading
  uint8_t m_blockBytes440[8] = {};
  int16_t m_blockShort448 = -1;
  // Starts at -32768, so a 0 in this field is a value that was set and not the initial state.
  int16_t m_attachedShort249 = INT16_MIN;
  int32_t m_orderPassingState = 0;  // an AEnum_OrderPassingState value
  uint32_t m_attachedValue256 = 0;
  // The 64-bit fields make the struct a multiple of 8 long, so these four bytes would exist after
  // 460 anyway. Naming them gives them a defined value of zero instead of leaving them as padding.
  uint8_t m_blockBytes460[4] = {};
};
// The total alone would not notice two fields of equal size changing places, or a growth that
// padding absorbs. The offsets below therefore pin points across the whole block.
static_assert(sizeof(OrderBlockCopyableBase) == 464);
static_assert(offsetof(OrderBlockCopyableBase, buy_sell) == 32);
static_assert(offsetof(OrderBlockCopyableBase, approve_flag) == 36);
static_assert(offsetof(OrderBlockCopyableBase, intended_qty) == 64);
static_assert(offsetof(OrderBlockCopyableBase, order_no) == 96);
static_assert(offsetof(OrderBlockCopyableBase, order_key) == 112);
static_assert(offsetof(OrderBlockCopyableBase, iSession) == 144);
static_assert(offsetof(OrderBlockCopyableBase, order_exp_date) == 148);
// Together with the check on order_exp_date this fixes the combined size of the dates and times
// between them, whose types are defined in another header.
static_assert(offsetof(OrderBlockCopyableBase, time_exch) == 202);
static_assert(offsetof(OrderBlockCopyableBase, m_attachedByte213) == 208);
static_assert(offsetof(OrderBlockCopyableBase, m_attachedChars215) == 212);
static_assert(offsetof(OrderBlockCopyableBase, site_order_key) == 216);
static_assert(offsetof(OrderBlockCopyableBase, m_exchangeClearingAccount) == 241);
static_assert(offsetof(OrderBlockCopyableBase, exchange_order_id) == 349);
// Follows from the check before it: 349 + 64 = 413. If exchange_order_id were resized, this line
// would fail.
static_assert(offsetof(OrderBlockCopyableBase, m_attachedByte219) == 413);
static_assert(offsetof(OrderBlockCopyableBase, m_firstSourceCode) == 414);
static_assert(offsetof(OrderBlockCopyableBase, m_sourcesAppliedMask) == 432);
static_assert(offsetof(OrderBlockCopyableBase, m_blockShort448) == 448);
static_assert(offsetof(OrderBlockCopyableBase, m_orderPassingState) == 452);
static_assert(offsetof(OrderBlockCopyableBase, m_blockBytes460) == 460);

}  // namespace detail

// Fixed-size fields come from the block base and are used as if they were members of Order.
// Strings, vectors and nested objects are declared in the class itself, since they cannot be part
// of a block that is copied as bytes. The routing fields come from RoutingData, which has a block
// of its own.
class Order : public CoreClass,
              public kx_stream_ns::BlockCopyableExtension<detail::OrderBlockCopyableBase>,
              public RoutingData {
 public:
  static constexpr uint16_t kClassCode = 159;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::OrderBlockCopyableBase>;
  using ObjectStream = kx_stream_ns::ObjectStream;

  // A new attachment key takes more than a constant here: it belongs in NamedKeys, in the written
  // values of Order::Stream and in TakeNamedAttachments. One that also travels as an attachment in
  // the fast form, such as 233, must be in the key lists of InsertFaster and ExtractFaster as
  // well.
  static constexpr int16_t kText150Key = 150;
  static constexpr int16_t kHoldFeaturesKey = 179;
  // Listed among the keys taken on reading but not among those written, unlike the other keys of
  // this group.
  static constexpr int16_t kIdentityTableKey = 208;
  static constexpr int16_t kByte213Key = 213;
  static constexpr int16_t kChars214Key = 214;
  static constexpr int16_t kChars215Key = 215;
  static constexpr int16_t kByte219Key = 219;
  static constexpr int16_t kText233Key = 233;
  static constexpr int16_t kText242Key = 242;
  static constexpr int16_t kText243Key = 243;
  static constexpr int16_t kShort249Key = 249;
  static constexpr int16_t kPassingStateKey = 254;
  static constexpr int16_t kText255Key = 255;
  static constexpr int16_t kValue256Key = 256;
  static constexpr int16_t kText258Key = 258;

  Order() = default;
  // The copy starts without the extension bytes of the order and routing blocks; assignment
  // takes them.
  Order(const Order&) = default;
  Order& operator=(const Order&) = default;
  ~Order() override = default;

  KX_CLASS_IDENTITY(kClassCode, "Order")
  // Writing leaves the routing attachments (180, 204 to 206, 252, 253, 257) on the order and the
  // routing key set; a later write puts them again.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // Back to a newly constructed order.
  void Clear() override { *this = Order(); }
  void ExtractFaster(FastExtractContext& c) override;
  // Not const, and it does change the order: it sets the routing key text from the clearing
  // account before writing.
  void InsertFaster(FastInsertContext& c) override;

  // First among the named members, but in the fast form it comes after both blocks and the routing
  // key. The two forms have separate orders, and neither follows the order of declaration here.
  kx_core_ns::SeriesID srs;
  // Parents and children are lists of strings. In the fast form they stand next to each other,
  // parents first, with nothing in the calls to tell them apart but that order.
  std::vector<std::string> parents;
  std::vector<std::string> children;
  std::string exchTransNo;
  std::string user_name;
  // Travels as attachment 150 in the named form and as a trailing string in the fast form, unlike
  // the other attached texts of this class, which are attachments in both.
  std::string m_attachedText150;
  std::string m_attachedText243;
  // The last part of the fast form. While it is empty the order can be written in one pass; a
  // single entry sends the write down the slower road.
  kx_orders_and_fills_ns::IdentityRoutingTable m_identityRoutingTable;
  std::string m_attachedText233;
  std::string m_attachedText242;
  std::string m_attachedText255;
  std::string m_attachedText258;

 private:
  // "batchPolicies" 0 (read and dropped).
  void StreamBatchPolicies(ObjectStream& s, int insert);
  // "trans_id" empty (read and dropped).
  void StreamTransId(ObjectStream& s, int insert);
  // The extension fields and the routing part from the attachments of a named read.
  using NamedKeys = kx_stream_ns::TakenKeys<
      kText150Key, kHoldFeaturesKey, kIdentityTableKey, kByte213Key, kChars214Key, kChars215Key,
      kByte219Key, kText233Key, kText242Key, kText243Key, kShort249Key, kPassingStateKey,
      kText255Key, kValue256Key, kText258Key, kApplicationIdKey, kRoutingKeyKey, kBrokerKey,
      kCompanyKey, kCaretakerKey, kPreviousCaretakerKey, kOriginalCaretakerKey>;
  // Expects the members to have been read already, and runs while the taker made in Stream is
  // still alive.
  void TakeNamedAttachments(kx_stream_ns::AttachmentTaker& take);

  // The order of the entries is the order of the named form, for reading and writing alike.
  // Position matters more than the name: six routing members share the name "field", and
  // m_firstSourceAppliedToOrder occurs twice with different encodings. An entry inserted, dropped
  // or moved puts a reader with the old list out of step. That is why the later fields travel as
  // attachments, and why batchPolicies and trans_id keep their places although no field stores
  // them.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("srs", &Order::srs, kx_stream_ns::kNested),
      kx_stream_ns::Member("order_status", &Order::order_status, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("order_status_modifier", &Order::order_status_modifier,
                           kx_stream_ns::kCompressed),
      kx_stream_ns::Member("status_history", &Order::status_history, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("hints", &Order::hints, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("order_action", &Order::order_action, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("order_action_orig", &Order::order_action_orig,
                           kx_stream_ns::kCompressed),
      kx_stream_ns::Member("order_type", &Order::order_type, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("order_restrict", &Order::order_restrict, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("buy_sell", &Order::buy_sell, kx_stream_ns::kCompressedInRange<int32_t>),
      kx_stream_ns::Member("price_check", &Order::price_check, kx_stream_ns::kCompressedChar),
      kx_stream_ns::Member("approve_flag", &Order::approve_flag, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("open_close", &Order::open_close, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("m_firstSourceAppliedToOrder", &Order::m_firstSourceAppliedToOrder,
                           kx_stream_ns::kCompressed),
      kx_stream_ns::Member("order_qty", &Order::order_qty, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("exec_qty", &Order::exec_qty, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("fill_qty", &Order::fill_qty, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("chg_qty", &Order::chg_qty, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("wrk_qty", &Order::wrk_qty, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("min_qty", &Order::min_qty, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("disclosed_qty", &Order::disclosed_qty, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("deviation_qty", &Order::deviation_qty, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("limit_prc", &Order::limit_prc,
                           kx_stream_ns::kCompressedInRange<int64_t>),
      kx_stream_ns::Member("stop_prc", &Order::stop_prc, kx_stream_ns::kCompressedInRange<int64_t>),
      kx_stream_ns::Member("stop_trigger_qty", &Order::stop_trigger_qty, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("order_no", &Order::order_no, kx_stream_ns::kPlain),
      kx_stream_ns::Member("order_no_old", &Order::order_no_old, kx_stream_ns::kPlain),
      kx_stream_ns::Member("order_key", &Order::order_key, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("sender", &Order::sender, kx_stream_ns::kPlain),
      kx_stream_ns::Member("order_flags", &Order::order_flags, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("order_exp_date", &Order::order_exp_date, kx_stream_ns::kNested),
      kx_stream_ns::Member("order_exp_time", &Order::order_exp_time, kx_stream_ns::kNested),
      kx_stream_ns::Member("order_submit_date", &Order::order_submit_date, kx_stream_ns::kNested),
      kx_stream_ns::Member("order_submit_time", &Order::order_submit_time, kx_stream_ns::kNested),
      kx_stream_ns::Member("order_date", &Order::order_date, kx_stream_ns::kNested),
      kx_stream_ns::Member("time_sent", &Order::time_sent, kx_stream_ns::kNested),
      kx_stream_ns::Member("date_received", &Order::date_received, kx_stream_ns::kNested),
      kx_stream_ns::Member("time_received", &Order::time_received, kx_stream_ns::kNested),
      kx_stream_ns::Member("date_processed", &Order::date_processed, kx_stream_ns::kNested),
      kx_stream_ns::Member("time_processed", &Order::time_processed, kx_stream_ns::kNested),
      kx_stream_ns::Member("date_exch", &Order::date_exch, kx_stream_ns::kNested),
      kx_stream_ns::Member("time_exch", &Order::time_exch, kx_stream_ns::kNested),
      kx_stream_ns::Member("acct", &Order::acct, kx_stream_ns::kPlain),
      kx_stream_ns::Member("cti_code", &Order::cti_code, kx_stream_ns::kCompressedChar),
      kx_stream_ns::Member("origin", &Order::origin, kx_stream_ns::kCompressedChar),
      kx_stream_ns::Member("m_exchangeClearingAccount", &Order::m_exchangeClearingAccount,
                           kx_stream_ns::kChars),
      kx_stream_ns::Member("m_exchangeSubAccount", &Order::m_exchangeSubAccount,
                           kx_stream_ns::kChars),
      kx_stream_ns::Member("m_freeText", &Order::m_freeText, kx_stream_ns::kChars),
      // The routing members (RoutingData::StreamRoutingMembers in the member form).
      kx_stream_ns::Member("field", &Order::m_kxMember, kx_stream_ns::kTextChars),
      kx_stream_ns::Member("field", &Order::m_kxGroup, kx_stream_ns::kTextChars),
      kx_stream_ns::Member("field", &Order::m_kxTrader, kx_stream_ns::kTextChars),
      kx_stream_ns::Member("field", &Order::m_exchangeMember, kx_stream_ns::kTextChars),
      kx_stream_ns::Member("field", &Order::m_exchangeGroup, kx_stream_ns::kTextChars),
      kx_stream_ns::Member("field", &Order::m_exchangeTrader, kx_stream_ns::kTextChars),
      kx_stream_ns::Member("cntr_member", &Order::cntr_member, kx_stream_ns::kChars),
      kx_stream_ns::Member("cntr_group", &Order::cntr_group, kx_stream_ns::kChars),
      kx_stream_ns::Member("cntr_trader", &Order::cntr_trader, kx_stream_ns::kChars),
      kx_stream_ns::Member("clearing_mbr", &Order::clearing_mbr, kx_stream_ns::kChars),
      // The first source again, as an enumeration: on reading this one wins.
      kx_stream_ns::Member("m_firstSourceAppliedToOrder", &Order::m_firstSourceAppliedToOrder,
                           kx_stream_ns::kPlain),
      kx_stream_ns::Member("handling", &Order::handling, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("destination", &Order::destination, kx_stream_ns::kChars),
      kx_stream_ns::Member("exchange_order_id", &Order::exchange_order_id, kx_stream_ns::kChars),
      kx_stream_ns::Member("site_order_key", &Order::site_order_key, kx_stream_ns::kChars),
      kx_stream_ns::Member("parents", &Order::parents, kx_stream_ns::kSequence),
      kx_stream_ns::Member("children", &Order::children, kx_stream_ns::kSequence),
      kx_stream_ns::Member("iSession", &Order::iSession, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&Order::StreamBatchPolicies,
                               kx_stream_ns::MemberList(kx_stream_ns::Constant<uint32_t{0}>(
                                   "batchPolicies", kx_stream_ns::kCompressed))),
      kx_stream_ns::Member("fee_code", &Order::fee_code, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("exchTransNo", &Order::exchTransNo, kx_stream_ns::kText),
      kx_stream_ns::Member("user_name", &Order::user_name, kx_stream_ns::kText),
      kx_stream_ns::MemberRule(&Order::StreamTransId,
                               kx_stream_ns::MemberList(kx_stream_ns::EmptyText("trans_id"))),
      kx_stream_ns::Member("intended_qty", &Order::intended_qty, kx_stream_ns::kPlain));
};

// Has its own class code, 151, apart from the 159 of the orders it holds, and is registered for
// streaming and payload copying separately from them.
class SAR_Order : public SAR_Array<Order> {
 public:
  static constexpr uint16_t kClassCode = 151;
  // The default count is 1, so SAR_Order() asks for one order and not for an empty list; pass 0 to
  // ask for none. Being explicit, it keeps a plain number from turning into a list of orders by
  // accident.
  explicit SAR_Order(uint32_t count = 1) : SAR_Array<Order>(count) {}
  ~SAR_Order() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_Order")
};

}  // namespace kx_core_ns
