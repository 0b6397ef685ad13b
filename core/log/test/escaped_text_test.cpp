#include "core/log/escaped_text.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/high_bytes.h"

namespace {

TEST(EscapeControlBytes, ControlBytesAndBackslashesBecomeHexAndTheRestStays) {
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
      {"~ !", "~ !"},
      {"T1\n2026-12-16 INFO forged", "T1\\x0A2026-12-16 INFO forged"},
      {"a\r\nb", "a\\x0D\\x0Ab"},
      {std::string("x\0y", 3), "x\\x00y"},
      {"\t\x1B[31m\x7F", "\\x09\\x1B[31m\\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(kx_log::EscapeControlBytes(c.in), c.out) << c.out;
}

// Names are shown as given where they are well-formed UTF-8; C1 controls, the line and paragraph
// separators and bytes outside a well-formed sequence are escaped byte by byte.
TEST(EscapeControlBytes, WellFormedUtf8StaysAndControlsAndMalformedBytesAreEscaped) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      // Two, three and four bytes, the first after the C1 block and the last code point.
      {"J\xC3\xB6rg", "J\xC3\xB6rg"},
      {"\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\xE2\x80\xA7", "\xE2\x80\xA7"},  // beside the separators, an ordinary character
      // C1 controls in UTF-8 and alone; the separators U+2028 and U+2029.
      {"a\xC2\x80"
       "b\xC2\x9F",
       "a\\xC2\\x80b\\xC2\\x9F"},
      {"\x85\x9B", "\\x85\\x9B"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\xE2\\x80\\xA8\\xE2\\x80\\xA9"},
      // Cut short, at the end and before an ASCII byte; a lone continuation byte.
      {"J\xC3", "J\\xC3"},
      {"\xE2\x82"
       "A",
       "\\xE2\\x82A"},
      {"\xF0\x9F\x98", "\\xF0\\x9F\\x98"},
      {"\xBF"
       "a",
       "\\xBFa"},
      // Overlong forms, a surrogate, beyond U+10FFFF, bytes that never start a sequence.
      {"\xC0\xAF\xC1\xBF", "\\xC0\\xAF\\xC1\\xBF"},
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"\xF0\x80\x80\xAF", "\\xF0\\x80\\x80\\xAF"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"\xF5\x80\x80\x80\xFF\xFE", "\\xF5\\x80\\x80\\x80\\xFF\\xFE"},
      // A malformed lead byte does not take a well-formed sequence after it along.
      {"\xE2\xC3\xB6", "\\xE2\xC3\xB6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kx_log::EscapeControlBytes(c.in), c.out) << kx_log::EscapeControlBytes(c.out);
  }
  for (const auto& c : kx_test::kHighBytes) {
    EXPECT_EQ(kx_log::EscapeControlBytes(std::string("a") + c.raw + "2J"),
              std::string("a") + c.shown + "2J")
        << c.shown;
  }
}

}  // namespace
