/*
 * Drives the XML helper from files and streams to element trees and pins down what it refuses.
 * Most tests write a document into a private directory, parse it through ParseFile or ErrorOf, and
 * compare either the tree or the exact error text. The conf subdirectory plays the configuration
 * directory, while its parent holds files that a document must not reach. Limits on entity
 * expansion, memory and nesting are tested with generated documents, the memory case in a child
 * process. The grammar directory is shared by the whole process, so the fixture resets it after
 * each test.
 */
#include "config/xml_help.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "config/xerces_c_impl.h"
#include "testsupport/run_in_child.h"

using namespace kx_xmlhelp_ns;
namespace fs = std::filesystem;

namespace {

// Gives each test its own directory tree, with conf as the configuration directory and m_dir
// itself as the place outside it.
class XmlHelpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process number and test name together keep parallel runs and different tests from sharing
    // files.
    m_dir = fs::temp_directory_path() /
            ("kx_xml_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left files under the same process number.
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "conf");
  }
  void TearDown() override {
    // The setting outlives the test that made it, so it is cleared even when that test never
    // touched it.
    XMLHelp::SetGrammarDirectory("");
    fs::remove_all(m_dir);
  }

  // Writes the bytes unchanged and returns the full path. The temporary stream closes at the end
  // of its statement, so a parser opening the path next sees the whole document. Parent
  // directories are not created.
  std::string Write(const std::string& relative, const std::string& content) {
    const fs::path p = m_dir / relative;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // Uses a new helper for each call, so no loaded document carries over from one parse to the
  // next.
  static ElementTree ParseFile(const std::string& path, int scheme = kValidateNever) {
    auto help = XMLHelp::Create("xerces-c");
    help->LoadFile(path);
    return help->Parse(scheme);
  }

  // The helper's error text for a document, or "" when it parses.
  static std::string ErrorOf(const std::string& path, int scheme = kValidateNever) {
    try {
      ParseFile(path, scheme);
    } catch (const XMLHelp::Ex& e) {
      // Only the helper's own exception type is turned into text; any other exception escapes and
      // fails the test.
      return e.what();
    }
    return "";
  }

  fs::path m_dir;
};

// An address-space cap cannot be set under AddressSanitizer, which reserves its shadow memory
// up front.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Caps this process's address space at what it maps now plus `headroom`.
bool CapAddressSpace(std::size_t headroom) {
  // The first number in statm is the size of the whole address space in pages, hence the
  // multiplication by the page size below.
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t cap = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroom;
  // Soft and hard limit are both lowered, and an ordinary process cannot raise the hard one again.
  // The cap is therefore set in a child process only.
  const rlimit limit{cap, cap};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// The grammar requires dn on each item and leaves rev optional, so an item without dn is well
// formed but invalid.
const char kDtd[] =
    "<!ELEMENT config (item*)>\n"
    "<!ATTLIST config rev CDATA #IMPLIED>\n"
    "<!ELEMENT item (#PCDATA)>\n"
    "<!ATTLIST item dn CDATA #REQUIRED>\n";

}  // namespace

TEST_F(XmlHelpTest, EmptyRootGivesABareNode) {
  // The comment ahead of the root is passed over and does not become a node.
  const ElementTree root = ParseFile(Write("conf/a.xml", "<?xml version=\"1.0\"?><!--c--><root/>"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Data().Name(), "root");
  EXPECT_EQ(root->Data().Text(), "");
  EXPECT_TRUE(root->Data().Attributes().empty());
  EXPECT_TRUE(root->Children().empty());
}

TEST_F(XmlHelpTest, TextIsTheFirstChildOnlyAndAttributesAreKept) {
  const ElementTree root = ParseFile(
      Write("conf/a.xml",
            "<r><a k=\"v\" z=\"caf\xc3\xa9\">hello<b/>later</a><c><!--x-->later</c><d><e/>t</d>"
            "<f>one &amp; two</f></r>"));
  ASSERT_EQ(root->Children().size(), 4u);
  const Element& a = root->Children()[0]->Data();
  // Only the text before the first child element counts; "later" after <b/> is dropped.
  EXPECT_EQ(a.Text(), "hello");
  EXPECT_EQ(a.GetAttribute("k"), "v");
  EXPECT_EQ(a.GetAttribute("z"), "caf\xc3\xa9");
  EXPECT_EQ(a.GetAttribute("absent"), "");
  // A comment as the first child is enough to leave the text empty, and so is the element in the
  // next case.
  EXPECT_EQ(root->Children()[1]->Data().Text(), "");
  EXPECT_EQ(root->Children()[2]->Data().Text(), "");
  EXPECT_EQ(root->Children()[3]->Data().Text(), "one & two");  // normalised into one text
  EXPECT_EQ(root->Data().GetAttribute("missing"), "");

  Element copy = a;  // deep copy of the attributes
  copy.Attribute("k") = "changed";
  EXPECT_EQ(a.GetAttribute("k"), "v");
}

TEST_F(XmlHelpTest, WalkerVisitsPreOrderWithDepths) {
  const ElementTree root = ParseFile(Write("conf/a.xml", "<root><a><b/></a><c/></root>"));
  std::vector<std::pair<std::string, int>> seen;
  ElementWalker w(root);
  // A walker built without a tree is the end marker that a finished walk compares equal to.
  const ElementWalker end;
  while (!(w == end)) {
    seen.emplace_back(w->Name(), w.Depth());
    w++;
  }
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, int>>{{"root", 0}, {"a", 1}, {"b", 2}, {"c", 1}}));

  ElementWalker at(root);
  ++at;  // at "a"
  // The subtree walk is confined to "a" and what lies below it, so it ends after "b" and does not
  // go on to the sibling "c".
  ElementWalker sub = ElementWalker::Subtree(at);
  // The postfix form returns the walker as it was, still on "a", while sub moves to "b".
  const ElementWalker before = sub++;
  EXPECT_EQ(before->Name(), "a");
  EXPECT_EQ(sub->Name(), "b");
  EXPECT_TRUE(++sub == end);
}

TEST_F(XmlHelpTest, ParserProblemsReportKindFileLineAndColumn) {
  struct Case {
    const char* document;
    int scheme;
    const char* kind;
    const char* position;
  };
  // Positions count from 1 and mark where the parser stopped. In the first case two blanks, <a>
  // and </ fill columns 1 to 7 of the second line, so the wrong name is reported at column 8.
  const Case cases[] = {
      {"<r>\n  <a></b>\n</r>", kValidateNever, "XML Fatal Error", "line 2, column 8"},
      {"<r>\n<a/></r>", kValidateAlways, "XML Error", "line 1, column 4"},
      // An undeclared element in a content model is only a warning; it stops the parse too.
      {"<!DOCTYPE r [<!ELEMENT r (x)?>]>\n<r/>", kValidateAlways, "XML Warning",
       "line 1, column 33"},
  };
  for (const auto& c : cases) {
    const std::string path = Write("conf/bad.xml", c.document);
    const std::string expected = std::string(c.kind) + " at file \"" + path + "\", " + c.position;
    const std::string text = ErrorOf(path, c.scheme);
    // rfind with start 0 tests for a prefix. The wording after "Message:" comes from the parser,
    // so only the presence of that label is checked.
    EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    EXPECT_NE(text.find("\n   Message: "), std::string::npos) << text;
  }
}

TEST_F(XmlHelpTest, LoadAndParseOrderErrors) {
  const std::string missing = (m_dir / "conf/none.xml").string();
  // One helper goes through both failures: parsing before anything is loaded, then loading a
  // missing file, after which it must still count as not loaded.
  auto help = XMLHelp::Create("xerces-c");
  try {
    (void)help->Parse(kValidateNever);
    FAIL();
  } catch (const XMLHelp::Ex& e) {
    EXPECT_STREQ(e.what(), "document file wasn't located");
  }
  try {
    help->LoadFile(missing);
    FAIL();
  } catch (const XMLHelp::Ex& e) {
    EXPECT_EQ(e.what(), "cannot open file " + missing);
  }
  EXPECT_FALSE(help->IsLoaded());
  // A helper cannot exist without an implementation behind it.
  EXPECT_THROW(XMLHelp(nullptr), XMLHelp::Ex);
}

TEST_F(XmlHelpTest, ValidatesAgainstTheLocalGrammar) {
  // The document names the grammar by a relative path, which is resolved against the document's
  // own directory, so both must lie in conf.
  Write("conf/cfg.dtd", kDtd);
  const std::string good = Write("conf/good.xml",
                                 "<!DOCTYPE config SYSTEM \"cfg.dtd\">\n"
                                 "<config rev=\"3\"><item dn=\"Cofrax.A\">1</item></config>");
  const ElementTree root = ParseFile(good, kValidateAlways);
  EXPECT_EQ(root->Data().GetAttribute("rev"), "3");
  EXPECT_EQ(root->Children().at(0)->Data().Text(), "1");

  const std::string bad = Write("conf/bad.xml",
                                "<!DOCTYPE config SYSTEM \"cfg.dtd\">\n"
                                "<config><item>1</item></config>");
  // The item lacks its required dn attribute, which is a validation error and not a fatal one.
  EXPECT_EQ(ErrorOf(bad, kValidateAlways).rfind("XML Error at file", 0), 0u);
}

TEST_F(XmlHelpTest, ExternalEntitiesOutsideTheConfigurationDirectoryAreRefused) {
  // Both files exist, so the refusals below cannot be explained by a file that was not found.
  Write("secret.txt", "SECRET");
  Write("conf/inside.txt", "INSIDE");
  const std::string absoluteSecret = (m_dir / "secret.txt").string();
  // The same file is named by a relative path, an absolute path and a file URL, followed by a
  // network address and a system file.
  const std::string refused[] = {
      "../secret.txt", absoluteSecret, "file://" + absoluteSecret, "http://127.0.0.1:9/x.dtd",
      "/etc/passwd",
  };
  for (const auto& target : refused) {
    const std::string path =
        Write("conf/x.xml", "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + target + "\">]><r>&x;</r>");
    const std::string text = ErrorOf(path);
    // The message quotes the identifier as the document wrote it, not as a resolved path.
    EXPECT_EQ(text, "external entity refused: \"" + target + "\"") << target;
  }
  // An external grammar outside the directory is refused the same way.
  const std::string dtdOutside = Write("conf/y.xml", "<!DOCTYPE r SYSTEM \"../cfg.dtd\"><r/>");
  Write("cfg.dtd", "<!ELEMENT r EMPTY>");
  EXPECT_EQ(ErrorOf(dtdOutside, kValidateAlways), "external entity refused: \"../cfg.dtd\"");

  // A file of the configuration directory itself is allowed.
  const std::string ok =
      Write("conf/z.xml", "<!DOCTYPE r [<!ENTITY x SYSTEM \"inside.txt\">]><r>&x;</r>");
  EXPECT_EQ(ErrorOf(ok), "");

  // With the configuration directory set, a document elsewhere may use only its files.
  XMLHelp::SetGrammarDirectory((m_dir / "conf").string());
  // The file sits right beside this document, yet it is refused: once a configuration directory is
  // set, it replaces the document's own directory as the permitted place.
  const std::string elsewhere =
      Write("doc.xml", "<!DOCTYPE r [<!ENTITY x SYSTEM \"secret.txt\">]><r>&x;</r>");
  EXPECT_EQ(ErrorOf(elsewhere), "external entity refused: \"secret.txt\"");
}

TEST_F(XmlHelpTest, EntityExpansionBombIsRefused) {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  // Each level refers ten times to the one below, so lol9 would expand to 10^9 copies of "lol",
  // about 3 GB of text, from a document of a few hundred bytes.
  for (int i = 1; i <= 9; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) {
      // The lowest entity has no number in its name, so level 1 must refer to "lol" and not to
      // "lol0".
      doc += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    }
    doc += "\">\n";
  }
  doc += "]>\n<lolz>&lol9;</lolz>";
  const std::string text = ErrorOf(Write("conf/bomb.xml", doc));
  EXPECT_EQ(text.rfind("XML Fatal Error at file", 0), 0u) << text;
  EXPECT_NE(text.find("entity expansions"), std::string::npos) << text;
}

TEST_F(XmlHelpTest, EntitiesExpandingBeyondTheMemoryBoundAreRefusedUnderAMemoryCap) {
  if (kAddressSanitizer) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
  // 9,000 references to a 100 KB entity: within the expansion count, 1.7 GB once expanded.
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY big \"" +
                    std::string(100 * 1024, 'x') + "\">\n]>\n<r>";
  for (int i = 0; i < 9000; ++i) doc += "&big;";
  doc += "</r>";
  const std::string path = Write("conf/wide.xml", doc);
  // The child has its own copy of memory, so its result comes back through a file.
  const std::string out = (m_dir / "child.txt").string();
  // Room for the bound and this program, far less than the expansion needs.
  const kx_test::ChildEnd end = kx_test::RunInChild([&] {
    // The cap comes before the parse, and a separate exit code tells a cap that could not be set
    // from a parse that went wrong.
    if (!CapAddressSpace(768u << 20)) std::_Exit(120);
    std::ofstream(out) << ErrorOf(path);
  });
  // These checks come before the file is read, because a child that was killed or gave up may have
  // left it missing or incomplete.
  ASSERT_TRUE(end.m_finished);
  ASSERT_FALSE(end.m_signalled) << "the parse ended the process with signal " << end.m_signal;
  ASSERT_EQ(end.m_exitCode, 0);
  std::ifstream in(out, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, "Out of memory at file \"" + path + "\": the document needs more than " +
                      std::to_string(XMLHelp::kParseMemoryLimit) + " bytes");
}

TEST_F(XmlHelpTest, NestingDeeperThanTheLimitIsRefused) {
  // Builds depth elements, one inside the other, so the depth of the document equals the argument.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    for (int i = 0; i < depth; ++i) text += "</e>";
    return text;
  };
  // The limit is inclusive: exactly kMaxElementDepth levels parse, and one more is refused.
  EXPECT_EQ(ErrorOf(Write("conf/deepest.xml", nested(XMLHelp::kMaxElementDepth))), "");
  for (int depth : {XMLHelp::kMaxElementDepth + 1, 100000}) {
    const std::string path = Write("conf/deep.xml", nested(depth));
    // Unlike the parser's own errors, this one gives the file but no line or column.
    EXPECT_EQ(ErrorOf(path), "XML Error at file \"" + path +
                                 "\"\n   Message: elements nested deeper than " +
                                 std::to_string(XMLHelp::kMaxElementDepth) + " levels")
        << depth;
  }
}

TEST_F(XmlHelpTest, StreamInputAndNamedElement) {
  XercesCImpl impl;
  std::istringstream in("<r><x id=\"1\"/><y><x id=\"2\"><z/></x></y></r>");
  impl.LoadStream(in);
  ElementTree found;
  // Two elements match; the first in document order wins, which is the one with id 1.
  impl.ParseNamed(found, "x", kValidateNever);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Data().GetAttribute("id"), "1");

  // Loading again replaces the document. The match now lies below another element and brings its
  // own child along.
  std::istringstream again("<r><y><x id=\"2\"><z/></x></y></r>");
  impl.LoadStream(again);
  impl.ParseNamed(found, "x", kValidateNever);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Children().size(), 1u);

  std::istringstream none("<r/>");
  impl.LoadStream(none);
  impl.ParseNamed(found, "x", kValidateNever);
  // The variable still held the node of the previous parse, so a search without a match must clear
  // it.
  EXPECT_FALSE(found);

  // A stream document has no directory of its own: every external entity is refused.
  std::istringstream ext("<!DOCTYPE r [<!ENTITY x SYSTEM \"a.txt\">]><r>&x;</r>");
  impl.LoadStream(ext);
  EXPECT_THROW(impl.Parse(found, kValidateNever), XMLHelp::Ex);
}

// A chain of a million nodes would exhaust the stack if walking or freeing used one call per
// level.
TEST(ElementTreeTest, DeepTreesAreWalkedAndFreedWithoutRecursion) {
  const int depth = 1000000;
  ElementTree root = std::make_shared<ElementNode>(Element("n"));
  ElementNode* tip = root.get();
  for (int i = 1; i < depth; ++i) {
    auto child = std::make_shared<ElementNode>(Element("n"));
    // The raw pointer is taken before the move, because child is empty afterwards.
    ElementNode* next = child.get();
    tip->AddChild(std::move(child));
    tip = next;
  }
  int seen = 0;
  int deepest = 0;
  for (ElementWalker w(root), end; !(w == end); ++w) {
    ++seen;
    // The tree is a single chain, so the node visited last is also the deepest, at depth - 1 with
    // the root at 0.
    deepest = w.Depth();
  }
  EXPECT_EQ(seen, depth);
  EXPECT_EQ(deepest, depth - 1);
  root.reset();  // must not overflow the stack
}
