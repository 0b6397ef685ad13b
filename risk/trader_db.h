// TraderDB: one trader's entry in the trader table (key, counters, identity, credit limit,
// accounts, product limits, start-of-day positions); TraderDBStream: the file form of one trader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "risk/lc_credit_limit.h"
#include "risk/lc_exch_trader_db.h"
#include "risk/lc_product_limit_db.h"
#include "risk/lc_sod_position_db.h"
#include "risk/lc_trader_info.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_deprecated_core_ns {
namespace detail {

struct TraderDBBlockCopyableBase {
  int32_t iUpdateCounter = 0;
  int32_t iIsModified = 0;   // 1 when new or changed since the last validation or load
  int32_t iDeleteFlag = 0;   // 0 live, 1 marked during a resynchronisation, -1 free slot
  int32_t m_creditWord = 0;  // not in the member form; reset when a credit limit is set
  char szTrader[128] = {};   // member, group and trader identifiers concatenated
};
static_assert(sizeof(TraderDBBlockCopyableBase) == 144);
static_assert(offsetof(TraderDBBlockCopyableBase, m_creditWord) == 12);
static_assert(offsetof(TraderDBBlockCopyableBase, szTrader) == 16);

struct TraderDBStreamBlockCopyableBase {
  int32_t m_UpdateCtr = 0;
  int32_t m_trdlimitversion = 0;
};
static_assert(sizeof(TraderDBStreamBlockCopyableBase) == 8);

}  // namespace detail

class TraderDB
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<detail::TraderDBBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 237;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::TraderDBBlockCopyableBase>;

  TraderDB() = default;
  // A new, modified entry for the trader; a key longer than 127 characters is refused
  // (std::length_error) rather than cut into another trader's key.
  TraderDB(const LCTraderInfo& trader, const std::string& key);
  TraderDB(const TraderDB&) = default;
  TraderDB& operator=(const TraderDB&) = default;
  // A move keeps every extension byte, as assignment does, so that elements keep theirs when
  // a list grows or an element is erased.
  TraderDB(TraderDB&& other) noexcept : TraderDB() { *this = std::move(other); }
  TraderDB& operator=(TraderDB&&) noexcept = default;
  ~TraderDB() override = default;

  KX_CLASS_IDENTITY(kClassCode, "TraderDB")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  LCTraderInfo stTrader;
  std::vector<LCExchTraderDb> pstExchTraders;  // at most one per exchange
  LCCreditLimit stCreditLimit;
  std::vector<LCProductLimitDb> pstProdLimits;  // in product order
  std::vector<LCSodPositionDb> pstStartingPositions;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("szTrader", &TraderDB::szTrader, kx_stream_ns::kChars),
      kx_stream_ns::Member("stTrader", &TraderDB::stTrader, kx_stream_ns::kNested),
      kx_stream_ns::Member("iUpdateCounter", &TraderDB::iUpdateCounter, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iIsModified", &TraderDB::iIsModified, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iDeleteFlag", &TraderDB::iDeleteFlag, kx_stream_ns::kPlain),
      kx_stream_ns::Member("pstExchTraders", &TraderDB::pstExchTraders, kx_stream_ns::kSequence),
      kx_stream_ns::Member("stCreditLimit", &TraderDB::stCreditLimit, kx_stream_ns::kNested),
      kx_stream_ns::Member("pstProdLimits", &TraderDB::pstProdLimits, kx_stream_ns::kSequence),
      kx_stream_ns::Member("pstStartingPositions", &TraderDB::pstStartingPositions,
                           kx_stream_ns::kSequence));
};

class TraderDBStream : public CoreClass,
                       public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<
                           detail::TraderDBStreamBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 239;
  // The file form that the writer puts and the reader accepts.
  static constexpr int32_t kFileVersion = 10;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::TraderDBStreamBlockCopyableBase>;

  TraderDBStream() = default;
  TraderDBStream(int32_t version, const LCTraderInfo& trader, int32_t updateCounter,
                 const LCCreditLimit& credit, const std::vector<LCExchTraderDb>& exchTraders,
                 const std::vector<LCProductLimitDb>& prodLimits);
  TraderDBStream(const TraderDBStream&) = default;
  TraderDBStream& operator=(const TraderDBStream&) = default;
  // A move keeps every extension byte, as assignment does, so that elements keep theirs when
  // a list grows or an element is erased.
  TraderDBStream(TraderDBStream&& other) noexcept : TraderDBStream() { *this = std::move(other); }
  TraderDBStream& operator=(TraderDBStream&&) noexcept = default;
  ~TraderDBStream() override = default;

  KX_CLASS_IDENTITY(kClassCode, "TraderDBStream")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  LCTraderInfo m_LCTraderInfo;
  LCCreditLimit m_CreditLimit;
  std::vector<LCExchTraderDb> m_vLCExchTraderDb;
  std::vector<LCProductLimitDb> m_vLCProdLimitDb;
  std::vector<LCSodPositionDb> m_sodPositions;  // fast form only: risk files carry none

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_trdlimitversion", &TraderDBStream::m_trdlimitversion,
                           kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_LCTraderInfo", &TraderDBStream::m_LCTraderInfo,
                           kx_stream_ns::kNested),
      kx_stream_ns::Member("m_UpdateCtr", &TraderDBStream::m_UpdateCtr, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_CreditLimit", &TraderDBStream::m_CreditLimit, kx_stream_ns::kNested),
      kx_stream_ns::Member("m_vLCExchTraderDb", &TraderDBStream::m_vLCExchTraderDb,
                           kx_stream_ns::kSequence),
      kx_stream_ns::Member("m_vLCProdLimitDb", &TraderDBStream::m_vLCProdLimitDb,
                           kx_stream_ns::kSequence));
};

// The first start-of-day entry (list in series order) not ordered before the position's series
// when its series equals it; otherwise the list's end.
std::vector<LCSodPositionDb>::iterator TLFindSodPosition(std::vector<LCSodPositionDb>& list,
                                                         const kx_core_ns::Position& position);

}  // namespace kx_deprecated_core_ns
