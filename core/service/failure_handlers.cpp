// Process-wide failure handlers for memory exhaustion, terminate, invalid arguments and pure
// virtual calls.
#include "core/service/failure_handlers.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

#include "core/log/logger.h"
#include "core/service/crash_reporter.h"
#include "core/sys/unhandled_exception_hook_chain.h"
#include "platform/fault_signals.h"
#include "platform/process_image.h"

namespace kx_coreutils_ns {
namespace {

namespace kp = kx_platform_ns;

// Reports fatal failures, runs the failure hooks and ends the process; in a graphical program the
// handlers other than terminate's throw instead. The out-of-memory, terminate and
// invalid-parameter installers save the handler they replace, and their handlers call it after
// their own report unless they have thrown by then. Pure virtual calls have no handler to replace,
// only a flag that __cxa_pure_virtual tests. The allocation operators at the end hand the
// requested size to OutOfMemoryHandler through a thread-local, since a new-handler takes no
// arguments.
std::atomic<void*> g_reserve{nullptr};
std::new_handler g_previousNewHandler = nullptr;
std::terminate_handler g_previousTerminate = nullptr;
InvalidParameterHandler g_previousInvalidParameter = nullptr;
std::atomic<InvalidParameterHandler> g_invalidParameterHandler{nullptr};
std::atomic<bool> g_pureCallInstalled{false};
// One per thread, so that allocations failing at the same time in several threads do not overwrite
// each other's size.
thread_local std::size_t t_failedAllocationSize = 0;

void RunHooks(UnhandledEventKind kind) {
  GetUnhandledExceptionHookChain().RunFailureHooks(UnhandledExceptionEvent{kind, nullptr});
}

// Callers check for a debugger first, because without one the default action of SIGTRAP ends the
// process.
void BreakIntoDebugger() { ::raise(SIGTRAP); }

// The failure is reported: the abort that follows must not write a crash report of its own.
[[noreturn]] void AbortReported() {
  kp::ResetSignalToDefault(SIGABRT);
  std::abort();
}

void WakeLoggers() {
  kx_log::GetMainLog().Wake();
  kx_log::GetDefaultLogger().Wake();
  std::fflush(nullptr);
}

void OutOfMemoryHandler() {
  const std::size_t size = t_failedAllocationSize;
  // Cleared once read, so a later call that does not come through the operators below logs 0 and
  // not a stale size.
  t_failedAllocationSize = 0;
  if (kp::DebuggerAttached()) BreakIntoDebugger();
  // The exchange gives the block to one thread only, so it is freed once even when several threads
  // run out together. It is freed before the log call, which may itself need memory.
  void* reserve = g_reserve.exchange(nullptr);
  std::free(reserve);
  kx_log::GetMainLog().Log(
      -1, 10004806, "Out Of Memory Handler Invoked. Allocation size in bytes ( %u ).%s",
      static_cast<unsigned>(size), reserve != nullptr ? "  Memory was released." : "");
  WakeLoggers();
  // Only the call that released the reserve runs the hooks; a later failure, with no memory set
  // aside for them, just logs and wakes the loggers.
  if (reserve != nullptr) RunHooks(kOutOfMemory);
  WakeLoggers();
  // If the earlier handler returns, the code below still throws or aborts. This handler therefore
  // never returns to operator new, and the allocation is not retried after the reserve is
  // released.
  if (g_previousNewHandler != nullptr) g_previousNewHandler();
  if (GetProgramIsGraphical()) throw OutOfMemoryException("Out Of Memory Exception.");
  AbortReported();
}

// Breaks into an attached debugger, else writes a requested report; then the hooks run.
void ReportFailure(const char* reason, UnhandledEventKind kind) {
  if (kp::DebuggerAttached()) {
    BreakIntoDebugger();
  } else {
    WriteUserRequestedCallStack(reason);
  }
  std::fflush(nullptr);
  RunHooks(kind);
}

void TerminateHandler() {
  ReportFailure("Terminate Handler Called", kTerminate);
  // Done before the previous handler runs, because the run time's default one calls abort itself
  // and would otherwise set off a second report.
  kp::ResetSignalToDefault(SIGABRT);
  if (g_previousTerminate != nullptr) g_previousTerminate();
  AbortReported();
}

void InvalidParameterFound(const char* expression, const char* function, const char* file,
                           unsigned line, uintptr_t reserved) {
  const std::string text = BuildInvalidParameterText(expression, function, file, line);
  // Unlike ReportFailure, this path writes the call-stack report even when a debugger is attached.
  if (kp::DebuggerAttached()) {
    std::fputs(text.c_str(), stderr);
    BreakIntoDebugger();
  }
  WriteUserRequestedCallStack(text.c_str());
  std::fflush(nullptr);
  RunHooks(kInvalidParameter);
  // Thrown before the previous handler is considered, so a graphical program does not reach that
  // handler.
  if (GetProgramIsGraphical()) throw InvalidParameterException(text);
  if (g_previousInvalidParameter != nullptr) {
    kp::ResetSignalToDefault(SIGABRT);
    g_previousInvalidParameter(expression, function, file, line, reserved);
  }
  AbortReported();
}

void PureCallHandler() {
  ReportFailure("Pure virtual Call Made - look at call stack to see where", kPureVirtualCall);
  if (GetProgramIsGraphical()) throw PureVirtualException("R6025 - Pure Virtual Function Call");
  AbortReported();
}

}  // namespace

std::string BuildInvalidParameterText(const char* expression, const char* function,
                                      const char* file, unsigned line) {
  std::string text = "Invalid Parameter Found";
  if (expression != nullptr && *expression != '\0') {
    text += "\r\n" + std::string(32, ' ') + "expr: " + expression;
  }
  if (function != nullptr && *function != '\0') text += std::string(" func: ") + function;
  // The line number appears only together with a file. A null expression with "Load", "a.cpp" and
  // 12 gives "Invalid Parameter Found func: Load fileName: a.cpp line: 12" and a line end.
  if (file != nullptr && *file != '\0') {
    text += std::string(" fileName: ") + file + " line: " + std::to_string(line);
  }
  text += "\n";
  return text;
}

InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler) {
  return g_invalidParameterHandler.exchange(handler);
}

void ReportInvalidParameter(const char* expression, const char* function, const char* file,
                            unsigned line) {
  // Loaded once into a local, so that another thread clearing the handler cannot turn it null
  // between the test and the call.
  const InvalidParameterHandler handler = g_invalidParameterHandler.load();
  if (handler != nullptr) handler(expression, function, file, line, 0);
  // Also reached when a handler returns, since this function is declared never to return.
  std::abort();
}

void InstallOutOfMemoryHandler(std::size_t reserveBytes) {
  static std::once_flag once;
  std::call_once(once, [reserveBytes] {
    // Stored before the handler is set, so the handler cannot run ahead of its reserve. If this
    // malloc fails, the handler behaves as if the reserve were already spent.
    g_reserve.store(std::malloc(reserveBytes));
    g_previousNewHandler = std::set_new_handler(&OutOfMemoryHandler);
    // Uses the same exchange as the handler, so whichever comes first frees the block and the
    // other gets null.
    std::atexit([] { std::free(g_reserve.exchange(nullptr)); });
  });
}

void InstallTerminateHandler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previousTerminate = std::set_terminate(&TerminateHandler); });
}

void InstallInvalidParameterHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previousInvalidParameter = SetInvalidParameterHandler(&InvalidParameterFound);
  });
}

void InstallPureCallHandler() {
  static std::once_flag once;
  std::call_once(once, [] { g_pureCallInstalled.store(true); });
}

}  // namespace kx_coreutils_ns

// The run time calls this for a pure virtual call; the program's own definition takes its place.
extern "C" void __cxa_pure_virtual() {
  // PureCallHandler throws or aborts, so the lines below run only when it is not installed.
  if (kx_coreutils_ns::g_pureCallInstalled.load()) kx_coreutils_ns::PureCallHandler();
  static const char message[] = "pure virtual method called\n";
  kx_platform_ns::WriteAll(STDERR_FILENO, message, sizeof message - 1);
  // Leads to TerminateHandler if that one is installed.
  std::terminate();
}

// ThreadSanitizer's runtime defines the allocation operators itself (it must see every
// allocation), so that build keeps them: a failed allocation there ends in the runtime's report.
#ifndef KX_SANITIZE_THREAD
// A failed allocation reaches the new handler knowing the size it asked for.
void* operator new(std::size_t size) {
  // malloc(0) may return null, which the loop would mistake for exhausted memory.
  if (size == 0) size = 1;
  for (;;) {
    if (void* memory = std::malloc(size)) return memory;
    // Read again on each pass: a handler may free memory and return for another try, or install a
    // different handler.
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    kx_coreutils_ns::t_failedAllocationSize = size;
    handler();
  }
}

// The same for an over-aligned type, whose allocation would otherwise report size 0.
void* operator new(std::size_t size, std::align_val_t alignment) {
  const std::size_t align = static_cast<std::size_t>(alignment);
  // aligned_alloc takes a multiple of the alignment.
  const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) & ~(align - 1);
  // A size close to the maximum wraps round to a small value in the rounding; without this test a
  // far too small block would be returned.
  if (rounded < size) throw std::bad_alloc();
  for (;;) {
    if (void* memory = std::aligned_alloc(align, rounded)) return memory;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    // Records the size asked for, not the rounded one.
    kx_coreutils_ns::t_failedAllocationSize = size;
    handler();
  }
}
// The forms below pair with the replacement above: memory from malloc goes back to free, and a
// sanitizer's own forms never see a block they did not allocate.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    // The new-handler may throw types other than bad_alloc, and any exception leaving a noexcept
    // function would terminate. A handler that aborts still ends the process here.
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return ::operator new(size, alignment);
}
// free accepts blocks from aligned_alloc as well as malloc, so the aligned forms need no separate
// release.
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
#endif  // KX_SANITIZE_THREAD
