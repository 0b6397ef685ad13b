// Threads of the operating-system layer: start, name, join and close threads, and sleep.
// A thread handle is a counted reference to the thread's record; it tells whether the thread
// has ended and with which exit code, and stays valid until closed, after the thread is gone.
#pragma once

#include <cstdint>
#include <string>

namespace kx_coreutils_ns {

struct SysThreadRecord;
using SysThreadHandle = SysThreadRecord*;

// Thread context: kernel thread id and handle (null when none).
struct SysThread {
  uint32_t m_threadId = 0;
  SysThreadHandle m_handle = nullptr;
};

using SysThreadRoutine = uint32_t (*)(void* argument);

// Exit code reported while a thread still runs.
constexpr uint32_t SYS_THREAD_STILL_ACTIVE = 259;
// SysThreadJoin results.
constexpr int32_t SYS_THREAD_JOIN_ENDED = 0;
constexpr int32_t SYS_THREAD_JOIN_TIMEOUT = 1;
constexpr int32_t SYS_THREAD_JOIN_FAILED = -1;
constexpr int32_t SYS_THREAD_JOIN_SELF = static_cast<int32_t>(0x80000001u);
constexpr int32_t SYS_THREAD_JOIN_OTHER = static_cast<int32_t>(0x80000002u);

// Starts routine(argument) on a new thread. The context is filled and the thread named (name,
// or "<sourceFile> @ <sourceLine>" when the name is empty) before the routine runs. With
// selfClosing the thread closes the context's handle itself when the routine returns.
// Returns 0, or 1 when the thread could not be created. Throws std::runtime_error for a
// missing context or routine.
int SysThreadCreate(SysThread* context, SysThreadRoutine routine, void* argument, const char* name,
                    bool selfClosing, const char* sourceFile, int sourceLine);

// Names a thread: the kernel's 15 characters and the full name for logs and reports.
void SysThreadSetName(const char* name, uint32_t threadId);
// The full name given to a thread, empty when none.
std::string SysThreadGetName(uint32_t threadId);

// Waits for the thread (timeoutMs < 0: without limit). Results: SYS_THREAD_JOIN_*; joining the
// calling thread returns SYS_THREAD_JOIN_SELF at once. The exit code is fetched whatever the
// wait gave (SYS_THREAD_STILL_ACTIVE on time-out). Throws std::runtime_error for a missing
// context or handle.
int32_t SysThreadJoin(SysThread* context, uint32_t* exitCode, int32_t timeoutMs);
// SysThreadJoin; only when it returned 0, closes the handle and clears the context.
int32_t SysThreadJoinAndCloseIfEnded(SysThread* context, uint32_t* exitCode, int32_t timeoutMs);
// SysThreadJoin, then closes the handle and clears the context whatever it gave.
int32_t SysThreadJoinAndClose(SysThread* context, uint32_t* exitCode, int32_t timeoutMs);
// Closes a held handle and clears the context.
void SysThreadClose(SysThread* context);

// The calling thread's id and a new handle to it (the caller closes it).
void SysThreadGetCurrent(SysThread* context);
uint32_t SysThreadGetId(const SysThread* context);
// The calling thread's kernel id.
uint32_t SysGetCurrentThreadId();

// Handle operations: another reference to the same thread; the exit code (still active while
// running); closing one reference.
SysThreadHandle SysThreadDuplicateHandle(SysThreadHandle handle);
uint32_t SysThreadGetExitCode(SysThreadHandle handle);
void SysThreadCloseHandle(SysThreadHandle handle);

// Sleeps; 0 gives up the rest of the time slice.
void SysSleep(uint32_t milliseconds);
// Sleeps microseconds / 1000 ms, at least 1 ms.
void SysSleepMicroseconds(uint64_t microseconds);

}  // namespace kx_coreutils_ns
