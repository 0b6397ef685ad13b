// The start and synchronisation messages of the order and fill services: OrderStart and
// FillStart open a download, FillSeqReqWithKey asks for fills from a sequence number,
// FillSyncComplete ends a fill synchronisation, OrderReq asks for orders with its real-time and
// pacing settings, BofPosInquiryReq asks for back-office positions and CrossOrder pairs two
// orders. This server only decodes and passes them on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/trading/order.h"
#include "messages/trading/series_id.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct OrderStartBlockCopyableBase {
  int32_t tableSize = 0;
  int32_t m_attachedValue207 = 0;  // attachment 207 in the named form
};
static_assert(sizeof(OrderStartBlockCopyableBase) == 8);

struct FillStartBlockCopyableBase {
  int32_t m_fillDownloadType = 0;  // an AEnum_FillDownloadType value, attachment 203
  int32_t m_attachedValue207 = 0;  // attachment 207
};
static_assert(sizeof(FillStartBlockCopyableBase) == 8);

struct FillSeqReqWithKeyBlockCopyableBase {
  int32_t m_oldSourceSequenceNumber = 0;
  char m_sourceName[16] = {};
  char m_serverKey[16] = {};
};
static_assert(sizeof(FillSeqReqWithKeyBlockCopyableBase) == 36);

struct FillSyncCompleteBlockCopyableBase {
  uint8_t m_blockBytes[16] = {};  // fast form only
};
static_assert(sizeof(FillSyncCompleteBlockCopyableBase) == 16);

struct OrderReqBlockCopyableBase {
  int32_t realTime = 0;
  int32_t pacing = 0;
};
static_assert(sizeof(OrderReqBlockCopyableBase) == 8);

struct BofPosInquiryReqBlockCopyableBase {
  int32_t position_type_code = 0;  // an AEnum_PosTypeCodes value
  char member_id[12] = {};
  char group_id[4] = {};
  char trader_id[12] = {};
};
static_assert(sizeof(BofPosInquiryReqBlockCopyableBase) == 32);
static_assert(offsetof(BofPosInquiryReqBlockCopyableBase, trader_id) == 20);

struct CrossOrderBlockCopyableBase {
  int32_t cross_order_flag = 0;  // an AEnum_CrossOrderFlags value
};
static_assert(sizeof(CrossOrderBlockCopyableBase) == 4);

}  // namespace detail

// A class of this family: CoreClass and its block, the named form `Stream` of the class, and
// the fast form (header, attachments, block, then the class's trailing data).
template <typename Base>
class SyncMessage : public CoreClass, public kx_stream_ns::BlockCopyableExtension<Base> {
 public:
  using Block = kx_stream_ns::BlockCopyableExtension<Base>;

  void ExtractFaster(FastExtractContext& c) override {
    CoreClass::ExtractFaster(c);
    Block::ExtractBlockFaster(c);
    ExtractTrailingFaster(c);
  }
  void InsertFaster(FastInsertContext& c) override {
    CoreClass::InsertFaster(c);
    Block::InsertBlockFaster(c);
    InsertTrailingFaster(c);
  }

 protected:
  virtual void ExtractTrailingFaster(FastExtractContext&) {}
  virtual void InsertTrailingFaster(FastInsertContext&) {}
};

class OrderStart : public SyncMessage<detail::OrderStartBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 69;
  static constexpr int16_t kValue207Key = 207;
  KX_CLASS_IDENTITY(kClassCode, "OrderStart")
  // "nOrders" 1 and "orderMaks" 0 are written, read and dropped.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
};

class FillStart : public SyncMessage<detail::FillStartBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 67;
  static constexpr int16_t kDownloadTypeKey = 203;
  static constexpr int16_t kValue207Key = 207;
  KX_CLASS_IDENTITY(kClassCode, "FillStart")
  // "numberOfFills" and "numberOfPackets" 0 are written, read and dropped.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
};

class FillSeqReqWithKey : public SyncMessage<detail::FillSeqReqWithKeyBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 37;
  KX_CLASS_IDENTITY(kClassCode, "FillSeqReqWithKey")
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_oldSourceSequenceNumber",
                           &FillSeqReqWithKey::m_oldSourceSequenceNumber, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_sourceName", &FillSeqReqWithKey::m_sourceName, kx_stream_ns::kChars),
      kx_stream_ns::Member("m_serverKey", &FillSeqReqWithKey::m_serverKey, kx_stream_ns::kChars));
};

class FillSyncComplete : public SyncMessage<detail::FillSyncCompleteBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 545;
  KX_CLASS_IDENTITY(kClassCode, "FillSyncComplete")
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMember(s, insert, "m_fillSourceName", m_fillSourceName, kx_stream_ns::kText);
    return s;
  }

  std::string m_fillSourceName;

 protected:
  void ExtractTrailingFaster(FastExtractContext& c) override;
  void InsertTrailingFaster(FastInsertContext& c) override;
};

class OrderReq : public SyncMessage<detail::OrderReqBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 25;
  KX_CLASS_IDENTITY(kClassCode, "OrderReq")
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("realTime", &OrderReq::realTime, kx_stream_ns::kPlain),
      kx_stream_ns::Member("pacing", &OrderReq::pacing, kx_stream_ns::kPlain));
};

class BofPosInquiryReq : public SyncMessage<detail::BofPosInquiryReqBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 45;
  KX_CLASS_IDENTITY(kClassCode, "BofPosInquiryReq")
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }

  SeriesID srs;

 protected:
  void ExtractTrailingFaster(FastExtractContext& c) override { srs.ExtractFaster(c); }
  void InsertTrailingFaster(FastInsertContext& c) override { srs.InsertFaster(c); }

 private:
  // Members no longer used: a zero date and time, an empty account, session -1 and no
  // accounts are written; whatever is read is dropped.
  void StreamUnusedDateTimeAccount(ObjectStream& s, int insert);
  void StreamUnusedSessionAndAccounts(ObjectStream& s, int insert);

  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("srs", &BofPosInquiryReq::srs, kx_stream_ns::kNested),
      kx_stream_ns::Member("position_type_code", &BofPosInquiryReq::position_type_code,
                           kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&BofPosInquiryReq::StreamUnusedDateTimeAccount),
      kx_stream_ns::Member("member_id", &BofPosInquiryReq::member_id, kx_stream_ns::kChars),
      kx_stream_ns::Member("group_id", &BofPosInquiryReq::group_id, kx_stream_ns::kChars),
      kx_stream_ns::Member("trader_id", &BofPosInquiryReq::trader_id, kx_stream_ns::kChars),
      kx_stream_ns::MemberRule(&BofPosInquiryReq::StreamUnusedSessionAndAccounts));
};

class CrossOrder : public SyncMessage<detail::CrossOrderBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 161;
  KX_CLASS_IDENTITY(kClassCode, "CrossOrder")
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }

  Order order1;
  Order order2;
  std::string msgTxt;

 protected:
  void ExtractTrailingFaster(FastExtractContext& c) override;
  void InsertTrailingFaster(FastInsertContext& c) override;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("cross_order_flag", &CrossOrder::cross_order_flag, kx_stream_ns::kPlain),
      kx_stream_ns::Member("order1", &CrossOrder::order1, kx_stream_ns::kNested),
      kx_stream_ns::Member("order2", &CrossOrder::order2, kx_stream_ns::kNested),
      kx_stream_ns::Member("msgTxt", &CrossOrder::msgTxt, kx_stream_ns::kText));
};

}  // namespace kx_core_ns
