// The two process-wide hook registries of the receive path.
#include "messaging/api/message_hook_registry.h"

namespace kx_stream_ns {

cMessageHookRegistry& cMessageHookRegistry::Instance() {
  static cMessageHookRegistry registry;
  return registry;
}

cErrorTextHookRegistry& cErrorTextHookRegistry::Instance() {
  static cErrorTextHookRegistry registry;
  return registry;
}

}  // namespace kx_stream_ns
