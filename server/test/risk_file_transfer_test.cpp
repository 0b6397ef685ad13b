// The risk-file transfer without a peer: the send/receive lock, the unzip wait setting, the zip
// of the data directory (reuse, failure and time-out leave no archive), the unpacking of
// archives that hold hostile entries or too much, a failing or hanging unzip, and the move of
// orphaned risk files.
#include "server/risk_file_transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <mutex>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/hooks/setting_seam.h"
#include "messages/server/data_stream_messages.h"
#include "messaging/api/qelm_callback.h"
#include "risk/trader_change.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_table.h"
#include "server/acknowledged_changes.h"
#include "server/archive_program.h"
#include "server/received_archive.h"
#include "server/risk_file_unpack.h"
#include "server/server_clock.h"
#include "server/server_state.h"
#include "server/server_timers.h"
#include "server/test/risk_files_fixture.h"
#include "server/test/server_test_support.h"
#include "server/test/zip_builder.h"
#include "testsupport/run_in_child.h"
#include "testsupport/run_on_loop.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
using kx_server_ns::RiskFileLock;
using kx_server_test::CapturedLogs;
using kx_server_test::RiskDataDir;
using Names = std::vector<std::string>;
// The inbox the peer's archives in these tests come from.
constexpr const char* kPeerInbox = "KXTEST.PEER.INBOX";

TEST(RiskFileLock, SendsShareItAndAReceiveStandsAlone) {
  RiskFileLock& lock = RiskFileLock::Instance();
  ASSERT_TRUE(lock.TryLockSending());
  ASSERT_TRUE(lock.TryLockSending());
  EXPECT_FALSE(lock.TryLockReceiving());
  lock.UnlockSending();
  EXPECT_FALSE(lock.TryLockReceiving());
  lock.UnlockSending();
  lock.UnlockSending();  // below zero is ignored
  EXPECT_EQ(lock.Sends(), 0);
  ASSERT_TRUE(lock.TryLockReceiving());
  EXPECT_FALSE(lock.TryLockReceiving());
  EXPECT_FALSE(lock.TryLockSending());
  lock.UnlockReceiving();
  EXPECT_TRUE(lock.TryLockSending());
  lock.UnlockSending();
}

int32_t g_unzipSetting = 0;
bool g_unzipSet = false;
bool ReadUnzipSetting(const char* key, int32_t& out) {
  if (std::string(key) != kx_server_ns::kUnzipTimeoutSetting || !g_unzipSet) return false;
  out = g_unzipSetting;
  return true;
}

TEST(RiskFileUnzipWait, UnderFifteenOrMissingIsTwentyFive) {
  const auto previous = kx_core_ns::SetSettingFunctions({nullptr, nullptr, &ReadUnzipSetting});
  const struct {
    bool set;
    int32_t value;
    int32_t seconds;
  } cases[] = {{false, 0, 25}, {true, 10, 25}, {true, -4, 25},
               {true, 15, 15}, {true, 20, 20}, {true, 3600, 3600}};
  for (const auto& c : cases) {
    g_unzipSet = c.set;
    g_unzipSetting = c.value;
    EXPECT_EQ(kx_server_ns::UnzipWaitSeconds(), c.seconds) << c.value;
  }
  kx_core_ns::SetSettingFunctions(previous);
}

class RiskFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLogs::Instance();
    g_unzipSet = false;
    previous = kx_core_ns::SetSettingFunctions({nullptr, nullptr, &ReadUnzipSetting});
  }
  void TearDown() override {
    kx_core_ns::SetSettingFunctions(previous);
    kx_server_ns::SetServerClock(nullptr);
  }

  // The names an archive holds, as unzip lists them.
  static Names ArchiveNames(const std::string& path) {
    Names names;
    FILE* list = ::popen(("unzip -Z1 '" + path + "'").c_str(), "r");
    char line[512];
    while (list && std::fgets(line, sizeof line, list)) {
      std::string name(line);
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.push_back(name);
    }
    if (list) ::pclose(list);
    return names;
  }
  static bool LeftoverFolder(const RiskDataDir& data) {
    for (const std::string& name : data.Names())
      if (name.rfind(".riskfiles-", 0) == 0) return true;
    return false;
  }

  kx_test::TempDir root;
  // Installed where a program is meant to overrun its wait.
  kx_server_test::ShortWaitsClock shortWaits;
  kx_core_ns::SettingFunctions previous;
};

TEST_F(RiskFiles, ZipPacksTheRiskFilesAndListsAndReusesTheArchiveOfTheSameCounter) {
  RiskDataDir data(root.Path() / "data");
  data.Write({"ABC", "DEF"}, 7);
  kx_test::WriteText(data.File("GHI.RSK"), "upper-case extension");
  kx_test::WriteText(data.File("notes.txt"), "not sent");
  std::string name, error;
  ASSERT_TRUE(kx_server_ns::ZipRiskFiles(name, error)) << error;
  EXPECT_EQ(name, "RiskFiles_7.zip");
  EXPECT_EQ(ArchiveNames(data.File(name)),
            (Names{"ABC.rsk", "DEF.rsk", "GHI.RSK", "KXTraders_PROD.dat"}));

  // The same counter: the archive is sent as it is, the program not run.
  kx_server_test::FakePrograms fake;
  fake.Add("zip", "touch '" + data.File("zip-ran") + "'; exit 0");
  ASSERT_TRUE(kx_server_ns::ZipRiskFiles(name, error));
  EXPECT_FALSE(fs::exists(data.File("zip-ran")));

  // A failing or hanging zip leaves neither the archive nor its temporary file behind.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {{"echo partial > \"$2\"; exit 3", "zip of RiskFiles_8.zip failed, status 3"},
               {"echo partial > \"$2\"; exec sleep 60",
                "Timed out waiting for RiskFiles_8.zip to be created"}};
  kx_deprecated_core_ns::TLSetUpdateCounter(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Only the program meant to overrun gets the short wait; a failing one ends on its own.
    kx_server_ns::SetServerClock(std::strstr(c.body, "sleep") != nullptr ? &shortWaits : nullptr);
    fake.Add("zip", c.body);
    EXPECT_FALSE(kx_server_ns::ZipRiskFiles(name, error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(fs::exists(data.File("RiskFiles_8.zip")));
    EXPECT_FALSE(fs::exists(data.File("RiskFiles_8.zip.tmp")));
    EXPECT_FALSE(LeftoverFolder(data));
  }
}

TEST_F(RiskFiles, OnlyPlainRiskFilesAndTradersListsOfAnArchiveAreTaken) {
  // The files of a peer: traders ABC and DEF at counter 12.
  RiskDataDir peer(root.Path() / "peer");
  peer.Write({"ABC", "DEF"}, 12);
  kx_server_test::ZipBuilder zip;
  for (const char* name : {"ABC.rsk", "DEF.rsk", "KXTraders_PROD.dat"})
    zip.AddFile(name, kx_test::ReadText(peer.File(name)));
  zip.AddFile("KXDHParam.dat", "foreign");
  zip.AddLink("LNK.rsk", "../outside.rsk");
  zip.AddFile("-opt.rsk", "not a key");
  // Risk files its list does not name stay out: none reaches the data folder or "OldRskFiles".
  for (int i = 0; i < 300; ++i) zip.AddFile("U" + std::to_string(i) + ".rsk", "x");

  RiskDataDir data(root.Path() / "data");
  data.Write({"OLD"}, 3);
  kx_test::WriteText(data.File("KXDHParam.dat"), "own");
  kx_test::WriteText(data.File("in.zip"), zip.Bytes());
  ASSERT_TRUE(kx_server_ns::UnzipRiskFiles(data.File("in.zip")));
  EXPECT_EQ(RiskDataDir::Keys(), (Names{"ABC", "DEF"}));
  EXPECT_EQ(kx_deprecated_core_ns::TLGetUpdateCounter(), 12);
  EXPECT_EQ(kx_test::ReadText(data.File("KXDHParam.dat")), "own");
  // The audit says trader OLD was removed.
  EXPECT_EQ(data.Names(), (Names{"31_12_2024_Risk_Audit_PROD.dat", "ABC.rsk", "DEF.rsk",
                                 "KXDHParam.dat", "KXTraders_PROD.dat", "OldRskFiles", "in.zip"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(data.File("OldRskFiles")), {}), 1);
  EXPECT_TRUE(fs::exists(data.File("OldRskFiles/OLD.rsk")));
  EXPECT_TRUE(CapturedLogs::Instance().WaitFor("Unzip of " + data.File("in.zip") + " completed"));
  EXPECT_FALSE(LeftoverFolder(data));
  // One line for the orphans' moves, and one for the files left out.
  EXPECT_EQ(
      CapturedLogs::Instance().Count("Moved 1 orphaned .rsk files from " + data.Path().string() +
                                     "/ to " + data.File("OldRskFiles")),
      1u);
  EXPECT_EQ(CapturedLogs::Instance().Count("Moving from"), 0u);
  EXPECT_TRUE(CapturedLogs::Instance().WaitFor("Left out 303 files of the risk files archive " +
                                               data.File("in.zip")));

  // Names that climb out or are absolute are never written outside the data directory.
  kx_server_test::ZipBuilder climbing;
  climbing.AddFile("../XUP.rsk", "up");
  climbing.AddFile(root.File("ABS.rsk"), "absolute");
  kx_test::WriteText(data.File("climb.zip"), climbing.Bytes());
  kx_server_ns::UnzipRiskFiles(data.File("climb.zip"));
  EXPECT_FALSE(fs::exists(root.File("XUP.rsk")));
  EXPECT_FALSE(fs::exists(root.File("ABS.rsk")));
  EXPECT_FALSE(LeftoverFolder(data));
}

TEST_F(RiskFiles, AFailedHangingOrOversizedUnpackLeavesTheDatabaseAsItWas) {
  RiskDataDir peer(root.Path() / "peer");
  peer.Write({"ABC"}, 12);
  kx_server_test::ZipBuilder zip;
  for (const char* name : {"ABC.rsk", "KXTraders_PROD.dat"})
    zip.AddFile(name, kx_test::ReadText(peer.File(name)));
  zip.AddFile("BIG.rsk", std::string(4096, 'x'));

  RiskDataDir data(root.Path() / "data");
  data.Write({"OLD"}, 3);
  kx_test::WriteText(data.File("in.zip"), zip.Bytes());
  const Names before = data.Names();
  auto unchanged = [&] {
    EXPECT_EQ(RiskDataDir::Keys(), Names{"OLD"});
    EXPECT_EQ(kx_deprecated_core_ns::TLGetUpdateCounter(), 3);
    EXPECT_EQ(data.Names(), before);
  };

  // Unzip stops at a file past the cap.
  EXPECT_FALSE(kx_server_ns::UnzipRiskFiles(data.File("in.zip"), 1024));
  unchanged();
  // Each file within the cap, all of them past it.
  EXPECT_FALSE(kx_server_ns::UnzipRiskFiles(data.File("in.zip"), 4100));
  EXPECT_TRUE(CapturedLogs::Instance().WaitFor("Refused the risk files archive"));
  unchanged();
  {
    kx_server_test::FakePrograms fake;
    // Only a failure that is the archive's own is a verdict, remembered against the peer; a
    // local one (a full disk here, warnings alone, as a program that could not set itself up
    // ends, a wrapper that found no program, a signal, the time-out) is fetched again.
    const struct {
      const char* body;
      const char* line;
      bool refused;
    } cases[] = {{"exit 3", "failed, status 3", true},
                 {"exit 51", "failed, status 51", true},
                 {"exit 1", "failed, status 1", false},
                 {"exit 127", "failed, status 127", false},
                 {"exit 50", "failed, status 50", false},
                 {"kill -KILL $$", "failed, status 9", false},
                 {"exec sleep 60", "Timed out unzipping", false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body);
      kx_server_ns::SetServerClock(std::strstr(c.body, "sleep") != nullptr ? &shortWaits : nullptr);
      fake.Add("unzip", c.body);
      const kx_server_ns::UnpackedRiskFiles unpacked =
          kx_server_ns::UnpackRiskFiles(data.File("in.zip"));
      EXPECT_FALSE(unpacked.ok);
      EXPECT_EQ(unpacked.refused, c.refused);
      EXPECT_TRUE(CapturedLogs::Instance().WaitFor(c.line));
      unchanged();
    }
  }
  kx_server_ns::SetServerClock(nullptr);
  // The real program and no cap: taken.
  EXPECT_TRUE(kx_server_ns::UnzipRiskFiles(data.File("in.zip")));
  EXPECT_EQ(RiskDataDir::Keys(), Names{"ABC"});
}

// The archive of a peer whose risk files have traders A and B at counter 12.
std::string PeerArchive(const fs::path& dir, const Names& keys = {"ABC"}) {
  RiskDataDir peer(dir);
  peer.Write(keys, 12);
  kx_server_test::ZipBuilder zip;
  for (const std::string& key : keys)
    zip.AddFile(key + ".rsk", kx_test::ReadText(peer.File(key + ".rsk")));
  zip.AddFile("KXTraders_PROD.dat", kx_test::ReadText(peer.File("KXTraders_PROD.dat")));
  return zip.Bytes();
}

// The file-size bound of an unpack holds for all that unzip writes, its messages too: a small
// archive is still taken when unzip (or a library it loads) writes more of its own than the
// archive lists.
// A folder where one of the archive's files goes: nothing is installed, and the list never names
// a trader whose file could not come.
TEST_F(RiskFiles, AnArchiveWithAFileWhereAFolderStandsIsNotInstalled) {
  RiskDataDir peer(root.Path() / "peer");
  peer.Write({"ABC", "DEF"}, 12);
  kx_server_test::ZipBuilder zip;
  for (const char* name : {"ABC.rsk", "DEF.rsk", "KXTraders_PROD.dat"})
    zip.AddFile(name, kx_test::ReadText(peer.File(name)));
  RiskDataDir data(root.Path() / "data");
  data.Write({"OLD"}, 3);
  fs::create_directories(data.File("DEF.rsk") + "/in-the-way");
  kx_test::WriteText(data.File("in.zip"), zip.Bytes());
  const Names before = data.Names();

  EXPECT_FALSE(kx_server_ns::UnzipRiskFiles(data.File("in.zip")));
  EXPECT_EQ(RiskDataDir::Keys(), Names{"OLD"});
  EXPECT_EQ(kx_deprecated_core_ns::TLGetUpdateCounter(), 3);
  EXPECT_EQ(data.Names(), before);
  EXPECT_FALSE(LeftoverFolder(data));
}

TEST_F(RiskFiles, ASmallArchiveIsTakenWhenUnzipWritesMoreOfItsOwnThanItLists) {
  const std::string bytes = PeerArchive(root.Path() / "peer");
  RiskDataDir data(root.Path() / "data");
  data.Write({"OLD"}, 3);
  kx_test::WriteText(data.File("in.zip"), bytes);
  kx_server_test::FakePrograms fake;
  // 8 KiB of messages before the unpack, then the real program (the rest of PATH).
  fake.Add("unzip",
           "case \"$1\" in -Z*) ;; *) head -c 8192 /dev/zero | tr '\\0' w >&2 || exit 1 ;; esac\n"
           "PATH=\"${PATH#*:}\" exec unzip \"$@\"");
  EXPECT_TRUE(kx_server_ns::UnzipRiskFiles(data.File("in.zip")));
  EXPECT_EQ(RiskDataDir::Keys(), Names{"ABC"});
  EXPECT_FALSE(LeftoverFolder(data));
}

// An install says in the audit, as the peer's period, which traders held here it replaced by a
// different risk file or removed: a change stored here and not at the peer is never lost
// silently. A trader whose file is the same, or who is new, is not named.
TEST_F(RiskFiles, AnInstallAuditsTheTradersItReplacedOrRemoved) {
  const std::string bytes = PeerArchive(root.Path() / "peer", {"ABC", "DEF", "GHI"});
  RiskDataDir data(root.Path() / "data");
  data.Write({"ABC", "GHI", "OLD"}, 3);
  kx_test::WriteText(data.File("ABC.rsk"), "stored here");
  kx_test::WriteText(data.File("in.zip"), bytes);
  kx_server_ns::UnpackedRiskFiles unpacked = kx_server_ns::UnpackRiskFiles(data.File("in.zip"));
  ASSERT_TRUE(kx_server_ns::InstallRiskFiles(unpacked, ::inet_addr("10.1.2.3")));
  EXPECT_EQ(RiskDataDir::Keys(), (Names{"ABC", "DEF", "GHI"}));
  const std::string audit = kx_test::FilesText(root.Path() / "data", "_Risk_Audit_");
  EXPECT_NE(audit.find("Risk Params updated by Velmserver: 10.1.2.3"), std::string::npos) << audit;
  EXPECT_NE(audit.find("Replaced Trader: ABC by the risk files of 10.1.2.3"), std::string::npos)
      << audit;
  EXPECT_NE(audit.find("Removed Trader: OLD by the risk files of 10.1.2.3"), std::string::npos)
      << audit;
  for (const char* other : {"DEF", "GHI"})
    EXPECT_EQ(audit.find(std::string(": ") + other), std::string::npos) << audit;
}

// Whether the main log's file held the line naming lost changes when the record went.
bool g_saidBeforeForgotten = false;
void NoteWhetherSaid(const char* step) {
  if (std::string(step) == "forgot")
    g_saidBeforeForgotten = CapturedLogs::Instance().MainWritten().find(
                                "replace changes acknowledged here") != std::string::npos;
}

// An install says the changes acknowledged here that the peer's files lack, and the line is in
// the main log's file before the record of them goes, so that no kill between the two loses
// both. Trader keys are told apart as the table tells them (byte by byte): a trader whose key
// differs only in case from a peer's is removed, said, audited and its file moved aside. A
// trader whose file differs from the peer's only in the stamp this server put on it is neither
// replaced, said nor compared as different.
TEST_F(RiskFiles, AnInstallSaysFirstTheChangesThePeersFilesLack) {
  const std::string bytes = PeerArchive(root.Path() / "peer", {"ABC", "DEF", "MGAB1"});
  RiskDataDir data(root.Path() / "data");
  data.Write({"ABC", "DEF", "MGab1"}, 3);
  // ABC stamped here at another moment; DEF with another credit limit.
  kx_deprecated_core_ns::TLFindTrader("ABC")->stCreditLimit.stTime.m_second += 3;
  ASSERT_EQ(kx_deprecated_core_ns::TLWriteTraderLimitFile("ABC"), 1);
  kx_deprecated_core_ns::TLFindTrader("DEF")->stCreditLimit.iCredit = 9;
  ASSERT_EQ(kx_deprecated_core_ns::TLWriteTraderLimitFile("DEF"), 1);
  std::string reason;
  for (const char* key : {"ABC", "DEF", "MGab1"})
    ASSERT_TRUE(kx_server_ns::NoteChangeAcknowledgedHere(key, reason)) << reason;
  kx_test::WriteText(data.File("in.zip"), bytes);
  kx_server_ns::UnpackedRiskFiles unpacked = kx_server_ns::UnpackRiskFiles(data.File("in.zip"));
  ASSERT_TRUE(unpacked.ok);
  EXPECT_EQ(kx_server_ns::DifferingTraders(unpacked), (Names{"DEF", "MGAB1", "MGab1"}));

  g_saidBeforeForgotten = false;
  kx_server_ns::SetReplicationStepHook(&NoteWhetherSaid);
  ASSERT_TRUE(kx_server_ns::InstallRiskFiles(unpacked, ::inet_addr("10.1.2.3")));
  kx_server_ns::SetReplicationStepHook(nullptr);
  EXPECT_TRUE(g_saidBeforeForgotten);
  const std::string said =
      "Risk files of VS 10.1.2.3 at update count 12 replace changes acknowledged here at 3: "
      "traders DEF, MGab1";
  EXPECT_TRUE(CapturedLogs::Instance().WaitFor(said));
  const std::string text = CapturedLogs::Instance().Text();
  EXPECT_EQ(text.find(said + ","), std::string::npos) << text;
  EXPECT_EQ(RiskDataDir::Keys(), (Names{"ABC", "DEF", "MGAB1"}));
  EXPECT_TRUE(fs::exists(data.File("OldRskFiles/MGab1.rsk")));
  EXPECT_FALSE(fs::exists(data.File("MGab1.rsk")));
  EXPECT_FALSE(fs::exists(data.File(kx_server_ns::kAcknowledgedTradersFile)));
  const std::string audit = kx_test::FilesText(root.Path() / "data", "_Risk_Audit_");
  EXPECT_NE(audit.find("Replaced Trader: DEF by"), std::string::npos) << audit;
  EXPECT_NE(audit.find("Removed Trader: MGab1 by"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("Trader: ABC"), std::string::npos) << audit;
}

// The unpack as a receive runs it: on a thread of its own, taken on the receive loop. A peer's
// files that arrive while a client's change runs are kept, checked, until the change has ended:
// loaded at once they would replace the change's trader half-way. An archive asked for before a
// change was stored here never replaces it, however far ahead the peer is, whether the change
// was stored while the archive was fetched or while it was kept: it is dropped (not refused) and
// the next resync fetches afresh. Either way the archive goes and the receive lock is given back.
TEST_F(RiskFiles, AnArchiveIsNeverTakenOverAChangeStoredAfterItWasAskedFor) {
  kx_server_test::MessagingFixture messaging;
  ASSERT_TRUE(messaging.ready);
  const std::string bytes = PeerArchive(root.Path() / "peer");
  RiskFileLock& lock = RiskFileLock::Instance();
  kx_server_ns::Timeout change(*messaging.session);
  kx_server_ns::GetServerState().trdLimitVmrTimeout = &change;

  enum Stored { kNone, kWhileFetched, kWhileKept };
  const struct {
    const char* what;
    Stored stored;
    Names keys;
    int32_t counter;
  } cases[] = {
      {"no change stored meanwhile: taken once the change ends", kNone, {"ABC"}, 12},
      {"a change stored while the archive was fetched", kWhileFetched, {"OLD"}, 4},
      {"a change stored while the archive was kept, the peer far ahead", kWhileKept, {"OLD"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RiskDataDir data(root.Path() / ("data" + std::to_string(c.stored)));
    data.Write({"OLD"}, 3);
    kx_test::WriteText(data.File("in.zip"), bytes);
    std::string reason;
    std::string stored;  // the risk file as the change stored it
    const auto storeChange = [&] {
      ASSERT_EQ(kx_deprecated_core_ns::TLSaveTraderChange("OLD", reason), 1) << reason;
      stored = kx_test::ReadText(data.File("OLD.rsk"));
    };
    change.Arm();
    ASSERT_TRUE(lock.TryLockReceiving());
    if (c.stored == kWhileFetched) storeChange();
    // Asked for at counter 3, the peer at 12.
    ASSERT_TRUE(
        kx_server_ns::StartRiskFileUnpack(data.File("in.zip"), {0x0900007F, 12, 3, kPeerInbox}));
    EXPECT_TRUE(
        CapturedLogs::Instance().WaitFor("Risk files of " + data.File("in.zip") +
                                         " kept until the client's limit change has ended"));
    EXPECT_EQ(RiskDataDir::Keys(), Names{"OLD"});
    EXPECT_TRUE(fs::exists(data.File("in.zip")));
    EXPECT_TRUE(kx_server_ns::RiskFileUnpackPending());
    EXPECT_TRUE(lock.Receiving());

    if (c.stored == kWhileKept) storeChange();
    change.Cancel();
    kx_server_ns::ClientChangeEnded();
    EXPECT_TRUE(kx_test::WaitUntil([] { return !kx_server_ns::RiskFileUnpackPending(); }));
    EXPECT_EQ(RiskDataDir::Keys(), c.keys);
    EXPECT_EQ(kx_deprecated_core_ns::TLGetUpdateCounter(), c.counter);
    if (c.stored != kNone) {
      EXPECT_EQ(kx_test::ReadText(data.File("OLD.rsk")), stored);
      EXPECT_TRUE(CapturedLogs::Instance().WaitFor(
          "Risk files of " + data.File("in.zip") +
          " not loaded: changes were stored here since they were asked for (update count 3 "
          "then, 4 now)"));
    }
    EXPECT_FALSE(fs::exists(data.File("in.zip")));
    EXPECT_FALSE(LeftoverFolder(data));
    EXPECT_FALSE(lock.Receiving());
    EXPECT_FALSE(kx_server_ns::RiskFilesRefused(0x0900007F, kPeerInbox, 12));
  }
  change.MarkExpired();
  change.Close();
  kx_server_ns::GetServerState().trdLimitVmrTimeout = nullptr;
}

// No session takes the unpack's post here, as when a post is lost: the watchdog's call takes
// the finished unpack all the same, and gives the receive lock back. An archive whose list (12)
// carries a lower counter than advertised is taken when it is newer than this server, and
// otherwise refused there and remembered, until the inbox advertises the counter that list
// carried (anyone can send an advertisement naming the inbox).
TEST_F(RiskFiles, AFinishedUnpackIsTakenAtTheWatchdogTickWhenItsPostIsLost) {
  const std::string bytes = PeerArchive(root.Path() / "peer");
  RiskFileLock& lock = RiskFileLock::Instance();
  const struct {
    int32_t advertised;
    int32_t own;
    Names keys;
    bool refused;
  } cases[] = {{12, 3, {"ABC"}, false}, {13, 3, {"ABC"}, false}, {13, 12, {"OLD"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.advertised) + " advertised, " + std::to_string(c.own) + " here");
    RiskDataDir data(root.Path() /
                     ("data" + std::to_string(c.advertised) + "-" + std::to_string(c.own)));
    data.Write({"OLD"}, c.own);
    kx_test::WriteText(data.File("in.zip"), bytes);
    ASSERT_TRUE(lock.TryLockReceiving());
    ASSERT_TRUE(kx_server_ns::StartRiskFileUnpack(data.File("in.zip"),
                                                  {0x0900007F, c.advertised, c.own, kPeerInbox}));
    EXPECT_TRUE(CapturedLogs::Instance().WaitFor("Risk files of " + data.File("in.zip") +
                                                 " wait for the next watchdog tick"));
    EXPECT_TRUE(kx_server_ns::RiskFileUnpackPending());
    kx_server_ns::ApplyKeptRiskFiles();
    EXPECT_FALSE(kx_server_ns::RiskFileUnpackPending());
    EXPECT_FALSE(lock.Receiving());
    EXPECT_EQ(RiskDataDir::Keys(), c.keys);
    EXPECT_FALSE(fs::exists(data.File("in.zip")));
    EXPECT_EQ(kx_server_ns::RiskFilesRefused(0x0900007F, kPeerInbox, c.advertised), c.refused);
    // Advertisements of other counters, or on other inboxes, leave the refusal; one of the
    // list's own counter on that inbox ends it.
    for (const auto& [inbox, counter] : {std::pair<std::string, int32_t>{kPeerInbox, 13},
                                         {"KXTEST.OTHER.INBOX", 12},
                                         {kPeerInbox, 11}})
      kx_server_ns::ForgetOutrunRiskFileRefusals(0x0900007F, inbox, counter);
    EXPECT_EQ(kx_server_ns::RiskFilesRefused(0x0900007F, kPeerInbox, c.advertised), c.refused);
    kx_server_ns::ForgetOutrunRiskFileRefusals(0x0900007F, kPeerInbox, 12);
    EXPECT_FALSE(kx_server_ns::RiskFilesRefused(0x0900007F, kPeerInbox, c.advertised));
  }
  // A refusal on the archive's own merits carries no list counter: no advertisement ends it,
  // not even one of 0xFFFFFFFF (-1 as the server reads it).
  kx_server_ns::RememberRefusedRiskFiles({0x0900007F, 14, 3, kPeerInbox});
  for (const int32_t counter : {-1, 0, 3, 14})
    kx_server_ns::ForgetOutrunRiskFileRefusals(0x0900007F, kPeerInbox, counter);
  EXPECT_TRUE(kx_server_ns::RiskFilesRefused(0x0900007F, kPeerInbox, 14));
  EXPECT_TRUE(CapturedLogs::Instance().WaitFor(
      ": its traders list carries update count 12, 13 advertised"));
  kx_server_ns::ForgetRefusedRiskFiles();
}

// An archive is checked whole before anything of it replaces a file: every trader its list
// names needs a risk file that loads as that trader. A refused one leaves the database, the
// counter and the files as they were; the receive path removes it and does not fetch the same
// counter of that peer again.
TEST_F(RiskFiles, AnArchiveWhoseListNamesATraderWithoutALoadableRiskFileIsRefused) {
  RiskDataDir peer(root.Path() / "peer");
  peer.Write({"ABC", "DEF"}, 12);
  const std::string abc = kx_test::ReadText(peer.File("ABC.rsk"));
  const std::string def = kx_test::ReadText(peer.File("DEF.rsk"));
  const std::string list = kx_test::ReadText(peer.File("KXTraders_PROD.dat"));
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> members;
    std::string reason;
  } cases[] = {
      {"a listed trader without a risk file",
       {{"ABC.rsk", abc}, {"KXTraders_PROD.dat", list}},
       "no risk file for the listed trader DEF"},
      {"a risk file that does not decode",
       {{"ABC.rsk", abc}, {"DEF.rsk", "garbage"}, {"KXTraders_PROD.dat", list}},
       "the risk file of the listed trader DEF does not load"},
      {"a risk file of another trader",
       {{"ABC.rsk", abc}, {"DEF.rsk", abc}, {"KXTraders_PROD.dat", list}},
       "the risk file of the listed trader DEF does not load, it holds another trader"},
      {"no traders list", {{"ABC.rsk", abc}, {"DEF.rsk", def}}, "it holds no traders list"},
      {"a cut traders list",
       {{"ABC.rsk", abc}, {"DEF.rsk", def}, {"KXTraders_PROD.dat", "4\n12\n3\nA; B; C; "}},
       "the traders list is cut"},
      {"a damaged line in the traders list",
       {{"ABC.rsk", abc},
        {"DEF.rsk", def},
        {"KXTraders_PROD.dat", "4\n12\n2\nA; B; C; \nD; E; F; G; \n"}},
       "the traders list has a damaged line"},
      // Unzip strips the "../" and would write it as the list.
      {"a traders list named with a path",
       {{"ABC.rsk", abc}, {"DEF.rsk", def}, {"../KXTraders_PROD.dat", list}},
       "its member ../KXTraders_PROD.dat has a path"},
      {"a member in a folder",
       {{"ABC.rsk", abc}, {"DEF.rsk", def}, {"KXTraders_PROD.dat", list}, {"sub/XYZ.rsk", "x"}},
       "its member sub/XYZ.rsk has a path"},
  };
  RiskDataDir data(root.Path() / "data");
  data.Write({"OLD"}, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kx_server_test::ZipBuilder zip;
    for (const auto& [name, bytes] : c.members) zip.AddFile(name, bytes);
    kx_test::WriteText(data.File("in.zip"), zip.Bytes());
    const Names before = data.Names();
    EXPECT_FALSE(kx_server_ns::UnzipRiskFiles(data.File("in.zip")));
    EXPECT_TRUE(CapturedLogs::Instance().WaitFor("Refused the risk files archive " +
                                                 data.File("in.zip") + ": " + c.reason));
    EXPECT_EQ(RiskDataDir::Keys(), Names{"OLD"});
    EXPECT_EQ(kx_deprecated_core_ns::TLGetUpdateCounter(), 3);
    EXPECT_EQ(data.Names(), before);
  }

  // Through the receive path.
  kx_server_test::MessagingFixture messaging;
  ASSERT_TRUE(messaging.ready);
  RiskFileLock& lock = RiskFileLock::Instance();
  ASSERT_TRUE(lock.TryLockReceiving());
  ASSERT_TRUE(
      kx_server_ns::StartRiskFileUnpack(data.File("in.zip"), {0x0900007F, 12, 3, kPeerInbox}));
  EXPECT_TRUE(kx_test::WaitUntil([] { return !kx_server_ns::RiskFileUnpackPending(); }));
  EXPECT_FALSE(fs::exists(data.File("in.zip")));
  EXPECT_FALSE(lock.Receiving());
  EXPECT_TRUE(kx_server_ns::RiskFilesRefused(0x0900007F, kPeerInbox, 12));
  EXPECT_FALSE(kx_server_ns::RiskFilesRefused(0x0900007F, kPeerInbox, 13));
  EXPECT_FALSE(kx_server_ns::RiskFilesRefused(0x0A00007F, kPeerInbox, 12));
  // Another inbox under the same address is another source.
  EXPECT_FALSE(kx_server_ns::RiskFilesRefused(0x0900007F, "KXTEST.OTHER.INBOX", 12));
  EXPECT_EQ(RiskDataDir::Keys(), Names{"OLD"});
  kx_server_ns::ForgetRefusedRiskFiles();
}

// An archive is refused only for a fault of its own, never because this server's data folder
// could not take it: a full folder cuts the files unzip writes, and unzip, or the check of what
// it wrote, then fails as for a damaged archive. Such an unpack is not refused (the next resync
// fetches the archive again) whether the folder was short before the unpack or filled while
// unzip ran; once the folder has room the same archive is taken.
TEST_F(RiskFiles, AnArchiveTheDataFolderCannotTakeIsNotRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs on the data folder";
  Names keys;
  for (int i = 0; i < 12; ++i) keys.push_back("AB" + std::to_string(100 + i));
  const std::string bytes = PeerArchive(root.Path() / "peer", keys);
  const fs::path dir = root.Path() / "data";
  fs::create_directories(dir);
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  RiskDataDir data(dir);
  data.Write({"OLD"}, 3);
  kx_test::WriteText(data.File("in.zip"), bytes);
  const Names before = data.Names();
  // Files of under the unpack's file-size bound, until the folder is full.
  const std::string fill =
      "i=0; while [ $i -lt 64 ] && head -c 60000 /dev/zero > fill$i; do i=$((i+1)); done; ";
  const std::string real = "PATH=\"${PATH#*:}\" unzip \"$@\"";
  const struct {
    const char* what;
    bool fullBefore;
    std::string unpack;  // the unpack's program (listings run the real one)
  } cases[] = {
      {"full before, unzip ends a failed write as for a damaged archive", true,
       real + " || exit 2"},
      {"filled while unzip runs, it ends as for a damaged archive", false,
       fill + real + " || exit 2"},
      {"filled while unzip runs, it reports success over cut files", false,
       fill + real + "; exit 0"},
  };
  kx_server_test::FakePrograms fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fullBefore) {
      kx_test::WriteText(data.File("filler"), std::string(1 << 20, 'x'));  // cut at the full size
      ASSERT_GT(fs::file_size(data.File("filler")), 0u);
    }
    fake.Add("unzip",
             "case \"$1\" in -Z*) PATH=\"${PATH#*:}\" exec unzip \"$@\" ;; esac\n" + c.unpack);
    const kx_server_ns::UnpackedRiskFiles unpacked =
        kx_server_ns::UnpackRiskFiles(data.File("in.zip"));
    EXPECT_FALSE(unpacked.ok);
    EXPECT_FALSE(unpacked.refused);
    EXPECT_TRUE(CapturedLogs::Instance().WaitFor("Risk files archive " + data.File("in.zip") +
                                                 " not taken ("));
    EXPECT_EQ(RiskDataDir::Keys(), Names{"OLD"});
    EXPECT_EQ(kx_deprecated_core_ns::TLGetUpdateCounter(), 3);
    for (const std::string& name : data.Names())
      if (name == "filler" || name.rfind("fill", 0) == 0) fs::remove(data.File(name));
    EXPECT_EQ(data.Names(), before);
  }
  // With room again, the same archive is taken.
  fake.Add("unzip", "PATH=\"${PATH#*:}\" exec unzip \"$@\"");
  kx_server_ns::UnpackedRiskFiles unpacked = kx_server_ns::UnpackRiskFiles(data.File("in.zip"));
  EXPECT_TRUE(unpacked.ok);
  EXPECT_TRUE(kx_server_ns::InstallRiskFiles(unpacked));
  EXPECT_EQ(RiskDataDir::Keys(), keys);
}

// The listing is read before anything is unpacked: an archive listing more files or bytes than
// the caps never reaches unzip's unpacking, even when each of its files is small.
TEST_F(RiskFiles, AnArchiveListingTooManyFilesOrBytesIsNotUnpacked) {
  RiskDataDir peer(root.Path() / "peer");
  peer.Write({"ABC"}, 12);
  kx_server_test::ZipBuilder zip;
  for (const char* name : {"ABC.rsk", "KXTraders_PROD.dat"})
    zip.AddFile(name, kx_test::ReadText(peer.File(name)));
  for (const char* name : {"F1.rsk", "F2.rsk", "F3.rsk"}) zip.AddFile(name, std::string(2000, 'x'));

  RiskDataDir data(root.Path() / "data");
  data.Write({"OLD"}, 3);
  kx_test::WriteText(data.File("in.zip"), zip.Bytes());
  const Names before = data.Names();
  // Every unpacking run of unzip leaves a mark; listings pass through.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const std::string unpacked = root.File("unpacked");
  kx_server_test::FakePrograms fake;
  fake.Add("unzip", "case \"$1\" in -Z*) ;; *) touch '" + unpacked + "' ;; esac\nPATH='" + path +
                        "' exec unzip \"$@\"");
  const struct {
    uint64_t bytes;
    uint64_t files;
  } caps[] = {{5000, 100}, {1u << 20, 4}};
  for (const auto& cap : caps) {
    SCOPED_TRACE(cap.files);
    EXPECT_FALSE(kx_server_ns::UnzipRiskFiles(data.File("in.zip"), cap.bytes, cap.files));
    EXPECT_FALSE(fs::exists(unpacked));
    EXPECT_EQ(RiskDataDir::Keys(), Names{"OLD"});
    EXPECT_EQ(data.Names(), before);
  }
  EXPECT_TRUE(CapturedLogs::Instance().WaitFor(
      "Refused the risk files archive " + data.File("in.zip") + ": 5 files, ", 2));
  // Within both caps it is unpacked.
  EXPECT_TRUE(kx_server_ns::UnzipRiskFiles(data.File("in.zip"), 1u << 20, 5));
  EXPECT_TRUE(fs::exists(unpacked));
  EXPECT_EQ(RiskDataDir::Keys(), Names{"ABC"});
}

uint32_t Get32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint32_t Get16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Writes into every entry of a zip archive (central and local records) an uncompressed size of
// `size`, so that its listing understates what unzip writes.
std::string UnderstateSizes(std::string zip, uint32_t size) {
  const size_t end = zip.size() - 22;  // the end record, without a comment
  EXPECT_EQ(Get32(zip, end), 0x06054b50u);
  size_t at = Get32(zip, end + 16);
  for (uint32_t n = Get16(zip, end + 10); n > 0; --n) {
    EXPECT_EQ(Get32(zip, at), 0x02014b50u);
    Put32(zip, at + 24, size);
    Put32(zip, Get32(zip, at + 42) + 22, size);
    at += 46 + Get16(zip, at + 28) + Get16(zip, at + 30) + Get16(zip, at + 32);
  }
  return zip;
}

// An archive whose listing understates its files: refused once unzip would write more than it
// listed, even far under the cap, counted byte by byte before anything of it reaches the disk.
TEST_F(RiskFiles, AnUnpackThatOutgrowsItsListingIsStopped) {
  const struct {
    const char* what;
    int files;
    uint64_t size;
    uint32_t listed;
    uint64_t cap;
    const char* line;
  } cases[] = {
      {"many files, each under the cap, all past it", 40, (1u << 20) - 4096, 100, 1u << 20,
       ": more than 4000 bytes unpacked"},
      {"one file far past its listing, under the cap", 1, 8u << 20, 1000,
       kx_server_ns::kMaxUnpackedBytes, ": more than 1000 bytes unpacked"},
      {"many files of 64 KiB listed at a byte each", 2000, 64u << 10, 1,
       kx_server_ns::kMaxUnpackedBytes, ": more than 2000 bytes unpacked"},
  };
  RiskDataDir data(root.Path() / "data");
  data.Write({"OLD"}, 3);
  // Each run of unzip noted by its first argument: none unpacks into a folder ("-o").
  kx_server_test::FakePrograms fake;
  const std::string runs = root.File("runs");
  fake.Add("unzip", "echo \"$1\" >> '" + runs + "'\nPATH=\"${PATH#*:}\" exec unzip \"$@\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path source = root.Path() / "source";
    fs::remove_all(source);
    fs::create_directories(source);
    for (int i = 0; i < c.files; ++i) {
      const fs::path file = source / ("F" + std::to_string(i) + ".rsk");
      kx_test::WriteText(file, "");
      fs::resize_file(file, c.size);  // zeros, without the disk space
    }
    fs::remove(root.File("lie.zip"));
    ASSERT_EQ(std::system(("cd '" + source.string() + "' && zip -q -1 ../lie.zip *.rsk").c_str()),
              0);
    kx_test::WriteText(data.File("lie.zip"),
                       UnderstateSizes(kx_test::ReadText(root.File("lie.zip")), c.listed));
    const Names before = data.Names();
    EXPECT_FALSE(kx_server_ns::UnzipRiskFiles(data.File("lie.zip"), c.cap));
    EXPECT_TRUE(CapturedLogs::Instance().WaitFor("Refused the risk files archive " +
                                                 data.File("lie.zip") + c.line));
    EXPECT_EQ(RiskDataDir::Keys(), Names{"OLD"});
    EXPECT_EQ(data.Names(), before);
    EXPECT_EQ(kx_test::ReadText(runs).find("-o"), std::string::npos) << kx_test::ReadText(runs);
  }
}

// The received archive: under a temporary name until it is whole, never past its limit.
TEST_F(RiskFiles, AReceivedArchiveIsPutInPlaceOnlyWholeAndWithinItsLimit) {
  RiskDataDir data(root.Path() / "data");
  const std::string block(2048, 'z');
  const struct {
    int blocks;
    bool commit;
    bool placed;
  } cases[] = {{2, true, true}, {3, true, false}, {1, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    {
      kx_server_ns::ReceivedArchive archive(data.File("in.zip"), 5000);
      ASSERT_TRUE(archive.IsOpen());
      for (int i = 0; i < c.blocks; ++i) archive.Stream().write(block.data(), block.size());
      EXPECT_EQ(archive.Overrun(), c.blocks == 3);
      EXPECT_EQ(archive.Stream().good(), c.blocks < 3);
      // Nothing under the final name while it arrives.
      EXPECT_FALSE(fs::exists(data.File("in.zip")));
      if (c.commit) {
        EXPECT_EQ(archive.Commit(), c.placed);
      }
    }
    if (c.placed) {
      EXPECT_EQ(fs::file_size(data.File("in.zip")), 4096u);
      EXPECT_EQ(data.Names(), Names{"in.zip"});
      fs::remove(data.File("in.zip"));
    } else {
      EXPECT_TRUE(data.Names().empty());
    }
  }
}

TEST_F(RiskFiles, AStartRemovesThePrivateFoldersAndReceivedArchivesAKilledRunLeft) {
  RiskDataDir data(root.Path() / "data");
  for (const char* name : {".riskfiles-Ab12Cd", ".riskfiles-other", "keep"}) {
    fs::create_directory(data.File(name));
    kx_test::WriteText(data.File(std::string(name) + "/ABC.rsk"), "unpacked");
  }
  kx_test::WriteText(data.File(".riskfiles-Zz99Yy"), "a file, not a folder");
  const auto later = fs::file_time_type::clock::now() + std::chrono::minutes(1);
  // A folder made after the start belongs to this run.
  EXPECT_TRUE(kx_server_ns::RemoveLeftoverRiskFileFolders(data.Path().string(),
                                                          later - std::chrono::hours(1))
                  .empty());
  EXPECT_EQ(kx_server_ns::RemoveLeftoverRiskFileFolders(data.Path().string(), later),
            Names{".riskfiles-Ab12Cd"});
  EXPECT_EQ(data.Names(), (Names{".riskfiles-Zz99Yy", ".riskfiles-other", "keep"}));

  // A received archive a killed run neither took nor refused; a sender's archive stays.
  for (const char* name : {"Riskfiles_2026-12-16-3600.zip", "RiskFiles_9.zip"})
    kx_test::WriteText(data.File(name), "archive");
  EXPECT_EQ(kx_server_ns::RemoveLeftoverReceivedArchives(data.Path().string(), later),
            Names{"Riskfiles_2026-12-16-3600.zip"});
  EXPECT_EQ(data.Names(),
            (Names{".riskfiles-Zz99Yy", ".riskfiles-other", "RiskFiles_9.zip", "keep"}));
}

// A risk file is its trader's only under the trader's key exactly: one whose name differs in
// case, in its name or its extension, is another trader's or nobody's, and moves aside.
TEST_F(RiskFiles, OrphanedRiskFilesMoveAsideUnlessNamedExactlyByTheirTrader) {
  RiskDataDir data(root.Path() / "data");
  kx_server_ns::MoveOrphanedRiskFiles();
  EXPECT_TRUE(CapturedLogs::Instance().WaitFor(
      "Unable to find the first .rsk file during attempt to move orphaned .rsk files."));

  data.Write({"ABC", "DEF", "GHI"}, 1);
  fs::rename(data.File("ABC.rsk"), data.File("abc.rsk"));
  fs::rename(data.File("DEF.rsk"), data.File("DEF.RSK"));
  kx_test::WriteText(data.File("XYZ.rsk"), "new orphan");
  fs::create_directory(data.File("OldRskFiles"));
  kx_test::WriteText(data.File("OldRskFiles/XYZ.rsk"), "old copy");
  const size_t moved = CapturedLogs::Instance().Count("Moving orphaned .rsk files completed.");
  kx_server_ns::MoveOrphanedRiskFiles();
  EXPECT_EQ(data.Names(), (Names{"GHI.rsk", "KXTraders_PROD.dat", "OldRskFiles"}));
  EXPECT_TRUE(fs::exists(data.File("OldRskFiles/abc.rsk")));
  EXPECT_TRUE(fs::exists(data.File("OldRskFiles/DEF.RSK")));
  EXPECT_EQ(kx_test::ReadText(data.File("OldRskFiles/XYZ.rsk")), "new orphan");
  EXPECT_TRUE(CapturedLogs::Instance().WaitFor("Moving orphaned .rsk files completed.", moved + 1));
  const std::string text = CapturedLogs::Instance().Text();
  EXPECT_NE(text.find("Starting to move orphaned .rsk files..."), std::string::npos);
  EXPECT_NE(text.find("Moved 3 orphaned .rsk files from " + data.Path().string() + "/ to " +
                      data.File("OldRskFiles")),
            std::string::npos);
}

TEST_F(RiskFiles, AReceiveIsRefusedWhileSendingOrReceivingAndKeepsNoLock) {
  RiskDataDir data(root.Path() / "data");
  RiskFileLock& lock = RiskFileLock::Instance();
  for (bool receiving : {false, true}) {
    SCOPED_TRACE(receiving);
    ASSERT_TRUE(receiving ? lock.TryLockReceiving() : lock.TryLockSending());
    EXPECT_FALSE((new kx_server_ns::ReceiveRiskFiles)->Request({0x0100007F, "KXTEST.NOBODY"}));
    EXPECT_EQ(kx_server_ns::ReceiveRiskFiles::LiveCount(), 0u);
    EXPECT_TRUE(data.Names().empty());  // no archive was created
    // The refused receiver released nothing of the lock it never held.
    EXPECT_EQ(lock.Receiving(), receiving);
    EXPECT_EQ(lock.Sends(), receiving ? 0 : 1);
    receiving ? lock.UnlockReceiving() : lock.UnlockSending();
  }
  EXPECT_TRUE(CapturedLogs::Instance().WaitFor(
      "Unable to lock for receiving risk files, reason: currently sending", 2));
}

// A requester that takes the set-up answer and the first block and never acknowledges, as a
// program naming a known peer may; Finish acknowledges the last block, which ends the send.
class SilentRequester : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject&,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable*,
              const kx_stream_ns::QELmInbox&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (reply != nullptr) m_stream = reply->GetSubject().ToString();
  }
  std::string Stream() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stream;
  }

 private:
  std::mutex m_lock;
  std::string m_stream;
};

// The send lock guards the zip, not the stream: requesters that ask again and again and never
// read keep no lock from a receive. One requester has one send at a time.
TEST_F(RiskFiles, ASendHoldsTheLockOnlyForItsSnapshotAndOneRequesterHasOneSend) {
  kx_server_test::MessagingFixture messaging;
  ASSERT_TRUE(messaging.ready);
  RiskDataDir data(root.Path() / "data");
  data.Write({"ABC"}, 7);
  kx_server_ns::SetRiskFilePeerCheck([](uint32_t) { return true; });
  RiskFileLock& lock = RiskFileLock::Instance();
  SilentRequester requesters[2];
  const char* addresses[2] = {"127.0.0.9", "127.0.0.10"};
  const auto ask = [&](int who) {
    kx_datastream_ns::DataStreamSetupRequest request;
    request.SetReceiverText((std::string("Velmserv on ") + addresses[who]).c_str());
    request.SetXferType(kx_server_ns::kRiskFileTransferType);
    const kx_stream_ns::QELmSubject reply(messaging.session->GetService(),
                                          "KXTEST.SILENT." + std::to_string(who));
    bool sent = false;
    kx_test::RunOnLoop(*messaging.session,
                       [&] { sent = (new kx_server_ns::SendRiskFiles)->Send(request, reply); });
    return sent;
  };
  for (int who : {0, 1})
    ASSERT_NE(
        messaging.session->CreateListener("KXTEST.SILENT." + std::to_string(who), requesters[who])
            .Entry(),
        nullptr);

  EXPECT_TRUE(ask(0));
  EXPECT_EQ(lock.Sends(), 0);
  EXPECT_TRUE(lock.TryLockReceiving());
  lock.UnlockReceiving();
  EXPECT_FALSE(ask(0));
  EXPECT_TRUE(CapturedLogs::Instance().WaitFor(
      "Refused risk files request from Velmserv on 127.0.0.9: a send to it runs"));
  EXPECT_TRUE(ask(1));
  EXPECT_EQ(kx_server_ns::SendRiskFiles::LiveCount(), 2u);
  EXPECT_EQ(lock.Sends(), 0);

  // The archive is one block: its acknowledgement ends each send.
  for (SilentRequester& requester : requesters) {
    ASSERT_TRUE(kx_test::WaitUntil([&] { return !requester.Stream().empty(); }));
    datastream_internal_ns::DataStreamAck last(datastream_internal_ns::DataStreamAck::kComplete, 0);
    messaging.session->CreateSender(requester.Stream()).Send(last);
  }
  EXPECT_TRUE(kx_test::WaitUntil([] { return kx_server_ns::SendRiskFiles::LiveCount() == 0; }));
  EXPECT_TRUE(ask(0));  // its place is free again
  for (SilentRequester& requester : requesters) requester.CloseAndWait(true);
  kx_server_ns::SetRiskFilePeerCheck(nullptr);
}

// A requester that acknowledges every block but the last, as a receiver does, and counts the
// last blocks; Finish acknowledges the last one, on the sender that acknowledged the others.
class AckingRequester : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject&,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    using datastream_internal_ns::DataStreamData;
    const auto* block = dynamic_cast<const DataStreamData*>(object);
    if (block == nullptr || reply == nullptr) return;
    if (block->m_code == DataStreamData::kMore) {
      datastream_internal_ns::DataStreamAck next(datastream_internal_ns::DataStreamAck::kNext,
                                                 block->m_seq);
      reply->Send(next);
      return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_reply = *reply;
    ++m_lasts;
  }
  void Finish() {
    datastream_internal_ns::DataStreamAck last(datastream_internal_ns::DataStreamAck::kComplete, 0);
    std::lock_guard<std::mutex> lock(m_lock);
    m_reply.Send(last);
  }
  int Lasts() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lasts;
  }

 private:
  std::mutex m_lock;
  kx_stream_ns::QELmSender m_reply;
  int m_lasts = 0;
};

// Starts a send for each message, as the server's inbox listener does, and keeps the results.
class SendOnRequest : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  explicit SendOnRequest(const kx_stream_ns::QELmSubject& reply) : m_reply(reply) {}
  void onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject&,
              kx_stream_ns::QELmSender*, kx_stream_ns::Streamable*,
              const kx_stream_ns::QELmInbox&) override {
    kx_datastream_ns::DataStreamSetupRequest request;
    request.SetReceiverText("Velmserv on 127.0.0.11");
    request.SetXferType(kx_server_ns::kRiskFileTransferType);
    const bool sent = (new kx_server_ns::SendRiskFiles)->Send(request, m_reply);
    std::lock_guard<std::mutex> lock(m_lock);
    m_results.push_back(sent);
  }
  std::vector<bool> Results() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_results;
  }

 private:
  kx_stream_ns::QELmSubject m_reply;
  std::mutex m_lock;
  std::vector<bool> m_results;
};

// A requester whose send ended and that asks again at once is served, though the ended send's
// inbox has not closed yet: the last acknowledgement and the new request wait on the loop
// together, as they do on a loaded host.
TEST_F(RiskFiles, ARequesterWhoseSendEndedIsServedAgainAtOnce) {
  kx_server_test::MessagingFixture messaging;
  ASSERT_TRUE(messaging.ready);
  RiskDataDir data(root.Path() / "data");
  data.Write({"ABC"}, 7);
  // Bytes that do not compress: the archive takes several blocks, so the acknowledgements have
  // found their way to the send's inbox before the last one.
  std::string noise(16 * 1024, '\0');
  uint32_t state = 12345;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  kx_test::WriteText(data.File("NOISE.rsk"), noise);
  kx_server_ns::SetRiskFilePeerCheck([](uint32_t) { return true; });
  AckingRequester requester;
  const kx_stream_ns::QELmSubject reply(messaging.session->GetService(), "KXTEST.AGAIN.REPLY");
  ASSERT_NE(messaging.session->CreateListener(reply.ToString(), requester).Entry(), nullptr);
  SendOnRequest server(reply);
  const std::string askSubject = "KXTEST.AGAIN.ASK";
  ASSERT_NE(messaging.session->CreateListener(askSubject, server).Entry(), nullptr);
  auto asks = messaging.session->CreateSender(askSubject);

  kx_datastream_ns::DataStreamSetupRequest any;
  asks.Send(any);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return requester.Lasts() == 1; }));
  ASSERT_EQ(server.Results(), std::vector<bool>{true});
  // Both go out while the loop is busy, so it takes them in turn.
  kx_test::RunOnLoop(*messaging.session, [&] {
    requester.Finish();
    asks.Send(any);
  });
  ASSERT_TRUE(kx_test::WaitUntil([&] { return server.Results().size() == 2; }));
  EXPECT_EQ(CapturedLogs::Instance().Count("Velmserv on 127.0.0.11: a send to it runs"), 0u);
  ASSERT_EQ(server.Results(), (std::vector<bool>{true, true}));

  ASSERT_TRUE(kx_test::WaitUntil([&] { return requester.Lasts() == 2; }));
  requester.Finish();
  EXPECT_TRUE(kx_test::WaitUntil([] { return kx_server_ns::SendRiskFiles::LiveCount() == 0; }));
  requester.CloseAndWait(true);
  server.CloseAndWait(true);
  kx_server_ns::SetRiskFilePeerCheck(nullptr);
}

// Runs a program that writes its pid and sleeps, in a process of its own that the test kills.
TEST(ArchiveProgramChild, RunsASleeper) {
  const char* pidFile = std::getenv("KX_ARCHIVE_PROGRAM_PID");
  if (pidFile == nullptr) GTEST_SKIP() << "started by AProgramDiesWithTheProcessThatStartedIt";
  std::string output;
  (void)kx_server_ns::RunArchiveProgram({"sh", "-c",
                                         std::string("echo $$ > '") + pidFile + ".tmp' && mv '" +
                                             pidFile + ".tmp' '" + pidFile + "' && exec sleep 120"},
                                        "/", 120000, 0, &output);
}

// A killed server leaves no unzip writing on into its data directory.
TEST(ArchiveProgram, AProgramDiesWithTheProcessThatStartedIt) {
  kx_test::TempDir dir;
  const std::string pidFile = dir.File("pid");
  const pid_t child =
      kx_test::SpawnSelf("ArchiveProgramChild.RunsASleeper", {"KX_ARCHIVE_PROGRAM_PID=" + pidFile});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return fs::exists(pidFile); }));
  const pid_t program = std::stoi(kx_test::ReadText(pidFile));
  ASSERT_TRUE(kx_test::ProcessRuns(program));
  ::kill(child, SIGKILL);
  EXPECT_TRUE(kx_test::WaitChild(child).m_signalled);
  EXPECT_TRUE(kx_test::WaitUntil([&] { return !kx_test::ProcessRuns(program); }));
  if (kx_test::ProcessRuns(program)) ::kill(program, SIGKILL);
}

}  // namespace
