// Runs a function on a session's receive loop and waits for it, as the server's handlers run:
// for tests of code that must be called on the loop thread. Header-only, for tests that link the
// messaging library.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>

#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "testsupport/wait_until.h"

namespace kx_test {

// A one-shot timer of 1 ms whose expiry runs the function.
class OnLoop : public kx_stream_ns::QELmTimerCallback {
 public:
  OnLoop(kx_stream_ns::QELmSession& session, std::function<void()> fn)
      : QELmTimerCallback(session, 1, false, true), m_fn(std::move(fn)) {}
  void onTimer(kx_stream_ns::QELmSession&, kx_stream_ns::QELmTimerHandle&) override {
    m_fn();
    done = true;
  }
  int close() override { return 1; }  // owned by the caller's stack
  std::atomic<bool> done{false};

 private:
  std::function<void()> m_fn;
};

inline void RunOnLoop(kx_stream_ns::QELmSession& session, std::function<void()> fn) {
  OnLoop call(session, std::move(fn));
  const bool ran = WaitUntil([&] { return call.done.load(); });
  // Closed before it leaves the stack, also when the wait failed: the loop must never fire a
  // timer whose object is gone.
  call.Close();
  ASSERT_TRUE(ran);
}

}  // namespace kx_test
