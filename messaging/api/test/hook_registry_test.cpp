#include "messaging/api/hook_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace kx_stream_ns {
namespace {

using Registry = HookRegistry<std::string>;

// Each hook appends its letter; some also set the control word.
void A(int32_t*, std::string& s) { s += 'a'; }
void B(int32_t*, std::string& s) { s += 'b'; }
void C(int32_t*, std::string& s) { s += 'c'; }
void Skip(int32_t* control, std::string& s) {
  s += 's';
  *control = hook_control::kSkipStep;
}
void Stop(int32_t* control, std::string& s) {
  s += 'x';
  *control = hook_control::kStopWalk;
}
void RemoveAll(int32_t* control, std::string& s) {
  s += 'r';
  *control = hook_control::kRemoveAll;
}

TEST(HookRegistry, WalksByKeyInRegistrationOrderForwardAndBackward) {
  Registry r;
  EXPECT_FALSE(r.HasHooks());
  EXPECT_EQ(r.Set(5, C), 0);
  r.Set(1, A);
  r.Set(5, B);  // after C: equal keys keep registration order
  std::string walk;
  EXPECT_FALSE(r.Walk(walk_mode::kForward, walk));
  EXPECT_EQ(walk, "acb");
  walk.clear();
  EXPECT_FALSE(r.Walk(walk_mode::kBackward, walk));
  EXPECT_EQ(walk, "bca");
  EXPECT_EQ(r.WalkMode(), 0);  // restored after each walk
}

TEST(HookRegistry, ControlWordsSkipStopAndRemove) {
  Registry skip;
  skip.Set(1, Skip);
  skip.Set(2, A);
  std::string walk;
  EXPECT_TRUE(skip.Walk(walk_mode::kForward, walk));  // the step is skipped, the walk goes on
  EXPECT_EQ(walk, "sa");
  EXPECT_EQ(skip.Control(), hook_control::kGoOn);

  Registry stop;
  stop.Set(1, Stop);
  stop.Set(2, A);
  walk.clear();
  EXPECT_FALSE(stop.Walk(walk_mode::kForward, walk));
  EXPECT_EQ(walk, "x");
  EXPECT_EQ(stop.Control(), hook_control::kGoOn);  // reset after the walk
  walk.clear();
  stop.Walk(walk_mode::kBackward, walk);
  EXPECT_EQ(walk, "ax");

  Registry remove;
  remove.Set(1, RemoveAll);
  remove.Set(2, A);
  walk.clear();
  remove.Walk(walk_mode::kForward, walk);
  EXPECT_EQ(walk, "ra");  // the walk that sets 3 still runs to its end
  EXPECT_EQ(remove.Count(), 2u);
  walk.clear();
  remove.Walk(walk_mode::kForward, walk);  // the next walk empties the registry, calling none
  EXPECT_EQ(walk, "");
  EXPECT_FALSE(remove.HasHooks());
  remove.Set(1, B);
  remove.Walk(walk_mode::kForward, walk);  // and every later walk empties it again
  EXPECT_EQ(walk, "");
  EXPECT_FALSE(remove.HasHooks());
}

}  // namespace
}  // namespace kx_stream_ns
