#include "core/log/escaped_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControlBytes, ControlBytesAndBackslashesBecomeHexAndOrdinaryTextStaysAsItIs) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"MBR,GRP,TRD01", "MBR,GRP,TRD01"},
      {"DOMAIN\\user (claimed)", "DOMAIN\\x5Cuser (claimed)"},
      // Received as four characters, shown so it cannot read as an escaped line feed.
      {"T1\\x0A2026", "T1\\x5Cx0A2026"},
      {"\\\n", "\\x5C\\x0A"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"T1\n2026-12-16 INFO forged", "T1\\x0A2026-12-16 INFO forged"},
      {"a\r\nb", "a\\x0D\\x0Ab"},
      {std::string("x\0y", 3), "x\\x00y"},
      {"\t\x1B[31m\x7F", "\\x09\\x1B[31m\\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(kx_log::EscapeControlBytes(c.in), c.out) << c.out;
}

}  // namespace
