// Fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT): one handler for all of them
// on an alternate signal stack, the previous actions kept to be passed on to, the 32-bit exception
// code that names a fault, and the registers of the interrupted context.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace kx_platform_ns {

// Exception codes a fault is reported under.
constexpr std::uint32_t kCodeDatatypeMisalignment = 0x80000002;
constexpr std::uint32_t kCodeBreakpoint = 0x80000003;
constexpr std::uint32_t kCodeSingleStep = 0x80000004;
constexpr std::uint32_t kCodeAccessViolation = 0xC0000005;
constexpr std::uint32_t kCodeInPageError = 0xC0000006;
constexpr std::uint32_t kCodeIllegalInstruction = 0xC000001D;
constexpr std::uint32_t kCodeArrayBoundsExceeded = 0xC000008C;
constexpr std::uint32_t kCodeFltDivideByZero = 0xC000008E;
constexpr std::uint32_t kCodeFltInexactResult = 0xC000008F;
constexpr std::uint32_t kCodeFltInvalidOperation = 0xC0000090;
constexpr std::uint32_t kCodeFltOverflow = 0xC0000091;
constexpr std::uint32_t kCodeFltUnderflow = 0xC0000093;
constexpr std::uint32_t kCodeIntDivideByZero = 0xC0000094;
constexpr std::uint32_t kCodeIntOverflow = 0xC0000095;
constexpr std::uint32_t kCodePrivInstruction = 0xC0000096;
constexpr std::uint32_t kCodeStackOverflow = 0xC00000FD;
// An abort: outside the named table, reported with the system's text for the signal.
constexpr std::uint32_t kCodeFatalAppExit = 0x40000015;

// The exception code of a fault signal from its number and sub-code; an access fault within 64 KiB
// of the stack pointer counts as a stack overflow (the access ran into the stack's guard area).
[[nodiscard]] std::uint32_t ExceptionCodeFromSignal(int signalNumber, int signalCode,
                                                    std::uintptr_t faultAddress,
                                                    std::uintptr_t stackPointer);
[[nodiscard]] std::uint32_t ExceptionCodeFromSignal(const siginfo_t& info, const void* context);

// The signal an exception code stands for (SIGABRT for codes outside the fault table).
[[nodiscard]] int SignalFromExceptionCode(std::uint32_t code);

// Signal texts that need no allocation: "SIGSEGV", "Segmentation fault", error texts.
const char* SignalAbbreviation(int signalNumber);
const char* SignalDescription(int signalNumber);
const char* ErrorDescription(int errorNumber);

// Gives the calling thread an alternate signal stack (once per thread, freed at thread exit).
bool EnsureAlternateSignalStack();

using FaultAction = void (*)(int signalNumber, siginfo_t* info, void* context);
// Installs action for every fault signal (re-entrant: a fault inside the action enters it again),
// keeping the previous actions. A second installation replaces the action and keeps the first
// saved actions. Returns false when a signal could not be set.
bool InstallFaultSignalHandlers(FaultAction action);
// Puts the saved previous actions back.
void RestoreFaultSignalHandlers();
// Passes the fault on: calls the previous handler function when there was one; then (or when
// there was none) the default action is set and the signal raised again for this thread, so the
// process ends the way it would have without us once the handler returns.
void ForwardFaultSignal(int signalNumber, siginfo_t* info, void* context);
// Sets the default action for one signal (used before an abort that was already reported).
void ResetSignalToDefault(int signalNumber);

// Program counter, stack pointer and named registers of an interrupted context.
struct RegisterValue {
  const char* m_name;
  std::uint64_t m_value;
};
std::uintptr_t ContextProgramCounter(const void* context);
std::uintptr_t ContextStackPointer(const void* context);
// Fills up to max registers; returns how many.
[[nodiscard]] std::size_t ContextRegisters(const void* context, RegisterValue* out,
                                           std::size_t max);

}  // namespace kx_platform_ns
