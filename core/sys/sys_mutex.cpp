// Machine-wide named mutexes.
#include "core/sys/sys_mutex.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/sys/sys_thread.h"
#include "platform/lock_file.h"
#include "platform/thread_id.h"

namespace kx_coreutils_ns {

// One per lock file and process, shared by every SysMutex of that name in the process.
struct SysMutexState {
  // Guards owner, recursion and fileLocked. The descriptor is different: the thread recorded as
  // owner uses and replaces it without this lock while it contends for the lock file.
  std::mutex lock;
  std::condition_variable freed;
  uint32_t owner = 0;  // thread holding the mutex, 0 when none in this process
  uint32_t recursion = 0;
  // Stays true when the owning thread dies without releasing, which is how the next thread knows
  // that the process already has the file lock.
  bool fileLocked = false;  // this process holds the lock file's lock
  int fd = -1;
  std::string name;  // as given to Create, to reopen the lock file
  unsigned mode = 0600;
  std::string path;

  ~SysMutexState() { kx_platform_ns::CloseLockFile(fd, path); }
};

namespace {

using Clock = std::chrono::steady_clock;

// A thread that dies holding the mutex notifies nobody, so waiters wake at least this often to
// look for the owner themselves.
constexpr auto kOwnerCheckInterval = std::chrono::milliseconds(100);
// Upper bound for the growing pause between attempts on a lock file held by another process.
constexpr auto kFilePollMax = std::chrono::milliseconds(10);

// Maps a lock file path to its state. The weak pointers let the last SysMutex of a name destroy
// the state, which closes the lock file.
struct StateTable {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<SysMutexState>> byPath;
};

// The table is allocated once and not destroyed, so a SysMutex with static lifetime can still
// close itself during process exit.
StateTable& States() {
  static StateTable* table = new StateTable;
  return *table;
}

void SetText(std::string* errorText, const char* text) {
  if (errorText != nullptr) {
    *errorText = text;
  }
}

}  // namespace

bool SysMutex::Create(const char* name, const SysSecurityAttributes* attributes,
                      std::string* errorText) {
  if (m_state != nullptr) {
    return false;
  }
  const std::string path = kx_platform_ns::LockFilePath(name != nullptr ? name : "");
  if (path.empty()) {
    SetText(errorText, "Invalid mutex name");
    return false;
  }
  StateTable& table = States();
  // Held across lookup, opening and insertion, so two threads creating the same name end up
  // sharing one state and one descriptor.
  std::lock_guard<std::mutex> guard(table.lock);
  // A live state is shared as it is; the attributes passed now have no effect on it.
  if (auto existing = table.byPath[path].lock()) {
    m_state = std::move(existing);
    return true;
  }
  const unsigned mode = attributes != nullptr ? attributes->m_mode : 0600;
  std::string error;
  const int fd = kx_platform_ns::OpenLockFile(name, mode, &error);
  if (fd < 0) {
    if (errorText != nullptr) {
      *errorText = error;
    }
    return false;
  }
  auto state = std::make_shared<SysMutexState>();
  state->fd = fd;
  state->name = name;
  state->mode = mode;
  state->path = path;
  table.byPath[path] = state;
  m_state = std::move(state);
  return true;
}

bool SysMutex::CreateWithOpenAccess(const char* name, std::string* errorText) {
  const SysSecurityAttributes ownerAndGroup{0660};
  return Create(name, &ownerAndGroup, errorText);
}

namespace {
kx_platform_ns::LockFileResult LockFileUntil(SysMutexState& state, bool infinite,
                                             Clock::time_point deadline);
}  // namespace

// Works in two stages: first claim the owner record against the threads of this process, then lock
// the file against other processes. The deadline is computed once and covers both stages.
bool SysMutex::Acquire(uint32_t timeoutMs, std::string* errorText) {
  if (m_state == nullptr) {
    SetText(errorText, "The mutex is not open");
    return false;
  }
  SysMutexState& state = *m_state;
  const uint32_t self = kx_platform_ns::CurrentThreadId();
  const bool infinite = timeoutMs == SYS_WAIT_INFINITE;
  // With an infinite wait the deadline is merely the current time, and neither stage looks at it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);

  std::unique_lock<std::mutex> guard(state.lock);
  // A nested acquisition only counts up; the file lock is already held, and each one needs its own
  // Release.
  if (state.owner == self) {
    ++state.recursion;
    return true;
  }
  // Wait for the other threads of this process; a holder thread that died abandoned it.
  while (state.owner != 0) {
    if (!kx_platform_ns::ThreadExists(state.owner)) {
      // Only the owner record is cleared. fileLocked keeps its value, so the new owner can take
      // over the file lock without contending for it again.
      state.owner = 0;
      state.recursion = 0;
      break;
    }
    auto until = Clock::now() + kOwnerCheckInterval;
    if (!infinite) {
      // A timeout of 0 therefore fails here at once if another live thread of the process owns the
      // mutex.
      if (Clock::now() >= deadline) {
        SetText(errorText, "Timed out waiting for the mutex");
        return false;
      }
      until = std::min(until, deadline);
    }
    state.freed.wait_until(guard, until);
  }
  state.owner = self;
  state.recursion = 1;
  if (state.fileLocked) {
    return true;  // taken over from a thread of this process that died holding it
  }
  // Waiting for the file with state.lock held would block the other threads inside the mutex,
  // where they could not honour their own time-outs.
  guard.unlock();

  // Now contend with other processes; the claim above keeps this process's threads waiting,
  // so only this thread touches state.fd until it releases.
  kx_platform_ns::LockFileResult result = LockFileUntil(state, infinite, deadline);
  // The last user of a lock file removes it on closing: a lock on a removed file excludes
  // nobody, so reopen the path and lock again.
  while (result == kx_platform_ns::LockFileResult::kLocked &&
         !kx_platform_ns::LockFileIsCurrent(state.fd, state.path)) {
    std::string error;
    const int fd = kx_platform_ns::OpenLockFile(state.name, state.mode, &error);
    if (fd < 0) {
      result = kx_platform_ns::LockFileResult::kFailed;
      break;
    }
    ::close(state.fd);
    // The new file is opened before the old descriptor is closed, so a failed reopen still leaves
    // a valid descriptor in the state. The deadline below is the original one; reopening does not
    // extend the wait.
    state.fd = fd;
    result = LockFileUntil(state, infinite, deadline);
  }
  guard.lock();
  if (result == kx_platform_ns::LockFileResult::kLocked) {
    state.fileLocked = true;
    return true;
  }
  // The claim is withdrawn and one waiting thread woken, so that it can make its own attempt on
  // the file.
  state.owner = 0;
  state.recursion = 0;
  state.freed.notify_one();
  SetText(errorText, result == kx_platform_ns::LockFileResult::kBusy
                         ? "Timed out waiting for the mutex"
                         : "Unable to lock the mutex file.");
  return false;
}

namespace {

// An infinite wait blocks in the lock call itself. A timed wait polls with pauses of 1, 2, 4, 8
// and then 10 ms, and tries at least once even when the deadline has passed.
kx_platform_ns::LockFileResult LockFileUntil(SysMutexState& state, bool infinite,
                                             Clock::time_point deadline) {
  kx_platform_ns::LockFileResult result;
  if (infinite) {
    result = kx_platform_ns::LockFileExclusive(state.fd, true);
  } else {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      result = kx_platform_ns::LockFileExclusive(state.fd, false);
      if (result != kx_platform_ns::LockFileResult::kBusy) {
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        break;
      }
      // The pause is cut to the time left and rounded down to whole milliseconds: with 0.4 ms left
      // it becomes 0, and SysSleep(0) just yields before the next attempt.
      SysSleep(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::min<Clock::duration>(pause, deadline - now))
                                         .count()));
      pause = std::min<std::chrono::milliseconds>(pause * 2, kFilePollMax);
    }
  }
  return result;
}

}  // namespace

bool SysMutex::Release() {
  if (m_state == nullptr) {
    return false;
  }
  SysMutexState& state = *m_state;
  std::lock_guard<std::mutex> guard(state.lock);
  // Ownership belongs to a thread, so a release from another thread is refused and changes
  // nothing.
  if (state.owner != kx_platform_ns::CurrentThreadId() || state.recursion == 0) {
    return false;
  }
  // Only the outermost release gives up the file lock. After three acquisitions, the first two
  // releases merely lower the count to 2 and 1.
  if (--state.recursion == 0) {
    state.owner = 0;
    if (state.fileLocked) {
      kx_platform_ns::UnlockFile(state.fd);
      state.fileLocked = false;
    }
    state.freed.notify_one();
  }
  return true;
}

void SysMutex::Close() {
  if (m_state == nullptr) {
    return;
  }
  StateTable& table = States();
  std::lock_guard<std::mutex> guard(table.lock);
  const std::string path = m_state->path;
  // Dropped under the table lock: if this was the last reference, the lock file is closed before
  // another Create can look up the same path.
  m_state.reset();
  auto it = table.byPath.find(path);
  // The entry stays while another SysMutex in the process still shares the state.
  if (it != table.byPath.end() && it->second.expired()) {
    table.byPath.erase(it);
  }
}

SysMutexLock::~SysMutexLock() {
  while (m_count != 0) {
    // The mutex may have been closed during the scope; the count still runs down to 0 so that the
    // loop ends.
    if (m_mutex.IsOpen()) {
      m_mutex.Release();
    }
    --m_count;
  }
}

bool SysMutexLock::Acquire(uint32_t timeoutMs, std::string* errorText) {
  if (!m_mutex.Acquire(timeoutMs, errorText)) {
    return false;
  }
  ++m_count;
  return true;
}

}  // namespace kx_coreutils_ns
