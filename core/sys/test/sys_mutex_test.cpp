/*
 * Tests a named mutex kept as a lock file in the directory given by KX_LOCK_DIR: between threads,
 * between forked processes, and after its holder has died. A mutex must be created by name before
 * it can be acquired, the owning thread releases it once per acquisition, and the last close
 * removes the file. The fixture gives each test a fresh directory, and children inherit the
 * variable through fork. They answer by exit code or pipe, because a check that failed in a child
 * would not reach the parent's results.
 */
#include "core/sys/sys_mutex.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/sys_thread.h"

namespace kx_coreutils_ns {
namespace {

namespace fs = std::filesystem;

// Every test gets its own lock directory.
class SysMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kx_sysmutex_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern + "/locks";  // created on first use
    ::setenv("KX_LOCK_DIR", m_dir.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KX_LOCK_DIR");
    fs::remove_all(fs::path(m_dir).parent_path());
  }
  unsigned FileMode(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat((m_dir + "/" + file).c_str(), &st), 0) << file;
    return st.st_mode & 07777;
  }

  std::string m_dir;
};

TEST_F(SysMutexTest, SecondCreateReturnsFalseAndKeepsTheFirstMutex) {
  const mode_t oldMask = ::umask(0077);
  SysMutex mutex;
  ASSERT_TRUE(mutex.Create("Global\\kx.first", nullptr));
  EXPECT_FALSE(mutex.Create("Global\\kx.second", nullptr));
  EXPECT_TRUE(mutex.IsOpen());
  EXPECT_TRUE(fs::exists(m_dir + "/kx.first.lock"));
  EXPECT_FALSE(fs::exists(m_dir + "/kx.second.lock"));
  EXPECT_EQ(FileMode("kx.first.lock"), 0600u);

  SysMutex shared;
  // The Global prefix is dropped and the slash becomes an underscore, so the name stays a single
  // file in the directory.
  ASSERT_TRUE(shared.CreateWithOpenAccess("Global\\kx/shared..name", nullptr));
  EXPECT_EQ(FileMode("kx_shared..name.lock"), 0660u);  // exact mode whatever the umask
  ::umask(oldMask);

  EXPECT_TRUE(mutex.Acquire(0));
  EXPECT_TRUE(mutex.Release());
}

TEST_F(SysMutexTest, ClosedOrUnnamedMutexFails) {
  SysMutex mutex;
  std::string error;
  EXPECT_FALSE(mutex.Acquire(0, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(mutex.Release());
  EXPECT_FALSE(mutex.Create("Global\\", nullptr, &error));
  EXPECT_FALSE(mutex.IsOpen());
}

TEST_F(SysMutexTest, ThreadsOfOneProcessExcludeEachOtherAndOwnershipIsRecursive) {
  SysMutex mine, theirs;
  ASSERT_TRUE(mine.Create("kx.threads", nullptr));
  // A second object of the same name, so the exclusion must come from the name and not from the
  // object.
  ASSERT_TRUE(theirs.Create("kx.threads", nullptr));
  ASSERT_TRUE(mine.Acquire(0));
  ASSERT_TRUE(mine.Acquire(0));

  // Runs on a thread of its own, because ownership goes by thread and the owner would just get in
  // again. It releases what it acquires, so the calls do not affect one another.
  auto acquireElsewhere = [&](uint32_t timeoutMs) {
    bool got = false;
    std::string error;
    std::thread([&] {
      got = theirs.Acquire(timeoutMs, &error);
      if (got) {
        theirs.Release();
      }
    }).join();
    if (!got) {
      EXPECT_FALSE(error.empty());
    }
    return got;
  };
  EXPECT_FALSE(acquireElsewhere(0));
  bool releasedElsewhere = true;
  std::thread([&] { releasedElsewhere = theirs.Release(); }).join();
  EXPECT_FALSE(releasedElsewhere);  // only the owning thread releases
  EXPECT_TRUE(mine.Release());
  EXPECT_FALSE(acquireElsewhere(20));
  EXPECT_TRUE(mine.Release());
  EXPECT_TRUE(acquireElsewhere(0));
}

TEST_F(SysMutexTest, ThreadThatDiedHoldingItLeavesItAbandonedAndAcquirable) {
  SysMutex mutex;
  ASSERT_TRUE(mutex.Create("kx.abandoned", nullptr));
  std::thread([&] { ASSERT_TRUE(mutex.Acquire(0)); }).join();
  EXPECT_TRUE(mutex.Acquire(5000));
  EXPECT_TRUE(mutex.Release());
}

TEST_F(SysMutexTest, ScopedLockReleasesOncePerAcquisition) {
  SysMutex mutex;
  ASSERT_TRUE(mutex.Create("kx.scoped", nullptr));
  {
    SysMutexLock lock(mutex);
    EXPECT_TRUE(lock.Acquire(SYS_WAIT_INFINITE));
    EXPECT_TRUE(lock.Acquire(0));
    EXPECT_EQ(lock.GetCount(), 2);
  }
  bool got = false;
  std::thread([&] {
    got = mutex.Acquire(0);
    mutex.Release();
  }).join();
  EXPECT_TRUE(got);
}

// Increments the number in a file under the named mutex; runs in a forked child. With
// reopenEachTime the mutex is opened and closed around every increment, so its lock file is
// removed and made again all the time while another process may hold the removed one open.
[[noreturn]] void IncrementUnderMutex(const std::string& counterFile, int times,
                                      bool reopenEachTime = false) {
  auto mutex = std::make_unique<SysMutex>();
  if (!mutex->Create("Global\\kx.counter", nullptr)) {
    ::_exit(2);
  }
  for (int i = 0; i < times; ++i) {
    if (reopenEachTime && i != 0) {
      // The assignment destroys the old object, which closes it, before the new one is created by
      // name, so this process does not keep the file open in between.
      mutex = std::make_unique<SysMutex>();
      if (!mutex->Create("Global\\kx.counter", nullptr)) {
        ::_exit(2);
      }
    }
    if (!mutex->Acquire(SYS_WAIT_INFINITE)) {
      ::_exit(3);
    }
    long value = 0;
    {
      std::ifstream in(counterFile);
      in >> value;
    }
    {
      // Its block closes the stream and so writes the number out before the release; otherwise the
      // next process could read an empty or old file.
      std::ofstream out(counterFile, std::ios::trunc);
      out << value + 1;
    }
    mutex->Release();
  }
  ::_exit(0);
}

// Each child increments kTimes under the mutex; the count must come out exact.
void ExpectExactCountFromChildren(const std::string& counterFile, int children,
                                  bool reopenEachTime) {
  { std::ofstream(counterFile) << 0; }
  constexpr int kTimes = 300;
  std::vector<pid_t> pids;
  for (int c = 0; c < children; ++c) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Does not return, so a child never goes on to fork children of its own.
      IncrementUnderMutex(counterFile, kTimes, reopenEachTime);
    }
    pids.push_back(child);
  }
  for (pid_t child : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  long value = 0;
  std::ifstream(counterFile) >> value;
  EXPECT_EQ(value, children * kTimes);
}

TEST_F(SysMutexTest, LastCloseRemovesTheLockFile) {
  {
    SysMutex mutex;
    ASSERT_TRUE(mutex.Create("Global\\kx.removed", nullptr));
    SysMutex second;
    ASSERT_TRUE(second.Create("Global\\kx.removed", nullptr));
    ASSERT_TRUE(mutex.Acquire(0));
    mutex.Release();
    mutex.Close();
    EXPECT_TRUE(fs::exists(m_dir + "/kx.removed.lock"));  // still open here
  }
  EXPECT_FALSE(fs::exists(m_dir + "/kx.removed.lock"));
}

// Two processes locking different files of one name, a removed one and its successor, would not
// exclude each other; lost increments would then leave the count below 3 * 300 = 900.
TEST_F(SysMutexTest, ProcessesReopeningTheMutexStillExcludeEachOther) {
  ExpectExactCountFromChildren(fs::path(m_dir).parent_path() / "counter", 3, true);
}

TEST_F(SysMutexTest, TwoProcessesContendForOneNamedMutex) {
  ExpectExactCountFromChildren(fs::path(m_dir).parent_path() / "counter", 2, false);
}

TEST_F(SysMutexTest, HolderKilledWithSigkillLeavesTheMutexAcquirable) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SysMutex mutex;
    if (!mutex.Create("Global\\kx.killed", nullptr) || !mutex.Acquire(0)) {
      ::_exit(2);
    }
    const char byte = 1;
    // Sent only after the acquisition, so the parent's read returns once the mutex is held.
    if (::write(ready[1], &byte, 1) != 1) {
      ::_exit(3);
    }
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // With the parent's write end closed, the read ends with 0 instead of blocking if the child
  // exits early.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  SysMutex mutex;
  ASSERT_TRUE(mutex.Create("Global\\kx.killed", nullptr));
  std::string error;
  EXPECT_FALSE(mutex.Acquire(0, &error));
  EXPECT_FALSE(mutex.Acquire(30, &error));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Reaping the child first makes sure that it is gone before the mutex is tried again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(mutex.Acquire(10000, &error)) << error;
  EXPECT_TRUE(mutex.Release());
}

}  // namespace
}  // namespace kx_coreutils_ns
