// Header: the transaction header of every exchange, in its named and fast forms.
#include "stream/header.h"

#include <cstring>
#include <string>
#include <string_view>

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<Header> kRegisterHeader(Header::kClassCode, "Header");

// The named form before the members when nothing else is attached: the class header (when
// outermost), a list of one entry, key 201 and its 12-byte value (a prelude, then extValue).
constexpr size_t kNamedClassHeader = 4;
constexpr size_t kNamedExtList = 1 + 2 + 1 + 12;

}  // namespace

bool Header::PutNamedStart(ObjectStream& s) {
  const bool outermost = !s.HeaderDone();
  const uint16_t code = outermost ? GetClassCode() : 0;
  if (AttachmentCount() != 0 || (outermost && code == 0)) return false;
  const size_t n = (outermost ? kNamedClassHeader : 0) + kNamedExtList;
  uint8_t* p = s.WriteSpace(n);
  if (!p) return false;
  if (outermost) p = ObjectStream::PutCodedClassHeaderAt(p, code);
  p[0] = 1;
  p[1] = static_cast<uint8_t>(kExtValueKey);
  p[2] = static_cast<uint8_t>(kExtValueKey >> 8);
  p[3] = 12;
  std::memcpy(p + 4, kx_stream_ns::StreamPrelude().Bytes(), 4);
  for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<uint8_t>(extValue >> (8 * i));
  s.Wrote(n);
  s.SetHeaderDone(true);
  return true;
}

bool Header::TakeNamedStart(ObjectStream& s) {
  const bool outermost = !s.HeaderDone();
  const size_t n = (outermost ? kNamedClassHeader : 0) + kNamedExtList;
  const uint8_t* p = s.ReadSpace(n);
  if (!p) return false;
  uint16_t wireCode = 0;
  if (outermost && (!ObjectStream::IsCodedClassHeaderAt(p, wireCode) || wireCode != GetClassCode()))
    return false;
  const uint8_t* list = outermost ? p + kNamedClassHeader : p;
  if (list[0] != 1 || list[1] != static_cast<uint8_t>(kExtValueKey) ||
      list[2] != static_cast<uint8_t>(kExtValueKey >> 8) || list[3] != 12 || list[4] != 'Q' ||
      list[5] != 'E' || list[6] != 'L')
    return false;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | list[8 + i];
  extValue = v;
  s.Consumed(n);
  s.SetHeaderDone(true);
  CoreClass::Clear();  // the one entry read was 201: none held
  return true;
}

kx_stream_ns::ObjectStream& Header::Stream(ObjectStream& s, int insert) {
  // extValue rides in attachment 201, written and read in place: the held list is untouched.
  // The usual case (nothing else attached) goes in one step; the general road gives the same
  // bytes.
  if (insert ? PutNamedStart(s) : TakeNamedStart(s)) {
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
  if (insert) {
    // The value is a stream of its own: the prelude, then the 8 bytes.
    uint8_t value[12];
    std::memcpy(value, kx_stream_ns::StreamPrelude().Bytes(), 4);
    for (int i = 0; i < 8; ++i) value[4 + i] = static_cast<uint8_t>(extValue >> (8 * i));
    // A value the caller put under 201 is written over and dropped, also when the write fails.
    struct DropHeld {
      Header& header;
      ~DropHeld() { header.RemoveAttachment(kExtValueKey); }
    } dropHeld{*this};
    StreamOutWithAttachment(s, kExtValueKey,
                            std::string_view(reinterpret_cast<const char*>(value), sizeof value));
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
  std::string value;
  const bool hasExtValue = StreamInTakingAttachment(s, kExtValueKey, value);
  StreamMembers(s, insert, *this, kMembers);
  // The value is a stream of its own (prelude, then the 8 bytes); a damaged one is ignored and
  // extValue keeps what it held.
  if (hasExtValue && value.size() >= 12 && value.compare(0, 3, "QEL") == 0) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(value[4 + i]);
    extValue = v;
  }
  return s;
}

namespace {

// The fast form after the class header when nothing is attached and no block has extension
// bytes: an empty attachment list, the main block with its length, the second block's empty
// attachment list, the second block with its length.
constexpr size_t kMainSize = sizeof(detail::HeaderBlockCopyableBase);
constexpr size_t kSecondSize = sizeof(detail::HeaderSecondBlockCopyableBase);
constexpr size_t kPlainBody = 2 + 2 + kMainSize + 2 + 2 + kSecondSize;

void PutLe16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Four wire bytes as one little-endian value: the list count and block length before each block
// are checked with one comparison.
uint32_t GetLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// An empty attachment list, then a block length of `size`.
constexpr uint32_t EmptyListThenLength(size_t size) { return static_cast<uint32_t>(size) << 16; }

// The general roads, part by part, kept out of line so the one-pass roads stay small.
[[gnu::noinline]] void InsertPartByPart(Header& h, kx_stream_ns::FastInsertContext& c) {
  h.CoreClass::InsertFaster(c);
  h.Header::MainBlock::InsertBlockFaster(c);
  kx_stream_ns::PutRaw16(c.buffer, 0);  // the second block's own (empty) attachment list
  h.Header::SecondBlock::InsertBlockFaster(c);
}

[[gnu::noinline]] void ExtractPartByPart(Header& h, kx_stream_ns::FastExtractContext& c) {
  h.CoreClass::ExtractFaster(c);
  h.Header::MainBlock::ExtractBlockFaster(c);
  kx_stream_ns::SkipEmbeddedAttachmentsFaster(c);
  h.Header::SecondBlock::ExtractBlockFaster(c);
}

}  // namespace

void Header::InsertFaster(FastInsertContext& c) {
  // The usual header in one reservation and one pass over the buffer; anything else (held
  // attachments, extension bytes, a version already out) takes the general road below, which
  // writes the same bytes.
  auto& b = c.buffer;
  const bool header = !c.headerWritten;
  const size_t prelude = header && c.prelude.insertPending ? 4 : 0;
  const size_t n = prelude + (header ? 4 : 0) + kPlainBody;
  if (AttachmentCount() == 0 && MainBlock::Extension().empty() &&
      SecondBlock::Extension().empty() && !(header && c.versionWritten) &&
      n <= size_t{b.capacity} - b.length) {
    uint8_t* p = b.data + b.length;
    if (prelude) {
      std::memcpy(p, c.prelude.Bytes(), 4);
      p += 4;
      c.prelude.insertPending = 0;
    }
    if (header) {
      PutLe16(p, GetClassCode());
      p[2] = 8;
      p[3] = 0;
      p += 4;
      c.headerWritten = true;
      c.versionWritten = true;
    }
    PutLe16(p, 0);
    PutLe16(p + 2, kMainSize);
    std::memcpy(p + 4, &MainBlock::Block(), kMainSize);
    PutLe16(p + 4 + kMainSize, 0);
    PutLe16(p + 6 + kMainSize, kSecondSize);
    std::memcpy(p + 8 + kMainSize, &SecondBlock::Block(), kSecondSize);
    b.length += static_cast<uint32_t>(n);
    return;
  }
  InsertPartByPart(*this, c);
}

void Header::ExtractFaster(FastExtractContext& c) {
  // The usual header (no attachments, blocks of exactly our sizes) read in one pass; anything
  // else takes the general road, from the same position.
  auto& b = c.buffer;
  const bool header = !c.headerRead;
  if (header && c.prelude && c.prelude->checkPending) c.prelude->CheckFirstExtract(b);
  const size_t n = (header ? 4 : 0) + kPlainBody;
  const uint16_t code = GetClassCode();
  if (b.Remaining() >= n && !(header && (c.versionRead || code == 0))) {
    const uint8_t* p = b.data + b.readPos;
    if (!header || GetLe32(p) == (code | 8u << 16)) {
      const uint8_t* body = header ? p + 4 : p;
      if (GetLe32(body) == EmptyListThenLength(kMainSize) &&
          GetLe32(body + 4 + kMainSize) == EmptyListThenLength(kSecondSize)) {
        std::memcpy(&MainBlock::Block(), body + 4, kMainSize);
        std::memcpy(&SecondBlock::Block(), body + 8 + kMainSize, kSecondSize);
        b.readPos += static_cast<uint32_t>(n);
        if (header) {
          c.headerRead = true;
          c.versionRead = true;
        }
        CoreClass::Clear();  // an empty attachment list read: none held
        return;
      }
    }
  }
  ExtractPartByPart(*this, c);
}

}  // namespace kx_core_ns
