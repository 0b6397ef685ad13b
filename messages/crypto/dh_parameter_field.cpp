// The key-exchange parameter field and the bound of key-exchange lengths.
#include "messages/crypto/dh_parameter_field.h"

#include <cstring>
#include <string>

#include "messages/crypto/use_enhanced_dh_param.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {

// Both directions choose the wire form from the process-wide setting at the time of the call, and
// nothing in the stream says which was used, so writer and reader must run with the same setting.
// The length check stands apart from this and needs no stream: a length equal to the capacity
// passes, one more throws.
void StreamDHParameterField(kx_stream_ns::ObjectStream& s, int insert, const char* name,
                            unsigned char (&field)[512]) {
  constexpr size_t kShort = 256;
  if (GetUseEnhancedDHParam().IsEnabled()) {
    if (insert)
      s.InsertByteArray(name, field, sizeof field);
    else
      s.ExtractByteArray(name, field, sizeof field);
    return;
  }
  if (insert) {
    s.InsertChars("tmpBuf", reinterpret_cast<const char*>(field), kShort);
    return;
  }
  char first[kShort];
  // Reading into a local buffer means an extraction that throws leaves the field untouched.
  s.ExtractChars("tmpBuf", first, kShort);
  std::memcpy(field, first, kShort);
}

void CheckFieldLength(uint32_t length, size_t capacity, const char* name) {
  if (length > capacity)
    throw kx_stream_ns::StreamUnderflow(std::string(name) + " of " + std::to_string(length) +
                                        " exceeds its field of " + std::to_string(capacity) +
                                        " bytes");
}

}  // namespace kx_core_ns
