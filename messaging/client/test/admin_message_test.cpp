// Admin messages as the daemon reads them: length word, NUL-terminated pairs, growth past 512.
#include "messaging/client/admin_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kxm::client {
namespace {

uint32_t LengthWord(const AdminMessage& m) {
  uint32_t v;
  // memcpy reads the word without requiring the byte buffer to be aligned for uint32_t.
  std::memcpy(&v, m.Data(), 4);
  return v;
}

TEST(AdminMessage, PairsFollowTheLengthWordEachPartEndedByNul) {
  AdminMessage m;
  m.Add("KXMNG_PROTOCOL_VERSION", "2.0");  // 22 + 3 + 2
  EXPECT_EQ(LengthWord(m), 27u);
  // The length word counts only the pairs; Size adds the word's own 4 bytes, 27 + 4 = 31.
  EXPECT_EQ(m.Size(), 31u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Data()) + 4, 27),
            std::string("KXMNG_PROTOCOL_VERSION\0002.0\0", 27));
  m.Reset();
  m.Add("procName", "velmserv");
  m.AddNumber("pid", 4242);
  // The literal is split before 4242 because "\042" would be read as one octal escape. The parts
  // add up to 9 + 9 + 4 + 5 = 27.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Data()) + 4, m.Length()),
            std::string("procName\0velmserv\0pid\0"
                        "4242\0",
                        27));
  EXPECT_EQ(LengthWord(m), 27u);
}

TEST(AdminMessage, TheBufferDoublesAndKeepsItsContents) {
  AdminMessage m;
  const std::string value(600, 'v');
  m.Add("a", "b");
  m.Add("long", value);
  EXPECT_GE(m.Capacity(), 1024u);
  // The first pair takes 4 bytes and the second 5 + 601, so 610 bytes plus the length word outgrow
  // 512.
  EXPECT_EQ(LengthWord(m), 4u + 4 + 1 + 600 + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Data()) + 4, 4), std::string("a\0b\0", 4));
  EXPECT_EQ(m.Data()[m.Size() - 1], 0);
}

}  // namespace
}  // namespace kxm::client
