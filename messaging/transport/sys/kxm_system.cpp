// The library's system helpers: starting services, kernel version, error texts, GUIDs, sleeping,
// threads and the text form of timestamp lists.
#include "messaging/transport/sys/kxm_system.h"

#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <semaphore>
#include <thread>

#include "core/sys/environment.h"
#include "core/sys/sys_thread.h"
#include "platform/inifile.h"
#include "platform/program_runner.h"
#include "platform/thread_names.h"

namespace kxm::sys {
namespace {

std::atomic<ProgramRunner> g_runner{&kx_platform_ns::RunProgram};

}  // namespace

std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool IsValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '@' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

ProgramRunner SetProgramRunner(ProgramRunner runner) {
  return g_runner.exchange(runner ? runner : &kx_platform_ns::RunProgram);
}

int StartServiceByName(const std::string& name, int limit_ms) {
  if (!IsValidServiceName(name)) return -1;
  if (limit_ms < 1000) limit_ms = 1000;
  if (limit_ms > 10000) limit_ms = 10000;
  // "--" keeps a name that begins with '-' from being read as an option.
  return g_runner.load()({"systemctl", "start", "--", name}, limit_ms) == 0 ? 0 : -1;
}

int StartKXMDaemon() {
  const char* name = std::getenv("KXM_DAEMON_SVC_NAME");
  // Set but empty: no unit starts the daemon here (a run without a service manager), so no
  // systemctl is run for each of the monitor's attempts.
  if (name != nullptr && *name == '\0') return -1;
  return StartServiceByName(name != nullptr ? name : "kxmd", 10000);
}

namespace {

void ReadOSVersion(int& major, int& minor) {
  static std::atomic<int> s_major{0};
  static std::atomic<int> s_minor{0};
  if (s_major.load() <= 0) {
    utsname u{};
    int ma = 0;
    int mi = 0;
    if (uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &ma, &mi) >= 1) {
      if (ma > 0) s_major = ma;
      if (mi > 0) s_minor = mi;
    }
  }
  major = s_major.load();
  minor = s_minor.load();
}

}  // namespace

int GetOSMajorVersion() {
  int major = 0;
  int minor = 0;
  ReadOSVersion(major, minor);
  return major;
}

int GetOSMinorVersion() {
  int major = 0;
  int minor = 0;
  ReadOSVersion(major, minor);
  return minor;
}

bool GetProcessBaseName(std::string& out) {
  std::string name = kx_coreutils_ns::SysGetModuleBaseName();
  if (name.empty()) return false;
  out = std::move(name);
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return kx_coreutils_ns::EqualsNoCaseAscii(a, b);
}

int GetSystemErrorText(int code, std::string& out) {
  const char* text = strerrordesc_np(code);
  if (text == nullptr) {
    out.clear();
    return -1;
  }
  out = text;
  return 0;
}

int GetLastErrorText(std::string& out) { return GetSystemErrorText(errno, out); }

KXGuid NewGuid(KXGuid& out) {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      std::abort();  // the kernel's random source is gone: no unique name can be made
    }
  }
  std::memcpy(&out, bytes, sizeof out);
  out.Data3 = static_cast<uint16_t>((out.Data3 & 0x0FFF) | 0x4000);
  out.Data4[0] = static_cast<uint8_t>((out.Data4[0] & 0x3F) | 0x80);
  return out;
}

int SleepSeconds(int seconds) { return SleepMilliseconds(static_cast<int64_t>(seconds) * 1000); }

int SleepMilliseconds(int64_t milliseconds) {
  if (milliseconds <= 0) {
    sched_yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  return 0;
}

int SleepTimeValue(const TimeValue& value) {
  return SleepMilliseconds(static_cast<int64_t>(value.m_sec) * 1000 + value.m_usec / 1000);
}

namespace {

struct ThreadStart {
  ThreadStart(ThreadRoutine r, void* a) : routine(r), arg(a) {}
  ThreadRoutine routine;
  void* arg;
  std::binary_semaphore started{0};  // the thread has recorded its id
  std::binary_semaphore release{0};  // the creator has named it: run
  pid_t tid = 0;
};

void* ThreadTrampoline(void* p) {
  // Both sides hold the start block: the creator still touches it after letting the thread go.
  std::shared_ptr<ThreadStart> start(std::move(*static_cast<std::shared_ptr<ThreadStart>*>(p)));
  delete static_cast<std::shared_ptr<ThreadStart>*>(p);
  start->tid = gettid();
  start->started.release();
  start->release.acquire();
  start->routine(start->arg);
  // Thread ids are reused: the full name must not outlive the thread.
  kx_platform_ns::ForgetThreadName(static_cast<uint32_t>(start->tid));
  return nullptr;
}

}  // namespace

int StartThread(KXMThread& out, ThreadRoutine routine, void* arg, const char* name, bool highest) {
  out = KXMThread{};
  if (routine == nullptr) return EINVAL;
  auto start = std::make_shared<ThreadStart>(routine, arg);
  auto* handoff = new std::shared_ptr<ThreadStart>(start);
  const int rc = pthread_create(&out.thread, nullptr, &ThreadTrampoline, handoff);
  if (rc != 0) {
    delete handoff;
    return rc;
  }
  out.valid = true;
  start->started.acquire();
  out.tid = start->tid;
  int failure = 0;
  if (highest) {
    // Two steps above the process's own niceness, as "highest" sits above "normal".
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(out.tid), base - 2) != 0)
      failure = errno ? errno : EPERM;
  }
  // The kernel keeps 15 characters; the full name goes to the process's thread-name table,
  // which logs and stack reports read.
  if (name != nullptr && *name != '\0')
    kx_coreutils_ns::SysThreadSetName(name, static_cast<uint32_t>(out.tid));
  start->release.release();
  return failure;
}

int WaitForever(KXMThread& thread) {
  if (!thread.valid) return EINVAL;
  const int rc = pthread_join(thread.thread, nullptr);
  thread = KXMThread{};
  return rc;
}

int FormatTimestampList(const void* list, char* buffer, int size, int lower, int upper) {
  if (list == nullptr || buffer == nullptr || size <= 0) return 0;
  const auto* bytes = static_cast<const uint8_t*>(list);
  uint16_t capacity = 0;
  uint16_t count = 0;
  std::memcpy(&capacity, bytes, 2);
  std::memcpy(&count, bytes + 2, 2);
  const int entries = count < capacity ? count : capacity;
  const bool filter = lower != -1 && upper != -1 && lower < upper;
  int written = 0;
  for (int i = 0; i < entries && size - written >= 13; ++i) {
    const uint8_t* entry = bytes + 4 + 16 * i;
    uint64_t time = 0;
    uint32_t code = 0;
    std::memcpy(&time, entry, 8);
    std::memcpy(&code, entry + 8, 4);
    const int low = static_cast<int>(code & 0xFF);
    if (filter && (low < lower || low >= upper)) continue;
    char tag[16];
    int tag_len;
    if (low != 0) {
      tag_len = std::snprintf(tag, sizeof tag, "T%02x", code) + 1;
    } else {
      tag[0] = static_cast<char>((code >> 8) & 0xFF);
      tag[1] = static_cast<char>((code >> 16) & 0xFF);
      tag[2] = static_cast<char>((code >> 24) & 0xFF);
      tag[3] = 0;
      tag_len = 4;
    }
    if (tag_len + 8 > size - written) break;  // a long numbered tag must still fit whole
    std::memcpy(buffer + written, tag, static_cast<size_t>(tag_len));
    std::memcpy(buffer + written + tag_len, &time, 8);
    written += tag_len + 8;
  }
  return written;
}

}  // namespace kxm::sys
