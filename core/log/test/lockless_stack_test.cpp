#include "core/log/lockless_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kx_coreutils_ns {
namespace {

struct Node : LocklessLink {
  int m_value = 0;
  std::atomic<int> m_users{0};
};

struct ResetNode {
  void operator()(Node& node, int value) const { node.m_value = value; }
};

TEST(LocklessStackTest, TakeAllReturnsNewestFirstAndEmptiesTheStack) {
  LocklessStack<Node> stack;
  for (int i = 0; i < 5; ++i) {
    auto* n = new Node;
    n->m_value = i;
    stack.Push(n);
  }
  EXPECT_EQ(stack.Count(), 5u);
  Node* list = stack.TakeAll();
  EXPECT_EQ(stack.Count(), 0u);
  EXPECT_TRUE(stack.Empty());
  int expected = 4;
  for (Node* n = list; n != nullptr; n = LocklessStack<Node>::Next(n))
    EXPECT_EQ(n->m_value, expected--);
  LocklessStack<Node>::DeleteList(list);
}

TEST(LocklessStackTest, PoolNeverHandsOneObjectToTwoThreads) {
  // A small limit makes releases also free objects while other threads pop. Half the threads
  // give their objects back one by one, half in one call.
  LocklessStackBasedPoolWithResetableObjects<Node, ResetNode> pool(8);
  pool.Preallocate(8, [] { return new Node; });
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Node*> held;
      for (int i = 0; i < 50000; ++i) {
        Node* n = pool.Acquire(t);
        ASSERT_NE(n, nullptr);
        if (n->m_users.fetch_add(1) != 0) shared = true;
        held.push_back(n);
        if (held.size() == 3) {
          for (Node* h : held) h->m_users.fetch_sub(1);
          if (t % 2 == 0) {
            pool.ReleaseAll(held.data(), held.size());
          } else {
            for (Node* h : held) pool.Release(h);
          }
          held.clear();
        }
      }
      for (Node* h : held) {
        h->m_users.fetch_sub(1);
        pool.Release(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(shared);
  // Each thread may pass the limit by what one release call gives back.
  EXPECT_LE(pool.FreeCount(), 8u + 4u * 3u);
}

}  // namespace
}  // namespace kx_coreutils_ns
