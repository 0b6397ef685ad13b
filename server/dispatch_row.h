// A row of a listener's dispatch table and what its handler receives: the listeners run the
// tables, the units that own the routes fill them.
#pragma once

#include <cstdint>

#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/streamable.h"

namespace kx_server_ns {

// What a handler receives. The reply subject is the message's, or an empty subject.
struct DispatchContext {
  kx_stream_ns::QELmSession& session;
  const kx_stream_ns::QELmSubject& subject;
  const kx_stream_ns::QELmSubject& replySubject;
  kx_stream_ns::Streamable* message;
  const kx_stream_ns::QELmInbox& handle;
};

inline constexpr int32_t kAnyTrnCode = -1;

struct DispatchRow {
  uint16_t classCode;
  int32_t trnCode;  // kAnyTrnCode: every code of the class
  int32_t line;     // the line marker while the handler runs
  void (*handler)(const DispatchContext&);
};

}  // namespace kx_server_ns
