// The process's one access to stack walking, symbols and text dumps. Every symbol lookup and dump
// runs under one process-wide lock, so all users (the crash reporter, each leak tracer) take turns.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/sys/kx_critical_section.h"

namespace kx_coreutils_ns {

// One frame's program counter, in the form of a flat 64-bit address record.
struct StackAddress {
  uint64_t Offset = 0;
  uint16_t Segment = 0;
  uint32_t Mode = 3;  // flat
};
using StackTrace = std::vector<StackAddress>;

// What a dump records about the exception or request that caused it.
struct DumpExceptionInfo {
  uint32_t m_code = 0;
  const siginfo_t* m_signal = nullptr;  // null for a requested dump
  const void* m_context = nullptr;      // the interrupted context of a fault
  pid_t m_threadId = 0;
  bool m_inSignalHandler = false;  // only async-signal-safe steps (no symbol files)
};

// Dump contents: the exception thread's context and the memory map always; the stacks of all
// threads when the type asks for thread information.
constexpr uint32_t kDumpWithThreadInfo = 0x1000;
constexpr uint32_t kDumpIgnoreInaccessibleMemory = 0x20000;
constexpr uint32_t kDumpWithProcessThreadData = 0x100;

class DebugHelpWrapper {
 public:
  DebugHelpWrapper();
  ~DebugHelpWrapper();
  DebugHelpWrapper(const DebugHelpWrapper&) = delete;
  DebugHelpWrapper& operator=(const DebugHelpWrapper&) = delete;

  // Writes a text dump of the process to fd; true when every part was written. The exception
  // information may be null (a dump of the current state).
  bool WriteDump(int fd, uint32_t type, const DumpExceptionInfo* info);
  // 3 (console program) when the program file is a readable executable image, 0 otherwise.
  uint32_t GetImageSubsystem();
  // Appends the calling thread's program counters: frame i (from 1, this routine being frame 1)
  // is kept when skip < i <= skip + maxFrames.
  void CaptureStack(StackTrace& list, uint32_t skip, uint32_t maxFrames);
  // One line per address: "name() file:line", "name() @ 0xADDR + 0xDISP" or "No symbol".
  void PrintStack(const StackTrace& list, std::ostream& out);

  // The number of live wrappers in the process.
  static int32_t GetUserCount();
};

// The PrintStack line of one address (taken under the shared lock).
std::string DescribeStackAddress(uint64_t address);

}  // namespace kx_coreutils_ns
