// Header: the transaction header of every exchange (class code 7): transaction code and number,
// exchange, connection and request identifiers, element count and two opaque values carried
// unchanged. Its fixed fields sit in two block records; on the named path extValue travels as
// attachment 201.
#pragma once

#include <cstdint>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct HeaderBlockCopyableBase {
  int32_t exchange = 0;  // an AEnum_ExchIds value
  int32_t trnCode = 0;
  int32_t connectionId = 0;
  int32_t requestId = 0;
  int64_t iOpaque = 0;  // carried and copied unchanged, never interpreted
  int32_t nElements = 0;
  int32_t mainPadding = 0;  // sent as it stands
};
static_assert(sizeof(HeaderBlockCopyableBase) == 32);

struct HeaderSecondBlockCopyableBase {
  uint64_t extValue = 0;  // carried and copied unchanged, never interpreted
  int32_t trnNumber = 0;
  int32_t secondPadding = 0;  // sent as it stands
};
static_assert(sizeof(HeaderSecondBlockCopyableBase) == 16);

}  // namespace detail

class Header
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<detail::HeaderBlockCopyableBase>,
      public kx_stream_ns::BlockCopyableExtension<detail::HeaderSecondBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 7;
  static constexpr int16_t kExtValueKey = 201;

  using MainBlock = kx_stream_ns::BlockCopyableExtension<detail::HeaderBlockCopyableBase>;
  using SecondBlock = kx_stream_ns::BlockCopyableExtension<detail::HeaderSecondBlockCopyableBase>;

  Header() = default;
  // The copy takes both blocks and the attachments but not the kept extension bytes.
  Header(const Header&) = default;
  // Assignment takes the extension bytes too.
  Header& operator=(const Header&) = default;
  ~Header() override = default;

  KX_CLASS_IDENTITY(kClassCode, "Header")
  // The named form after the attachment list. The 32-bit identifiers travel as 64-bit values,
  // sign-extended; a value read above the 32-bit range is refused.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("trnCode", &Header::trnCode, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("trnNumber", &Header::trnNumber, kx_stream_ns::kCompressedAs<int64_t>),
      kx_stream_ns::Member("exchange", &Header::exchange, kx_stream_ns::kPlain),
      kx_stream_ns::Member("connectionId", &Header::connectionId,
                           kx_stream_ns::kCompressedAs<int64_t>),
      kx_stream_ns::Member("requestId", &Header::requestId, kx_stream_ns::kCompressedAs<int64_t>),
      kx_stream_ns::Member("nElements", &Header::nElements, kx_stream_ns::kCompressedAs<int64_t>),
      kx_stream_ns::Member("iOpaque", &Header::iOpaque, kx_stream_ns::kPlain));
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

 private:
  // The named form up to the members (class header when outermost, attachment list holding 201
  // alone) in one step on the buffer and data-streaming paths; false (nothing done) otherwise.
  bool PutNamedStart(ObjectStream& s);
  bool TakeNamedStart(ObjectStream& s);
};

}  // namespace kx_core_ns
