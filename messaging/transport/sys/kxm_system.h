// The messaging library's small system helpers: starting the daemon service, the kernel version,
// error texts, GUIDs, sleeping, threads and the text form of a message's timestamp list.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/transport/sys/time_value.h"

namespace kxm::sys {

// The value of an environment variable, empty when it is not set.
std::string EnvText(const char* name);

// Starts the local messaging daemon's service (KXM_DAEMON_SVC_NAME, default "kxmd"; set but
// empty: none) within 10000 ms. 0 when started, -1 otherwise.
int StartKXMDaemon();
// Starts a service with "systemctl start" (argument vector, no shell), waiting at most
// limit_ms (clamped to 1000..10000). 0 when it started, -1 on any failure, including a name
// outside [A-Za-z0-9_.@-]+.
int StartServiceByName(const std::string& name, int limit_ms);
bool IsValidServiceName(std::string_view name);

// Runs a program (argument vector) with a limit; the exit status or a negative result.
using ProgramRunner = int (*)(const std::vector<std::string>& argv, int timeout_ms);
// Replaces how services are started (tests); nullptr restores the default. Returns the previous.
ProgramRunner SetProgramRunner(ProgramRunner runner);

// Kernel release numbers ("6.1.0-..." gives 6 and 1); cached once above 0.
int GetOSMajorVersion();
int GetOSMinorVersion();

// The program's file name without directory and extension; false when it cannot be read.
bool GetProcessBaseName(std::string& out);

bool EqualsNoCase(std::string_view a, std::string_view b);

// The system's text for an error number: 0, or -1 with an empty text for an unknown number.
int GetSystemErrorText(int code, std::string& out);
// The same for the calling thread's errno.
int GetLastErrorText(std::string& out);

// A random (version 4) GUID in the usual memory layout.
struct KXGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(KXGuid) == 16);
KXGuid NewGuid(KXGuid& out);

// Sleeps; 0 seconds gives up the processor. Both return 0.
int SleepSeconds(int seconds);
int SleepMilliseconds(int64_t milliseconds);
// Sleeps seconds x 1000 + microseconds / 1000 ms.
int SleepTimeValue(const TimeValue& value);

// A library thread.
struct KXMThread {
  pthread_t thread{};
  pid_t tid = 0;
  bool valid = false;
};
using ThreadRoutine = unsigned (*)(void* arg);
// Starts a thread held back until its name (and, when asked, the highest priority) is set.
// 0 on success; non-zero when it could not be created or the priority could not be raised
// (the thread runs in that case).
int StartThread(KXMThread& out, ThreadRoutine routine, void* arg, const char* name, bool highest);
// Waits for the thread without limit and releases it; 0 when the wait succeeded.
int WaitForever(KXMThread& thread);

// Writes the entries of a timestamp list (uint16 capacity, uint16 count, then 16-byte entries of
// uint64 time, uint32 code, 4 unused bytes) as a tag followed by the 8-byte time, while at least
// 13 bytes remain. With lower < upper (neither -1) only codes whose low byte lies in
// [lower, upper) are written. Returns the bytes written.
int FormatTimestampList(const void* list, char* buffer, int size, int lower, int upper);

}  // namespace kxm::sys
