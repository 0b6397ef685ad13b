// Fault signals.
#include "platform/fault_signals.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/thread_id.h"

namespace kx_platform_ns {
namespace {

// The position in this array is also the index into SavedActions::m_actions, so both follow the
// same order.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
constexpr std::size_t kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];
// How far from the stack pointer, above or below, an access fault still counts as a stack
// overflow.
constexpr std::uintptr_t kStackOverflowReach = 64 * 1024;
constexpr std::size_t kAlternateStackSize = 256 * 1024;

// m_saved tells whether m_actions holds the actions from before the first installation; until it
// is set, nothing is restored or forwarded to.
struct SavedActions {
  bool m_saved = false;
  struct sigaction m_actions[kFaultSignalCount];
};
SavedActions g_saved;
std::mutex g_installMutex;

int IndexOf(int signalNumber) {
  for (std::size_t i = 0; i < kFaultSignalCount; ++i) {
    if (kFaultSignals[i] == signalNumber) return static_cast<int>(i);
  }
  return -1;
}

// The thread's alternate stack, released when the thread ends.
struct AlternateStack {
  void* m_memory = nullptr;
  // The stack is disabled before it is unmapped, so the kernel never holds the address of memory
  // that is gone.
  ~AlternateStack() {
    if (m_memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(m_memory, kAlternateStackSize);
  }
};
thread_local AlternateStack t_alternateStack;

}  // namespace

// Only SIGSEGV looks at the addresses. With the stack pointer at 0x7FFF0000, a fault at 0x7FFE8000
// lies 0x8000 below it, within the reach of 0x10000, and counts as a stack overflow; one at 0x1000
// is an access violation. A stack pointer of 0 means unknown and skips the test. SIGABRT and
// signals outside the table end in the default case.
std::uint32_t ExceptionCodeFromSignal(int signalNumber, int signalCode, std::uintptr_t faultAddress,
                                      std::uintptr_t stackPointer) {
  switch (signalNumber) {
    case SIGSEGV:
      // The reach is added to the fault address rather than subtracted from the stack pointer, so
      // a small stack pointer cannot wrap below zero.
      if (stackPointer != 0 && faultAddress + kStackOverflowReach >= stackPointer &&
          faultAddress <= stackPointer + kStackOverflowReach) {
        return kCodeStackOverflow;
      }
      return kCodeAccessViolation;
    case SIGBUS:
      return signalCode == BUS_ADRALN ? kCodeDatatypeMisalignment : kCodeInPageError;
    case SIGFPE:
      switch (signalCode) {
        case FPE_INTDIV:
          return kCodeIntDivideByZero;
        case FPE_INTOVF:
          return kCodeIntOverflow;
        case FPE_FLTDIV:
          return kCodeFltDivideByZero;
        case FPE_FLTOVF:
          return kCodeFltOverflow;
        case FPE_FLTUND:
          return kCodeFltUnderflow;
        case FPE_FLTRES:
          return kCodeFltInexactResult;
        case FPE_FLTSUB:
          return kCodeArrayBoundsExceeded;
        default:
          return kCodeFltInvalidOperation;
      }
    case SIGILL:
      return signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG ? kCodePrivInstruction
                                                                  : kCodeIllegalInstruction;
    case SIGTRAP:
      return signalCode == TRAP_TRACE ? kCodeSingleStep : kCodeBreakpoint;
    default:
      return kCodeFatalAppExit;
  }
}

// The stack pointer comes from the interrupted context, not from the handler, which may be running
// on the alternate stack. Where the context gives 0, a stack overflow is reported as an access
// violation.
std::uint32_t ExceptionCodeFromSignal(const siginfo_t& info, const void* context) {
  return ExceptionCodeFromSignal(info.si_signo, info.si_code,
                                 reinterpret_cast<std::uintptr_t>(info.si_addr),
                                 ContextStackPointer(context));
}

// Several codes share a signal, so this undoes ExceptionCodeFromSignal only as far as the signal
// number: an integer division by zero and a float overflow both give SIGFPE. kCodeFatalAppExit
// reaches the default and so returns to SIGABRT.
int SignalFromExceptionCode(std::uint32_t code) {
  switch (code) {
    case kCodeAccessViolation:
    case kCodeStackOverflow:
      return SIGSEGV;
    case kCodeDatatypeMisalignment:
    case kCodeInPageError:
      return SIGBUS;
    case kCodeIllegalInstruction:
    case kCodePrivInstruction:
      return SIGILL;
    case kCodeBreakpoint:
    case kCodeSingleStep:
      return SIGTRAP;
    case kCodeIntDivideByZero:
    case kCodeIntOverflow:
    case kCodeFltDivideByZero:
    case kCodeFltOverflow:
    case kCodeFltUnderflow:
    case kCodeFltInexactResult:
    case kCodeFltInvalidOperation:
    case kCodeArrayBoundsExceeded:
      return SIGFPE;
    default:
      return SIGABRT;
  }
}

// The glibc lookup returns null for a number it does not know; the fallback here and in the next
// two functions means callers never get a null string.
const char* SignalAbbreviation(int signalNumber) {
  const char* name = ::sigabbrev_np(signalNumber);
  return name != nullptr ? name : "?";
}

const char* SignalDescription(int signalNumber) {
  const char* text = ::sigdescr_np(signalNumber);
  return text != nullptr ? text : "Unknown signal";
}

const char* ErrorDescription(int errorNumber) {
  const char* text = ::strerrordesc_np(errorNumber);
  return text != nullptr ? text : "Unknown error";
}

// The memory is recorded only after sigaltstack accepts it. A failed attempt therefore leaves
// nothing for the thread's destructor to release, and a later call tries again.
bool EnsureAlternateSignalStack() {
  if (t_alternateStack.m_memory != nullptr) return true;
  void* memory = ::mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return false;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAlternateStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, kAlternateStackSize);
    return false;
  }
  t_alternateStack.m_memory = memory;
  return true;
}

bool InstallFaultSignalHandlers(FaultAction action) {
  std::lock_guard<std::mutex> guard(g_installMutex);
  // Alternate stacks belong to single threads, so this covers only the installing thread; any
  // other thread has to call EnsureAlternateSignalStack itself. A failure is not fatal, because
  // the handler then runs on the normal stack.
  EnsureAlternateSignalStack();
  struct sigaction next {};
  next.sa_sigaction = action;
  // SA_SIGINFO selects the three-argument handler, SA_ONSTACK lets it run when the normal stack is
  // exhausted, and SA_NODEFER leaves the signal unblocked while it runs.
  next.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&next.sa_mask);
  bool ok = true;
  for (std::size_t i = 0; i < kFaultSignalCount; ++i) {
    struct sigaction previous {};
    if (::sigaction(kFaultSignals[i], &next, &previous) != 0) {
      ok = false;
      // One refused signal does not stop the rest from being installed; it only turns the result
      // to false.
      continue;
    }
    // On a second installation the previous action is our own handler. Saving that would lose the
    // original and make ForwardFaultSignal call back into us.
    if (!g_saved.m_saved) g_saved.m_actions[i] = previous;
  }
  // Set after the loop, since setting it inside would save only the first signal's action.
  g_saved.m_saved = true;
  return ok;
}

void RestoreFaultSignalHandlers() {
  std::lock_guard<std::mutex> guard(g_installMutex);
  if (!g_saved.m_saved) return;
  for (std::size_t i = 0; i < kFaultSignalCount; ++i) {
    ::sigaction(kFaultSignals[i], &g_saved.m_actions[i], nullptr);
  }
  // Lets the next installation save the actions it finds then.
  g_saved.m_saved = false;
}

void ResetSignalToDefault(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signalNumber, &action, nullptr);
}

// Meant to be the last step of a fault action. The previous handler runs first, and only if it
// returns is the default action set and the signal sent again. Before any installation, or for a
// signal outside the table, it goes straight to the default action.
void ForwardFaultSignal(int signalNumber, siginfo_t* info, void* context) {
  const int index = IndexOf(signalNumber);
  if (index >= 0 && g_saved.m_saved) {
    const struct sigaction& previous = g_saved.m_actions[index];
    // Default and ignore are no functions, whatever the flags say.
    if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    } else if ((previous.sa_flags & SA_SIGINFO) != 0) {
      // The two handler fields may share storage, so SA_SIGINFO decides which signature the stored
      // pointer has.
      previous.sa_sigaction(signalNumber, info, context);
    } else {
      previous.sa_handler(signalNumber);
    }
  }
  // A returning handler re-runs a faulting instruction, which then meets the default action; a
  // signal that was sent rather than caused by an instruction is raised again for the same end.
  ResetSignalToDefault(signalNumber);
  // tgkill aims at this very thread. If the signal is blocked here it stays pending, and the
  // unblocking afterwards delivers it.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signalNumber);
  ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(kx_platform_ns::CurrentThreadId()),
            signalNumber);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

std::uintptr_t ContextProgramCounter(const void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// Returns 0 for a null context or another architecture, which ExceptionCodeFromSignal takes as an
// unknown stack pointer.
std::uintptr_t ContextStackPointer(const void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
  return 0;
#endif
}

// Stops at max entries and puts the program counter and stack pointer first, so even max 2 yields
// the two most useful values. A full list has 20 entries on x86-64 and 33 on AArch64. The names
// are string literals, so the entries stay valid after the call.
std::size_t ContextRegisters(const void* context, RegisterValue* out, std::size_t max) {
  if (context == nullptr || out == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
  std::size_t n = 0;
#if defined(__x86_64__)
  static constexpr struct {
    const char* name;
    int index;
  } kRegisters[] = {
      {"rip", REG_RIP}, {"rsp", REG_RSP},    {"rbp", REG_RBP}, {"rax", REG_RAX},
      {"rbx", REG_RBX}, {"rcx", REG_RCX},    {"rdx", REG_RDX}, {"rsi", REG_RSI},
      {"rdi", REG_RDI}, {"r8", REG_R8},      {"r9", REG_R9},   {"r10", REG_R10},
      {"r11", REG_R11}, {"r12", REG_R12},    {"r13", REG_R13}, {"r14", REG_R14},
      {"r15", REG_R15}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
  for (const auto& r : kRegisters) {
    if (n == max) break;
    out[n++] = {r.name, static_cast<std::uint64_t>(uc->uc_mcontext.gregs[r.index])};
  }
#elif defined(__aarch64__)
  if (n < max) out[n++] = {"pc", uc->uc_mcontext.pc};
  if (n < max) out[n++] = {"sp", uc->uc_mcontext.sp};
  static const char* const kNames[] = {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",
                                       "x8",  "x9",  "x10", "x11", "x12", "x13", "x14", "x15",
                                       "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
                                       "x24", "x25", "x26", "x27", "x28", "x29", "x30"};
  // The bound of 31 matches both kNames and the general registers x0 to x30.
  for (int i = 0; i < 31 && n < max; ++i) out[n++] = {kNames[i], uc->uc_mcontext.regs[i]};
#else
  (void)uc;
#endif
  return n;
}

}  // namespace kx_platform_ns
