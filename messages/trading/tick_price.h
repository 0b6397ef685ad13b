// TickPrice: the price of one tick as a fraction, numerator over denominator. It carries no
// attachments.
#pragma once

#include <cstdint>

#include "stream/block_copyable.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/object_stream.h"
#include "stream/streamable.h"

namespace kx_core_ns {
namespace detail {

struct TickPriceBlockCopyableBase {
  int32_t n = 0;  // numerator
  int32_t d = 1;  // denominator
};
static_assert(sizeof(TickPriceBlockCopyableBase) == 8);
static_assert(offsetof(TickPriceBlockCopyableBase, d) == 4);

}  // namespace detail

class TickPrice final
    : public kx_stream_ns::Streamable,
      public kx_stream_ns::BlockCopyableExtension<detail::TickPriceBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 155;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::TickPriceBlockCopyableBase>;
  using ObjectStream = kx_stream_ns::ObjectStream;
  using FastInsertContext = kx_stream_ns::FastInsertContext;
  using FastExtractContext = kx_stream_ns::FastExtractContext;

  TickPrice() = default;
  // The copy starts without extension bytes; assignment takes them.
  TickPrice(const TickPrice&) = default;
  TickPrice& operator=(const TickPrice&) = default;
  ~TickPrice() override = default;

  KX_CLASS_IDENTITY(kClassCode, "TickPrice")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

 private:
  // 64-bit compressed values on the wire; reading refuses one beyond the 32-bit range.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("n", &TickPrice::n, kx_stream_ns::kCompressedAs<int64_t>),
      kx_stream_ns::Member("d", &TickPrice::d, kx_stream_ns::kCompressedAs<int64_t>));

 public:
  // Nested, the named write is always its members (no attachment list): it joins its owner's
  // write runs.
  static constexpr auto kNamedWrite = kMembers;
  bool IsPlainNamedWrite() const { return true; }
  bool FinishPlainNamedRead() { return true; }
};

}  // namespace kx_core_ns
