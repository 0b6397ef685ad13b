/*
 * Checks named shared memory objects and futex waiting on a shared word. The object tests cover
 * create, open, map and unlink, with the process id in the name so that parallel runs do not
 * collide, and the check of mode, user and group. The futex test forks, so that parent and child
 * meet on one shared page.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/shared_futex.h"
#include "platform/shared_memory.h"

namespace kx_platform_ns {
namespace {

TEST(SharedMemory, ExclusiveCreateThenOpenKeepsTheFirstSize) {
  const std::string name = "/kx_plat_" + std::to_string(getpid());
  int err = 0;
  SharedMemory a, b, c;
  // Without the create flag a missing name fails, so this has to run before the first create.
  EXPECT_EQ(c.Open(name, 0, false, err), ShmOpen::Failed);
  EXPECT_EQ(err, ENOENT);
  ASSERT_EQ(a.Open(name, 4096, true, err), ShmOpen::Created);
  ASSERT_EQ(b.Open(name, 256, true, err), ShmOpen::Opened);  // an existing object keeps its size
  ASSERT_TRUE(b.Map(err));
  EXPECT_EQ(b.MappedSize(), 4096u);
  EXPECT_TRUE(SharedMemory::Unlink(name));
  EXPECT_FALSE(SharedMemory::Unlink(name));
}

TEST(SharedMemory, AccessCheck) {
  const unsigned uid = geteuid(), gid = getegid();
  EXPECT_TRUE(SharedMemory::AccessAcceptable(0660, uid, gid));
  EXPECT_TRUE(SharedMemory::AccessAcceptable(0600, uid, 12345));
  EXPECT_FALSE(SharedMemory::AccessAcceptable(0666, uid, gid));  // others may use it
  EXPECT_FALSE(SharedMemory::AccessAcceptable(0664, uid, gid));
  EXPECT_FALSE(SharedMemory::AccessAcceptable(0770, uid, gid));  // executable
}

TEST(SharedFutex, WaitTimesOutOrSeesChangeAndWakesAcrossProcesses) {
  // MAP_SHARED keeps the page common to both processes after fork; with a private mapping the
  // child would loop on its own 0.
  auto* word = static_cast<uint32_t*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(word, MAP_FAILED);
  std::atomic_ref<uint32_t> w(*word);
  w.store(0);
  // The word holds 0, so expecting 1 returns at once, while expecting 0 sleeps out the 10 ms.
  EXPECT_EQ(SharedFutexWait(word, 1, 1000), SharedFutexWaitResult::ValueChanged);
  EXPECT_EQ(SharedFutexWait(word, 0, 10), SharedFutexWaitResult::TimedOut);
  const pid_t pid = fork();
  if (pid == 0) {
    // Wait until the parent changes the word; 20 s is only a safety net.
    while (w.load() == 0) SharedFutexWait(word, 0, 20000);
    _exit(w.load() == 7 ? 0 : 1);
  }
  // Store before wake: a child that is not yet asleep then finds 7 instead of 0 and does not wait.
  w.store(7);
  SharedFutexWake(word, 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  munmap(word, 4096);
}

}  // namespace
}  // namespace kx_platform_ns
