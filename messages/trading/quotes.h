// Two-sided quotes: SnglQuote (bid and ask of one series), Quote (the same with its type, status,
// action and quoting trader), MassQuote (up to twelve single quotes under one status, action and
// trader) and QReply (the reply to a quote transaction with the quote it concerns and a text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/trading/series_id.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

// Character fields are NUL-terminated when shorter than their field.
struct SnglQuoteBlockCopyableBase {
  int32_t bid_qty = 0;
  int32_t ask_qty = 0;
  int32_t bid_prc = 0;
  int32_t ask_prc = 0;
  int32_t bid_reserve_qty = 0;
  int32_t ask_reserve_qty = 0;
  uint64_t bid_order_no = 0;
  uint64_t ask_order_no = 0;
  char bid_site_order_key[13] = {};
  char ask_site_order_key[13] = {};
  uint8_t tail[6] = {};  // zero, block only
};
static_assert(sizeof(SnglQuoteBlockCopyableBase) == 72);
static_assert(offsetof(SnglQuoteBlockCopyableBase, bid_order_no) == 24);
static_assert(offsetof(SnglQuoteBlockCopyableBase, bid_site_order_key) == 40);
static_assert(offsetof(SnglQuoteBlockCopyableBase, ask_site_order_key) == 53);

struct QuoteBlockCopyableBase {
  int32_t quote_sts = 0;     // an AEnum_QuoteStatusCodes value
  int32_t quote_action = 0;  // an AEnum_QuoteActionCodes value
  int32_t bid_qty = 0;
  int32_t ask_qty = 0;
  int32_t bid_prc = 0;
  int32_t ask_prc = 0;
  uint64_t bid_order_no = 0;
  uint64_t ask_order_no = 0;
  int32_t quote_type = 0;
  int32_t bid_reserve_qty = 0;
  int32_t ask_reserve_qty = 0;
  char memberId[12] = {};
  char groupId[4] = {};
  char traderId[12] = {};
  char bid_site_order_key[13] = {};
  char ask_site_order_key[13] = {};
  uint8_t tail[6] = {};  // zero, block only
};
static_assert(sizeof(QuoteBlockCopyableBase) == 112);
static_assert(offsetof(QuoteBlockCopyableBase, bid_order_no) == 24);
static_assert(offsetof(QuoteBlockCopyableBase, quote_type) == 40);
static_assert(offsetof(QuoteBlockCopyableBase, memberId) == 52);
static_assert(offsetof(QuoteBlockCopyableBase, traderId) == 68);
static_assert(offsetof(QuoteBlockCopyableBase, bid_site_order_key) == 80);
static_assert(offsetof(QuoteBlockCopyableBase, ask_site_order_key) == 93);

struct MassQuoteBlockCopyableBase {
  int32_t quote_sts = 0;     // an AEnum_QuoteStatusCodes value
  int32_t quote_action = 0;  // an AEnum_QuoteActionCodes value
  int32_t amount = 0;        // entries of the array in use, 0 to 12
  char memberId[12] = {};
  char groupId[4] = {};
  char traderId[12] = {};
};
static_assert(sizeof(MassQuoteBlockCopyableBase) == 40);
static_assert(offsetof(MassQuoteBlockCopyableBase, memberId) == 12);
static_assert(offsetof(MassQuoteBlockCopyableBase, traderId) == 28);

struct QReplyBlockCopyableBase {
  int32_t reqTrnCode = 0;  // the transaction code of the request answered
  char msgTxt[128] = {};
};
static_assert(sizeof(QReplyBlockCopyableBase) == 132);

}  // namespace detail

class SnglQuote : public CoreClass,
                  public kx_stream_ns::BlockCopyableExtension<detail::SnglQuoteBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 163;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::SnglQuoteBlockCopyableBase>;

  SnglQuote() = default;
  // The copy starts without extension bytes; assignment takes them.
  SnglQuote(const SnglQuote&) = default;
  SnglQuote& operator=(const SnglQuote&) = default;
  ~SnglQuote() override = default;

  KX_CLASS_IDENTITY(kClassCode, "SnglQuote")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // The block, the series in its fast form, then "user_name" with a 16-bit length.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  SeriesID srs;
  std::string user_name;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("srs", &SnglQuote::srs, kx_stream_ns::kNested),
      kx_stream_ns::Member("bid_qty", &SnglQuote::bid_qty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("ask_qty", &SnglQuote::ask_qty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("bid_prc", &SnglQuote::bid_prc, kx_stream_ns::kPlain),
      kx_stream_ns::Member("ask_prc", &SnglQuote::ask_prc, kx_stream_ns::kPlain),
      kx_stream_ns::Member("bid_reserve_qty", &SnglQuote::bid_reserve_qty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("ask_reserve_qty", &SnglQuote::ask_reserve_qty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("bid_order_no", &SnglQuote::bid_order_no, kx_stream_ns::kPlain),
      kx_stream_ns::Member("ask_order_no", &SnglQuote::ask_order_no, kx_stream_ns::kPlain),
      kx_stream_ns::Member("bid_site_order_key", &SnglQuote::bid_site_order_key,
                           kx_stream_ns::kChars),
      kx_stream_ns::Member("ask_site_order_key", &SnglQuote::ask_site_order_key,
                           kx_stream_ns::kChars),
      kx_stream_ns::Member("user_name", &SnglQuote::user_name, kx_stream_ns::kText));
};

class Quote : public CoreClass,
              public kx_stream_ns::BlockCopyableExtension<detail::QuoteBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 167;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::QuoteBlockCopyableBase>;

  Quote() = default;
  Quote(const Quote&) = default;
  Quote& operator=(const Quote&) = default;
  ~Quote() override = default;

  KX_CLASS_IDENTITY(kClassCode, "Quote")
  // The wire order differs from the block order ("quote_type" leads).
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  SeriesID srs;
  std::string user_name;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("srs", &Quote::srs, kx_stream_ns::kNested),
      kx_stream_ns::Member("quote_type", &Quote::quote_type, kx_stream_ns::kPlain),
      kx_stream_ns::Member("quote_sts", &Quote::quote_sts, kx_stream_ns::kPlain),
      kx_stream_ns::Member("quote_action", &Quote::quote_action, kx_stream_ns::kPlain),
      kx_stream_ns::Member("bid_qty", &Quote::bid_qty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("ask_qty", &Quote::ask_qty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("bid_prc", &Quote::bid_prc, kx_stream_ns::kPlain),
      kx_stream_ns::Member("ask_prc", &Quote::ask_prc, kx_stream_ns::kPlain),
      kx_stream_ns::Member("bid_order_no", &Quote::bid_order_no, kx_stream_ns::kPlain),
      kx_stream_ns::Member("ask_order_no", &Quote::ask_order_no, kx_stream_ns::kPlain),
      kx_stream_ns::Member("bid_reserve_qty", &Quote::bid_reserve_qty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("ask_reserve_qty", &Quote::ask_reserve_qty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("memberId", &Quote::memberId, kx_stream_ns::kChars),
      kx_stream_ns::Member("groupId", &Quote::groupId, kx_stream_ns::kChars),
      kx_stream_ns::Member("traderId", &Quote::traderId, kx_stream_ns::kChars),
      kx_stream_ns::Member("bid_site_order_key", &Quote::bid_site_order_key, kx_stream_ns::kChars),
      kx_stream_ns::Member("ask_site_order_key", &Quote::ask_site_order_key, kx_stream_ns::kChars),
      kx_stream_ns::Member("user_name", &Quote::user_name, kx_stream_ns::kText));
};

class MassQuote : public CoreClass,
                  public kx_stream_ns::BlockCopyableExtension<detail::MassQuoteBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 165;
  static constexpr int32_t kCapacity = 12;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::MassQuoteBlockCopyableBase>;

  MassQuote() = default;
  // Copies all twelve entries, whatever "amount" holds.
  MassQuote(const MassQuote&) = default;
  MassQuote& operator=(const MassQuote&) = default;
  ~MassQuote() override = default;

  KX_CLASS_IDENTITY(kClassCode, "MassQuote")
  // "array" carries entries 0 to amount - 1. An "amount" outside 0 to 12 is refused, written
  // (StreamOverflow) or read (StreamUnderflow): the array holds twelve.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // The block, the entries in use in their fast form (no count: "amount" says how many), then
  // "user_name".
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  SnglQuote array[kCapacity];
  std::string user_name;

 private:
  void StreamArray(ObjectStream& s, int insert);
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("quote_sts", &MassQuote::quote_sts, kx_stream_ns::kPlain),
      kx_stream_ns::Member("quote_action", &MassQuote::quote_action, kx_stream_ns::kPlain),
      kx_stream_ns::Member("memberId", &MassQuote::memberId, kx_stream_ns::kChars),
      kx_stream_ns::Member("groupId", &MassQuote::groupId, kx_stream_ns::kChars),
      kx_stream_ns::Member("traderId", &MassQuote::traderId, kx_stream_ns::kChars),
      kx_stream_ns::Member("amount", &MassQuote::amount, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&MassQuote::StreamArray),
      kx_stream_ns::Member("user_name", &MassQuote::user_name, kx_stream_ns::kText));
};

class QReply
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<detail::QReplyBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 107;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::QReplyBlockCopyableBase>;

  QReply() = default;
  QReply(const QReply&) = default;
  QReply& operator=(const QReply&) = default;
  ~QReply() override = default;

  KX_CLASS_IDENTITY(kClassCode, "QReply")
  // "reqTrnCode", the quote the code concerns (`sq` for an add or delete, `mq` for a mass add or
  // mass delete, none for any other code), then "msgTxt".
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // The block, then both quotes whatever the code.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  MassQuote mq;
  Quote sq;

 private:
  void StreamQuote(ObjectStream& s, int insert);
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("reqTrnCode", &QReply::reqTrnCode, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&QReply::StreamQuote),
      kx_stream_ns::Member("msgTxt", &QReply::msgTxt, kx_stream_ns::kChars));
};

}  // namespace kx_core_ns
