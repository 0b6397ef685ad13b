// Header: the transaction header of every exchange, in its named and fast forms.
#include "stream/header.h"

#include <cstring>
#include <string>
#include <string_view>

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<Header> kRegisterHeader(Header::kClassCode, "Header");

}  // namespace

kx_stream_ns::ObjectStream& Header::Stream(ObjectStream& s, int insert) {
  // extValue rides in attachment 201, written and read in place: the held list is untouched.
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

void Header::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  MainBlock::InsertBlockFaster(c);
  kx_stream_ns::PutRaw16(c.buffer, 0);  // the second block's own (empty) attachment list
  SecondBlock::InsertBlockFaster(c);
}

void Header::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  MainBlock::ExtractBlockFaster(c);
  kx_stream_ns::SkipEmbeddedAttachmentsFaster(c);
  SecondBlock::ExtractBlockFaster(c);
}

}  // namespace kx_core_ns
