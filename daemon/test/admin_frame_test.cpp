/*
 * Checks how admin frames, a four-byte length followed by NUL-ended keys and values, are written
 * and read back. Bytes go in through Feed and pairs come out of Next, whose result tells a whole
 * frame from an incomplete or a refused one. Well-formed frames come from Encode, damaged ones
 * from a helper that takes the length separately from the body.
 */
#include "daemon/admin_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace kxmd {
namespace {

// Writes the length lowest byte first and never compares it with the body, so a case can declare
// 10 bytes and carry 5.
std::string Frame(uint32_t length, const std::string& body) {
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(length >> (8 * i));
  return f + body;
}

TEST(AdminFrame, FramesArriveInChunksOfAnySize) {
  const std::string two = AdminFrameReader::Encode({{"KXMNG_PROTOCOL_VERSION", "2.0"}}) +
                          AdminFrameReader::Encode({{"procName", "velmserv"}, {"pid", "42"}});
  EXPECT_EQ(two.size(), 31u + 4 + 9 + 9 + 4 + 3);  // a 22-character key and 3-character value: 31
  AdminFrameReader reader;
  AdminPairs pairs;
  std::vector<AdminPairs> got;
  // Feeding single bytes splits the length and the strings at every position.
  for (char c : two) {
    reader.Feed(&c, 1);
    while (reader.Next(pairs) == AdminFrameReader::Result::kFrame) got.push_back(pairs);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*FindPair(got[0], "KXMNG_PROTOCOL_VERSION"), "2.0");
  EXPECT_EQ(*FindPair(got[1], "pid"), "42");
  EXPECT_EQ(*FindPair(got[1], "procName"), "velmserv");
  EXPECT_EQ(FindPair(got[1], "other"), nullptr);
  EXPECT_EQ(reader.Pending(), 0u);
}

TEST(AdminFrame, OversizedOrMalformedFramesAreRefusedForGood) {
  struct Case {
    std::string bytes;
    AdminFrameReader::Result result;
  } cases[] = {
      {Frame(64 * 1024 + 1, ""), AdminFrameReader::Result::kBad},
      {Frame(0xFFFFFFFF, ""), AdminFrameReader::Result::kBad},
      {Frame(3, std::string("ab\0", 3)), AdminFrameReader::Result::kBad},   // no value
      {Frame(4, std::string("ab\0c", 4)), AdminFrameReader::Result::kBad},  // value not ended
      {Frame(3, "abc"), AdminFrameReader::Result::kBad},
      {Frame(10, "short"), AdminFrameReader::Result::kNeedMore},
      {Frame(0, ""), AdminFrameReader::Result::kFrame},  // no pairs at all
  };
  for (const Case& c : cases) {
    AdminFrameReader reader;
    reader.Feed(c.bytes.data(), c.bytes.size());
    AdminPairs pairs;
    EXPECT_EQ(reader.Next(pairs), c.result) << c.bytes.size();
    // A refusal lasts: after a wrong length nothing marks where the next frame starts, so even a
    // well-formed one gives kBad.
    if (c.result == AdminFrameReader::Result::kBad) {
      const std::string good = AdminFrameReader::Encode({{"a", "b"}});
      reader.Feed(good.data(), good.size());
      EXPECT_EQ(reader.Next(pairs), AdminFrameReader::Result::kBad);
    }
  }
}

}  // namespace
}  // namespace kxmd
