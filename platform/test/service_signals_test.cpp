#include "platform/service_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "testsupport/wait_until.h"

namespace {

std::atomic<int> g_serviceSignalSeen{0};
std::atomic<int> g_ownHangUpCount{0};

void RecordServiceSignal(int signalNumber) { g_serviceSignalSeen = signalNumber; }
void OwnHangUpHandler(int) { ++g_ownHangUpCount; }

// A hang-up reaches the callback like a stop request, unless the program handles or ignores
// SIGHUP itself, as the daemon (which restarts on it) and a run under nohup do.
TEST(ServiceSignals, AHangUpStopsUnlessTheProgramHandlesOrIgnoresItItself) {
  struct Case {
    void (*handler)(int);
    bool reachesCallback;
  };
  for (const Case& c :
       {Case{SIG_DFL, true}, Case{&OwnHangUpHandler, false}, Case{SIG_IGN, false}}) {
    struct sigaction before {
    }, own{};
    own.sa_handler = c.handler;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(::sigaction(SIGHUP, &own, &before), 0);
    g_serviceSignalSeen = 0;
    g_ownHangUpCount = 0;
    ASSERT_TRUE(kx_platform_ns::StartServiceSignalThread(&RecordServiceSignal));
    ::kill(::getpid(), SIGHUP);
    if (c.reachesCallback) {
      EXPECT_TRUE(kx_test::WaitUntil([] { return g_serviceSignalSeen == SIGHUP; }));
    } else {
      // A terminate request after the hang-up: once it arrives, the hang-up has been handled.
      ::kill(::getpid(), SIGTERM);
      EXPECT_TRUE(kx_test::WaitUntil([] { return g_serviceSignalSeen == SIGTERM; }));
      EXPECT_EQ(g_ownHangUpCount, c.handler == &OwnHangUpHandler ? 1 : 0);
    }
    kx_platform_ns::StopServiceSignalThread();
    // The program's own disposition is back once the thread has stopped.
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGHUP, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, c.handler);
  }
}

}  // namespace
