// Loading the configuration: declarations, enumerations, relationships, bracket expansion,
// local values and reloads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/cofrax_api.h"
#include "config/cofrax_files.h"
#include "config/cofrax_load.h"
#include "config/enum_relationship.h"
#include "config/regular_file.h"
#include "config/runtime_enum_names.h"
#include "config/test/cofrax_fixture.h"
#include "core/hooks/core_hooks.h"
#include "testsupport/wait_until.h"

namespace {

using namespace cofrax_test;
using BriskoNS::CofraxApi;
using BriskoNS::DataStore;

// An empty type means the store gave no type specification for the name, which tells an undeclared
// name from one declared with an empty description.
struct Info {
  bool found = false;
  bool global = false;
  std::string text;
  std::string type;
};

// Asks the process-wide store directly instead of going through a CofraxApi, so it still answers
// after a temporary api object has gone. The specification pointer is tested before use because an
// unknown name leaves it null.
Info InfoOf(const char* name) {
  Info info;
  DataStore::SpecPtr spec;
  info.found = BriskoNS::GetDataStore()->GetInfo(name, info.text, info.global, spec);
  if (spec) info.type = spec->TypeName();
  return info;
}

// gtest builds a new fixture for each test, so the directory and the log capture start afresh.
// Members are destroyed in reverse order: the capture ends before the directory goes.
class CofraxLoadTest : public ::testing::Test {
 protected:
  CofraxDir dir;
  LogCapture logs;
};

// A grammar that admits elements the reader does not know: another scope and another type.
void WidenGrammar(const CofraxDir& dir) {
  // Edits the grammar on disk, so it has to run before the CofraxApi that parses against it is
  // constructed.
  const fs::path dtd = dir.Dir() / "cofrax.dtd";
  std::string text = ReadText(dtd);
  // Returns nothing because ASSERT_NE needs a void function. The check makes a changed grammar
  // text show up as a failure here, not as a puzzling parse result later.
  auto widen = [&text](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  widen("(global-scope | local-scope)", "(global-scope | local-scope | other-scope)");
  widen("(bool-type | int-type | string-type)",
        "(bool-type | int-type | string-type | float-type)");
  // The two element names just admitted into the choices also need declarations of their own; both
  // are empty elements, like a bare <float-type/>.
  text += "<!ELEMENT other-scope EMPTY>\n<!ELEMENT float-type EMPTY>\n";
  WriteText(dtd, text);
}

TEST_F(CofraxLoadTest, DeclarationsGiveTypesScopesLimitsAndDefaults) {
  WidenGrammar(dir);
  // Each declaration takes one odd path: an unknown scope, no scope, a default below its limit, an
  // unreadable limit, an unreadable default and an unknown type. Cofrax.D.After comes last to show
  // that none of them stops the parse.
  dir.WriteMain(MainText(
      Decl("Cofrax.D.Global", "bool", "global", "yes") + Decl("Cofrax.D.Other", "bool", "other") +
          Decl("Cofrax.D.NoScope", "string", "") +
          Decl("Cofrax.D.Min0", "int", "local", "-1", "min_limit=\"0\" max_limit=\"none\"") +
          Decl("Cofrax.D.BadLimit", "int", "local", "-100", "min_limit=\"zero\"") +
          Decl("Cofrax.D.BadBool", "bool", "local", "enabled") +
          "<value-type dn_spec=\"Cofrax.D.Odd\"><description>odd</description>"
          "<type><float-type/></type><default-value>1.5</default-value></value-type>\n" +
          Decl("Cofrax.D.After", "int", "global", "8"),
      Value("Cofrax.D.Min0", "-3") + Value("Cofrax.D.NoScope", "s")));
  dir.WriteLocal(LocalText(Value("Cofrax.D.After", "9")));
  CofraxApi api(0);
  ASSERT_TRUE(api.IsLoaded());

  // Only the scope "global" counts as global: the unknown scope of Cofrax.D.Other and the absent
  // one of Cofrax.D.NoScope both read as false.
  const struct {
    const char* name;
    bool global;
    const char* type;
  } declared[] = {{"Cofrax.D.Global", true, "bool"},
                  {"Cofrax.D.Other", false, "bool"},
                  {"Cofrax.D.NoScope", false, "string"},
                  {"Cofrax.D.Min0", false, "int"},
                  {"Cofrax.D.After", true, "int"}};
  for (const auto& d : declared) {
    const Info info = InfoOf(d.name);
    ASSERT_TRUE(info.found) << d.name;
    EXPECT_EQ(info.global, d.global) << d.name;
    EXPECT_EQ(info.type, d.type) << d.name;
    EXPECT_EQ(info.text, std::string("about ") + d.name);
  }
  // The widened grammar admits float-type, but the loader has no such type, so this one
  // declaration is dropped while the load still succeeds.
  EXPECT_FALSE(InfoOf("Cofrax.D.Odd").found);

  bool flag = false;
  std::int32_t value = 0, source = 0;
  // No file gives this key a value, so a read with 1 falls back to the declared default "yes".
  EXPECT_TRUE(api.GetBool("Cofrax.D.Global", flag, 1) && flag);
  // Below the minimum: neither the default -1 nor the file's -3 is taken; 0 would be.
  EXPECT_FALSE(api.GetInt("Cofrax.D.Min0", value, 1));
  // Limits are inclusive, so 0 passes a minimum of 0. With max_limit "none" the largest 32-bit
  // value passes as well.
  EXPECT_TRUE(BriskoNS::CofraxSetValue("Cofrax.D.Min0", 0, false));
  EXPECT_TRUE(BriskoNS::CofraxSetValue("Cofrax.D.Min0", 2147483647, false));
  // An unreadable limit sets none; an unreadable default sets none.
  EXPECT_TRUE(api.GetInt("Cofrax.D.BadLimit", value, 5));
  EXPECT_EQ(value, -100);
  EXPECT_FALSE(api.GetBool("Cofrax.D.BadBool", flag, 1));
  // The declaration after the unknown type is read in full; the local file's value wins.
  EXPECT_TRUE(api.GetInt("Cofrax.D.After", value, 1, nullptr, &source));
  EXPECT_EQ(value, 9);
  EXPECT_EQ(source, 3);
  // A read with 5 gives the declared default even though a file value exists: 8 here, where the
  // read with 1 gave 9.
  EXPECT_TRUE(api.GetInt("Cofrax.D.After", value, 5));
  EXPECT_EQ(value, 8);
}

TEST_F(CofraxLoadTest, BracketNamesExpandToOneKeyPerEnumerationEntry) {
  // E has X and Y, F has M and N. The first pattern therefore gives two keys and the second 2 x 2
  // = 4, while the third names an enumeration with no entries.
  dir.WriteMain(
      MainText(Decl("Cofrax.A.[E].B", "int", "global", "5") +
                   Decl("Cofrax.P.[E].[F]", "string", "local", "p") +
                   Decl("Cofrax.Q.[Empty].B", "int", "local", "1"),
               Value("Cofrax.A.Y.B", "6"),
               "<enum-type name=\"E\"><enum auxstr=\"X\"/><enum auxstr=\"Y\"/></enum-type>"
               "<enum-type name=\"F\"><enum auxstr=\"M\"/><enum auxstr=\"N\"/></enum-type>"
               "<enum-type name=\"Empty\"></enum-type>"));
  dir.WriteLocal(LocalText(""));
  CofraxApi api(0);
  std::int32_t value = 0;
  std::int32_t scope = 0;
  // Cofrax.A.X.B has no value of its own and keeps the pattern's default 5, along with its global
  // scope, reported as 1.
  ASSERT_TRUE(api.GetInt("Cofrax.A.X.B", value, 1, &scope));
  EXPECT_EQ(value, 5);
  EXPECT_EQ(scope, 1);
  // The file's value names an expanded key, not the pattern, so it can only be stored once
  // expansion has created Cofrax.A.Y.B.
  ASSERT_TRUE(api.GetInt("Cofrax.A.Y.B", value, 1));
  EXPECT_EQ(value, 6);
  // Once its keys exist the pattern itself is removed, so a lookup by the bracketed name finds
  // nothing.
  EXPECT_FALSE(InfoOf("Cofrax.A.[E].B").found);
  for (const char* name : {"Cofrax.P.X.M", "Cofrax.P.X.N", "Cofrax.P.Y.M", "Cofrax.P.Y.N"}) {
    EXPECT_TRUE(InfoOf(name).found) << name;
  }
  EXPECT_FALSE(InfoOf("Cofrax.P.[E].[F]").found);
  // An enumeration without entries expands to nothing and its pattern stays.
  EXPECT_TRUE(InfoOf("Cofrax.Q.[Empty].B").found);
}

TEST_F(CofraxLoadTest, AllowedNamesRestrictTheLastBracketOfAName) {
  dir.WriteMain(MainText(
      Decl("Cofrax.A.[E].B", "int", "global", "5") + Decl("Cofrax.P.[E].[F]", "string", "local") +
          Decl("Cofrax.R.[F]", "string", "local"),
      "",
      "<enum-type name=\"E\"><enum auxstr=\"X\"/><enum auxstr=\"Y\"/></enum-type>"
      "<enum-type name=\"F\"><enum auxstr=\"M\"/><enum auxstr=\"N\"/></enum-type>"));
  dir.WriteLocal(LocalText(""));
  // The list for E says "x" while the entry is "X": names are matched without regard to case. An
  // empty list, as for F, allows no entry at all, which differs from having no list.
  CofraxApi api(BriskoNS::AllowedNamesMap{{"E", {"x"}}, {"F", {}}}, 0);
  ASSERT_TRUE(api.IsLoaded());
  EXPECT_TRUE(InfoOf("Cofrax.A.X.B").found);
  EXPECT_FALSE(InfoOf("Cofrax.A.Y.B").found);
  EXPECT_FALSE(InfoOf("Cofrax.A.[E].B").found);
  // F's empty list stops the expansion of its patterns; E's list does not apply to an inner
  // bracket, but the inner expansion ends at F.
  EXPECT_TRUE(InfoOf("Cofrax.R.[F]").found);
  EXPECT_FALSE(InfoOf("Cofrax.R.M").found);
  EXPECT_TRUE(InfoOf("Cofrax.P.[E].[F]").found);
  // A later caller's map comes too late.
  CofraxApi later(BriskoNS::AllowedNamesMap{{"E", {}}}, 0);
  EXPECT_EQ(BriskoNS::AllowedEnumNames().at("E"), std::vector<std::string>{"x"});
}

TEST_F(CofraxLoadTest, PatternsStayWhileWritingIsDeferred) {
  dir.WriteMain(MainText(Decl("Cofrax.A.[E].B", "int", "global", "5"), "",
                         "<enum-type name=\"E\"><enum auxstr=\"X\"/></enum-type>"));
  dir.WriteLocal(LocalText(""));
  // The argument 1 is what keeps the pattern beside its expanded key; the same kind of declaration
  // loaded with 0 loses it. The temporary api dies at once, but the store keeps what it loaded.
  ASSERT_TRUE(CofraxApi(1).IsLoaded());
  EXPECT_TRUE(InfoOf("Cofrax.A.X.B").found);
  EXPECT_TRUE(InfoOf("Cofrax.A.[E].B").found);
}

TEST_F(CofraxLoadTest, EnumerationEntriesAreNumberedOnFromThePreviousValue) {
  dir.WriteMain(MainText("", "",
                         "<enum-type name=\"ExchIds\"><enum auxstr=\"A\"/><enum auxstr=\"B\"/>"
                         "<enum auxstr=\"C\"/><enum auxstr=\"J\" value=\"10\"/><enum auxstr=\"K\"/>"
                         "<enum auxstr=\"Bad\" value=\"1x\"/></enum-type>"));
  dir.WriteLocal(LocalText(""));
  ASSERT_TRUE(CofraxApi(0).IsLoaded());
  // Counting starts at 0 and goes on from the last number: C is 2, J sets 10, K follows with 11,
  // and the unreadable "1x" of Bad falls back to 12. The entries -1, 78 and 79 are not in the
  // file, yet are listed with those that are.
  const std::vector<std::pair<std::int32_t, std::string>> expected{{-1, "Invalid Exchange ID"},
                                                                   {0, "A"},
                                                                   {1, "B"},
                                                                   {2, "C"},
                                                                   {10, "J"},
                                                                   {11, "K"},
                                                                   {12, "Bad"},
                                                                   {78, "QUARIL"},
                                                                   {79, "KXGLOBAL"}};
  EXPECT_EQ(BriskoNS::ExchangeMembers(), expected);
  const auto warned = LogCapture::WithId(logs.DefaultLines(), 10000004);
  ASSERT_EQ(warned.size(), 1u);
  // The message quotes the unreadable value "1x", not the entry's name Bad, and gives the number
  // used instead.
  EXPECT_EQ(warned[0],
            "Cofrax warning: could not convert value for enum type ExchIds enum 1x using default "
            "value of 12");
}

TEST_F(CofraxLoadTest, MissingAuxStrEndsTheLoadWithAnError) {
  dir.WriteMain(MainText(Decl("Cofrax.T", "int", "local", "1"), "",
                         "<enum-type name=\"E\"><enum value=\"3\"/></enum-type>"));
  dir.WriteLocal(LocalText(""));
  // This error leaves the constructor as an exception, unlike a missing section, which only makes
  // IsLoaded false. FAIL is reached only if nothing was thrown.
  try {
    CofraxApi api(0);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "auxStr is required");
  }
  EXPECT_FALSE(BriskoNS::IsCofraxLoaded());
  EXPECT_TRUE(BriskoNS::GetDataStore()->IsEmpty());  // nothing applied from a failed parse
}

TEST_F(CofraxLoadTest, RelationshipsSkipBadEntriesAndAReloadWithoutEntriesEmptiesThem) {
  // Of the five entries, one has an unreadable left side and one an unreadable right side. The
  // pair 5/1 is given twice and stored once, which leaves two pairs.
  const std::string rels =
      "<erel-type name=\"R\"><erel lhs=\"5\" rhs=\"1\"/><erel lhs=\"a\" rhs=\"2\"/>"
      "<erel lhs=\"1\" rhs=\"b\"/><erel lhs=\"1\" rhs=\"3\"/><erel lhs=\"5\" "
      "rhs=\"1\"/></erel-type>";
  dir.WriteMain(MainText("", "", "", rels));
  dir.WriteLocal(LocalText(""));
  CofraxApi api(0);
  ASSERT_TRUE(api.IsLoaded());
  // Created before the reload and used again after it, so the last check proves that an existing
  // reader sees the emptied collection.
  BriskoNS::EnumRelationshipReader reader("R");
  using Pairs = std::vector<BriskoNS::EnumRelationshipCollection::Pair>;
  EXPECT_EQ(reader.Collection()->GetSorted(), (Pairs{{1, 3}, {5, 1}}));
  const auto lhs = LogCapture::WithId(logs.DefaultLines(), 10000005);
  const auto rhs = LogCapture::WithId(logs.DefaultLines(), 10000006);
  ASSERT_EQ(lhs.size(), 1u);
  ASSERT_EQ(rhs.size(), 1u);
  EXPECT_EQ(lhs[0],
            "Cofrax warning: skipping erel - could not convert value for enum "
            "relationship type R LHS a");
  EXPECT_EQ(rhs[0],
            "Cofrax warning: skipping erel - could not convert value for enum "
            "relationship type R RHS b");

  // The relationship is still declared here, only without entries; its old pairs must go and not
  // linger from the first load.
  dir.WriteMain(MainText("", "", "", "<erel-type name=\"R\"></erel-type>"));
  ASSERT_TRUE(api.Reload());
  EXPECT_TRUE(reader.Collection()->GetSorted().empty());
}

TEST_F(CofraxLoadTest, MissingSectionFailsTheLoadAndChangesNothing) {
  // The file is well-formed XML but holds a value without the sections around it.
  dir.WriteMain(
      "<?xml version=\"1.0\"?>\n<!DOCTYPE config-values SYSTEM \"cofrax.dtd\">\n"
      "<config-values><config-value dn=\"Cofrax.X\"><value>1</value></config-value>"
      "</config-values>\n");
  dir.WriteLocal(LocalText(""));
  EXPECT_FALSE(CofraxApi(0).IsLoaded());
  EXPECT_TRUE(BriskoNS::GetDataStore()->IsEmpty());
  const auto failed = LogCapture::WithId(logs.DefaultLines(), 10000020);
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed[0].find("a configuration section is missing"), std::string::npos);
}

TEST_F(CofraxLoadTest, AFifoInPlaceOfTheLocalFileFailsTheLoadWithoutBlocking) {
  dir.WriteMain(MainText(Decl("Cofrax.T", "int", "local", "1"), Value("Cofrax.T", "2")));
  // Opening a FIFO to read normally waits until some process opens it to write, so a loader that
  // opened it blindly would hang here.
  ASSERT_EQ(::mkfifo(dir.Local().c_str(), 0600), 0);
  // The load thread writes loaded before it sets done, and the test reads loaded only after the
  // join, so a plain bool is enough for it.
  std::atomic<bool> done{false};
  bool loaded = true;
  std::thread load([&] {
    loaded = CofraxApi(0).IsLoaded();
    done = true;
  });
  // The outcome is kept and not asserted yet: the thread has to be released and joined first,
  // since destroying a joinable std::thread ends the program.
  const bool blocked = !kx_test::WaitUntil([&] { return done.load(); });
  // A blocked load is let go by writers that open and close the FIFO.
  while (!done) {
    // O_NONBLOCK makes this open fail at once while nobody reads the FIFO, so the loop cannot hang
    // itself. Once the loader waits in its open, the call succeeds and the close then gives it end
    // of file.
    const int fd = ::open(dir.Local().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  load.join();
  ASSERT_FALSE(blocked) << "the load waited for a writer of the FIFO";
  EXPECT_FALSE(loaded);
  const auto failed = LogCapture::WithId(logs.DefaultLines(), 10000020);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("[" + dir.Local().string() + "] not a regular file"), std::string::npos)
      << failed[0];
}

// A local file past the bound fails the load unread, and nothing past the bound is written.
TEST_F(CofraxLoadTest, ALocalFilePastTheBoundFailsTheLoadAndNoneIsWritten) {
  dir.WriteMain(MainText(Decl("Cofrax.T", "int", "local", "1"), Value("Cofrax.T", "2")));
  dir.WriteLocal(LocalText(""));
  // Growing the file to one byte past the bound is the smallest size that must be refused;
  // resize_file fills the added part with zero bytes.
  std::filesystem::resize_file(dir.Local(), kx_xmlhelp_ns::kMaxConfigFileBytes + 1);
  EXPECT_FALSE(CofraxApi(0).IsLoaded());
  const auto failed = LogCapture::WithId(logs.DefaultLines(), 10000020);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(
      failed[0].find("[" + dir.Local().string() + "] larger than a configuration file may be"),
      std::string::npos)
      << failed[0];
  // Puts back a small file, so that the check after the refused write can show its contents
  // untouched.
  dir.WriteLocal(LocalText(""));
  EXPECT_FALSE(BriskoNS::WriteFileReplacing(
      dir.Local().string(), std::string(kx_xmlhelp_ns::kMaxConfigFileBytes + 1, ' ')));
  EXPECT_EQ(kx_test::ReadText(dir.Local()), LocalText(""));
}

TEST_F(CofraxLoadTest, LocalFileWithoutValuesContainerAddsNothing) {
  dir.WriteMain(MainText(Decl("Cofrax.T", "int", "local", "1"), Value("Cofrax.T", "2")));
  // The root is a bare value element, so there is no container to take settings from. The load
  // still succeeds, and Cofrax.T keeps the main file's 2.
  dir.WriteLocal(
      "<?xml version=\"1.0\"?>\n<!DOCTYPE value SYSTEM \"cofrax.dtd\">\n<value>x</value>\n");
  CofraxApi api(0);
  EXPECT_TRUE(api.IsLoaded());
  std::int32_t value = 0;
  EXPECT_TRUE(api.GetInt("Cofrax.T", value, 1));
  EXPECT_EQ(value, 2);
}

TEST_F(CofraxLoadTest, ReloadDropsRunTimeChangesAndKeepsTheFirstDeclarations) {
  dir.WriteMain(MainText(Decl("Cofrax.T", "string", "local", "d"), Value("Cofrax.T", "file")));
  dir.WriteLocal(LocalText(""));
  CofraxApi api(0);
  // A run-time value outranks file values, so without being dropped it would hide "file2" after
  // the reload.
  ASSERT_TRUE(api.SetString("Cofrax.T", "runtime", false));
  dir.WriteMain(
      MainText(Decl("Cofrax.T", "string", "local", "d2") + Decl("Cofrax.New", "int", "local", "1"),
               Value("Cofrax.T", "file2")));
  ASSERT_TRUE(api.Reload());
  std::string text;
  std::int32_t source = 0;
  ASSERT_TRUE(api.GetString("Cofrax.T", text, 1, nullptr, &source));
  EXPECT_EQ(text, "file2");
  // The source is 3 for a value from the main file too, just as it was for one from the local
  // file.
  EXPECT_EQ(source, 3);
  // The default of a known key does follow the reloaded file, from "d" to "d2". A key that appears
  // only in the reloaded file, such as Cofrax.New, is not added.
  ASSERT_TRUE(api.GetString("Cofrax.T", text, 5));
  EXPECT_EQ(text, "d2");
  EXPECT_FALSE(InfoOf("Cofrax.New").found);
}

// Readers running through reloads see the file value throughout, never the default.
TEST_F(CofraxLoadTest, ReadersNeverSeeDefaultsDuringAReload) {
  // Default and file value differ on purpose: a read of 1 would mean that the reload had cleared
  // the file value before putting the new one in place.
  dir.WriteMain(MainText(Decl("Cofrax.T", "int", "local", "1"), Value("Cofrax.T", "2")));
  dir.WriteLocal(LocalText(""));
  CofraxApi api(0);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, reads{0}, hookReads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // Reset on every pass, so that a 2 left from the previous read cannot hide a read that
      // stored nothing.
      std::int32_t value = 0;
      if (!BriskoNS::CofraxGetInt("Cofrax.T", value, 1) || value != 2) ++wrong;
      ++reads;
    }
  });
  // The lower layers' reads do not wait for a reload.
  std::thread hookReader([&] {
    while (!stop.load()) {
      // The fallback -1 differs from both the default 1 and the file value 2, so a failed read
      // counts as wrong too.
      if (kx_coreutils_ns::ConfigReadInt("Cofrax.T", -1) != 2) ++wrong;
      ++hookReads;
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(api.Reload());
  stop = true;
  reader.join();
  hookReader.join();
  // Without this a thread that never got to run would let the check for wrong values pass with
  // nothing tested.
  EXPECT_GT(hookReads.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// Without a local file every full load logs that it found none, so the lines count the loads.
TEST_F(CofraxLoadTest, ThreadsStartingTheFirstLoadTogetherLoadOnce) {
  // No local file is written, on purpose: the single log line about its absence is what the test
  // counts.
  dir.WriteMain(MainText(Decl("Cofrax.T", "int", "local", "1"), ""));
  std::atomic<int> loaded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Every thread must see a finished load, including those that arrive while another one is
    // still loading, so the sum has to reach 4.
    threads.emplace_back([&] { loaded += CofraxApi(0).IsLoaded() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loaded.load(), 4);
  const auto noLocal = LogCapture::WithId(logs.DefaultLines(), 10000003);
  ASSERT_EQ(noLocal.size(), 1u);
  EXPECT_EQ(noLocal[0], "Cofrax info: no local settings file present");
}

TEST(CofraxSampleFiles, LoadAndDeclareTheSettingsTheSystemReads) {
  CofraxDir dir;
  // Works on copies in the test's own directory, so the sample files themselves stay untouched.
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.xml", dir.Main());
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax_local.xml", dir.Local());
  CofraxApi api(0);
  ASSERT_TRUE(api.IsLoaded());
  std::int32_t revision = 0, scope = 0;
  ASSERT_TRUE(api.GetInt(BriskoNS::kRevisionCountKey, revision, 1, &scope));
  EXPECT_EQ(revision, 1);
  EXPECT_EQ(scope, 1);
  // Checks only that the names are declared; a key without a value passes as well.
  for (const char* name :
       {"Cofrax.Core.LogfileDir", "Cofrax.Core.DatfileDir", "Cofrax.Core.ConfigDir",
        "Cofrax.Core.Velm.ConfigDir", "Cofrax.Core.Velm.Environment",
        "Cofrax.Core.Messaging.Proximity-Specific.Local.Interface",
        "Cofrax.Core.EnableDeadlockDetection", "Cofrax.Core.MiniDumpType",
        "Cofrax.Core.LoggingSeverityLevel.AppSpecificLogFile",
        "Cofrax.Core.LoggingSeverityLevel.KXLogFile", "Cofrax.Core.DecryptionKeyFile",
        "Cofrax.Core.Accounts.PamService"}) {
    EXPECT_TRUE(InfoOf(name).found) << name;
  }
}

}  // namespace
