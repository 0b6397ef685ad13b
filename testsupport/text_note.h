// A registered object with one text, for the tests that publish objects between processes. The
// header registers it in every test program that includes it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "stream/class_registry.h"
#include "stream/message_framework.h"
#include "stream/object_stream.h"

namespace kx_test {

class Note : public kx_stream_ns::Streamable {
 public:
  static constexpr uint16_t kClassCode = 60001;
  Note() = default;
  explicit Note(std::string t) : text(std::move(t)) {}
  KX_CLASS_IDENTITY(kClassCode, "kxtest::Note")
  kx_stream_ns::ObjectStream& Stream(kx_stream_ns::ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    if (insert) {
      s.InsertString("text", text);
    } else {
      s.Extract("text", text);
    }
    return s;
  }
  std::string text;
};
inline const kx_stream_ns::StreamableRegistration<Note> kRegisterNote(Note::kClassCode,
                                                                      "kxtest::Note");

}  // namespace kx_test
