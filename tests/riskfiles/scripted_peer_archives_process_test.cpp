// The velmserv program fetching risk files by data stream from a scripted peer: the peer is this
// test process, which publishes status packets with a higher counter and serves, for each
// set-up request, the archive of its counter from a table. An archive whose list names a
// trader without a risk file is refused, leaves the database and counter as they were, goes
// from the data folder and is not fetched again; a good one is unpacked while the server keeps
// answering and broadcasting, and only the files its list names are taken. Replication never
// undoes a change stored here, retries local failures and remembers only verdicts on archives;
// a peer advertising more whose archive fails or is refused keeps no other peer out, nor does a
// program posing under a peer's address with an inbox of its own keep that peer out.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messages/server/data_stream_messages.h"
#include "messaging/api/qelm_sender.h"
#include "risk/test/risk_fixture.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_table.h"
#include "risk/traders_list_file.h"
#include "server/test/zip_builder.h"
#include "stream/trn_code_values.h"
#include "tests/velmserv/archive_serving_peer.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
namespace tl = kx_deprecated_core_ns;
using kx_test::WaitUntil;
using namespace kx_velmserv_test;

constexpr const char* kServerDotted = "127.0.0.1";
constexpr const char* kPeerDotted = "127.0.0.9";
constexpr const char* kPeerInbox = "KXTEST.ARCHIVES.INBOX";
// A second, honest peer, where a test has one.
constexpr const char* kHonestDotted = "127.0.0.8";
constexpr const char* kHonestInbox = "KXTEST.ARCHIVES.HONEST";
constexpr const char* kStatusSubject = "KXQEL.SrvSts.0";
constexpr uint32_t kRiskFileStreamFlag = 8;

// Serves each risk-file set-up request with the archive held for the counter it advertises.
class ArchiveServer : public ArchiveServingPeer {
 public:
  explicit ArchiveServer(const char* dotted = kPeerDotted) : ArchiveServingPeer(dotted) {}
  void Advertise(int32_t value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_counter = value;
  }
  void Hold(int32_t counter, std::string archive) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_archives[counter] = std::move(archive);
  }

 private:
  std::string Archive() override { return m_archives[m_counter]; }

  std::map<int32_t, std::string> m_archives;
};

class ScriptedPeerArchivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    UseDaemon(daemon);
  }
  void TearDown() override {
    server.CloseAndWait(true);
    if (honest) honest->CloseAndWait(true);
    session.Close();
    tl::TLClearTraderDatabase();
  }

  // The peer's side on the test thread until `done` holds: a status packet every 300 ms, and
  // `each` with it when given.
  bool ServePeer(const std::function<bool()>& done, const std::function<void()>& each = {}) {
    kx_stream_ns::QELmSender status = session.Session().CreateSender(kStatusSubject);
    const kx_stream_ns::QELmSubject inbox(session.Session().GetService(), kPeerInbox);
    auto last = std::chrono::steady_clock::time_point{};
    return WaitUntil(
        [&] {
          if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(300)) {
            kx_core_ns::Reply packet =
                RiskPeerStatus(kPeerDotted, server.Counter(), kRiskFileStreamFlag);
            status.SendWithReply(inbox, packet);
            if (each) each();
            last = std::chrono::steady_clock::now();
          }
          return done();
        },
        std::chrono::seconds(90));
  }

  // The server's status packets seen so far.
  size_t ServerBroadcasts() {
    return session.subscriber.Count([](const Seen& s) {
      if (s.subject != kStatusSubject || s.trnCode != 18005) return false;
      for (const auto& packet : s.packets)
        if (packet.srvAddr.s_addr == Address(kServerDotted)) return true;
      return false;
    });
  }
  size_t Validations() {
    return session.subscriber.On(kAdminSubject, kx_stream_ns::KX_TRDLIMIT_VALIDATION).size();
  }
  // The received archives in the server's data folder.
  static std::vector<std::string> Archives(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().rfind("Riskfiles_", 0) == 0)
        names.push_back(entry.path().filename().string());
    return names;
  }

  // unzip as the server finds it first on PATH: listings pass; an unpack ends once with the
  // status that "fail" holds when it exists, and waits, while "hold" exists, until the test
  // writes "release" (30 s at most), with its pid in "holding".
  void InstallUnzip(ServerRun& run) {
    const char* path = std::getenv("PATH");
    const std::string realPath = path != nullptr ? path : "/usr/bin:/bin";
    const std::string dir = programs.Path().string();
    const std::string real = "PATH='" + realPath + "' exec unzip \"$@\"\n";
    kx_test::WriteText(programs.File("unzip"),
                       "#!/bin/sh\n"
                       "case \"$1\" in -Z*) " +
                           real + " ;; esac\ncd '" + dir +
                           "' || exit 9\n"
                           "if [ -e fail ]; then s=$(cat fail); rm -f fail; exit $s; fi\n"
                           "if [ -e hold ]; then echo $$ > holding.tmp; mv holding.tmp holding; "
                           "i=0\n"
                           "  while [ ! -e release ] && [ $i -lt 600 ]; do sleep 0.05; "
                           "i=$((i+1)); done\n"
                           "fi\ncd \"$OLDPWD\"\n" +
                           real);
    ASSERT_EQ(::chmod(programs.File("unzip").c_str(), 0755), 0);
    run.AddEnvironment("PATH=" + dir + ":" + realPath);
  }
  // The peer's traders (M1/G1/T1 and the others given) in its folder at `counter`, zipped; the
  // list under `listName`.
  std::string PeerArchive(const std::vector<tl::LCTraderInfo>& traders, int32_t counter,
                          const std::string& listName = "KXTraders_UAT.dat") {
    fs::remove_all(peerDir.Path());
    fs::create_directories(peerDir.Path());
    environment.ActAs(peerDir.Path(), Address(kPeerDotted));
    tl::TLClearTraderDatabase();
    kx_server_test::ZipBuilder zip;
    for (const tl::LCTraderInfo& trader : traders) {
      EXPECT_EQ(tl::TLAddTrader(&trader), 1);
      const std::string key = std::string(trader.szMember) + trader.szGroup + trader.szTrader;
      EXPECT_EQ(tl::TLWriteTraderLimitFile(key.c_str()), 1);
      zip.AddFile(key + ".rsk", kx_test::ReadText(peerDir.Path() / (key + ".rsk")));
    }
    tl::TLSetUpdateCounter(counter);
    EXPECT_EQ(tl::TLWriteTradersFile(), 1);
    zip.AddFile(listName, kx_test::ReadText(peerDir.Path() / "KXTraders_UAT.dat"));
    tl::TLClearTraderDatabase();
    return zip.Bytes();
  }
  // A program naming the peer that asks for the server's risk files and never reads the stream.
  void AskForServerFiles() {
    const std::string inbox = ServerInbox();
    if (inbox.empty()) return;
    kx_datastream_ns::DataStreamSetupRequest request;
    request.SetReceiverText((std::string("Velmserv on ") + kPeerDotted).c_str());
    request.SetXferType(1);
    session.Session().CreateSender(inbox).SendWithReply(
        kx_stream_ns::QELmSubject(session.Session().GetService(), "KXTEST.ARCHIVES.NOBODY"),
        request);
  }
  // The server's data: trader ZZZ at counter 3.
  void WriteServerData(ServerRun& run) {
    environment.ActAs(run.Data(), Address(kServerDotted));
    const tl::LCTraderInfo stale = kx_risk_test::Trader("Z", "Z", "Z", "BO-ZZZ");
    ASSERT_EQ(tl::TLAddTrader(&stale), 1);
    tl::TLSetUpdateCounter(3);
    ASSERT_EQ(tl::TLWriteTraderLimitFile("ZZZ"), 1);
    ASSERT_EQ(tl::TLWriteTradersFile(), 1);
    tl::TLClearTraderDatabase();
  }
  // The server's inbox, from its status broadcasts.
  std::string ServerInbox() {
    for (const Seen& s : session.subscriber.All())
      if (s.subject == kStatusSubject && s.trnCode == 18005)
        for (const auto& packet : s.packets)
          if (packet.srvAddr.s_addr == Address(kServerDotted)) return s.replySubject.ToString();
    return {};
  }

  // Starts the server and answers as the scripted peer and the honest peer.
  void StartBesideTwoPeers(ServerRun& run) {
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitReady()) << run.AllText();
    ASSERT_TRUE(session.Open({kStatusSubject, "KXQEL.VS.VQ.>"}));
    ASSERT_NE(session.Session().CreateListener(kPeerInbox, server).Entry(), nullptr);
    ASSERT_NE(session.Session().CreateListener(kHonestInbox, *honest).Entry(), nullptr);
  }

  // The server's data at counter 3 and an honest peer serving trader M1/G1/T1 at 10; then as
  // StartBesideTwoPeers.
  void StartBesideTheHonestPeerAtTen(ServerRun& run) {
    WriteServerData(run);
    honest = std::make_unique<ArchiveServer>(kHonestDotted);
    honest->Hold(10, PeerArchive({kx_risk_test::Trader("M1", "G1", "T1", "BO-1")}, 10));
    honest->Advertise(10);
    StartBesideTwoPeers(run);
  }

  void TakesTheHonestPeerBeside(const std::string& posingArchive, const char* posingLine);

  kx_test::KxmdStandIn daemon;
  RiskFixtureEnvironment environment{"UAT"};
  kx_test::TempDir peerDir;
  kx_test::TempDir programs;
  ScriptedSession session;
  ArchiveServer server;
  std::unique_ptr<ArchiveServer> honest;  // a second peer, where a test has one
};

TEST_F(ScriptedPeerArchivesTest, ARefusedArchiveIsDroppedAndAGoodOneUnpacksBesideTheReceiveLoop) {
  // The unzip wait runs on the server's fast clock: long enough that only the test, which holds
  // an unzip below, ends that unzip.
  ServerRun run(daemon, daemon.ConfigPort(),
                {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted},
                 {"Cofrax.Core.Velmora.VelmServer.RiskReceive.Unzip-Timeout-Seconds", "100000"}});
  WriteServerData(run);
  const std::string staleList = kx_test::ReadText(run.Data() / "KXTraders_UAT.dat");
  const std::string staleFile = kx_test::ReadText(run.Data() / "ZZZ.rsk");

  // The peer's files: three traders.
  environment.ActAs(peerDir.Path(), Address(kPeerDotted));
  const std::vector<std::string> keys = {"M1G1T1", "M1G1T2", "N2H2T3"};
  for (const tl::LCTraderInfo& trader : {kx_risk_test::Trader("M1", "G1", "T1", "BO-1"),
                                         kx_risk_test::Trader("M1", "G1", "T2", "BO-2"),
                                         kx_risk_test::Trader("N2", "H2", "T3", "BO-3")})
    ASSERT_EQ(tl::TLAddTrader(&trader), 1);
  for (const std::string& key : keys) ASSERT_EQ(tl::TLWriteTraderLimitFile(key.c_str()), 1);
  tl::TLSetUpdateCounter(43);
  ASSERT_EQ(tl::TLWriteTradersFile(), 1);
  tl::TLClearTraderDatabase();
  const auto peerFile = [&](const std::string& name) {
    return kx_test::ReadText(peerDir.Path() / name);
  };
  // 42: the list names a trader the archive has no risk file for.
  kx_server_test::ZipBuilder missing;
  missing.AddFile("M1G1T1.rsk", peerFile("M1G1T1.rsk"));
  missing.AddFile("KXTraders_UAT.dat", peerFile("KXTraders_UAT.dat"));
  server.Hold(42, missing.Bytes());
  // 43: the whole database, with many files its list does not name.
  kx_server_test::ZipBuilder whole;
  for (const std::string& key : keys) whole.AddFile(key + ".rsk", peerFile(key + ".rsk"));
  whole.AddFile("KXTraders_UAT.dat", peerFile("KXTraders_UAT.dat"));
  for (int i = 0; i < 2000; ++i) whole.AddFile("U" + std::to_string(i) + ".rsk", "x");
  server.Hold(43, whole.Bytes());

  InstallUnzip(run);

  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitReady()) << run.AllText();
  ASSERT_TRUE(session.Open({kStatusSubject, "KXQEL.VS.VQ.>"}));
  ASSERT_NE(session.Session().CreateListener(kPeerInbox, server).Entry(), nullptr);

  // The refused archive: database, counter and files as they were, the archive gone, and the
  // same counter not asked for again at the next resynchronisation.
  server.Advertise(42);
  ASSERT_TRUE(ServePeer([&] {
    return run.MainLog().find(
               "Not requesting risk files from VS 127.0.0.9 again: its archive "
               "with update count 42 was refused") != std::string::npos;
  })) << run.AllText();
  const std::string main = run.MainLog();
  EXPECT_NE(main.find(": no risk file for the listed trader M1G1T2"), std::string::npos) << main;
  EXPECT_EQ(server.Requests(42), 1);
  EXPECT_EQ(AdvertisedRiskCounter(session.subscriber, Address(kServerDotted)), 3);
  EXPECT_EQ(kx_test::ReadText(run.Data() / "KXTraders_UAT.dat"), staleList);
  EXPECT_EQ(kx_test::ReadText(run.Data() / "ZZZ.rsk"), staleFile);
  EXPECT_FALSE(fs::exists(run.Data() / "M1G1T1.rsk"));
  EXPECT_EQ(Archives(run.Data()), std::vector<std::string>{});

  // The good archive: while unzip runs, a validation is answered and the status broadcast goes
  // on.
  kx_test::WriteText(programs.File("hold"), "");
  server.Advertise(43);
  ASSERT_TRUE(ServePeer([&] { return fs::exists(programs.File("holding")); })) << run.AllText();
  ScriptedClient client(session.Session());
  const size_t validations = Validations();
  const size_t broadcasts = ServerBroadcasts();
  client.Validate(7);
  EXPECT_TRUE(WaitUntil([&] { return Validations() > validations; }, std::chrono::seconds(5)));
  EXPECT_TRUE(WaitUntil([&] { return ServerBroadcasts() > broadcasts; }, std::chrono::seconds(5)));
  const std::string during = run.AllText();
  EXPECT_EQ(during.find("Unzip of "), std::string::npos) << during;
  EXPECT_EQ(during.find("Timed out unzipping"), std::string::npos) << during;
  kx_test::WriteText(programs.File("release"), "");

  ASSERT_TRUE(WaitUntil([&] {
    return AdvertisedRiskCounter(session.subscriber, Address(kServerDotted)) == 43;
  })) << run.AllText();
  for (const std::string& key : keys)
    EXPECT_EQ(kx_test::ReadText(run.Data() / (key + ".rsk")), peerFile(key + ".rsk")) << key;
  EXPECT_TRUE(fs::exists(run.Data() / "OldRskFiles" / "ZZZ.rsk"));
  EXPECT_FALSE(fs::exists(run.Data() / "U0.rsk"));
  EXPECT_FALSE(fs::exists(run.Data() / "OldRskFiles" / "U0.rsk"));
  EXPECT_EQ(Archives(run.Data()), std::vector<std::string>{});
  const std::string after = run.MainLog();
  EXPECT_EQ(Occurrences(after, "Moved 1 orphaned .rsk files from "), 1u) << after;
  EXPECT_EQ(Occurrences(after, "Moving from"), 0u) << after;

  const kx_test::ChildEnd end = run.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << run.AllText();
}

// Replication never undoes a change acknowledged here, a local failure is fetched again, and only
// a verdict on the peer's archive is remembered: one row per archive the peer offers, in turn, to
// one server. A client's change sent while the peer is ahead (here while its archive unpacks) is
// refused, since the archive would undo it; the archive is taken.
// A kill of the server during an unpack leaves no unzip running and the next start removes its
// folder.
TEST_F(ScriptedPeerArchivesTest, ReplicationKeepsStoredChangesAndRetriesLocalFailures) {
  ServerRun run(daemon, daemon.ConfigPort(),
                {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted},
                 {"Cofrax.Core.Velmora.VelmServer.RiskReceive.Unzip-Timeout-Seconds", "100000"}});
  WriteServerData(run);
  InstallUnzip(run);
  const tl::LCTraderInfo t1 = kx_risk_test::Trader("M1", "G1", "T1", "BO-1");
  const tl::LCTraderInfo t9 = kx_risk_test::Trader("M1", "G1", "T9", "BO-9");
  constexpr const char* kClient = "127.0.0.5";

  struct ArchiveRow {
    const char* what;
    int32_t counter;       // the peer advertises it
    std::string archive;   // and serves this
    int failOnce;          // the unpack ends once with this status before it runs (0: never)
    const char* program;   // a file that steers the fake unzip: "hold" or none
    bool flood;            // a program asks for the server's files meanwhile
    bool changeWhileHeld;  // a client's change is sent while unzip is held
    const char* until;     // the row ends with this line, or, without one, at the peer's counter
    const char* line;      // a line the row writes, when there is one to check
    const char* mustHold;  // a risk file in the server's data at the row's end
  };
  const ArchiveRow rows[] = {
      {"a full disk here, then space again", 9, PeerArchive({t1}, 9), 50, "", false, false, nullptr,
       "failed, status 50", nullptr},
      {"an unzip that could not set itself up here (warnings alone)", 10, PeerArchive({t1}, 10), 1,
       "", false, false, nullptr, "failed, status 1", nullptr},
      {"requests for this server's files that never read", 11, PeerArchive({t1}, 11), 0, "", true,
       false, nullptr, "Refused risk files request from Velmserv on 127.0.0.9: a send to it runs",
       nullptr},
      {"a traders list named ../", 12, PeerArchive({t1}, 12, "../KXTraders_UAT.dat"), 0, "", false,
       false,
       "Not requesting risk files from VS 127.0.0.9 again: its archive with update count 12 "
       "was refused",
       "its member ../KXTraders_UAT.dat has a path", nullptr},
      {"a list older than advertised and no newer than here", 13, PeerArchive({t1}, 11), 0, "",
       false, false, "its traders list carries update count 11, 13 advertised", nullptr, nullptr},
      {"a change sent while an archive three ahead unpacks is refused", 14, PeerArchive({t1}, 14),
       0, "hold", false, true, nullptr,
       "Limit change from Velmora 127.0.0.5 refused: VS 127.0.0.9 has update count 14, my count "
       "= 11",
       nullptr},
      {"the peer with the forwarded change", 15, PeerArchive({t1, t9}, 15), 0, "", false, false,
       nullptr, nullptr, "M1G1T9.rsk"},
  };

  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitReady()) << run.AllText();
  ASSERT_TRUE(session.Open({kStatusSubject, "KXQEL.VS.VQ.>"}));
  ASSERT_NE(session.Session().CreateListener(kPeerInbox, server).Entry(), nullptr);
  ScriptedClient client(session.Session());
  for (const ArchiveRow& row : rows) {
    SCOPED_TRACE(row.what);
    server.Hold(row.counter, row.archive);
    for (const char* name : {"hold", "holding", "release"}) fs::remove(programs.File(name));
    if (*row.program != '\0') kx_test::WriteText(programs.File(row.program), "");
    if (row.failOnce != 0) kx_test::WriteText(programs.File("fail"), std::to_string(row.failOnce));
    const auto flood = [&] {
      if (row.flood) AskForServerFiles();
    };
    server.Advertise(row.counter);
    if (row.changeWhileHeld) {
      ASSERT_TRUE(ServePeer([&] { return fs::exists(programs.File("holding")); }, flood))
          << run.AllText();
      // Stored now, it would be lost to the archive, which does not hold it.
      client.Change(Address(kClient), Address(kServerDotted), "T9");
      EXPECT_TRUE(run.WaitForLine(row.line)) << run.AllText();
      EXPECT_FALSE(fs::exists(run.Data() / "M1G1T9.rsk"));
      kx_test::WriteText(programs.File("release"), "");
    }
    ASSERT_TRUE(ServePeer(
        [&] {
          return row.until != nullptr
                     ? run.MainLog().find(row.until) != std::string::npos
                     : AdvertisedRiskCounter(session.subscriber, Address(kServerDotted)) ==
                           row.counter;
        },
        flood))
        << run.AllText();
    if (row.line != nullptr) {
      EXPECT_NE(run.AllText().find(row.line), std::string::npos) << run.AllText();
    }
    if (row.until != nullptr && std::string(row.until).rfind("Not requesting", 0) == 0) {
      EXPECT_EQ(server.Requests(row.counter), 1);
    }
    if (row.failOnce != 0) {
      EXPECT_EQ(server.Requests(row.counter), 2);  // fetched again after the local failure
    }
    if (row.mustHold != nullptr) {
      EXPECT_TRUE(fs::exists(run.Data() / row.mustHold));
    }
    // A fetch that a status packet started before the row's end may still be arriving; no
    // status is sent meanwhile, so none starts after it.
    EXPECT_TRUE(WaitUntil([&] { return Archives(run.Data()).empty(); }, std::chrono::seconds(90)))
        << ::testing::PrintToString(Archives(run.Data()));
  }

  // A kill during an unpack: its unzip dies with the server, and the next start removes the
  // unpack's folder.
  server.Hold(16, PeerArchive({t1, t9}, 16));
  for (const char* name : {"holding", "release"}) fs::remove(programs.File(name));
  kx_test::WriteText(programs.File("hold"), "");
  server.Advertise(16);
  ASSERT_TRUE(ServePeer([&] { return fs::exists(programs.File("holding")); })) << run.AllText();
  const pid_t unzip = std::stoi(kx_test::ReadText(programs.File("holding")));
  EXPECT_TRUE(run.Kill().m_signalled);
  EXPECT_TRUE(WaitUntil([&] { return !kx_test::ProcessRuns(unzip); }, std::chrono::seconds(5)));
  kx_test::WriteText(programs.File("release"), "");
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitReady(2)) << run.AllText();
  for (const auto& entry : fs::directory_iterator(run.Data()))
    EXPECT_NE(entry.path().filename().string().rfind(".riskfiles-", 0), 0u) << entry.path();
  const kx_test::ChildEnd end = run.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << run.AllText();
}

// A program posing as a peer advertises more than the honest peer and serves an archive that
// never loads here: the honest peer's files are still taken within a few resyncs, whether the
// posing peer's archive fails in a way that is retried or is refused on its own merits.
void ScriptedPeerArchivesTest::TakesTheHonestPeerBeside(const std::string& posingArchive,
                                                        const char* posingLine) {
  ServerRun run(daemon, daemon.ConfigPort(),
                {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted}});
  WriteServerData(run);
  const tl::LCTraderInfo t1 = kx_risk_test::Trader("M1", "G1", "T1", "BO-1");
  honest = std::make_unique<ArchiveServer>(kHonestDotted);
  // Built after the posing archive, so the peer folder holds the honest peer's files.
  honest->Hold(10, PeerArchive({t1}, 10));
  honest->Advertise(10);
  server.Hold(20, posingArchive);
  server.Advertise(20);

  ASSERT_NO_FATAL_FAILURE(StartBesideTwoPeers(run));
  kx_stream_ns::QELmSender status = session.Session().CreateSender(kStatusSubject);
  const kx_stream_ns::QELmSubject honestInbox(session.Session().GetService(), kHonestInbox);
  // The resync waits 70 s of the server's clock, 7 s here: a few of them, one after another.
  ASSERT_TRUE(ServePeer(
      [&] { return AdvertisedRiskCounter(session.subscriber, Address(kServerDotted)) == 10; },
      [&] {
        kx_core_ns::Reply packet = RiskPeerStatus(kHonestDotted, 10, kRiskFileStreamFlag);
        status.SendWithReply(honestInbox, packet);
      }))
      << run.AllText();
  EXPECT_GE(server.Requests(20), 1);
  // Asked until its files are taken (a fetch that a loaded machine lets time out is asked again),
  // and taken once.
  EXPECT_GE(honest->Requests(10), 1);
  EXPECT_EQ(Occurrences(run.MainLog(), ".zip completed"), 1u) << run.AllText();
  EXPECT_EQ(kx_test::ReadText(run.Data() / "M1G1T1.rsk"),
            kx_test::ReadText(peerDir.Path() / "M1G1T1.rsk"));
  EXPECT_NE(run.AllText().find(posingLine), std::string::npos) << run.AllText();
  const kx_test::ChildEnd end = run.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << run.AllText();
}

TEST_F(ScriptedPeerArchivesTest, APosingPeerWhoseArchiveEndsUnzipWithWarningsKeepsNoPeerOut) {
  // Bytes before the zip: unzip unpacks it and ends with status 1 at every try.
  TakesTheHonestPeerBeside(
      std::string(32, 'G') + PeerArchive({kx_risk_test::Trader("M1", "G1", "T1", "BO-20")}, 20),
      "failed, status 1");
}

TEST_F(ScriptedPeerArchivesTest, APosingPeerWhoseArchiveIsRefusedKeepsNoPeerOut) {
  TakesTheHonestPeerBeside(
      PeerArchive({kx_risk_test::Trader("M1", "G1", "T1", "BO-20")}, 20, "../KXTraders_UAT.dat"),
      "Not requesting risk files from VS 127.0.0.9 again: its archive with update count 20 was "
      "refused");
}

// A program posing as the honest peer: status packets naming the honest peer's address and
// counter with an inbox of its own, always the latest the server has, and, asked, an archive
// refused on its merits. Its refusal is its inbox's alone: the next resync asks the honest
// peer's inbox, and its files are taken.
TEST_F(ScriptedPeerArchivesTest, APosersRefusedArchiveUnderThePeersAddressKeepsThePeerIn) {
  ServerRun run(daemon, daemon.ConfigPort(),
                {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted}});
  WriteServerData(run);
  const tl::LCTraderInfo t1 = kx_risk_test::Trader("M1", "G1", "T1", "BO-1");
  // The poser's list carries a lower counter than it advertises, and no higher than the
  // server's: refused.
  server.Hold(10, PeerArchive({t1}, 3));
  server.Advertise(10);
  honest = std::make_unique<ArchiveServer>(kHonestDotted);
  honest->Hold(10, PeerArchive({t1}, 10));
  honest->Advertise(10);

  ASSERT_NO_FATAL_FAILURE(StartBesideTwoPeers(run));
  kx_stream_ns::QELmSender status = session.Session().CreateSender(kStatusSubject);
  const kx_stream_ns::QELmSubject honestInbox(session.Session().GetService(), kHonestInbox);
  const kx_stream_ns::QELmSubject poserInbox(session.Session().GetService(), kPeerInbox);
  const auto taken = [&] {
    return AdvertisedRiskCounter(session.subscriber, Address(kServerDotted)) == 10;
  };
  // A resync every 7 s here (70 s of the server's clock); the run ends at the honest peer's
  // counter or after the third resync that left it out.
  const auto leftOut = [&] {
    return Occurrences(run.MainLog(), "Not requesting risk files from VS 127.0.0.8 again");
  };
  auto last = std::chrono::steady_clock::time_point{};
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(300)) {
          // The poser's packet first, so that the resync falling due between two rounds is
          // decided on it, and last.
          for (const kx_stream_ns::QELmSubject* inbox : {&poserInbox, &honestInbox, &poserInbox}) {
            kx_core_ns::Reply packet = RiskPeerStatus(kHonestDotted, 10, kRiskFileStreamFlag);
            status.SendWithReply(*inbox, packet);
          }
          last = std::chrono::steady_clock::now();
        }
        return taken() || leftOut() >= 3;
      },
      std::chrono::seconds(90)))
      << run.AllText();
  EXPECT_TRUE(taken()) << run.AllText();
  // The poser is refused once and not asked again (none when a pause of the loaded server let
  // the due time pass between the packets of one round: the honest peer's then decided it). A
  // fetch that fails on a loaded machine, rather than being refused, may be asked once more.
  EXPECT_LE(server.Requests(10), 2);
  EXPECT_GE(honest->Requests(10), 1);
  EXPECT_EQ(kx_test::ReadText(run.Data() / "M1G1T1.rsk"),
            kx_test::ReadText(peerDir.Path() / "M1G1T1.rsk"));
  if (server.Requests(10) >= 1) {
    EXPECT_NE(run.AllText().find("its traders list carries update count 3, 10 advertised"),
              std::string::npos)
        << run.AllText();
  }
  const kx_test::ChildEnd end = run.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << run.AllText();
}

// A program posing as the honest peer at a high rate, every 10 ms from an inbox nobody answers:
// it does not take the place of the honest peer's inbox, and once a fetch from it failed the
// next resync asks the honest inbox, whose files are taken within two resyncs.
TEST_F(ScriptedPeerArchivesTest, AFastPoserUnderThePeersAddressDelaysItsFilesByOneResyncAtMost) {
  ServerRun run(daemon, daemon.ConfigPort(),
                {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted}});
  ASSERT_NO_FATAL_FAILURE(StartBesideTheHonestPeerAtTen(run));
  kx_stream_ns::QELmSender status = session.Session().CreateSender(kStatusSubject);
  const kx_stream_ns::QELmSubject honestInbox(session.Session().GetService(), kHonestInbox);
  const kx_stream_ns::QELmSubject silentInbox(session.Session().GetService(),
                                              "KXTEST.ARCHIVES.SILENT");
  const std::string asking = "Requesting risk files (via datastream) from VS 127.0.0.8";
  auto last = std::chrono::steady_clock::time_point{};
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(300)) {
          kx_core_ns::Reply packet = RiskPeerStatus(kHonestDotted, 10, kRiskFileStreamFlag);
          status.SendWithReply(honestInbox, packet);
          last = std::chrono::steady_clock::now();
        }
        kx_core_ns::Reply packet = RiskPeerStatus(kHonestDotted, 10, kRiskFileStreamFlag);
        status.SendWithReply(silentInbox, packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the poser's pace
        return AdvertisedRiskCounter(session.subscriber, Address(kServerDotted)) == 10 ||
               Occurrences(run.MainLog(), asking) > 3;
      },
      std::chrono::seconds(120)))
      << run.AllText();
  // The poser's inbox was asked once at most (a fetch of the honest inbox that a loaded machine
  // lets time out is asked again).
  EXPECT_GE(honest->Requests(10), 1);
  EXPECT_LE(Occurrences(run.MainLog(), asking), static_cast<size_t>(honest->Requests(10)) + 1)
      << run.AllText();
  EXPECT_EQ(kx_test::ReadText(run.Data() / "M1G1T1.rsk"),
            kx_test::ReadText(peerDir.Path() / "M1G1T1.rsk"));
  const kx_test::ChildEnd end = run.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << run.AllText();
}

// A program posing as the honest peer advertises one more than the honest peer has, on the
// honest peer's own inbox. Asked there, the honest peer's archive is taken while it is newer than
// this server; once it is not, it is refused and remembered, but only until the honest peer's own
// status says what it serves: when the honest peer really reaches the advertised counter, its
// files are taken.
TEST_F(ScriptedPeerArchivesTest, APosersAdvertisementOnThePeersInboxKeepsThePeerIn) {
  ServerRun run(daemon, daemon.ConfigPort(),
                {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted}});
  ASSERT_NO_FATAL_FAILURE(StartBesideTheHonestPeerAtTen(run));
  kx_stream_ns::QELmSender status = session.Session().CreateSender(kStatusSubject);
  const kx_stream_ns::QELmSubject honestInbox(session.Session().GetService(), kHonestInbox);
  const auto at = [&](int32_t counter) {
    return AdvertisedRiskCounter(session.subscriber, Address(kServerDotted)) == counter;
  };
  // Status packets naming the honest peer's address and inbox, every 300 ms, until `done`; the
  // run gives up after the third resync that left the peer out.
  const auto send = [&](const std::function<int32_t()>& counter,
                        const std::function<bool()>& done) {
    auto last = std::chrono::steady_clock::time_point{};
    return WaitUntil(
        [&] {
          if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(300)) {
            kx_core_ns::Reply packet = RiskPeerStatus(
                kHonestDotted, static_cast<uint32_t>(counter()), kRiskFileStreamFlag);
            status.SendWithReply(honestInbox, packet);
            last = std::chrono::steady_clock::now();
          }
          return done() || Occurrences(run.MainLog(),
                                       "Not requesting risk files from VS 127.0.0.8 again") >= 3;
        },
        std::chrono::seconds(90));
  };
  // The poser alone: 11 advertised, the honest peer's 10 served and taken.
  ASSERT_TRUE(send([] { return 11; }, [&] { return at(10); })) << run.AllText();
  ASSERT_TRUE(at(10)) << run.AllText();
  // Asked again at 11, the same 10 is refused now.
  const char* refusal = "its traders list carries update count 10, 11 advertised";
  ASSERT_TRUE(
      send([] { return 11; }, [&] { return run.AllText().find(refusal) != std::string::npos; }))
      << run.AllText();
  // The honest peer's own status (10), then its change to 11.
  honest->Hold(11, PeerArchive({kx_risk_test::Trader("M1", "G1", "T1", "BO-11")}, 11));
  int packets = 0;
  ASSERT_TRUE(send([&] { return ++packets <= 3 ? 10 : 11; },
                   [&] {
                     if (packets == 3) honest->Advertise(11);
                     return at(11);
                   }))
      << run.AllText();
  EXPECT_TRUE(at(11)) << run.AllText();
  EXPECT_EQ(kx_test::ReadText(run.Data() / "M1G1T1.rsk"),
            kx_test::ReadText(peerDir.Path() / "M1G1T1.rsk"));
  const kx_test::ChildEnd end = run.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << run.AllText();
}

// A kill at each I/O step of the record of acknowledged changes and of an install, from the
// record set aside and the first change noted to the peer's files in place. The server's record
// is a folder at first (set aside at the first note); it stores one change, and refuses one (a
// folder where its risk file goes) that the peer takes; the peer's files lack the first. After
// the kill the server starts again: every change acknowledged before the kill is said lost, in a
// line written before the kill or by the next run; the refused change is never named; the data
// ends as the peer's with nothing half-written left.
class KillAtReplicationStep : public ScriptedPeerArchivesTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(KillAtReplicationStep, LeavesNoAcknowledgedChangeLostUnsaid) {
#ifndef KX_VELMSERV_TEST_PATH
  GTEST_SKIP() << "needs the test build of the server";
#else
  constexpr const char* kClient = "127.0.0.5";
  ServerRun run(daemon, daemon.ConfigPort(),
                {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted}});
  WriteServerData(run);
  fs::create_directories(run.Data() / "AcknowledgedTraders.lst" / "inside");
  server.Hold(10, PeerArchive({kx_risk_test::Trader("M1", "G1", "T1", "BO-1"),
                               kx_risk_test::Trader("M1", "G1", "FAIL", "BO-F")},
                              10));
  run.UseProgram(KX_VELMSERV_TEST_PATH);
  run.AddEnvironment(std::string("KX_TEST_KILL_AT_STEP=") + GetParam());
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitReady()) << run.AllText();
  ASSERT_TRUE(session.Open({kStatusSubject, "KXQEL.VS.VQ.>"}));
  ASSERT_NE(session.Session().CreateListener(kPeerInbox, server).Entry(), nullptr);
  ScriptedClient client(session.Session());
  ASSERT_TRUE(ValidationAnswered(client, session.subscriber, 1)) << run.AllText();

  // Once the kill came (at most once), the server starts again as the program.
  bool killed = false;
  const auto startAgainIfKilled = [&] {
    if (killed || !run.Ended()) return;
    killed = true;
    EXPECT_TRUE(run.Wait().m_signalled);
    run.UseProgram("");
    run.AddEnvironment("KX_TEST_KILL_AT_STEP=");
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitReady(2)) << run.AllText();
    ASSERT_TRUE(ValidationAnswered(client, session.subscriber, 2)) << run.AllText();
  };
  const auto lineOrKill = [&](const std::string& line) {
    return WaitUntil([&] { return run.MainLog().find(line) != std::string::npos || run.Ended(); });
  };
  client.Change(Address(kClient), Address(kServerDotted), "KEEP");
  ASSERT_TRUE(lineOrKill("Received M1G1KEEP LIMITS from Velmora")) << run.AllText();
  ASSERT_NO_FATAL_FAILURE(startAgainIfKilled());
  const bool acknowledged =
      run.MainLog().find("Received M1G1KEEP LIMITS from Velmora") != std::string::npos;

  fs::create_directories(run.Data() / "M1G1FAIL.rsk" / "in-the-way");
  client.Change(Address(kClient), Address(kServerDotted), "FAIL");
  ASSERT_TRUE(lineOrKill("Limits from Velmora 127.0.0.5 not stored")) << run.AllText();
  fs::remove_all(run.Data() / "M1G1FAIL.rsk");
  ASSERT_NO_FATAL_FAILURE(startAgainIfKilled());

  server.Advertise(10);
  const auto atTen = [&] {
    return AdvertisedRiskCounter(session.subscriber, Address(kServerDotted)) == 10 || run.Ended();
  };
  ASSERT_TRUE(ServePeer(atTen)) << run.AllText();
  ASSERT_NO_FATAL_FAILURE(startAgainIfKilled());
  ASSERT_TRUE(ServePeer(atTen)) << run.AllText();
  EXPECT_TRUE(killed) << run.AllText();

  const std::string log = run.MainLog();
  const std::string said =
      "Risk files of VS 127.0.0.9 at update count 10 replace changes acknowledged here at 4: "
      "traders M1G1KEEP";
  if (acknowledged) {
    EXPECT_NE(log.find(said), std::string::npos) << run.AllText();
  }
  EXPECT_EQ(log.find("M1G1FAIL,"), std::string::npos) << run.AllText();
  EXPECT_EQ(log.find("M1G1FAIL\r"), std::string::npos) << run.AllText();
  for (const char* key : {"M1G1T1", "M1G1FAIL"})
    EXPECT_EQ(kx_test::ReadText(run.Data() / (std::string(key) + ".rsk")),
              kx_test::ReadText(peerDir.Path() / (std::string(key) + ".rsk")))
        << key;
  EXPECT_FALSE(fs::exists(run.Data() / "M1G1KEEP.rsk"));
  EXPECT_FALSE(fs::exists(run.Data() / "AcknowledgedTraders.lst"));
  EXPECT_TRUE(fs::is_directory(run.Data() / "AcknowledgedTraders.lst.stray"));
  // A comparison with the peer, now level, may still be fetching its archive.
  EXPECT_TRUE(WaitUntil([&] { return PartialFiles(run.Data()).empty(); }, std::chrono::seconds(90)))
      << ::testing::PrintToString(PartialFiles(run.Data()));
  const kx_test::ChildEnd end = run.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << run.AllText();
#endif
}

INSTANTIATE_TEST_SUITE_P(ScriptedPeerArchivesTest, KillAtReplicationStep,
                         ::testing::Values("set aside", "note", "noted", "taken back", "said",
                                           "forget", "forgot", "install", "installed"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::erase(name, ' ');
                           return name;
                         });

}  // namespace
