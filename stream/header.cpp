// Header: the transaction header of every exchange, in its named and fast forms.
#include "stream/header.h"

#include <cstring>
#include <optional>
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
  if (insert) {
    if (PutNamedStart(s)) {
      StreamMembers(s, insert, *this, kMembers);
      return s;
    }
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
  // A refused read leaves the header as it was on every back end: the blocks and the held list
  // are put back (nothing is copied for the usual empty list).
  const detail::HeaderBlockCopyableBase mainBefore = MainBlock::Block();
  const detail::HeaderSecondBlockCopyableBase secondBefore = SecondBlock::Block();
  std::optional<CoreClass> listBefore;
  if (AttachmentCount() != 0) listBefore.emplace(*this);
  try {
    ReadNamed(s);
  } catch (...) {
    MainBlock::Block() = mainBefore;
    SecondBlock::Block() = secondBefore;
    if (listBefore)
      CoreClass::operator=(*listBefore);
    else
      CoreClass::Clear();
    throw;
  }
  return s;
}

void Header::ReadNamed(ObjectStream& s) {
  if (TakeNamedStart(s)) {
    StreamMembers(s, 0, *this, kMembers);
    return;
  }
  std::string value;
  const bool hasExtValue = StreamInTakingAttachment(s, kExtValueKey, value);
  StreamMembers(s, 0, *this, kMembers);
  // The value is a stream of its own (prelude, then the 8 bytes); a damaged one is ignored and
  // extValue keeps what it held.
  if (hasExtValue && value.size() >= 12 && value.compare(0, 3, "QEL") == 0) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(value[4 + i]);
    extValue = v;
  }
}

// Held attachments, extension bytes, other block lengths, or a header or version already out.
void Header::InsertPartByPart(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  MainBlock::InsertBlockFaster(c);
  kx_stream_ns::PutRaw16(c.buffer, 0);  // the second block's own (empty) attachment list
  SecondBlock::InsertBlockFaster(c);
}

void Header::ExtractPartByPart(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  MainBlock::ExtractBlockFaster(c);
  kx_stream_ns::SkipEmbeddedAttachmentsFaster(c);
  SecondBlock::ExtractBlockFaster(c);
}

}  // namespace kx_core_ns
