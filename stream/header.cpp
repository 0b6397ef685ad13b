#include "stream/header.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<Header> kRegisterHeader(Header::kClassCode, "Header");

}  // namespace

kx_stream_ns::ObjectStream& Header::Stream(ObjectStream& s, int insert) {
  if (insert) {
    {
      // extValue rides in attachment 201 for the class header and list only.
      kx_stream_ns::ScopedAttachments scoped(*this);
      scoped.AddValue(kExtValueKey, extValue);
      CoreClass::Stream(s, insert);
    }
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  std::string bytes;
  if (GetAttachment(kExtValueKey, bytes)) {
    RemoveAttachment(kExtValueKey);
    // A damaged value is ignored: extValue keeps what it held.
    if (!bytes.empty()) DecodeValue(bytes, extValue);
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
