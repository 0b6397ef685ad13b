// LCSodPositionDb: one start-of-day position of a trader-database entry with its deletion mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "messages/trading/position.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_deprecated_core_ns {
namespace detail {

struct LCSodPositionDbBlockCopyableBase {
  int32_t bDeleteFlag = 0;   // 1 marks the element for removal
  int32_t m_secondWord = 1;  // copied with the block, never in the member form
};
static_assert(sizeof(LCSodPositionDbBlockCopyableBase) == 8);

}  // namespace detail

class LCSodPositionDb : public CoreClass,
                        public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<
                            detail::LCSodPositionDbBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 233;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::LCSodPositionDbBlockCopyableBase>;

  LCSodPositionDb() = default;
  // The copy starts without extension bytes, its wrapped record too; assignment takes them.
  LCSodPositionDb(const LCSodPositionDb&) = default;
  LCSodPositionDb& operator=(const LCSodPositionDb&) = default;
  // A move keeps every extension byte, as assignment does, so that elements keep theirs when
  // a list grows or an element is erased.
  LCSodPositionDb(LCSodPositionDb&& other) noexcept : LCSodPositionDb() {
    *this = std::move(other);
  }
  LCSodPositionDb& operator=(LCSodPositionDb&&) noexcept = default;
  ~LCSodPositionDb() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LCSodPositionDb")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  kx_core_ns::Position stPosition;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("bDeleteFlag", &LCSodPositionDb::bDeleteFlag, kx_stream_ns::kPlain),
      kx_stream_ns::Member("stPosition", &LCSodPositionDb::stPosition, kx_stream_ns::kNested));
};

}  // namespace kx_deprecated_core_ns
