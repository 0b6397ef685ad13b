// The record of changes acknowledged here: each name is written as the table's key on a line of
// its own, whatever the client's text and the file's last line hold, and only for a trader the
// table holds; a read takes only whole lines that are trader keys, and no more bytes than its
// bound; a folder or FIFO at the file's place is set aside; past its bound a change of a trader
// not yet named is refused; a note taken back leaves the file as it was.
#include "server/acknowledged_changes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "server/test/risk_files_fixture.h"
#include "server/test/server_test_support.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kx_server_ns::kAcknowledgedTradersFile;
using kx_server_test::CapturedLogs;
using kx_server_test::RiskDataDir;
using Names = std::vector<std::string>;

class AcknowledgedChanges : public ::testing::Test {
 protected:
  void SetUp() override { CapturedLogs::Instance(); }

  static bool Note(const std::string& trader) {
    std::string reason;
    return kx_server_ns::NoteChangeAcknowledgedHere(trader, reason);
  }
  // Those of `keys` an install replacing them would say.
  static Names Named(const Names& keys) {
    return kx_server_ns::SayAcknowledgedChangesLost(::inet_addr("10.1.2.3"), 1, 2, keys, {}, {});
  }
  static std::string FileOf(const RiskDataDir& data) {
    return kx_test::ReadText(data.File(kAcknowledgedTradersFile));
  }

  kx_test::TempDir root;
};

// A client's trader text names a trader only as the table's key: one the table does not hold
// (a forged line, control bytes, a deletion of a trader that is not here) is not noted, and a
// key the text holds before a NUL is noted as the key alone. A name after a last line cut inside
// its append starts a line of its own.
TEST_F(AcknowledgedChanges, EachNameIsATraderKeyOfTheTableOnALineOfItsOwn) {
  RiskDataDir data(root.Path() / "data");
  data.Write({"ABC", "DEF", "GHI"}, 1);
  kx_test::WriteText(data.File(kAcknowledgedTradersFile), "ABC\nGH");
  EXPECT_TRUE(Note("DEF"));
  EXPECT_TRUE(Note("GHI\nABC"));
  EXPECT_TRUE(Note("\x1b[2JGHI"));
  EXPECT_TRUE(Note(std::string("GHI\0\nXYZ", 8)));
  EXPECT_TRUE(Note("XYZ"));
  EXPECT_TRUE(Note("DEF"));
  EXPECT_EQ(FileOf(data), "ABC\nGH\nDEF\nGHI\n");
  EXPECT_EQ(Named({"ABC", "DEF", "GH", "GHI", "XYZ", "GHI\nABC"}), (Names{"ABC", "DEF", "GHI"}));
}

// A read keeps a line only when it is whole and a trader key: a line too long for a key is
// skipped whole with what it glued to, as are control bytes, blanks and a last line without its
// line break (cut inside its append, before its change was stored); and it reads no further than
// its bound.
TEST_F(AcknowledgedChanges, AReadTakesOnlyWholeLinesThatAreTraderKeysWithinItsBound) {
  {
    RiskDataDir data(root.Path() / "lines");
    kx_test::WriteText(data.File(kAcknowledgedTradersFile),
                       "ABC\nA\x01"
                       "C\nDE F\n" +
                           std::string(200, 'X') + "DEF\nGHI\r\nJKL\nMNO");
    EXPECT_EQ(Named({"ABC",
                     "A\x01"
                     "C",
                     "DE F", "DEF", "GHI", "GHI\r", "JKL", "MNO"}),
              (Names{"ABC", "JKL"}));
  }
  {
    RiskDataDir data(root.Path() / "long");
    const std::string path = data.File(kAcknowledgedTradersFile);
    // One line of 32 MiB (sparse), then a name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 32 << 20), 0);
    ASSERT_EQ(::pwrite(fd, "\nABC\n", 5, 32 << 20), 5);
    ::close(fd);
    EXPECT_EQ(Named({"ABC"}), Names{});
    EXPECT_TRUE(CapturedLogs::Instance().WaitFor(path + " is longer than "));
  }
}

// A folder or a FIFO where the file goes is renamed "<file>.stray" with a line, and the name is
// noted in a new file: a change is neither stopped nor held up by it.
TEST_F(AcknowledgedChanges, ANonFileAtTheFilesPlaceIsSetAside) {
  for (const char* kind : {"folder", "fifo"}) {
    RiskDataDir data(root.Path() / kind);
    data.Write({"ABC"}, 1);
    const std::string path = data.File(kAcknowledgedTradersFile);
    if (std::string(kind) == "folder") {
      fs::create_directories(path + "/inside");
    } else {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    EXPECT_TRUE(Note("ABC")) << kind;
    EXPECT_EQ(FileOf(data), "ABC\n") << kind;
    EXPECT_TRUE(fs::exists(fs::symlink_status(path + ".stray"))) << kind;
    EXPECT_TRUE(CapturedLogs::Instance().WaitFor(path + " set aside as " + path + ".stray"))
        << kind;
  }
}

// Past the bound a trader already named still changes; one not named is refused, with the
// reason, rather than stored unnamed.
TEST_F(AcknowledgedChanges, PastItsBoundAChangeOfATraderNotYetNamedIsRefused) {
  RiskDataDir data(root.Path() / "data");
  data.Write({"ABC", "N0000007"}, 1);
  std::string names;
  char key[16];
  for (size_t i = 0; i < kx_server_ns::kAcknowledgedTradersKept; ++i) {
    std::snprintf(key, sizeof key, "N%07zu\n", i);
    names += key;
  }
  kx_test::WriteText(data.File(kAcknowledgedTradersFile), names);
  std::string reason;
  EXPECT_TRUE(kx_server_ns::NoteChangeAcknowledgedHere("N0000007", reason)) << reason;
  EXPECT_FALSE(kx_server_ns::NoteChangeAcknowledgedHere("ABC", reason));
  EXPECT_NE(reason.find("100000 traders"), std::string::npos) << reason;
  EXPECT_EQ(FileOf(data), names);
}

// A change noted and then not stored takes its note back: the file is as it was before, also one
// made afresh with the names kept, and a later install does not name it. Only the last note is
// taken back.
TEST_F(AcknowledgedChanges, ANoteTakenBackLeavesTheFileAsItWas) {
  RiskDataDir data(root.Path() / "data");
  data.Write({"ABC", "DEF", "GHI"}, 1);
  ASSERT_TRUE(Note("ABC"));
  ASSERT_TRUE(Note("DEF"));
  kx_server_ns::TakeBackAcknowledgedNote("DEF");
  kx_server_ns::TakeBackAcknowledgedNote("ABC");
  EXPECT_EQ(FileOf(data), "ABC\n");
  EXPECT_EQ(Named({"ABC", "DEF"}), Names{"ABC"});
  fs::remove(data.File(kAcknowledgedTradersFile));
  ASSERT_TRUE(Note("GHI"));
  EXPECT_EQ(FileOf(data), "ABC\nGHI\n");
  kx_server_ns::TakeBackAcknowledgedNote("GHI");
  EXPECT_EQ(FileOf(data), "ABC\n");
  kx_server_ns::ForgetChangesAcknowledgedHere();
  // A note that made the file takes the file back.
  ASSERT_TRUE(Note("DEF"));
  kx_server_ns::TakeBackAcknowledgedNote("DEF");
  EXPECT_FALSE(fs::exists(data.File(kAcknowledgedTradersFile)));
  EXPECT_FALSE(fs::exists(data.File(kAcknowledgedTradersFile)));
  EXPECT_EQ(Named({"ABC"}), Names{});
}

}  // namespace
