// A registered object with one text, for the tests that publish objects between processes, and
// what their listeners record of what reaches them. The header registers the object in every
// test program that includes it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "messaging/api/qelm_opaque.h"
#include "messaging/api/qelm_sender.h"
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

// What a listener saw: "Note:<text>" or "Opaque:<bytes>", with " +reply" when the sender asked
// for a reply, which is answered with the opaque "pong", and " +empty sender" when the delivery
// passed a sender without subject (no reply asked for).
inline std::string SeenAndAnswered(kx_stream_ns::Streamable* object,
                                   kx_stream_ns::QELmSender* reply) {
  std::string seen;
  if (auto* note = dynamic_cast<Note*>(object)) {
    seen = "Note:" + note->text;
  } else if (auto* opaque = dynamic_cast<kx_stream_ns::QELmOpaque*>(object)) {
    seen = "Opaque:" + opaque->payload;
  }
  if (reply && !reply->Publisher()) {
    seen += " +empty sender";
  } else if (reply) {
    kx_stream_ns::QELmOpaque pong(std::string("pong"));
    reply->Send(pong);
    seen += " +reply";
  }
  return seen;
}

}  // namespace kx_test
