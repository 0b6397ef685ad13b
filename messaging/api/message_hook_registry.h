// The process's message-hook registry, walked around the making and the delivery of every
// received object, and the error-text registry, walked when a received object cannot be decoded.
// Both are made on first use and destroyed at exit; the system itself registers no hooks in them.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/api/hook_registry.h"
#include "messaging/api/message_hook_context.h"

namespace kx_stream_ns {

class cMessageHookRegistry : public HookRegistry<MessageHookContext> {
 public:
  static cMessageHookRegistry& Instance();
};

struct ErrorTextRecord {
  int32_t first = 0;
  int32_t second = 0;
  std::string text;
};

class cErrorTextHookRegistry : public HookRegistry<ErrorTextRecord> {
 public:
  static cErrorTextHookRegistry& Instance();
};

}  // namespace kx_stream_ns
