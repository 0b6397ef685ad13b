/*
 * Checks the clock, time and hash helpers against fixed numbers. Timer tests convert between ticks
 * and units and move the clock through its offset instead of sleeping, except where a real wait is
 * measured. The offset is process-wide, so a test that sets it must put it back to zero. The hash
 * tests pin exact results, so any change to the algorithms shows up here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "messaging/transport/sys/hash.h"
#include "messaging/transport/sys/high_res_timer.h"
#include "messaging/transport/sys/time_value.h"

namespace kxm::sys {
namespace {

TEST(HighResTimer, ConversionsAreExactForAnyFrequency) {
  // 15 s of ticks at several counter frequencies read 15000 ms; no overflow for a day of ns.
  for (uint64_t freq :
       {uint64_t{3579545}, uint64_t{10000000}, uint64_t{1000000000}, uint64_t{2400000000}})
    EXPECT_EQ(ConvertRate(15 * freq, freq, 1000), 15000u) << freq;
  // A day in nanoseconds times 1000000 is about 8.6e19, more than 64 bits can hold (about 1.8e19),
  // so multiplying first and dividing afterwards in 64 bits would fail here.
  const uint64_t day_ns = 86400ull * 1000000000ull;
  EXPECT_EQ(ConvertRate(day_ns, 1000000000, 1000000), 86400ull * 1000000ull);
  HighResTimer ms(1000);
  EXPECT_EQ(ms.UnitsToTicks(15000), 15ull * 1000000000ull);
  EXPECT_EQ(ms.TicksToUnits(ms.UnitsToTicks(86400000)), 86400000u);
}

TEST(HighResTimer, ElapsedFollowsTheClock) {
  HighResTimer ms(1000);
  ms.Restart();
  SetHighResClockOffset(15 * 1000000000ll);
  const uint64_t elapsed = ms.Elapsed();
  // Reset before the assertions, so the shifted clock does not leak into later tests. The bounds
  // allow up to one second of real time on top of the 15 added.
  SetHighResClockOffset(0);
  EXPECT_GE(elapsed, 15000u);
  EXPECT_LT(elapsed, 16000u);
}

TEST(HighResTimer, WaitForLastsAtLeastTheDuration) {
  for (uint64_t us : {uint64_t{500}, uint64_t{50000}}) {
    HighResTimer timer(1000000);
    timer.Restart();
    // Read in the timer's own unit, microseconds, so that it can be subtracted from the value
    // WaitFor returns.
    const uint64_t start = timer.TicksToUnits(ReadHighResClock());
    const uint64_t end = timer.WaitFor(us);
    EXPECT_GE(end - start, us);
  }
}

TEST(TimeValue, SubtractAndNormalise) {
  struct Case {
    TimeValue a, b, diff;
  };
  // Both parts of a result carry the same sign. {5,100} minus {3,900} is 2 s less 800 us, giving
  // {1,999200}; {-1,999999} is one microsecond below zero and becomes {0,-1}.
  const Case cases[] = {
      {{5, 100}, {3, 900}, {1, 999200}},   {{3, 900}, {5, 100}, {-1, -999200}},
      {{0, 1500000}, {0, 0}, {1, 500000}}, {{0, -2500000}, {0, 0}, {-2, -500000}},
      {{2, 0}, {2, 1}, {0, -1}},           {{-1, 999999}, {0, 0}, {0, -1}},
  };
  for (const Case& c : cases) {
    const TimeValue d = TimeValue::Subtract(c.a, c.b);
    EXPECT_EQ(d, c.diff) << c.a.m_sec << "," << c.a.m_usec << " - " << c.b.m_sec << ","
                         << c.b.m_usec << " = " << d.m_sec << "," << d.m_usec;
  }
  const TimeValue now = TimeValue::Now();
  EXPECT_GT(now.m_sec, 1700000000);
  EXPECT_GE(now.m_usec, 0);
  EXPECT_LT(now.m_usec, 1000000);
}

TEST(Hash, Lookup3KnownVectors) {
  EXPECT_EQ(HashLookup3("", 0, 0), 0xdeadbeefu);
  EXPECT_EQ(HashLookup3("", 0, 0xdeadbeef), 0xbd5b7ddeu);
  EXPECT_EQ(HashLookup3("Four score and seven years ago", 30, 0), 0x17770551u);
  EXPECT_EQ(HashLookup3("Four score and seven years ago", 30, 1), 0xcd628161u);
}

TEST(Hash, Lookup3IgnoresAlignment) {
  alignas(8) char buf[64];
  const std::string s = "Cofrax.Risk.Exchange.1.Limits";
  // Runs through every length from 0 to 29, so each possible size of the last partial block is
  // hashed. With a shift of up to 3 the text stays well inside the 64-byte buffer.
  for (size_t len = 0; len <= s.size(); ++len) {
    std::memcpy(buf, s.data(), len);
    const uint32_t aligned = HashLookup3(buf, len, 7);
    for (size_t shift : {1, 2, 3}) {
      std::memcpy(buf + shift, s.data(), len);
      EXPECT_EQ(HashLookup3(buf + shift, len, 7), aligned) << len << "@" << shift;
    }
  }
}

TEST(Hash, Int64KnownVectors) {
  EXPECT_EQ(HashInt64(0), 0x2aeaa2abu);
  EXPECT_EQ(HashInt64(1), 0x15515fbcu);
  EXPECT_EQ(HashInt64(0x7f000001000004d2ull), 0xe1074cecu);
  EXPECT_EQ(HashInt64(~0ull), 0x1fbbf8eau);  // shifts are logical
}

}  // namespace
}  // namespace kxm::sys
