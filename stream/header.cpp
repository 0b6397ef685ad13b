#include "stream/header.h"

#include <limits>
#include <stdexcept>

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<Header> kRegisterHeader(Header::kClassCode, "Header");

// A 64-bit value read for a 32-bit field: above the 31-bit range is refused; everything else,
// negative values included, keeps its low 32 bits.
int32_t Narrow(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("compressed value is larger than type accepts");
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

int32_t ExtractNarrowed(kx_stream_ns::ObjectStream& s, const char* name) {
  int64_t v = 0;
  s.ExtractCompressed(name, v);
  return Narrow(v);
}

}  // namespace

kx_stream_ns::ObjectStream& Header::Stream(ObjectStream& s, int insert) {
  if (insert) {
    {
      // extValue rides in attachment 201 for the class header and list only.
      kx_stream_ns::ScopedAttachments scoped(*this);
      scoped.AddValue(kExtValueKey, extValue);
      CoreClass::Stream(s, insert);
    }
    s.InsertCompressed("trnCode", trnCode);
    s.InsertCompressed("trnNumber", int64_t{trnNumber});
    s.Insert("exchange", exchange);
    s.InsertCompressed("connectionId", int64_t{connectionId});
    s.InsertCompressed("requestId", int64_t{requestId});
    s.InsertCompressed("nElements", int64_t{nElements});
    s.Insert("iOpaque", iOpaque);
    return s;
  }
  CoreClass::Stream(s, insert);
  s.ExtractCompressed("trnCode", trnCode);
  trnNumber = ExtractNarrowed(s, "trnNumber");
  s.Extract("exchange", exchange);
  connectionId = ExtractNarrowed(s, "connectionId");
  requestId = ExtractNarrowed(s, "requestId");
  nElements = ExtractNarrowed(s, "nElements");
  s.Extract("iOpaque", iOpaque);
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
