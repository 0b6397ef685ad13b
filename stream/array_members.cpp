// Array members of message classes on the wire.
#include "stream/array_members.h"

#include <cxxabi.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <streambuf>

#include "stream/stream_exceptions.h"

namespace kx_stream_ns {

std::string RttiTypeName(const std::type_info& type, bool isClass) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  return isClass ? "class " + name : name;
}

void ThrowTooManyItems(uint32_t inStream, const std::string& typeName, uint32_t capacity) {
  throw StreamUnderflow("attempt to extract more items than available storage. # in stream=" +
                        std::to_string(inStream) + " type:" + typeName + " [" +
                        std::to_string(capacity) + "]");
}

size_t BytesLeftBound(ObjectStream& s) {
  if (!s.OnProtocol()) return s.RemainingBound();
  std::streambuf* buf = s.GetProtocol().GetStreamBuffer();
  if (!buf) return 0;
  // The current get area holds only the last block read from a file: where the source can
  // seek, the bound is the distance to its end.
  using Pos = std::streambuf::pos_type;
  const Pos here = buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (here != Pos(-1)) {
    const Pos end = buf->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    if (buf->pubseekpos(here, std::ios_base::in) != here)
      throw StreamUnderflow("ReadFromStream - unable to return to the read position");
    if (end != Pos(-1)) return end > here ? static_cast<size_t>(end - here) : 0;
  }
  return buf->in_avail() < 0 ? 0 : kUnknownBytesLeft;  // -1: at the end
}

void ThrowElementsBeyondEnd() {
  throw StreamUnderflow("ReadFromStream - unable to retrieve multiple data");
}

}  // namespace kx_stream_ns
