// Position: one trader's position in one series (long, short and net quantities, average prices,
// date and time) with the routing part saying whose it is; SAR_Position is its list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/sys/kx_date.h"
#include "messages/trading/routing_data.h"
#include "messages/trading/series_id.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/sar_array.h"

namespace kx_core_ns {
namespace detail {

struct PositionBlockCopyableBase {
  int32_t position_type_code = 0;  // an AEnum_PosTypeCodes value
  int32_t long_position = 0;
  int32_t short_position = 0;
  int32_t net_position = 0;
  int32_t avg_buy_price = 0;
  int32_t avg_sell_price = 0;
  int32_t avg_net_price = 0;
  int32_t avg_decimals = 0;
  int32_t avg_precision = 0;
  int32_t iSession = 0;
  int32_t iSeqNo = 0;
  kx_coreutils_ns::KXDate pos_date{};
  kx_coreutils_ns::KXTime pos_time{};
  uint8_t m_fastOnly[10] = {};  // travels in the fast form only
};
static_assert(sizeof(PositionBlockCopyableBase) == 64);
static_assert(offsetof(PositionBlockCopyableBase, iSession) == 36);
static_assert(offsetof(PositionBlockCopyableBase, pos_date) == 44);
static_assert(offsetof(PositionBlockCopyableBase, pos_time) == 48);
static_assert(offsetof(PositionBlockCopyableBase, m_fastOnly) == 54);

}  // namespace detail

class Position : public CoreClass,
                 public kx_stream_ns::BlockCopyableExtension<detail::PositionBlockCopyableBase>,
                 public RoutingData {
 public:
  static constexpr uint16_t kClassCode = 183;
  static constexpr int16_t kTextKey = 243;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::PositionBlockCopyableBase>;
  using ObjectStream = kx_stream_ns::ObjectStream;

  Position() = default;
  // The copy starts without the extension bytes of the position and routing blocks.
  Position(const Position&) = default;
  Position& operator=(const Position&) = default;
  ~Position() override = default;

  KX_CLASS_IDENTITY(kClassCode, "Position")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // Back to a newly constructed position.
  void Clear() override { *this = Position(); }
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  SeriesID srs;
  std::string m_attachedText243;  // carried as attachment 243
  int32_t m_unstreamedValue = 0;  // kept and copied, never sent

 private:
  // An account no longer used, always sent empty, then the internal MGT.
  void StreamAccountAndRouting(ObjectStream& s, int insert);
  // Moves attachment 243 into m_attachedText243 after a read.
  void TakeText();

  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("srs", &Position::srs, kx_stream_ns::kNested),
      kx_stream_ns::Member("position_type_code", &Position::position_type_code,
                           kx_stream_ns::kPlain),
      kx_stream_ns::Member("long_position", &Position::long_position, kx_stream_ns::kPlain),
      kx_stream_ns::Member("short_position", &Position::short_position, kx_stream_ns::kPlain),
      kx_stream_ns::Member("net_position", &Position::net_position, kx_stream_ns::kPlain),
      kx_stream_ns::Member("avg_buy_price", &Position::avg_buy_price, kx_stream_ns::kPlain),
      kx_stream_ns::Member("avg_sell_price", &Position::avg_sell_price, kx_stream_ns::kPlain),
      kx_stream_ns::Member("avg_net_price", &Position::avg_net_price, kx_stream_ns::kPlain),
      kx_stream_ns::Member("avg_decimals", &Position::avg_decimals, kx_stream_ns::kPlain),
      kx_stream_ns::Member("avg_precision", &Position::avg_precision, kx_stream_ns::kPlain),
      kx_stream_ns::Member("pos_date", &Position::pos_date, kx_stream_ns::kNested),
      kx_stream_ns::Member("pos_time", &Position::pos_time, kx_stream_ns::kNested),
      kx_stream_ns::MemberRule(&Position::StreamAccountAndRouting),
      kx_stream_ns::Member("iSession", &Position::iSession, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iSeqNo", &Position::iSeqNo, kx_stream_ns::kPlain));
};

class SAR_Position : public SAR_Array<Position> {
 public:
  static constexpr uint16_t kClassCode = 139;
  explicit SAR_Position(uint32_t count = 4) : SAR_Array<Position>(count) {}
  ~SAR_Position() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_Position")
};

}  // namespace kx_core_ns
