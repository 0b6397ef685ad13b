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

// A one-shot timer of 1 ms whose expiry runs the function. It is armed once the object is whole:
// armed by the base's constructor, it could fire on the running loop while this class is still
// being built, and the loop would call a pure virtual function.
class OnLoop : public kx_stream_ns::QELmTimerCallback {
 public:
  OnLoop(kx_stream_ns::QELmSession& session, std::function<void()> fn)
      : QELmTimerCallback(session, 1, false, false), m_fn(std::move(fn)) {
    armed = SetInterval(1, false);
  }
  void onTimer(kx_stream_ns::QELmSession&, kx_stream_ns::QELmTimerHandle&) override {
    m_fn();
    done = true;
  }
  int close() override { return 1; }  // owned by the caller's stack
  std::atomic<bool> done{false};
  bool armed = false;

 private:
  std::function<void()> m_fn;
};

inline void RunOnLoop(kx_stream_ns::QELmSession& session, std::function<void()> fn) {
  OnLoop call(session, std::move(fn));
  const bool ran = call.armed && WaitUntil([&] { return call.done.load(); });
  // Closed before it leaves the stack, also when the wait failed: the loop must never fire a
  // timer whose object is gone.
  call.Close();
  ASSERT_TRUE(call.armed);
  ASSERT_TRUE(ran);
}

}  // namespace kx_test
