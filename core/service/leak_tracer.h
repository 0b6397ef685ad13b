// Remembers, for every live holder of a traced object, the call stack at which the holder was
// made, and prints the survivors as leaks with symbolised stacks. Meant for diagnosis only: each
// registration walks the stack.
#pragma once

#include <iosfwd>
#include <map>

#include "core/service/debug_help_wrapper.h"
#include "core/sys/kx_critical_section.h"

namespace kx_coreutils_ns {

class LeakTracer {
 public:
  static constexpr uint32_t kSkipFrames = 2;
  static constexpr uint32_t kMaxFrames = 30;

  LeakTracer();
  ~LeakTracer();
  LeakTracer(const LeakTracer&) = delete;
  LeakTracer& operator=(const LeakTracer&) = delete;

  // Records the caller's stack for the holder (a known holder gets a fresh stack).
  void Register(const void* holder);
  // Forgets the holder; an unknown one does nothing.
  void Unregister(const void* holder);
  // "Number of leaks: N", a line of 16 '*', then for each holder in address order
  // "Object@ 0x<address>; allocation stack trace:", its stack and a line of 16 '*'.
  void Report(std::ostream& out);
  void Clear();
  std::size_t GetCount();

 private:
  std::map<const void*, StackTrace> m_traces;
  DebugHelpWrapper m_debugHelp;
  KXCriticalSection m_lock;
};

}  // namespace kx_coreutils_ns
