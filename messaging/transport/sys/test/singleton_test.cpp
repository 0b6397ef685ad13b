#include "messaging/transport/sys/singleton.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kxm::util {
namespace {

std::string g_order;
std::atomic<int> g_built{0};

template <int Tag, int N>
struct Probe : Singleton<Probe<Tag, N>, N> {
  Probe() { ++g_built; }
  ~Probe() override {
    if (Tag < 100) g_order += std::to_string(Tag) + ":" + std::to_string(N) + " ";
  }
};

TEST(Singleton, ConcurrentFirstUseBuildsOne) {
  using P = Probe<100, 3>;
  const int before = g_built.load();
  std::vector<std::thread> threads;
  std::vector<P*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = P::Instance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_built.load() - before, 1);
  for (P* p : seen) EXPECT_EQ(p, seen[0]);
  int registered = 0;
  for (const auto& [priority, name] : cSingletonRegistry::Instance()->Entries())
    registered += name.find("Probe<100, 3>") != std::string::npos;
  EXPECT_EQ(registered, 1);
}

struct Throws : Singleton<Throws, 2> {
  static inline int attempts = 0;
  Throws() {
    if (++attempts == 1) throw std::runtime_error("first");
  }
};

TEST(Singleton, FailedConstructionLeavesNoInstance) {
  EXPECT_THROW(Throws::Instance(), std::runtime_error);
  EXPECT_EQ(Throws::Peek(), nullptr);
  EXPECT_NE(Throws::Instance(), nullptr);
}

TEST(Singleton, TeardownRunsInAscendingPriorityThenCreationOrder) {
  // The teardown ends the process-wide registry, so it runs in a child.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_order.clear();
    Probe<1, 15>::Instance();
    Probe<2, 0>::Instance();
    Probe<3, 1>::Instance();
    Probe<4, 1>::Instance();
    Probe<5, 14>::Instance();
    cSingletonRegistry::DestroyAll();
    const bool order_ok = g_order == "2:0 3:1 4:1 5:14 1:15 ";
    // Use after teardown finds no instance.
    const bool gone = Probe<3, 1>::Instance() == nullptr;
    _exit(order_ok && gone ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Requests a singleton that does not exist yet while it is being destroyed: Late on its own
// thread, Later on a thread that its destructor waits for.
struct Late : Singleton<Late, 0> {
  ~Late() override { g_order += "late "; }
};
struct Later : Singleton<Later, 20> {
  ~Later() override { g_order += "later "; }
};
struct CreatesOnTeardown : Singleton<CreatesOnTeardown, 5> {
  ~CreatesOnTeardown() override {
    Late::Instance();
    std::thread([] { Later::Instance(); }).join();
    g_order += "creator ";
  }
};

TEST(Singleton, SingletonsFirstRequestedDuringTeardownAreBuiltAndDestroyedToo) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);  // a hang ends the child, and the test reports it
    g_order.clear();
    CreatesOnTeardown::Instance();
    cSingletonRegistry::DestroyAll();
    _exit(g_order == "creator late later " ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "teardown hung or crashed: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kxm::util
