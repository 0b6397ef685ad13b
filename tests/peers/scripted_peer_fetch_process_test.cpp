// The velmserv program fetching a newer trader risk database from a scripted peer that cannot
// send by data stream: the peer is this test process, which publishes status packets with a
// higher counter and answers the server's requests with trains made by the risk module itself
// from a fixture of its own. The server waits 70 s of its clock (run ten times faster), asks
// for all traders, then for each trader, and ends with the peer's table and files; a third
// peer's train during the fetch changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "messaging/api/qelm_sender.h"
#include "risk/all_traders.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/limit_transactions.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_table.h"
#include "risk/traders_list_file.h"
#include "stream/carriers.h"
#include "stream/sar_array.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
namespace tl = kx_deprecated_core_ns;
using kx_test::WaitUntil;
using namespace kx_velmserv_test;

constexpr const char* kServerDotted = "127.0.0.1";
constexpr const char* kPeerDotted = "127.0.0.9";
constexpr const char* kThirdDotted = "127.0.0.10";
constexpr const char* kPeerInbox = "KXTEST.PEER.INBOX";
constexpr const char* kPeerLimitSubject = "KXQEL.VS.VS.0";
constexpr int32_t kPeerCounter = 42;

tl::LCTraderInfo Trader(const char* member, const char* group, const char* trader) {
  tl::LCTraderInfo info;
  // Each trader its own back-office account (a shared one is marked as a duplicate).
  std::strncpy(info.szMember, member, sizeof info.szMember - 1);
  std::strncpy(info.szGroup, group, sizeof info.szGroup - 1);
  std::strncpy(info.szTrader, trader, sizeof info.szTrader - 1);
  info.szBofAccount = std::string("BO-") + member + group + trader;
  return info;
}

tl::LCExchTrader Account(const char* trader) {
  tl::LCExchTrader account;
  account.iExchange = 0;
  std::strncpy(account.szMember, "XM", sizeof account.szMember - 1);
  std::strncpy(account.szGroup, "XG", sizeof account.szGroup - 1);
  std::strncpy(account.szTrader, trader, sizeof account.szTrader - 1);
  return account;
}

tl::LCProductLimit Limit(const char* product, int32_t maxPos) {
  tl::LCProductLimit limit;
  limit.stProduct.srs_exch_id = 0;
  limit.stProduct.prod_type = 1;
  std::strncpy(limit.stProduct.prod_chr, product, sizeof limit.stProduct.prod_chr);
  limit.iMaxPos = maxPos;
  return limit;
}

// The peer's status reply: a risk server at the peer's address that serves exchange 0, cannot
// send by data stream, and holds newer risk data than the server; its tables and configuration
// are not newer.
kx_core_ns::Reply PeerStatus(const char* dotted = kPeerDotted, uint32_t counter = kPeerCounter) {
  return RiskPeerStatus(dotted, counter);
}

std::string Bytes(const fs::path& path) { return kx_test::ReadText(path); }

class ScriptedPeerFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    UseDaemon(daemon);
  }
  void TearDown() override {
    session.Close();
    tl::TLClearTraderDatabase();
  }
  // The risk module of this process works in `dir` as `address`.
  void ActAs(const fs::path& dir, const char* address) { environment.ActAs(dir, Address(address)); }

  // The peer's side, run on the test thread until `done` holds: a status packet every 300 ms
  // (3 s of the server's clock) and an answer to each request the server sent so far that was
  // not answered by an earlier call. A third
  // peer answers the first single-trader request before the partner does.
  bool ServePeer(const std::function<bool()>& done) {
    kx_stream_ns::QELmSession& s = session.Session();
    const kx_stream_ns::QELmSubject inbox(s.GetService(), kPeerInbox);
    kx_stream_ns::QELmSender status = s.CreateSender("KXQEL.SrvSts.0");
    auto lastStatus = std::chrono::steady_clock::time_point{};
    return WaitUntil([&] {
      if (std::chrono::steady_clock::now() - lastStatus > std::chrono::milliseconds(300)) {
        kx_core_ns::Reply packet = PeerStatus(kPeerDotted, advertised);
        status.SendWithReply(inbox, packet);
        lastStatus = std::chrono::steady_clock::now();
      }
      const std::vector<Seen> seen = session.subscriber.All();
      if (!holdAnswers)
        for (; answered < seen.size(); ++answered) Answer(seen[answered]);
      return done();
    });
  }

  void Answer(const Seen& request) {
    if (!request.replySubject.IsSet()) return;
    const std::string replyTo = request.replySubject.ToString();
    if (request.subject == kPeerInbox && request.trnCode == 18371) {
      ++allTradersRequests;
      tl::TLSendAllTraders(session.Session(), replyTo, request.requestId, nullptr);
    } else if (request.subject == kPeerLimitSubject && request.trnCode == 18370) {
      requestedKeys.push_back(request.text);
      tl::LCTraderLimit limit;
      limit.szLimitTrader = request.text;
      limit.SetClientIP(InAddr(static_cast<uint32_t>(request.requestId)));
      if (requestedKeys.size() == 1) SendThirdPeersTrain(request.text, replyTo);
      tl::TLSendTraderLimits(limit, session.Session(), replyTo);
    }
  }

  // Another peer's account list and END for the trader, with other data.
  void SendThirdPeersTrain(const std::string& key, const std::string& replyTo) {
    const in_addr third = InAddr(Address(kThirdDotted));
    const in_addr server = InAddr(Address(kServerDotted));
    tl::LCExchTraderLimitList accounts;
    accounts.trnCode = 18420;
    accounts.SetIP(third);
    accounts.SetClientIP(server);
    accounts.exchTraderVec = {Account("OTHER")};
    session.Send(replyTo, accounts);
    tl::LCTraderLimit end;
    end.trnCode = 18380;
    end.szLimitTrader = key;
    end.connectionId = 999;
    end.SetIP(third);
    end.SetClientIP(server);
    session.Send(replyTo, end);
  }

  // The server's older database in its data folder: a trader the peer does not have, counter 3.
  // The peer's database in this process, its files the fixture the server must end with.
  void WriteDatabases(const ServerRun& server) {
    ActAs(server.Data(), kServerDotted);
    const tl::LCTraderInfo stale = Trader("Z", "Z", "Z");
    ASSERT_EQ(tl::TLAddTrader(&stale), 1);
    tl::TLSetUpdateCounter(3);
    ASSERT_EQ(tl::TLWriteTraderLimitFile("ZZZ"), 1);
    ASSERT_EQ(tl::TLWriteTradersFile(), 1);
    tl::TLClearTraderDatabase();

    ActAs(peerDir.Path(), kPeerDotted);
    const tl::LCTraderInfo traders[] = {Trader("M1", "G1", "T1"), Trader("M1", "G1", "T2"),
                                        Trader("N2", "H2", "T3")};
    for (const auto& trader : traders) ASSERT_EQ(tl::TLAddTrader(&trader), 1);
    ASSERT_EQ(tl::TLUpdateExchTrader("M1G1T1", Account("XT1")), 1);
    ASSERT_TRUE(tl::TLUpdateProductLimit("M1G1T1", Limit("FDAX", 20), 1));
    ASSERT_EQ(tl::TLUpdateExchTrader("N2H2T3", Account("XT3")), 1);
    ASSERT_TRUE(tl::TLUpdateProductLimit("N2H2T3", Limit("FGBL", 5), 1));
    for (size_t i = 0; i < keys.size(); ++i) {
      tl::TLSetTraderUpdateCounter(keys[i].c_str(), 10 + static_cast<int32_t>(i));
      ASSERT_EQ(tl::TLWriteTraderLimitFile(keys[i].c_str()), 1);
    }
    tl::TLSetUpdateCounter(kPeerCounter);
  }

  const std::vector<std::string> keys = {"M1G1T1", "M1G1T2", "N2H2T3"};
  kx_test::KxmdStandIn daemon;
  // The server's environment name: its traders list is "KXTraders_UAT.dat".
  RiskFixtureEnvironment environment{"UAT"};
  kx_test::TempDir peerDir;
  ScriptedSession session;
  size_t answered = 0;
  // The counter the peer's status packets advertise, and whether its answers wait.
  uint32_t advertised = kPeerCounter;
  bool holdAnswers = false;
  int allTradersRequests = 0;
  std::vector<std::string> requestedKeys;
};

// The peer allow-list set in the local configuration file: the status packets of an address it
// does not list are ignored (said once), those of a listed one are taken.
TEST_F(ScriptedPeerFetchTest, AStatusFromAnAddressTheAllowListLacksIsIgnored) {
  ServerRun server(daemon, daemon.ConfigPort(),
                   {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted},
                    {"Cofrax.Core.Velmora.AllowedPeers", kPeerDotted}});
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.AllText();
  ASSERT_TRUE(session.Open({kPeerInbox}));
  const kx_stream_ns::QELmSubject inbox(session.Session().GetService(), kPeerInbox);
  kx_stream_ns::QELmSender status = session.Session().CreateSender("KXQEL.SrvSts.0");
  EXPECT_TRUE(WaitUntil([&] {
    for (const char* dotted : {kThirdDotted, kPeerDotted}) {
      kx_core_ns::Reply packet = RiskPeerStatus(dotted, 0);
      status.SendWithReply(inbox, packet);
    }
    return server.WaitForLine("on 127.0.0.9 is coming up", 1, std::chrono::milliseconds(300));
  })) << server.AllText();
  EXPECT_TRUE(server.WaitForLine("Ignoring status packets of 127.0.0.10: not a listed peer"))
      << server.AllText();
  EXPECT_EQ(Occurrences(server.AllText(), "on 127.0.0.10 is coming up"), 0u) << server.AllText();
}

// Status packets of made-up addresses, all naming one inbox: the coming-up rounds (a line and
// requests to that inbox each) stay within the period's budget, and the rest are counted in one
// line when the next period begins.
TEST_F(ScriptedPeerFetchTest, MadeUpPeersComeUpWithinABudgetAPeriod) {
  ServerRun server(daemon, daemon.ConfigPort(),
                   {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted}});
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.AllText();
  ASSERT_TRUE(session.Open({kPeerInbox}));
  const kx_stream_ns::QELmSubject inbox(session.Session().GetService(), kPeerInbox);
  kx_stream_ns::QELmSender status = session.Session().CreateSender("KXQEL.SrvSts.0");
  int made = 0;
  const auto another = [&] {
    const std::string dotted =
        "127.2." + std::to_string(made / 200) + "." + std::to_string(1 + made % 200);
    ++made;
    kx_core_ns::Reply packet = RiskPeerStatus(dotted.c_str(), 0);
    status.SendWithReply(inbox, packet);
  };
  for (int i = 0; i < 300; ++i) another();
  const std::string leftOut = "status packets of peers coming up left for later";
  EXPECT_TRUE(WaitUntil([&] {
    another();
    return server.WaitForLine(leftOut, 1, std::chrono::milliseconds(100));
  })) << server.AllText();
  // The first period's rounds, and those of the next one before its line was read.
  EXPECT_LE(Occurrences(server.MainLog(), "is coming up"), 80u) << server.AllText();
  EXPECT_LE(session.subscriber.On(kPeerInbox, 18560).size(), 80u);
}

TEST_F(ScriptedPeerFetchTest,
       ANewerPeerWithoutDataStreamIsCopiedTraderByTraderAfterSeventySeconds) {
  ServerRun server(daemon, daemon.ConfigPort(),
                   {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted}});
  ASSERT_NO_FATAL_FAILURE(WriteDatabases(server));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.AllText();
  ASSERT_TRUE(session.Open({kPeerInbox, kPeerLimitSubject, kLocalServers}));

  const auto received = [&](const std::string& key) {
    return Occurrences(server.MainLog(), "Received " + key + " LIMITS from Velmserver " +
                                             std::string(kPeerDotted)) == 1;
  };
  ASSERT_TRUE(ServePeer([&] {
    return std::all_of(keys.begin(), keys.end(), received) &&
           server.MainLog().find("Velmserver(7.0.0.9) on 127.0.0.9 is coming up") !=
               std::string::npos;
  })) << server.AllText();
  EXPECT_EQ(allTradersRequests, 1);
  EXPECT_EQ(requestedKeys, keys);

  const std::string main = server.MainLog();
  // The server waited 70 s of its clock between the first newer packet and the request, in
  // whole seconds of the clock: at least 6.9 s of the log's time, less what a loaded machine puts
  // between the wait's start and its line (0.26 s seen): at least 6 s, far from a wait left out or
  // halved.
  const int64_t waiting = LineTimeMs(
      main,
      "Waiting 70 seconds before requesting all trader risk, my_count = 3, remote_count = 42 "
      "ipaddr = 127.0.0.9",
      1);
  const int64_t requesting =
      LineTimeMs(main, "Requesting all Traders from Velmserver 127.0.0.9", 1);
  ASSERT_GE(waiting, 0) << main;
  ASSERT_GE(requesting, 0) << main;
  EXPECT_GE(requesting - waiting, 60000 / kClockRate) << main;
  EXPECT_NE(main.find("Requesting risk files (via KX_TRADER_LIMIT) from VS 127.0.0.9 with update "
                      "count 42, my count = 3"),
            std::string::npos)
      << main;

  // The files equal the peer's; the stale trader left the list.
  for (const std::string& key : keys)
    EXPECT_EQ(Bytes(server.Data() / (key + ".rsk")), Bytes(peerDir.Path() / (key + ".rsk"))) << key;
  const std::string list = Bytes(server.Data() / "KXTraders_UAT.dat");
  for (const char* entry : {"M1; G1; T1; ", "M1; G1; T2; ", "N2; H2; T3; "})
    EXPECT_NE(list.find(entry), std::string::npos) << list;
  EXPECT_EQ(list.find("Z; Z; Z; "), std::string::npos) << list;
  // The third peer's END was not taken for the partner's.
  EXPECT_EQ(Occurrences(main, "from Velmserver 127.0.0.10"), 0u) << main;
  EXPECT_EQ(Occurrences(main, "is coming up"), 1u) << main;

  // What was applied went on to the local servers, the partner's messages only: eight per
  // trader.
  EXPECT_TRUE(WaitUntil([&] {
    return session.subscriber.Count([&](const Seen& s) {
      return s.subject == kLocalServers && s.senderAddress == Address(kPeerDotted);
    }) == 8 * keys.size();
  })) << server.AllText();
  EXPECT_EQ(session.subscriber.Count([&](const Seen& s) {
    return s.subject == kLocalServers && s.senderAddress == Address(kThirdDotted);
  }),
            0u);

  // The fetch's audit entry names the peer.
  std::string audit;
  for (const auto& entry : fs::directory_iterator(server.Data()))
    if (entry.path().filename().string().find("Risk_Audit_UAT") != std::string::npos)
      audit += Bytes(entry.path());
  EXPECT_NE(audit.find("Risk Params updated by Velmserver: 127.0.0.9"), std::string::npos) << audit;

  // The coming-up requests went to the peer's inbox once each: accounts (exchange 0 is served),
  // e-mail alerts, and the key-exchange parameters this server does not have.
  const auto toPeer = [&](int32_t code) { return session.subscriber.On(kPeerInbox, code).size(); };
  EXPECT_EQ(toPeer(18540), 1u);
  EXPECT_EQ(toPeer(18560), 1u);
  EXPECT_EQ(toPeer(18550), 1u);

  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server.AllText();
}

// Two peers hold newer risk data; the newer of them falls silent after its first packets. The
// server's resync, due 70 s after the first newer packet, takes the live one.
TEST_F(ScriptedPeerFetchTest, TheResyncFetchesFromTheLivePeerNotFromANewerOneThatTimedOut) {
  constexpr const char* kSilentDotted = "127.0.0.11";
  constexpr const char* kSilentInbox = "KXTEST.SILENT.INBOX";
  ServerRun server(daemon, daemon.ConfigPort(),
                   {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted}});
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.AllText();
  ASSERT_TRUE(session.Open({kPeerInbox, kSilentInbox}));
  kx_stream_ns::QELmSession& s = session.Session();
  kx_stream_ns::QELmSender status = s.CreateSender("KXQEL.SrvSts.0");
  const kx_stream_ns::QELmSubject liveInbox(s.GetService(), kPeerInbox);
  const kx_stream_ns::QELmSubject silentInbox(s.GetService(), kSilentInbox);
  // A packet of each every 300 ms (3 s of the server's clock) until the silent one has been
  // seen coming up, then the live one's alone.
  const std::string silentUp = "Velmserver(7.0.0.9) on 127.0.0.11 is coming up";
  const std::string decided = "Requesting risk files (via KX_TRADER_LIMIT) from VS ";
  auto lastStatus = std::chrono::steady_clock::time_point{};
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() - lastStatus > std::chrono::milliseconds(300)) {
          kx_core_ns::Reply live = PeerStatus();
          status.SendWithReply(liveInbox, live);
          if (server.MainLog().find(silentUp) == std::string::npos) {
            kx_core_ns::Reply silent = PeerStatus(kSilentDotted, kPeerCounter + 50);
            status.SendWithReply(silentInbox, silent);
          }
          lastStatus = std::chrono::steady_clock::now();
        }
        return server.MainLog().find(decided) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << server.AllText();
  const std::string main = server.MainLog();
  EXPECT_NE(server.AllText().find("Velmserver on 127.0.0.11 timed out"), std::string::npos)
      << server.AllText();
  EXPECT_NE(main.find(decided + "127.0.0.9 with update count 42"), std::string::npos) << main;
  EXPECT_EQ(main.find(decided + "127.0.0.11"), std::string::npos) << main;
  EXPECT_TRUE(WaitUntil([&] { return !session.subscriber.On(kPeerInbox, 18371).empty(); }))
      << server.AllText();
  EXPECT_TRUE(session.subscriber.On(kSilentInbox, 18371).empty());
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server.AllText();
}

// With the data folder full the fetch stops at the traders list: the log says why, the list and
// the counter stay as stored, so the next newer packet schedules the resync again; once space
// returns that resync fetches the peer's database.
TEST_F(ScriptedPeerFetchTest, AFetchThatCannotBeStoredKeepsTheCounterAndRunsAgainOnceSpaceReturns) {
  ServerRun server(daemon, daemon.ConfigPort(),
                   {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted}});
  SmallFilesystem data(server.Data());
  if (!data.Mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs on the data folder";
  ASSERT_NO_FATAL_FAILURE(WriteDatabases(server));
  const std::string list = Bytes(server.Data() / "KXTraders_UAT.dat");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.AllText();
  ASSERT_TRUE(session.Open({kPeerInbox, kPeerLimitSubject, kLocalServers}));
  ASSERT_TRUE(data.Fill());

  const std::string failed =
      "Traders list from Velmserver 127.0.0.9 not stored, the fetch ends: No space left on device";
  ASSERT_TRUE(ServePeer([&] { return server.MainLog().find(failed) != std::string::npos; }))
      << server.AllText();
  EXPECT_EQ(Bytes(server.Data() / "KXTraders_UAT.dat"), list);
  for (const std::string& key : keys) EXPECT_FALSE(fs::exists(server.Data() / (key + ".rsk")));

  data.Free();
  const auto received = [&](const std::string& key) {
    return Occurrences(server.MainLog(), "Received " + key + " LIMITS from Velmserver " +
                                             std::string(kPeerDotted)) == 1;
  };
  ASSERT_TRUE(ServePeer([&] { return std::all_of(keys.begin(), keys.end(), received); }))
      << server.AllText();
  const std::string main = server.MainLog();
  EXPECT_EQ(Occurrences(main,
                        "Waiting 70 seconds before requesting all trader risk, my_count = 3, "
                        "remote_count = 42 ipaddr = 127.0.0.9"),
            2u)
      << main;
  EXPECT_EQ(allTradersRequests, 2);
  EXPECT_EQ(requestedKeys, keys);
  for (const std::string& key : keys)
    EXPECT_EQ(Bytes(server.Data() / (key + ".rsk")), Bytes(peerDir.Path() / (key + ".rsk"))) << key;
  // The list takes the peer's counter once the last trader is stored.
  ASSERT_TRUE(WaitUntil([&] {
    return Bytes(server.Data() / "KXTraders_UAT.dat").rfind("4\n42\n3\n", 0) == 0;
  })) << Bytes(server.Data() / "KXTraders_UAT.dat");
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server.AllText();
}

// A client's change stored before the fetch by messages, which the peer's list lacks, is removed
// by it: the server says so at once. A change stored while an asked-for list is still on its way
// ends that fetch: the list, when it comes, is not applied over it.
TEST_F(ScriptedPeerFetchTest,
       AFetchSaysTheAcknowledgedChangeItRemovesAndEndsAtAChangeStoredMeanwhile) {
  ServerRun server(daemon, daemon.ConfigPort(),
                   {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted}});
  ASSERT_NO_FATAL_FAILURE(WriteDatabases(server));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.AllText();
  ASSERT_TRUE(session.Open({kPeerInbox, kPeerLimitSubject, kLocalServers, "KXQEL.VS.VQ.>"}));
  ScriptedClient client(session.Session());
  const uint32_t admin = Address("10.9.9.5");
  const uint32_t serverAddress = Address(kServerDotted);
  const auto count = [&](const std::string& text) { return Occurrences(server.MainLog(), text); };
  // The ready line comes before the administration listener: a change sent at once may find none.
  ASSERT_TRUE(ValidationAnswered(client, session.subscriber, 1)) << server.AllText();
  client.Change(admin, serverAddress, "KEEP");
  ASSERT_TRUE(server.WaitForLine("Received M1G1KEEP LIMITS from Velmora")) << server.AllText();

  // Said as the list is applied, before the fetch goes on to each trader.
  ASSERT_TRUE(ServePeer([&] { return count("replace changes acknowledged here") != 0; }))
      << server.AllText();
  ASSERT_TRUE(ServePeer([&] {
    return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
      return count("Received " + key + " LIMITS from Velmserver") != 0;
    });
  })) << server.AllText();
  EXPECT_TRUE(
      server.WaitForLine("Risk files of VS 127.0.0.9 at update count 42 replace changes "
                         "acknowledged here at 4: traders M1G1KEEP"))
      << server.AllText();
  const std::string main = server.MainLog();
  EXPECT_LT(main.find("replace changes acknowledged here"), main.find("LIMITS from Velmserver"));

  // The next fetch is asked for, and its answer held while the peer falls back level and a
  // client's change is stored.
  // (A fetch that timed out on a loaded machine was asked for again: requests are counted on.)
  const size_t asked = count("Requesting all Traders from Velmserver");
  advertised = kPeerCounter + 8;
  holdAnswers = true;
  ASSERT_TRUE(ServePeer([&] { return count("Requesting all Traders from Velmserver") > asked; }))
      << server.AllText();
  advertised = kPeerCounter;
  ASSERT_TRUE(ServePeer([&] {
    client.Change(admin, serverAddress, "KEEP2");
    return server.WaitForLine("Received M1G1KEEP2 LIMITS from Velmora", 1,
                              std::chrono::milliseconds(300));
  })) << server.AllText();
  holdAnswers = false;
  const size_t trains = session.subscriber.All().size();
  ASSERT_TRUE(ServePeer([&] { return answered >= trains; })) << server.AllText();
  // Behind the held list on the server's inbox, a peer's request for the new trader: answered
  // only when no fetch runs.
  kx_stream_ns::QELmSubject serverInbox;
  for (const Seen& seen : session.subscriber.All())
    if (seen.subject == kPeerInbox && seen.trnCode == 18371) serverInbox = seen.replySubject;
  kx_core_ns::SAR_char text(64);
  std::strncpy(text.GetArray(), "M1G1KEEP2", 63);
  kx_core_ns::Request request(&text);
  request.header.trnCode = 18370;
  request.header.requestId = static_cast<int32_t>(Address(kPeerDotted));
  session.Session()
      .CreateSender(serverInbox.ToString())
      .SendWithReply(kx_stream_ns::QELmSubject(session.Session().GetService(), kPeerInbox),
                     request);
  EXPECT_TRUE(WaitUntil([&] {
    return session.subscriber.Count([](const Seen& seen) {
      return seen.subject == kPeerInbox && seen.trnCode == 18380;
    }) != 0;
  })) << server.AllText();
  EXPECT_NE(Bytes(server.Data() / "KXTraders_UAT.dat").find("M1; G1; KEEP2; "), std::string::npos)
      << Bytes(server.Data() / "KXTraders_UAT.dat");
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server.AllText();
}

// A fetch by messages says each change acknowledged here that it undoes before it stores what
// undoes it: a trader its list removes before the list is stored, a trader whose limits it
// replaces before that trader's file is stored. The server kills itself right after the line
// (the first or the second time it writes one): the line is in its log, and the next run
// fetches again and ends with the peer's data.
class FetchKilledAfterTheLine : public ScriptedPeerFetchTest,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(FetchKilledAfterTheLine, HasTheLineWrittenBeforeTheKill) {
#ifndef KX_VELMSERV_TEST_PATH
  GTEST_SKIP() << "needs the test build of the server";
#else
  ServerRun server(daemon, daemon.ConfigPort(),
                   {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted}});
  ASSERT_NO_FATAL_FAILURE(WriteDatabases(server));
  server.UseProgram(KX_VELMSERV_TEST_PATH);
  server.AddEnvironment(std::string("KX_TEST_KILL_AT_STEP=") + GetParam());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.AllText();
  ASSERT_TRUE(session.Open({kPeerInbox, kPeerLimitSubject, kLocalServers, "KXQEL.VS.VQ.>"}));
  ScriptedClient client(session.Session());
  const uint32_t admin = Address("10.9.9.5");
  ASSERT_TRUE(ValidationAnswered(client, session.subscriber, 1)) << server.AllText();
  // A trader the peer lacks, and one whose limits the peer holds otherwise.
  for (const char* trader : {"KEEP", "T1"}) {
    client.Change(admin, Address(kServerDotted), trader);
    ASSERT_TRUE(server.WaitForLine("Received M1G1" + std::string(trader) + " LIMITS from Velmora"))
        << server.AllText();
  }
  const std::string said =
      "Risk files of VS 127.0.0.9 at update count 42 replace changes acknowledged here at 5: "
      "traders ";
  ASSERT_TRUE(ServePeer([&] { return server.Ended(); })) << server.AllText();
  EXPECT_TRUE(server.Wait().m_signalled);
  const std::string first = std::string(GetParam()) == "said" ? "M1G1KEEP" : "M1G1T1";
  EXPECT_NE(server.MainLog().find(said + first), std::string::npos) << server.AllText();

  server.UseProgram("");
  server.AddEnvironment("KX_TEST_KILL_AT_STEP=");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady(2)) << server.AllText();
  ASSERT_TRUE(ServePeer([&] {
    return Bytes(server.Data() / "KXTraders_UAT.dat").rfind("4\n42\n3\n", 0) == 0;
  })) << server.AllText();
  for (const std::string& key : keys)
    EXPECT_EQ(Bytes(server.Data() / (key + ".rsk")), Bytes(peerDir.Path() / (key + ".rsk"))) << key;
  for (const char* key : {"M1G1KEEP", "M1G1T1"})
    EXPECT_NE(server.MainLog().find(said + key), std::string::npos) << server.AllText();
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server.AllText();
#endif
}

INSTANTIATE_TEST_SUITE_P(ScriptedPeerFetchTest, FetchKilledAfterTheLine,
                         ::testing::Values("said", "said#2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "said" ? "ForAListThatRemovesATrader"
                                                                    : "ForATraderItReplaces";
                         });

}  // namespace
