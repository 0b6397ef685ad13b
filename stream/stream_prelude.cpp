// The four bytes at the start of every stream ("QEL" and a flags byte) with the two flags that say
// whether they are still to be written and still to be checked.
#include "stream/stream_prelude.h"

#include <cstring>

#include "stream/data_streaming.h"
#include "stream/fast_stream_buffer.h"
#include "stream/stream_exceptions.h"

namespace kx_stream_ns {

namespace {

[[noreturn]] void TagMissing() { throw StreamUnderflow("QEL TAG is missing"); }

}  // namespace

void StreamPrelude::Check(const uint8_t (&read)[4]) {
  if (!TagMatches(read)) TagMissing();
  std::memcpy(tag, read, 4);
  checkPending = 0;
}

void StreamPrelude::RefusePrelude(NTLSStorage::FastStreamBuffer& buf) {
  if (buf.Remaining() < 4) NTLSStorage::FastStreamBuffer::ThrowUnderflow(true);
  buf.readPos += 4;
  TagMissing();
}

void StreamPrelude::DoCheckFirstExtract(cKXMDataStreamingReader& reader) {
  uint8_t read[4];
  if (!reader.Take(read, 4))
    throw StreamUnderflow("ReadFromStream - unable to retrieve multiple data");
  Check(read);
}

}  // namespace kx_stream_ns
