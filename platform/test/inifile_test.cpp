/*
 * Writes small settings files into a temporary folder, runs them through Inifile and compares both
 * the parsed contents and the bytes that end up on disk. Load splits the text into sections of
 * lines, GetValue and SetValue work on that copy in memory, and Save puts it back in a normalised
 * form. Save writes when the contents are marked modified, either by a change or by SetModified,
 * so tests that want to see the written form of an untouched file set the mark themselves. The
 * later tests cover input that is refused or can't be written, where the file or the contents in
 * memory must stay as they were.
 */
#include "platform/inifile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kx_coreutils_ns {
namespace {

using kx_test::ReadText;
using kx_test::TempDir;
using kx_test::WriteText;

TEST(Inifile, LoadsSectionsCommentsAndBlankLinesAndWritesThemBackInOrder) {
  TempDir dir;
  const std::string path = dir.File("six.ini");
  WriteText(path, "# c\n\n[A]\nk = v\n[B]\nx\n");
  Inifile ini(path, " =");
  ASSERT_EQ(ini.Load(), 0);

  // Three sections come from two headers: lines ahead of the first header go into a section with
  // an empty name, which is written back without a header.
  const auto& sections = ini.Sections();
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].m_name, "");
  ASSERT_EQ(sections[0].m_lines.size(), 2u);
  EXPECT_EQ(sections[0].m_lines[0].m_kind, Inifile::kCommentOrBlank);
  EXPECT_EQ(sections[0].m_lines[0].m_value, "# c");
  EXPECT_EQ(sections[0].m_lines[1].m_kind, Inifile::kCommentOrBlank);
  EXPECT_EQ(sections[1].m_name, "A");
  EXPECT_EQ(ini.GetValue("A", "k"), "v");
  EXPECT_EQ(sections[2].m_name, "B");
  EXPECT_EQ(ini.GetValue("B", "x"), "");

  // Not modified: nothing is written.
  EXPECT_EQ(ini.Save(), 0);
  EXPECT_EQ(ReadText(path), "# c\n\n[A]\nk = v\n[B]\nx\n");

  // Setting the mark forces a write of unchanged contents and shows the normal form: "k = v" loses
  // its blanks and becomes "k=v", while "x", a key with an empty value, is written without "=". A
  // successful Save clears the mark.
  ini.SetModified(1);
  EXPECT_EQ(ini.Save(), 0);
  EXPECT_EQ(ini.IsModified(), 0u);
  EXPECT_EQ(ReadText(path), "# c\n\n[A]\nk=v\n[B]\nx\n");
}

TEST(Inifile, RoundTripsCommentsQuotedKeysAndEmptyValuesUnchanged) {
  TempDir dir;
  const std::string path = dir.File("round.ini");
  // This part is already in normal form, so it must come back byte for byte, including the blank
  // line holding a tab and a space and the header with an empty name.
  const std::string text =
      "# leading comment\n"
      "top=1\n"
      "\n"
      "[First]\n"
      "# key=looks like a key\n"
      "\"with blank\"=quoted key\n"
      "empty\n"
      "\t \n"
      "path=C:\\dir with blanks\\x\n"
      "[Second.Part]\n"
      "k=v=w\n"
      "[]\n"
      "late=in a section of no name, not of the one before\n";
  // The leading tab stops "[" and "#" from opening a header or a comment, so both are keys here.
  // The tab isn't kept on writing, which is why these keys come back quoted: bare, they would
  // change meaning on the next load.
  WriteText(path, text + "[Third]\n\t[indented=a key, not a header\n\t#key=not a comment\n");
  Inifile ini(path, " =");
  ASSERT_EQ(ini.Load(), 0);
  EXPECT_EQ(ini.GetValue("first", "WITH BLANK"), "quoted key");
  // A key without a value gives an empty string, which callers can tell from the nullopt of a
  // missing key, section or commented-out line.
  EXPECT_EQ(ini.GetValue("First", "empty"), "");
  EXPECT_EQ(ini.GetValue("FIRST", "# key"), std::nullopt);
  EXPECT_EQ(ini.GetValue("First", "path"), "C:\\dir with blanks\\x");
  EXPECT_EQ(ini.GetValue("", "top"), "1");
  // The first "=" ends the key and later ones belong to the value, so "k=v=w" gives "v=w".
  EXPECT_EQ(ini.GetValue("second.part", "k"), "v=w");
  EXPECT_EQ(ini.GetValue("Missing", "k"), std::nullopt);
  EXPECT_EQ(ini.GetValue("First", "missing"), std::nullopt);

  ini.SetModified(1);
  ASSERT_EQ(ini.Save(), 0);
  EXPECT_EQ(ReadText(path),
            text + "[Third]\n\"[indented\"=a key, not a header\n\"#key\"=not a comment\n");
  // Loading the saved file again proves that the added quotes are taken off and the keys keep
  // their first characters.
  ASSERT_EQ(ini.Load(), 0);
  EXPECT_EQ(ini.GetValue("Third", "[indented"), "a key, not a header");
  EXPECT_EQ(ini.GetValue("Third", "#key"), "not a comment");
}

TEST(Inifile, ParsesKeysAndValues) {
  // ParseLine works on the text it is given; no Load is called, so the path is never read.
  Inifile ini("unused", " =");
  struct Case {
    const char* text;
    int kind;
    const char* key;
    const char* value;
  } const cases[] = {
      {"=abc", Inifile::kKeyValue, "", "abc"},
      {"ab\"c d\"e=v", Inifile::kKeyValue, "c d", "v"},
      {"\"a\"\"b\" = v", Inifile::kKeyValue, "b", "v"},
      {"  key \t = \t value \t", Inifile::kKeyValue, "key", "value"},
      {"k=\"quoted value\"  ", Inifile::kKeyValue, "k", "quoted value"},
      {"k=\"", Inifile::kKeyValue, "k", ""},
      {"\"open key", Inifile::kKeyValue, "open key", ""},
      {"lonely", Inifile::kKeyValue, "lonely", ""},
      {"#k=v", Inifile::kCommentOrBlank, "", "#k=v"},
      {" \t ", Inifile::kCommentOrBlank, "", " \t "},
  };
  // A quoted part replaces whatever surrounds it in the key, and the last one wins: ab"c d"e gives
  // "c d", and "a""b" gives "b". A quote left open runs to the end of the text. Comments and blank
  // lines keep their full text in m_value, with an empty key, so they can be written back
  // unchanged.
  for (const Case& c : cases) {
    const Inifile::Line line = ini.ParseLine(c.text);
    EXPECT_EQ(line.m_kind, c.kind) << c.text;
    EXPECT_EQ(line.m_key, c.key) << c.text;
    EXPECT_EQ(line.m_value, c.value) << c.text;
  }
}

// The written line has neither "=" nor the CR. Loaded again, "abc" would be a key with an empty
// value, as "lonely" is above, so such a line changes meaning on a rewrite.
TEST(Inifile, EmptyKeyLineIsWrittenAsItsValueAlone) {
  TempDir dir;
  const std::string path = dir.File("empty_key.ini");
  WriteText(path, "=abc\r\n");
  Inifile ini(path, " =");
  ASSERT_EQ(ini.Load(), 0);
  ini.SetModified(1);
  ASSERT_EQ(ini.Save(), 0);
  EXPECT_EQ(ReadText(path), "abc\n");
}

TEST(Inifile, ListsSectionNamesByPrefixIgnoringCase) {
  TempDir dir;
  const std::string path = dir.File("names.ini");
  WriteText(path, "[Exch.One]\n[other]\n[EXCH.two]\n[ ]\n");
  Inifile ini(path, "=");
  ASSERT_EQ(ini.Load(), 0);
  // The old entry must be gone afterwards: the list is replaced, not appended to.
  std::vector<std::string> names{"stale"};
  EXPECT_EQ(ini.GetSectionNames(&names, "exch."), 2);
  EXPECT_EQ(names, (std::vector<std::string>{"Exch.One", "EXCH.two"}));
  // Without a prefix the count is 3, not 4, because the section headed "[ ]" is left out.
  EXPECT_EQ(ini.GetSectionNames(&names), 3);
  EXPECT_EQ(ini.GetSectionNames(nullptr), -1);
}

TEST(Inifile, ALeadingByteOrderMarkIsSkipped) {
  TempDir dir;
  const std::string path = dir.File("bom.ini");
  // If the three mark bytes stayed in front of "[First]", the line would not start with a bracket
  // and the header would be missed.
  WriteText(path, "\xEF\xBB\xBF[First]\nk=1\n[Second]\nk=2\n");
  Inifile ini(path, "=");
  ASSERT_EQ(ini.Load(), 0);
  EXPECT_EQ(ini.GetValue("First", "k"), "1");
  EXPECT_EQ(ini.GetValue("Second", "k"), "2");
  std::vector<std::string> names;
  EXPECT_EQ(ini.GetSectionNames(&names), 2);
}

// Lines ending in CR alone read as one line: written back, their values would be lost.
TEST(Inifile, AFileThatWouldNotReadBackAsWrittenIsNotRewritten) {
  TempDir dir;
  const std::string path = dir.File("cr.ini");
  const std::string text = "[S]\ra=1\rb=2\r";
  WriteText(path, text);
  Inifile ini(path, "=");
  // Load accepts the file although it is seen as a single line; the refusal comes at Save, so
  // reading still works while the bytes on disk are protected.
  ASSERT_EQ(ini.Load(), 0);
  EXPECT_FALSE(ini.ReadsBackAsWritten());
  ini.SetValue("S", "c", "3");
  EXPECT_EQ(ini.Save(), Inifile::kNotRewritable);
  EXPECT_EQ(ReadText(path), text);

  // CR LF line ends read back as written.
  WriteText(path, "[S]\r\na=1\r\n");
  // The second Load judges the new text afresh, so the earlier refusal doesn't stick to the
  // object.
  ASSERT_EQ(ini.Load(), 0);
  EXPECT_TRUE(ini.ReadsBackAsWritten());
  ini.SetValue("S", "c", "3");
  EXPECT_EQ(ini.Save(), 0);
  EXPECT_EQ(ini.GetValue("S", "a"), "1");
}

TEST(Inifile, FailedLoadAndSaveKeepWhatWasThere) {
  TempDir dir;
  const std::string path = dir.File("kept.ini");
  WriteText(path, "[S]\nk=v\n");
  Inifile ini(path, "=");
  ASSERT_EQ(ini.Load(), 0);

  Inifile missing(dir.File("missing.ini"), "=");
  EXPECT_EQ(missing.Load(), -1);
  EXPECT_TRUE(missing.Sections().empty());

  // A file in a folder that does not exist cannot be written.
  Inifile nowhere(dir.File("no/such/dir.ini"), "=");
  // SetValue needs no Load first; it creates the section and key in memory.
  nowhere.SetValue("S", "k", "v");
  EXPECT_EQ(nowhere.Save(), -1);
  // The mark survives a failed Save, so the change still counts as unsaved.
  EXPECT_NE(nowhere.IsModified(), 0u);

  ASSERT_EQ(ini.Load(), 0);
  EXPECT_EQ(ini.GetValue("S", "k"), "v");
}

TEST(Inifile, ChangesKeepCommentsAndGoBeforeTrailingBlankLines) {
  TempDir dir;
  const std::string path = dir.File("edit.ini");
  WriteText(path, "# head\n[A]\nk=1\n\n[B]\n# only a comment\n");
  // Save must keep this mode, which the stat at the end checks.
  chmod(path.c_str(), 0640);
  Inifile ini(path, "=");
  ASSERT_EQ(ini.Load(), 0);
  // Names match in either case and the spelling in the file stays: "K" changes the existing "k"
  // line instead of adding a second one.
  ini.SetValue("a", "K", "2");
  ini.SetValue("A", "new", "3");
  ini.SetValue("B", "b", "4");
  ini.SetValue("C", "c", "");
  EXPECT_TRUE(ini.RemoveValue("B", "B"));
  EXPECT_FALSE(ini.RemoveValue("B", "b"));
  ini.SetValue("B", "b", "5");
  ASSERT_EQ(ini.Save(), 0);
  // "new" stands before the blank line that closes section A, and "b=5" follows the comment in B.
  // Section C did not exist, so it is added at the end, and its empty value leaves a bare "c".
  EXPECT_EQ(ReadText(path), "# head\n[A]\nk=2\nnew=3\n\n[B]\n# only a comment\nb=5\n[C]\nc\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A FIFO or a file past the bound is refused unread, the contents staying as they were, and
// contents past the bound are not written.
TEST(Inifile, AFifoOrAFilePastTheBoundIsRefusedAndNothingPastItIsWritten) {
  TempDir dir;
  const std::string path = dir.File("settings.ini");
  WriteText(path, "[A]\nk=v\n");
  Inifile ini(path, "=");
  ASSERT_EQ(ini.Load(), 0);
  const std::string fifo = dir.File("fifo.ini");
  // Nothing ever opens the other end, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.File("large.ini");
  // The header, "k=" and the line end add 7 bytes to a value that already fills the bound.
  WriteText(large, "[A]\nk=" + std::string(Inifile::kMaxFileBytes, 'x') + "\n");
  for (const std::string& refused : {fifo, large}) {
    Inifile other(refused, "=");
    // A value set before the refused Load shows that the contents in memory are not cleared by it.
    other.SetValue("B", "kept", "1");
    EXPECT_EQ(other.Load(), Inifile::kRefused) << refused;
    EXPECT_EQ(other.LastRead(), refused == fifo ? kx_platform_ns::RegularFileRead::kNotRegular
                                                : kx_platform_ns::RegularFileRead::kTooLarge);
    EXPECT_EQ(other.GetValue("B", "kept"), "1") << refused;
  }
  // The value alone fills the bound, so the header and key push the whole text past it and Save
  // fails before the old file is touched.
  ini.SetValue("A", "k", std::string(Inifile::kMaxFileBytes, 'y'));
  EXPECT_EQ(ini.Save(), -1);
  EXPECT_EQ(ReadText(path), "[A]\nk=v\n");
}

}  // namespace
}  // namespace kx_coreutils_ns
