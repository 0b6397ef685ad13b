// Remembers, for every live holder of a traced object, the call stack at which the holder was made,
// and prints the survivors as leaks with symbolised stacks.
#include "core/service/leak_tracer.h"

#include <ostream>

#include "core/sys/critical_section_lock.h"

namespace kx_coreutils_ns {

LeakTracer::LeakTracer() : m_lock(3000) {}

LeakTracer::~LeakTracer() { Clear(); }

__attribute__((noinline)) void LeakTracer::Register(const void* holder) {
  StackTrace trace;
  m_debugHelp.CaptureStack(trace, kSkipFrames, kMaxFrames);
  CriticalSectionLock lock(m_lock, true);
  m_traces[holder] = std::move(trace);
  asm volatile("" ::: "memory");  // keep this routine a real frame, as the skip count expects
}

void LeakTracer::Unregister(const void* holder) {
  CriticalSectionLock lock(m_lock, true);
  m_traces.erase(holder);
}

void LeakTracer::Report(std::ostream& out) {
  CriticalSectionLock lock(m_lock, true);
  const char* stars = "****************";
  out << "Number of leaks: " << m_traces.size() << '\n' << stars << '\n';
  for (const auto& [holder, trace] : m_traces) {
    out << "Object@ 0x" << std::hex << reinterpret_cast<uintptr_t>(holder) << std::dec
        << "; allocation stack trace:" << '\n';
    m_debugHelp.PrintStack(trace, out);
    out << stars << '\n';
  }
}

void LeakTracer::Clear() {
  CriticalSectionLock lock(m_lock, true);
  m_traces.clear();
}

std::size_t LeakTracer::GetCount() {
  CriticalSectionLock lock(m_lock, true);
  return m_traces.size();
}

}  // namespace kx_coreutils_ns
