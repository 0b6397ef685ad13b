// The daemon's line budget for clients and gone processes, shared by all processes.
#include "daemon/request_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// A loop of short-lived processes, each with a pid of its own: their lines share one budget of
// four shares of connections a second, over four-second windows.
TEST(RequestServer, GoneProcessLinesShareOneBudgetOfAllProcesses) {
  kxmd::RequestServer server;
  const auto started = std::chrono::steady_clock::now();
  int written = 0;
  for (int i = 0; i < 20000; ++i) written += server.TakeGoneProcessLine() ? 1 : 0;
  const auto windows =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
              .count() /
          4 +
      1;
  const int window = 4 * 32 * 4;
  EXPECT_GE(written, window);
  EXPECT_LE(written, window * windows);
}

}  // namespace
