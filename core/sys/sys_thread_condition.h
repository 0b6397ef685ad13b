// Events: SYSThreadCondition holds one handle to an event (auto- or manual-reset) made of a
// mutex and a condition variable. Copies duplicate the handle, so every copy signals and waits
// on the same event. Named events are shared within the process by name.
#pragma once

#include <cstdint>
#include <string>

namespace kx_coreutils_ns {

struct SysEventRecord;
using SysEventHandle = SysEventRecord*;

// Access rights of a named object; null means the default (owner only where it applies).
struct SysSecurityAttributes {
  unsigned m_mode = 0600;
};

constexpr uint32_t SYS_WAIT_INFINITE = 0xFFFFFFFFu;
constexpr uint32_t SYS_WAIT_OBJECT_0 = 0;
constexpr uint32_t SYS_WAIT_TIMEOUT = 258;
constexpr uint32_t SYS_WAIT_FAILED = 0xFFFFFFFFu;
constexpr uint32_t SYS_WAIT_MAXIMUM_OBJECTS = 64;

class SYSThreadCondition {
 public:
  // Holds no handle.
  SYSThreadCondition() = default;
  // An unnamed, non-signalled event; throws std::runtime_error
  // "unable to create event for SYSThreadCondition" when it cannot be made.
  explicit SYSThreadCondition(bool manualReset);
  // Duplicates a raw handle (none when null).
  explicit SYSThreadCondition(SysEventHandle handle);
  SYSThreadCondition(const SYSThreadCondition& other);
  SYSThreadCondition& operator=(const SYSThreadCondition& other);
  ~SYSThreadCondition();

  // Creates the named event (not signalled) or opens the existing one of that name, closing
  // the current handle; true when a handle was obtained.
  bool CreateNamed(bool manualReset, const char* name, const SysSecurityAttributes* attributes);

  bool Signal();
  bool Reset();
  bool IsValid() const { return m_handle != nullptr; }
  // True when signalled, false on time-out or failure; never throws.
  bool TimedWait(uint32_t timeoutMs);
  // Closes the handle; 0 when there was none, else 1.
  uint32_t Close();
  // A new condition holding a duplicate of the handle.
  SYSThreadCondition Duplicate() const { return SYSThreadCondition(*this); }

  SysEventHandle GetHandle() const { return m_handle; }

 private:
  SysEventHandle m_handle = nullptr;
};

// Waits on the event (SYS_WAIT_INFINITE: without limit): true when signalled, false on
// time-out; throws std::runtime_error "SysConditionWait Error" on any other result.
bool SysConditionWait(SYSThreadCondition& condition, uint32_t timeoutMs);

// Waits on the first count events: for all of them when waitAll is exactly 1, else for any.
// Returns SYS_WAIT_OBJECT_0 + index of the signalled event (0 when all were), SYS_WAIT_TIMEOUT
// or SYS_WAIT_FAILED (no, too many or invalid events; one event twice when waiting for all).
uint32_t SysWaitForMultiple(uint32_t count, const SYSThreadCondition* conditions, int waitAll,
                            uint32_t timeoutMs);
uint32_t SysWaitForMultiple(uint32_t count, const SYSThreadCondition* const* conditions,
                            int waitAll, uint32_t timeoutMs);

}  // namespace kx_coreutils_ns
