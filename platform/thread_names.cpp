// Thread names.
#include "platform/thread_names.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <map>
#include <mutex>

#include "platform/thread_id.h"

namespace kx_platform_ns {
namespace {

// The lock guards the map, whose key order gives ListThreadNames its order by thread id.
struct NameTable {
  std::mutex lock;
  std::map<uint32_t, std::string> names;
};

// Never destroyed: threads may still name or end themselves during static destruction.
NameTable& Table() {
  static NameTable* table = new NameTable;
  return *table;
}

// The cut counts bytes, so a multi-byte character at the limit may be split.
void SetKernelName(uint32_t threadId, const std::string& name) {
  const std::string shortName = name.substr(0, kKernelThreadNameLength);
  // PR_SET_NAME reaches only the calling thread; another one is renamed through its comm file
  // under /proc.
  if (threadId == CurrentThreadId()) {
    ::prctl(PR_SET_NAME, shortName.c_str(), 0, 0, 0);
    return;
  }
  const std::string path = "/proc/self/task/" + std::to_string(threadId) + "/comm";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // A thread that has already ended has no such file; its kernel name is then left alone.
  if (fd < 0) {
    return;
  }
  ssize_t ignored = ::write(fd, shortName.data(), shortName.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace

// An empty name is ignored rather than clearing the entry; ForgetThreadName does that.
void SetThreadName(uint32_t threadId, const std::string& name) {
  if (threadId == 0 || name.empty()) {
    return;
  }
  // The system calls run before the lock is taken, so they do not hold up other users of the
  // table.
  SetKernelName(threadId, name);
  NameTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  table.names[threadId] = name;
}

std::string GetThreadName(uint32_t threadId) {
  NameTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.names.find(threadId);
  return it == table.names.end() ? std::string() : it->second;
}

void ForgetThreadName(uint32_t threadId) {
  NameTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  table.names.erase(threadId);
}

std::vector<std::pair<uint32_t, std::string>> ListThreadNames() {
  NameTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  // Copied while the guard is held, so later changes to the table do not touch the caller's list.
  return {table.names.begin(), table.names.end()};
}

}  // namespace kx_platform_ns
