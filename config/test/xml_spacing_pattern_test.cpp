// The pattern of white space and XML comments that may stand around a configuration value.
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include "config/cofrax_files.h"

namespace {

TEST(XmlSpacingPattern, MatchesRunsOfBlanksAndCommentsInFull) {
  const boost::regex spacing(BriskoNS::XmlSpacingPattern(), boost::regex::perl);
  struct Case {
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"", true},
      {" \t\r\n  \n", true},
      {"  <!-- a comment -->\r\n\t", true},
      {"\n<!-- a -- b -->\n", true},
      {"<!--x--><!-- y -->  <!---->", true},
      {"<!-- spans\nlines -->", true},
      {" x ", false},
      {"<!-- never closed ", false},
      {"<!-- a --> b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(boost::regex_match(std::string(c.text), spacing), c.matches) << '"' << c.text << '"';
}

}  // namespace
