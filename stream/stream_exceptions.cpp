#include "stream/stream_exceptions.h"

#include <ostream>
#include <string_view>

#include "stream/streamable.h"

namespace kx_stream_ns {
namespace {

// A text that already starts with the class's own words keeps a single prefix.
std::string WithPrefix(std::string_view words, const std::string& text) {
  if (std::string_view(text).substr(0, words.size()) == words) return text;
  std::string out(words);
  out += ": ";
  out += text;
  return out;
}

}  // namespace

StreamUnderflow::StreamUnderflow(const std::string& text)
    : StreamExceptionBase(WithPrefix("stream underflow", text)) {}

StreamOverflow::StreamOverflow(const std::string& text)
    : StreamExceptionBase(WithPrefix("stream overflow", text)) {}

UnknownClass::UnknownClass(const VerClsId& id)
    : StreamExceptionBase("unknown class: " + id.GetName() + ", class code " +
                          std::to_string(id.code)) {}

ClassMismatch::ClassMismatch(const VerClsId& expected, const VerClsId& readIn)
    : StreamUnderflow("stream underflow: Expected: " + expected.GetName() + ", class code " +
                      std::to_string(expected.code) + ", read in: " + readIn.GetName() +
                      ", class code " + std::to_string(readIn.code)) {}

WrongProtocolVersion::WrongProtocolVersion(const VerClsId& readIn, const ClsVersion& version)
    : StreamUnderflow("stream underflow: unknown protocol version: ( " +
                      std::to_string(version.Code()) +
                      " ) class code: " + std::to_string(readIn.code)) {}

void QELmException::Print(std::ostream& os) const { os << GetMessage(); }

}  // namespace kx_stream_ns
