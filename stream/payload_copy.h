// Copy assignments of carried payloads, keyed by class code. A carrier that copies another
// prepares a payload of the source payload's class and then copies the content into it with the
// function registered for that class; the message classes register theirs with their factories.
#pragma once

#include <cstdint>

#include "stream/streamable.h"

namespace kx_core_ns {

// Copies `source` into `target` (both of the registered class); false when either is not.
using PayloadCopyFn = bool (*)(kx_stream_ns::Streamable& target,
                               const kx_stream_ns::Streamable& source);

// The first registration of a code wins.
void RegisterPayloadCopy(uint16_t code, PayloadCopyFn fn);
// The registered copy function of a code, or null.
PayloadCopyFn FindPayloadCopy(uint16_t code);

// The classes whose payloads a Request, or a Reply, copies by their own copy assignment.
[[nodiscard]] bool RequestCopiesClass(uint16_t code);
[[nodiscard]] bool ReplyCopiesClass(uint16_t code);

// Copies with the dynamic type's copy assignment when both objects are a T.
template <typename T>
bool CopyAssignAs(kx_stream_ns::Streamable& target, const kx_stream_ns::Streamable& source) {
  auto* t = dynamic_cast<T*>(&target);
  const auto* s = dynamic_cast<const T*>(&source);
  if (!t || !s) return false;
  *t = *s;
  return true;
}

// Registers T's copy assignment during static initialisation:
//   static const PayloadCopyRegistration<Order> copyOrder(159);
template <typename T>
struct PayloadCopyRegistration {
  explicit PayloadCopyRegistration(uint16_t code) { RegisterPayloadCopy(code, &CopyAssignAs<T>); }
};

// Copies the content of `source` into `target` (same class): by the registered copy function
// when `copiesClass` lists the class, else by streaming, so no content is ever lost.
void CopyPayloadContent(kx_stream_ns::Streamable& target, const kx_stream_ns::Streamable& source,
                        bool (*copiesClass)(uint16_t));

}  // namespace kx_core_ns
