// Header: the transaction header of every exchange (class code 7): transaction code and number,
// exchange, connection and request identifiers, element count and two opaque values carried
// unchanged. Its fixed fields sit in two block records; on the named path extValue travels as
// attachment 201.
#pragma once

#include <cstdint>
#include <cstring>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/raw_form.h"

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
  // The usual header (nothing attached, no extension bytes, blocks of exactly our sizes) in one
  // pass, inline: a caller holding a Header by type (InsertFasterStream) gets it with the
  // context's state known. Anything else takes the general road, which gives the same bytes.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

 private:
  // The fast form after the class header in the usual case: an empty attachment list, the main
  // block with its length, the second block's empty attachment list, the second block with its
  // length.
  static constexpr size_t kMainSize = sizeof(detail::HeaderBlockCopyableBase);
  static constexpr size_t kSecondSize = sizeof(detail::HeaderSecondBlockCopyableBase);
  static constexpr size_t kPlainBody = 2 + 2 + kMainSize + 2 + 2 + kSecondSize;
  // An empty attachment list, then a block length of `size`, as one little-endian word: the list
  // count and block length before each block are checked with one comparison.
  static constexpr uint32_t kEmptyListThenMain = kMainSize << 16;
  static constexpr uint32_t kEmptyListThenSecond = kSecondSize << 16;

  // The general roads, part by part, out of line.
  void InsertPartByPart(FastInsertContext& c);
  void ExtractPartByPart(FastExtractContext& c);

  // The named form up to the members (class header when outermost, attachment list holding 201
  // alone) in one step on the buffer and data-streaming paths; false (nothing done) otherwise.
  bool PutNamedStart(ObjectStream& s);
  bool TakeNamedStart(ObjectStream& s);
  // The named read after which Stream puts the header back when it throws.
  void ReadNamed(ObjectStream& s);
};

inline void Header::InsertFaster(FastInsertContext& c) {
  auto& b = c.buffer;
  const bool header = !c.headerWritten;
  const size_t n = (header ? (c.prelude.insertPending ? 8 : 4) : 0) + kPlainBody;
  if (AttachmentCount() == 0 && MainBlock::Extension().empty() &&
      SecondBlock::Extension().empty() && !(header && c.versionWritten) &&
      n <= size_t{b.capacity} - b.length) {
    uint8_t* p = b.data + b.length;
    if (header) p = kx_stream_ns::PutRawHeader(c, p, GetClassCode());
    p = kx_stream_ns::PutLe16(p, 0);
    p = kx_stream_ns::PutLe16(p, kMainSize);
    std::memcpy(p, &MainBlock::Block(), kMainSize);
    p = kx_stream_ns::PutLe16(p + kMainSize, 0);
    p = kx_stream_ns::PutLe16(p, kSecondSize);
    std::memcpy(p, &SecondBlock::Block(), kSecondSize);
    b.length += static_cast<uint32_t>(n);
    return;
  }
  InsertPartByPart(c);
}

inline void Header::ExtractFaster(FastExtractContext& c) {
  auto& b = c.buffer;
  const bool header = !c.headerRead;
  if (header && c.prelude && c.prelude->checkPending) c.prelude->CheckFirstExtract(b);
  const size_t n = (header ? 4 : 0) + kPlainBody;
  if (b.Remaining() >= n && !(header && c.versionRead)) {
    const uint8_t* p = b.data + b.readPos;
    // A class code of 0 never matches: such a class is known by its name alone.
    const uint16_t code = header ? GetClassCode() : 0;
    if ((!header || (code != 0 && kx_stream_ns::GetLe32(p) == (code | 8u << 16))) &&
        kx_stream_ns::GetLe32(p + (header ? 4 : 0)) == kEmptyListThenMain &&
        kx_stream_ns::GetLe32(p + (header ? 4 : 0) + 4 + kMainSize) == kEmptyListThenSecond) {
      p += header ? 8 : 4;
      std::memcpy(&MainBlock::Block(), p, kMainSize);
      std::memcpy(&SecondBlock::Block(), p + kMainSize + 4, kSecondSize);
      b.readPos += static_cast<uint32_t>(n);
      if (header) {
        c.headerRead = true;
        c.versionRead = true;
      }
      CoreClass::Clear();  // an empty attachment list read: none held
      return;
    }
  }
  ExtractPartByPart(c);
}

}  // namespace kx_core_ns
