// The four bytes at the start of every stream ("QEL" and a flags byte) with the two flags that say
// whether they are still to be written and still to be checked.
#include "stream/stream_prelude.h"

#include <cstring>

#include "stream/data_streaming.h"
#include "stream/fast_stream_buffer.h"
#include "stream/stream_exceptions.h"

namespace kx_stream_ns {

void StreamPrelude::Check(const uint8_t (&read)[4]) {
  if (read[0] != 'Q' || read[1] != 'E' || read[2] != 'L')
    throw StreamUnderflow("QEL TAG is missing");
  std::memcpy(tag, read, 4);
  checkPending = 0;
}

void StreamPrelude::DoCheckFirstExtract(NTLSStorage::FastStreamBuffer& buf) {
  if (buf.Remaining() < 4) NTLSStorage::FastStreamBuffer::ThrowUnderflow(true);
  const uint8_t* read = buf.data + buf.readPos;
  buf.readPos += 4;
  // In place: the tag is compared where it lies.
  if (read[0] == 'Q' && read[1] == 'E' && read[2] == 'L') {
    std::memcpy(tag, read, 4);
    checkPending = 0;
    return;
  }
  Check(*reinterpret_cast<const uint8_t(*)[4]>(read));
}

void StreamPrelude::DoCheckFirstExtract(cKXMDataStreamingReader& reader) {
  uint8_t read[4];
  if (!reader.Take(read, 4))
    throw StreamUnderflow("ReadFromStream - unable to retrieve multiple data");
  Check(read);
}

}  // namespace kx_stream_ns
