// Process-wide failure handlers for memory exhaustion, terminate, invalid arguments and pure
// virtual calls. Each writes what it can (a log line or a requested call-stack report), runs the
// failure hooks so the loggers write their queues, and ends the process with abort (after
// switching the abort signal's own report off, since the failure is already reported).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kx_coreutils_ns {

// Thrown instead of aborting by a graphical program (never this console server).
class OutOfMemoryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class InvalidParameterException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class PureVirtualException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t kOutOfMemoryReserveBytes = 0x200000;

// Each installer works once per process; later calls do nothing.
// Keeps a reserve block that the handler releases so the failure can still be logged; a failed
// `new` reaches the handler with the size it asked for.
void InstallOutOfMemoryHandler(std::size_t reserveBytes = kOutOfMemoryReserveBytes);
void InstallTerminateHandler();
void InstallInvalidParameterHandler();
void InstallPureCallHandler();

// Invalid arguments found by our own checks (the C library has no such handler of its own).
using InvalidParameterHandler = void (*)(const char* expression, const char* function,
                                         const char* file, unsigned line, uintptr_t reserved);
// Sets the handler that ReportInvalidParameter calls; returns the previous one.
InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler);
// Calls the installed handler, or aborts when there is none. Empty texts may be null.
[[noreturn]] void ReportInvalidParameter(const char* expression, const char* function,
                                         const char* file, unsigned line);
// "Invalid Parameter Found", then "\r\n" + 32 blanks + "expr: " + expression, " func: " +
// function, " fileName: " + file + " line: " + line (each only when its text is not empty),
// then "\n".
std::string BuildInvalidParameterText(const char* expression, const char* function,
                                      const char* file, unsigned line);

}  // namespace kx_coreutils_ns
