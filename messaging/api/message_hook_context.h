// The argument of a message-hook walk: what the hooks around the making and the delivery of a
// received object see and may supply (a reader, the object).
#pragma once

#include <cstdint>
#include <string>

namespace kx_stream_ns {

class ObjectStream;
class Streamable;
class QELmSession;
class QELmSubject;

struct MessageHookContext {
  static constexpr int32_t kMakeObject = 1, kDeliver = 2;

  ObjectStream* reader = nullptr;
  Streamable* object = nullptr;
  int32_t operation = kMakeObject;
  QELmSession* session = nullptr;
  std::string subject;  // the message's subject as text
  const QELmSubject* replySubject = nullptr;
};

}  // namespace kx_stream_ns
