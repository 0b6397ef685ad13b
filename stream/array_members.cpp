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
  const std::streamsize n = buf ? buf->in_avail() : 0;
  if (n > 0) return static_cast<size_t>(n);
  return n < 0 ? 0 : std::numeric_limits<size_t>::max();  // -1: at the end; 0: not known
}

void ThrowElementsBeyondEnd() {
  throw StreamUnderflow("ReadFromStream - unable to retrieve multiple data");
}

}  // namespace kx_stream_ns
