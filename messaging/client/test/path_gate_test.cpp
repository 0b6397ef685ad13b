/*
 * Checks that the gate keeps shared and exclusive holders apart, first step by step and then under
 * load. The first test passes the gate from a sender to a rebuild and on to a late sender, with
 * atomics showing who got in. The second has four threads take short shared holds while the main
 * thread takes the gate exclusively 200 times.
 */
#include "messaging/client/path_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testsupport/wait_until.h"

namespace kxm::client {
namespace {

using kx_test::WaitUntil;
constexpr std::chrono::milliseconds kNotYet{100};

TEST(PathGate, ExclusiveWaitsForSendersAndSendersQueueBehindIt) {
  cPathGate gate;
  auto sending = std::make_unique<cPathGate::SharedHolder>(gate);
  std::atomic<bool> exclusive{false}, release{false}, lateSender{false};
  std::thread rebuild([&] {
    cPathGate::ExclusiveHolder hold(gate);
    exclusive = true;
    while (!release) std::this_thread::yield();
    // Cleared while the exclusive hold still lasts, so a sender admitted after it must read false
    // and set lateSender.
    exclusive = false;
  });
  EXPECT_FALSE(WaitUntil([&] { return exclusive.load(); }, kNotYet));
  sending.reset();
  ASSERT_TRUE(WaitUntil([&] { return exclusive.load(); }));

  std::thread sender([&] {
    cPathGate::SharedHolder hold(gate);
    lateSender = !exclusive;
  });
  EXPECT_FALSE(WaitUntil([&] { return lateSender.load(); }, kNotYet));
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return lateSender.load(); }));
  rebuild.join();
  sender.join();
}

TEST(PathGate, NoSenderIsInsideWhileTheGateIsHeldExclusively) {
  cPathGate gate;
  std::atomic<int> inside{0};
  std::atomic<bool> stop{false};
  std::atomic<long> sends{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&] {
      while (!stop) {
        cPathGate::SharedHolder hold(gate);
        // Raised and lowered within the shared hold, so a nonzero count seen under the exclusive
        // hold means an overlap.
        inside.fetch_add(1);
        sends.fetch_add(1);
        inside.fetch_sub(1);
      }
    });
  int overlaps = 0;
  for (int round = 0; round < 200; ++round) {
    const long before = sends.load();
    // Waiting for a new send before each round proves the senders are running; with idle threads a
    // zero count would show nothing.
    ASSERT_TRUE(WaitUntil([&] { return sends.load() > before; }));
    cPathGate::ExclusiveHolder hold(gate);
    if (inside.load() != 0) ++overlaps;
  }
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(overlaps, 0);
}

}  // namespace
}  // namespace kxm::client
