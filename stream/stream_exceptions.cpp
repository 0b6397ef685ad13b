// Exceptions raised by the encoders and decoders, with the fixed texts that reach the logs.
#include "stream/stream_exceptions.h"

#include <ostream>
#include <string_view>

#include "core/log/escaped_text.h"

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

// A class name may have been read from the wire: its control bytes are escaped for the logs.
UnknownClass::UnknownClass(const ClassIdentity& id)
    : StreamExceptionBase("unknown class: " + kx_log::EscapeControlBytes(id.name) +
                          ", class code " + std::to_string(id.code)) {}

ClassMismatch::ClassMismatch(const ClassIdentity& expected, const ClassIdentity& readIn)
    : StreamUnderflow("stream underflow: Expected: " + expected.name + ", class code " +
                      std::to_string(expected.code) +
                      ", read in: " + kx_log::EscapeControlBytes(readIn.name) + ", class code " +
                      std::to_string(readIn.code)) {}

WrongProtocolVersion::WrongProtocolVersion(const ClassIdentity& readIn, unsigned version)
    : StreamUnderflow("stream underflow: unknown protocol version: ( " + std::to_string(version) +
                      " ) class code: " + std::to_string(readIn.code)) {}

void QELmException::Print(std::ostream& os) const { os << GetMessage(); }

}  // namespace kx_stream_ns
