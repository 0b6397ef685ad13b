/*
 * Tests the order in which a chain runs its hooks, how the control word cuts a run short or
 * empties the chain, and the separate path for failures. Hooks append one letter each to a string,
 * so the expected text shows both which hooks ran and in what order.
 */
#include "core/sys/unhandled_exception_hook_chain.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kx_coreutils_ns;

// Each hook appends its tag; some also set the control word.
struct Recorder {
  std::string order;
  // The hook captures this, so the recorder has to be alive whenever the chain runs. A negative
  // setControl leaves the control word alone.
  UnhandledExceptionHookChain::Hook Tag(char tag, int32_t setControl = -1) {
    return [this, tag, setControl](int32_t* control, const UnhandledExceptionEvent*) {
      order += tag;
      if (setControl >= 0) *control = setControl;
    };
  }
};

TEST(UnhandledExceptionHookChain, RunsByPriorityKeepingInsertionOrderAndDescendingInMode2) {
  UnhandledExceptionHookChain chain;
  Recorder r;
  chain.AddHook(5, r.Tag('c'));
  chain.AddHook(0, r.Tag('a'));
  chain.AddHook(5, r.Tag('d'));
  chain.AddHook(1, r.Tag('b'));
  const UnhandledExceptionEvent event{kTerminate, nullptr};
  chain.RunHooks(&event);
  // Priorities 0, 1, 5, 5 give a, b, c, d; c precedes d because it was added first. Descending
  // mode reverses the ties as well, giving dcba.
  EXPECT_EQ(r.order, "abcd");
  r.order.clear();
  chain.SetMode(kHookModeDescending);
  chain.RunHooks(&event);
  EXPECT_EQ(r.order, "dcba");
}

TEST(UnhandledExceptionHookChain, ControlWordStopsOneRunOrEmptiesTheChain) {
  UnhandledExceptionHookChain chain;
  Recorder r;
  chain.AddHook(0, r.Tag('a'));
  chain.AddHook(1, r.Tag('b', kHookControlStop));
  chain.AddHook(2, r.Tag('c'));
  const UnhandledExceptionEvent event{kOutOfMemory, nullptr};
  chain.RunHooks(&event);
  EXPECT_EQ(r.order, "ab");
  EXPECT_EQ(chain.GetControlWord(), kHookControlNone);
  chain.RunHooks(&event);  // the stop held for that run only
  EXPECT_EQ(r.order, "abab");

  // Set before the run, the clear value keeps even the first hook from running, so the text stays
  // abab. Unlike the stop value, it is still in place afterwards.
  chain.SetControlWord(kHookControlClear);
  chain.RunHooks(&event);
  EXPECT_EQ(r.order, "abab");
  EXPECT_EQ(chain.GetHookCount(), 0u);
  EXPECT_EQ(chain.GetControlWord(), kHookControlClear);
}

TEST(UnhandledExceptionHookChain, FailurePathRunsInMode1ResetsControl1AndRestoresTheMode) {
  UnhandledExceptionHookChain chain;
  EXPECT_TRUE(chain.RunFailureHooks({kPureVirtualCall, nullptr}));  // no hooks: nothing to do
  int32_t seenMode = -1;
  uint32_t seenKind = 99;
  chain.AddHook(0, [&](int32_t* control, const UnhandledExceptionEvent* event) {
    seenMode = chain.GetMode();
    seenKind = event->m_kind;
    *control = 1;
  });
  chain.AddHook(
      1, [](int32_t*, const UnhandledExceptionEvent*) { throw std::runtime_error("hook failed"); });
  // The failure run replaces this mode only while it lasts: the hook sees kHookModeFailure, and 7
  // is back afterwards.
  chain.SetMode(7);
  EXPECT_TRUE(chain.RunFailureHooks({kInvalidParameter, nullptr}));
  EXPECT_EQ(seenMode, kHookModeFailure);
  EXPECT_EQ(seenKind, static_cast<uint32_t>(kInvalidParameter));
  EXPECT_EQ(chain.GetControlWord(), kHookControlNone);
  EXPECT_EQ(chain.GetMode(), 7);
}

}  // namespace
