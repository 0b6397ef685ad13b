// The process's one access to stack walking, symbols and text dumps.
#include "core/service/debug_help_wrapper.h"

#define BOOST_STACKTRACE_LINK
#include <boost/core/demangle.hpp>
#include <boost/stacktrace/frame.hpp>
#undef BOOST_STACKTRACE_LINK

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <sstream>

#include "core/service/signal_safe_text.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/sys_thread.h"
#include "platform/fault_signals.h"
#include "platform/process_image.h"
#include "platform/thread_id.h"
#include "platform/thread_stacks.h"

namespace kx_coreutils_ns {
namespace {

namespace kp = kx_platform_ns;
using Line = SignalSafeText<1024>;

// Writes a plain-text process dump to a file descriptor, captures call stacks as raw program
// counters, and turns such counters into text later. A dump goes out in order: exception part,
// memory map, then the threads, with one PutFrame line per frame. Inside a signal handler
// functions are named from the loader's tables alone; otherwise DescribeUnlocked consults the
// symbol files. The public entry points that touch g_threads or symbols take SharedLock first, and
// the helpers in the unnamed namespace depend on that, because they take no lock themselves.
constexpr std::size_t kMaxDumpThreads = 512;
// A thread answers when the scheduler next runs it, which on a loaded machine can take a good
// part of a second; threads that cannot answer (signal blocked, ended) are not waited for.
constexpr unsigned kThreadAnswerMs = 3000;
// A dump gives up after this wait, so a lock holder that never lets go costs the dump but does not
// hang the thread that asked for it.
constexpr uint32_t kDumpLockWaitMs = 10000;

// Shared by every wrapper; never destroyed, so late failures can still dump.
KXCriticalSection& SharedLock() {
  static auto* lock = new KXCriticalSection(3000);
  return *lock;
}
std::atomic<int32_t> g_users{0};

// Filled only under the shared lock; too large for an alternate signal stack.
kp::ThreadStack g_threads[kMaxDumpThreads];

bool Put(int fd, const Line& line) { return kp::WriteAll(fd, line.c_str(), line.size()); }

// "name(args) const" -> "name": the undecorated form without its parameter list.
std::string StripParameters(std::string name) {
  // Starts at the last ')', which leaves a suffix such as " const" outside, then walks back to the
  // '(' that balances it. For "ns::f(void (*)(int)) const" the depth goes 1, 2, 1, 2, 1 and
  // reaches 0 at the '(' after "f", leaving "ns::f". Cutting at the nearest '(' instead would stop
  // inside the function pointer's type.
  std::size_t end = name.size();
  while (end > 0 && name[end - 1] != ')') --end;
  if (end == 0) return name;
  int depth = 0;
  for (std::size_t i = end; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) {
      // A name whose balancing '(' is its first character is kept whole, as cutting there would
      // leave nothing.
      if (i > 0) name.resize(i);
      return name;
    }
  }
  return name;
}

// The caller must hold the shared lock. A frame with source information becomes "name()
// file:line"; without it the result is a start address and a displacement, both in hex.
std::string DescribeUnlocked(uint64_t address) {
  const boost::stacktrace::frame frame(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
  std::string name = frame.name();
  if (name.empty()) return "No symbol";
  name = StripParameters(name);
  const std::size_t line = frame.source_line();
  std::ostringstream text;
  if (line != 0) {
    text << name << "() " << frame.source_file() << ':' << line;
  } else {
    kp::SymbolLocation symbol;
    // Stays at the address itself unless the loader's symbol proves to be the same function. With
    // a match at 0x1000, address 0x1010 prints as "f() @ 0x1000 + 0x10"; without one it prints as
    // "f() @ 0x1010 + 0x0", rather than a distance from some other function.
    uint64_t start = address;
    // The loader knows exported symbols only: its nearest one must be the same function.
    if (kp::FindSymbol(static_cast<uintptr_t>(address), &symbol) && symbol.m_name != nullptr &&
        StripParameters(boost::core::demangle(symbol.m_name)) == name) {
      start = symbol.m_address;
    }
    text << name << "() @ 0x" << std::hex << start << " + 0x" << (address - start);
  }
  return text.str();
}

// "  #NN 0xPC module+0xOFFSET" followed by the symbol: from the loader's tables only inside a
// signal handler, from the symbol files otherwise.
bool PutFrame(int fd, std::size_t index, uintptr_t pc, bool inSignalHandler) {
  Line line;
  line.Append("  #").Decimal(index, 2).Append(" 0x").Hex(pc, 16);
  kp::ModuleLocation module;
  if (kp::FindModuleLocation(pc, &module)) {
    const char* path = module.m_path;
    // "/usr/lib/libx.so" is shortened to "libx.so"; a null or empty path prints as "<program>".
    const char* base = path != nullptr ? std::strrchr(path, '/') : nullptr;
    line.Append(" ").Append(base != nullptr ? base + 1
                                            : (path != nullptr && *path ? path : "<program>"));
    // The offset from the module's base stays the same when the module is loaded at another
    // address, so frames of different runs can be compared.
    line.Append("+0x").Hex(pc - module.m_base, 0, false);
  }
  if (inSignalHandler) {
    kp::SymbolLocation symbol;
    if (kp::FindSymbol(pc, &symbol) && symbol.m_name != nullptr) {
      line.Append(" ").Append(symbol.m_name).Append("+0x").Hex(pc - symbol.m_address, 0, false);
    }
  } else {
    // This branch builds strings and reads symbol files, which may allocate or take locks, so it
    // must stay out of reach of a signal handler.
    const std::string text = DescribeUnlocked(pc);
    line.Append(" ").Append(text.c_str());
  }
  line.Append("\n");
  return Put(fd, line);
}

bool PutExceptionPart(int fd, uint32_t type, const DumpExceptionInfo* info) {
  Line line;
  char program[512];
  if (!kp::ReadProgramPath(program, sizeof program)) program[0] = '\0';
  line.Append("Process dump\nProgram: ")
      .Append(program)
      .Append("\nProcess id: ")
      .Decimal(static_cast<uint64_t>(::getpid()));
  line.Append("\nDump type: 0x").Hex(type, 8).Append("\n\n== Exception ==\n");
  bool ok = Put(fd, line);
  line.Clear();
  if (info == nullptr) return ok && Put(fd, line.Append("None (dump of the current state)\n"));
  line.Append("Exception code: ")
      .Hex(info->m_code, 8)
      .Append("\nThread: ")
      .Decimal(static_cast<uint64_t>(info->m_threadId));
  char name[16];
  kp::ReadThreadName(info->m_threadId, name);
  line.Append(" \"").Append(name).Append("\"\n");
  if (info->m_signal != nullptr) {
    const siginfo_t& si = *info->m_signal;
    line.Append("Signal: ")
        .Decimal(static_cast<uint64_t>(si.si_signo))
        .Append(" SIG")
        .Append(kp::SignalAbbreviation(si.si_signo));
    line.Append(" (")
        .Append(kp::SignalDescription(si.si_signo))
        .Append("), code ")
        .Signed(si.si_code);
    line.Append(", address 0x").Hex(reinterpret_cast<uintptr_t>(si.si_addr), 16).Append("\n");
  }
  // Put stands before "&& ok" so that it runs even after an earlier write failed: one failed part
  // does not suppress the later ones, yet the result remains false.
  ok = Put(fd, line) && ok;
  if (info->m_context != nullptr) {
    kp::RegisterValue registers[40];
    const std::size_t n = kp::ContextRegisters(info->m_context, registers, 40);
    line.Clear();
    line.Append("Registers:\n");
    for (std::size_t i = 0; i < n; ++i) {
      line.Append("  ").Append(registers[i].m_name).Append(" = 0x").Hex(registers[i].m_value, 16);
      // Three registers to a row, with a line end after the last one too: for n = 5 the breaks
      // follow indexes 2 and 4.
      line.Append(i % 3 == 2 || i + 1 == n ? "\n" : "");
    }
    ok = Put(fd, line) && ok;
  }
  return ok;
}

bool PutThreads(int fd, const DumpExceptionInfo* info, bool allThreads) {
  const bool inSignal = info != nullptr && info->m_inSignalHandler;
  std::size_t count;
  if (allThreads) {
    count = kp::GatherThreadStacks(g_threads, kMaxDumpThreads, 2, kThreadAnswerMs);
  } else {
    // The array is static and may still hold a thread from an earlier dump, so the slot is reset
    // before it is filled.
    g_threads[0] = kp::ThreadStack{};
    g_threads[0].m_threadId = static_cast<pid_t>(kx_platform_ns::CurrentThreadId());
    g_threads[0].m_isCaller = true;
    kp::ReadThreadName(g_threads[0].m_threadId, g_threads[0].m_name);
    g_threads[0].m_count = kp::CaptureStackFrames(g_threads[0].m_frames, kp::kMaxStackFrames, 2);
    g_threads[0].m_captured = true;
    count = 1;
  }
  Line line;
  line.Append("\n== Threads (").Decimal(count).Append(") ==\n");
  bool ok = Put(fd, line);
  // Zero means that there is no faulting instruction to look for, and the caller's stack is then
  // printed from its first captured frame.
  const uintptr_t faultPc = info != nullptr ? kp::ContextProgramCounter(info->m_context) : 0;
  for (std::size_t t = 0; t < count; ++t) {
    const kp::ThreadStack& thread = g_threads[t];
    line.Clear();
    line.Append("Thread ").Decimal(static_cast<uint64_t>(thread.m_threadId)).Append(" \"");
    // Fetching the full name builds a std::string, which may allocate, so a signal handler uses
    // the name already stored in the thread's entry.
    if (inSignal) {
      line.Append(thread.m_name);
    } else {
      const std::string fullName = SysThreadGetName(static_cast<uint32_t>(thread.m_threadId));
      line.Append(fullName.empty() ? thread.m_name : fullName.c_str());
    }
    line.Append("\"");
    if (thread.m_isCaller)
      line.Append(info != nullptr && info->m_context ? " (exception thread)" : " (current thread)");
    if (!thread.m_captured) line.Append(" (no stack: the thread did not answer)");
    line.Append("\n");
    ok = Put(fd, line) && ok;
    // A fault's own thread starts at the faulting instruction, below the handler's frames.
    std::size_t first = 0;
    if (thread.m_isCaller && faultPc != 0) {
      // With frames {h1, h2, pc, a} and faultPc equal to pc, first becomes 2 and the output starts
      // with pc as #00. If no frame matches, first stays 0 and the handler's frames are printed as
      // well.
      for (std::size_t i = 0; i < thread.m_count; ++i) {
        if (thread.m_frames[i] == faultPc) {
          first = i;
          break;
        }
      }
    }
    for (std::size_t i = first; i < thread.m_count; ++i) {
      ok = PutFrame(fd, i - first, thread.m_frames[i], inSignal) && ok;
    }
  }
  return ok;
}

}  // namespace

DebugHelpWrapper::DebugHelpWrapper() {
  // Creates the lock now, so that a later dump from a signal handler does not have to perform its
  // first-use allocation.
  SharedLock();
  g_users.fetch_add(1);
}

DebugHelpWrapper::~DebugHelpWrapper() { g_users.fetch_sub(1); }

int32_t DebugHelpWrapper::GetUserCount() { return g_users.load(); }

bool DebugHelpWrapper::WriteDump(int fd, uint32_t type, const DumpExceptionInfo* info) {
  // The false leaves the lock untaken here; the timed attempt below takes it. On a timeout nothing
  // has been written to fd.
  CriticalSectionLock lock(SharedLock(), false);
  if (!lock.TryLockFor(kDumpLockWaitMs)) return false;
  bool ok = PutExceptionPart(fd, type, info);
  ok = kp::WriteAll(fd, "\n== Memory map ==\n", 18) && ok;
  ok = kp::CopyMemoryMap(fd) && ok;
  // Threads come last because gathering them can wait on other threads; by then the exception part
  // and the memory map have already been handed to fd.
  ok = PutThreads(fd, info, (type & kDumpWithThreadInfo) != 0) && ok;
  // Success also requires the sync, so fd must be of a kind that fsync accepts, such as a regular
  // file.
  return ok && ::fsync(fd) == 0;
}

uint32_t DebugHelpWrapper::GetImageSubsystem() {
  CriticalSectionLock lock(SharedLock(), true);
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char magic[4] = {};
  // A file shorter than four bytes fails the length test and counts as no image.
  const bool image = ::read(fd, magic, 4) == 4 && std::memcmp(magic,
                                                              "\x7f"
                                                              "ELF",
                                                              4) == 0;
  ::close(fd);
  return image ? 3 : 0;
}

// Must not be inlined: the frame numbering counts this routine as frame 1, and callers choose
// their skip value by that.
__attribute__((noinline)) void DebugHelpWrapper::CaptureStack(StackTrace& list, uint32_t skip,
                                                              uint32_t maxFrames) {
  list.reserve(list.size() + maxFrames);
  // The cast comes before the addition, so the sum is formed in std::size_t and not in 32 bits.
  // The buffer has room for the skipped frames as well, otherwise they would use up part of
  // maxFrames.
  std::vector<uintptr_t> frames(static_cast<std::size_t>(skip) + maxFrames);
  std::size_t n;
  {
    CriticalSectionLock lock(SharedLock(), true);
    n = kp::CaptureStackFrames(frames.data(), frames.size(), 0);
  }
  // frames[0] lies inside this routine: frame 1.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t frameNumber = i + 1;
    // For LeakTracer (skip 2, maxFrames 30) the buffer holds 32 entries: frames 1 and 2, this
    // routine and Register, are dropped, and at most frames 3 to 32 are appended.
    if (frameNumber <= skip) continue;
    StackAddress address;
    address.Offset = frames[i];
    list.push_back(address);
  }
  asm volatile("" ::: "memory");  // keep this routine a real frame
}

void DebugHelpWrapper::PrintStack(const StackTrace& list, std::ostream& out) {
  // Held across the whole list, which is why the loop calls the unlocked form and not
  // DescribeStackAddress.
  CriticalSectionLock lock(SharedLock(), true);
  for (const StackAddress& address : list) out << DescribeUnlocked(address.Offset) << '\n';
}

std::string DescribeStackAddress(uint64_t address) {
  CriticalSectionLock lock(SharedLock(), true);
  return DescribeUnlocked(address);
}

}  // namespace kx_coreutils_ns
