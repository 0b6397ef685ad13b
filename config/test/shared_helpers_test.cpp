/*
 * Checks small process-wide helpers: cached number texts, integer formatting in a chosen radix,
 * the local address, request numbers and a member-name test. The address test replaces both the
 * address source and the log hook with plain functions that report through globals, and must put
 * them back because later tests share that state. Several results are compared as pointers to
 * prove that a cached text is reused.
 */
#include "config/shared_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/hooks/core_log_hook.h"

using namespace kx_coreutils_ns;

TEST(GetNumberStringTest, CoversZeroTo32767AndNothingElse) {
  EXPECT_STREQ(GetNumberString(0), "0");
  EXPECT_STREQ(GetNumberString(255), "255");
  EXPECT_STREQ(GetNumberString(256), "256");
  EXPECT_STREQ(GetNumberString(32767), "32767");
  EXPECT_STREQ(GetNumberString(32768), "");
  EXPECT_STREQ(GetNumberString(-1), "");
  // Cached: the same characters on every call.
  EXPECT_EQ(GetNumberString(1000), GetNumberString(1000));
}

TEST(GetNumberStringTest, ConcurrentFirstUseOfABlockGivesOneCompleteBlock) {
  std::vector<std::thread> threads;
  std::vector<const char*> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &seen] {
      for (int n = 20000; n < 20256; ++n) {
        // A failed assertion leaves only this thread's function, so its slot in seen stays null
        // and the pointer comparison after the joins fails as well.
        ASSERT_EQ(std::to_string(n), GetNumberString(n));
      }
      seen[t] = GetNumberString(20100);
    });
  }
  for (auto& th : threads) th.join();
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(IntToTextTest, RadixAndSign) {
  // The longest case needs 34 characters: a sign, 32 binary digits and the terminator.
  char buffer[40];
  struct Case {
    std::int32_t value;
    int radix;
    const char* expected;
  };
  const Case cases[] = {
      {-255, 16, "-ff"},
      {0, 10, "0"},
      {35, 36, "z"},
      {5, 2, "101"},
      {-2147483647 - 1, 2, "-10000000000000000000000000000000"},
      {2147483647, 10, "2147483647"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(IntToText(c.value, buffer, c.radix), c.expected);
  }
  std::string untouched = "keep";
  // The string gets a full buffer's length so that a stray write would stay in bounds and show up
  // as changed text.
  untouched.resize(40, '\0');
  // Radix 1 and 37 lie just outside 2 to 36; both give null and leave the buffer alone.
  EXPECT_EQ(IntToText(5, untouched.data(), 1), nullptr);
  EXPECT_EQ(IntToText(5, untouched.data(), 37), nullptr);
  EXPECT_STREQ(untouched.c_str(), "keep");
}

namespace {

// These are globals because both hooks are plain function pointers and cannot carry captured
// state.
std::uint32_t g_nextAddress;
int g_lookups;
int g_loopbackWarnings;

int FakeSource(std::uint32_t& address, const char*) {
  ++g_lookups;
  // The address is handed over in network byte order, hence the htonl calls in the test;
  // GetLocalIPAddress returns it in host order.
  address = g_nextAddress;
  return 1;
}

void CountingLog(kx_core_ns::CoreLogTarget target, int severity, unsigned id,
                 const std::string& text) {
  if (target == kx_core_ns::CoreLogTarget::Default && severity == 0 && id == 10002556 &&
      text == "Received the loopback address")
    ++g_loopbackWarnings;
}

}  // namespace

TEST(GetLocalIPAddressTest, LoopbackIsLookedUpAgainAndWarnedEachTime) {
  SetLocalAddressSource(&FakeSource);
  const auto previousLog = kx_core_ns::SetCoreLogHook(&CountingLog);
  g_lookups = 0;
  g_loopbackWarnings = 0;

  g_nextAddress = htonl(0x7F000001);
  EXPECT_EQ(GetLocalIPAddress(true), 0x7F000001u);
  // A loopback result is not cached, so even a call without refresh asks the source again and
  // warns again.
  EXPECT_EQ(GetLocalIPAddress(false), 0x7F000001u);
  EXPECT_EQ(g_lookups, 2);
  EXPECT_EQ(g_loopbackWarnings, 2);

  g_nextAddress = htonl(0x0A000005);  // 10.0.0.5
  EXPECT_EQ(GetLocalIPAddress(false), 0x0A000005u);
  g_nextAddress = htonl(0x0A000006);
  EXPECT_EQ(GetLocalIPAddress(false), 0x0A000005u);  // cached
  EXPECT_EQ(GetLocalIPAddress(true), 0x0A000006u);   // refresh
  EXPECT_EQ(g_lookups, 4);
  EXPECT_EQ(g_loopbackWarnings, 2);

  kx_core_ns::SetCoreLogHook(previousLog);
  SetLocalAddressSource(nullptr);
}

TEST(NextRequestSequenceTest, StartsInRangeAndRisesByOne) {
  const std::int32_t first = NextRequestSequence();
  EXPECT_GE(first, 1001);
  // The upper bound holds only if earlier calls in this process have not already moved the
  // sequence past 2000.
  EXPECT_LE(first, 2000);
  EXPECT_EQ(NextRequestSequence(), first + 1);
}

TEST(IsKXORDMemberTest, LooksAtTheFirstFiveCharactersOfTheMemberOnly) {
  EXPECT_TRUE(IsKXORDMember("KXORD", "", ""));
  EXPECT_TRUE(IsKXORDMember("KXORD42", "G", "T"));
  // Four characters are too few, and the matching second and third arguments do not help.
  EXPECT_FALSE(IsKXORDMember("KXOR", "KXORD", "KXORD"));
  EXPECT_FALSE(IsKXORDMember("kxord1", "", ""));
  EXPECT_FALSE(IsKXORDMember(nullptr, "", ""));
}
