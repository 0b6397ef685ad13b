#include "core/log/escaped_text.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/high_bytes.h"

namespace {

TEST(EscapeControlBytes, BytesOutsidePrintableAsciiAndBackslashesBecomeHexAndTheRestStays) {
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
      // Bytes from 0x80 on are escaped, ordinary UTF-8 letters too (C1 controls, separators and
      // plain high bytes below).
      {"caf\xC3\xA9", "caf\\xC3\\xA9"},
      {"\xFF\x80", "\\xFF\\x80"},
      {"~ !", "~ !"},
      {"T1\n2026-12-16 INFO forged", "T1\\x0A2026-12-16 INFO forged"},
      {"a\r\nb", "a\\x0D\\x0Ab"},
      {std::string("x\0y", 3), "x\\x00y"},
      {"\t\x1B[31m\x7F", "\\x09\\x1B[31m\\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(kx_log::EscapeControlBytes(c.in), c.out) << c.out;
  for (const auto& c : kx_test::kHighBytes) {
    EXPECT_EQ(kx_log::EscapeControlBytes(std::string("a") + c.raw + "2J"),
              std::string("a") + c.shown + "2J")
        << c.shown;
  }
}

}  // namespace
