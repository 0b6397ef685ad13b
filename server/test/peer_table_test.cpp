#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <filesystem>

#include "config/cofrax_files.h"
#include "messages/crypto/test/dh_test_support.h"
#include "platform/registry.h"
#include "risk/trader_table.h"
#include "server/account_alert_handlers.h"
#include "server/handler_support.h"
#include "server/listener_routes.h"
#include "server/peer_module_calls.h"
#include "server/peer_table.h"
#include "server/risk_file_transfer.h"
#include "server/risk_file_unpack.h"
#include "server/server_settings.h"
#include "server/server_timers.h"
#include "server/service_entry.h"
#include "server/status_publisher.h"
#include "server/status_table.h"
#include "server/test/peer_test_support.h"
#include "server/updated_traders.h"
#include "stream/trn_code_values.h"
#include "testsupport/wait_until.h"

namespace kx_peer_test {
namespace {

using kx_server_ns::PeerRecord;
using kx_server_ns::PeerTable;

// The addresses met by one rotation walk.
std::vector<std::string> Walk(PeerTable& table, int64_t now) {
  std::vector<std::string> order;
  auto start = table.PickRotationStart(now);
  if (start == table.End()) return order;
  for (auto at = start; at != table.End(); at = table.NextInRotation(at, start->first))
    order.push_back(kx_server_ns::DottedAddress(at->first));
  return order;
}

// The comparisons of its risk files asked of the peer at 10.0.0.7 through `inbox` so far.
std::ptrdiff_t ComparisonsAsked(const kx_stream_ns::QELmSubject& inbox) {
  const std::vector<std::string> calls = kx_server_ns::peer_module_calls::RecordedPeerModuleCalls();
  return std::count(calls.begin(), calls.end(),
                    "ReceiveRiskFiles::Compare(10.0.0.7 " + inbox.ToString() + ")");
}

TEST(PeerRotation, StartsAtNowModuloCountInAddressOrderAndVisitsEachPeerOnce) {
  PeerTable table;
  EXPECT_TRUE(Walk(table, 5).empty());
  // As numbers in network byte order (little-endian host): 2.0.0.1 < 3.0.0.5 < 1.0.0.9.
  for (const char* peer : {"3.0.0.5", "1.0.0.9", "2.0.0.1"}) table.FindOrCreate(Addr(peer));
  const struct {
    int64_t now;
    std::vector<std::string> order;
  } cases[] = {
      {0, {"2.0.0.1", "3.0.0.5", "1.0.0.9"}},
      {1, {"3.0.0.5", "1.0.0.9", "2.0.0.1"}},
      {5, {"1.0.0.9", "2.0.0.1", "3.0.0.5"}},
      {1700000001, {"2.0.0.1", "3.0.0.5", "1.0.0.9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Walk(table, c.now), c.order) << "now " << c.now;
}

TEST(PeerRotation, RiskCandidatesNeedAStrictlyHigherCounterSoTheFirstMetWinsTies) {
  struct Peer {
    const char* address;
    int32_t counter;
    bool byStream;
    bool silent = false;  // last heard more than 30 s ago
  };
  const struct {
    std::vector<Peer> peers;
    int64_t now;
    const char* byStream;  // "" for none
    const char* byMessages;
  } cases[] = {
      {{{"1.0.0.1", 5, false}, {"2.0.0.1", 5, false}}, 0, "", "1.0.0.1"},
      {{{"1.0.0.1", 5, false}, {"2.0.0.1", 5, false}}, 1, "", "2.0.0.1"},
      {{{"1.0.0.1", 4, false}, {"2.0.0.1", 5, false}}, 0, "", "2.0.0.1"},
      {{{"1.0.0.1", 9, false}, {"2.0.0.1", 3, true}, {"3.0.0.1", 3, true}},
       2,
       "3.0.0.1",
       "1.0.0.1"},
      {{{"1.0.0.1", 4, false}, {"2.0.0.1", 9, false, true}, {"3.0.0.1", 8, true, true}},
       0,
       "",
       "1.0.0.1"},
  };
  for (const auto& c : cases) {
    // The same rotation start, late enough for a last-seen time 31 s before it.
    const int64_t now = c.now + 6000;
    PeerTable table;
    for (const Peer& p : c.peers) {
      PeerRecord& record = table.FindOrCreate(Addr(p.address));
      record.riskUpdateCounter = p.counter;
      record.riskInboxCounter = p.counter;
      record.riskFilesByStream = p.byStream;
      record.lastSeen = p.silent ? now - 31 : now;
    }
    const kx_server_ns::RiskCandidates best = kx_server_ns::PickRiskCandidates(table, now, 0, 0);
    auto name = [](const PeerRecord* r) {
      return r ? kx_server_ns::DottedAddress(r->address) : std::string();
    };
    EXPECT_EQ(name(best.byStream), c.byStream) << "now " << c.now;
    EXPECT_EQ(name(best.byMessages), c.byMessages) << "now " << c.now;
  }
}

// A sender naming a peer's address from a new inbox at every packet: the peer's own inbox keeps
// its place among the bounded inboxes, the source stays while it advertises, and once its fetch
// failed the peer's own inbox is the next source.
TEST(PeerInboxes, NewInboxesUnderAnAddressDisplaceNeitherItsSourceNorItsOwnInbox) {
  kx_server_ns::ForgetRefusedRiskFiles();
  const auto Subject = [](const std::string& text) { return kx_stream_ns::QELmSubject(1, text); };
  PeerRecord peer;
  peer.address = Addr("10.0.0.40");
  const auto note = [&](const std::string& inbox, int32_t counter, int64_t now) {
    kx_server_ns::NoteRiskSource(peer, Subject(inbox), counter, now);
  };
  note("KXTEST.POSER.0", 20, 1000);
  for (int i = 0; i < 2; ++i) note("KXTEST.HONEST", 10, 1000);
  for (int i = 1; i <= 100; ++i) note("KXTEST.POSER." + std::to_string(i), 20, 1001);
  EXPECT_LE(peer.inboxes.size(), kx_server_ns::kInboxesPerPeer);
  EXPECT_EQ(peer.riskInbox.ToString(), Subject("KXTEST.POSER.0").ToString());
  const auto held = [&](const std::string& inbox) {
    return std::any_of(peer.inboxes.begin(), peer.inboxes.end(),
                       [&](const auto& slot) { return slot.inbox.ToString() == inbox; });
  };
  EXPECT_TRUE(held(Subject("KXTEST.HONEST").ToString()));
  for (auto& slot : peer.inboxes)
    if (slot.inbox.ToString() == Subject("KXTEST.POSER.0").ToString()) slot.failed = 1;
  note("KXTEST.POSER.101", 20, 1002);
  EXPECT_EQ(peer.riskInbox.ToString(), Subject("KXTEST.HONEST").ToString());
  EXPECT_EQ(peer.riskInboxCounter, 10);
  // Silent for longer than the time-out, it gives way to an inbox still heard.
  note("KXTEST.POSER.102", 20, 1040);
  EXPECT_NE(peer.riskInbox.ToString(), Subject("KXTEST.HONEST").ToString());
}

// Made-up addresses at 100 a second fill the table to its bound and then take each other's
// places, never that of a peer heard within its 7 s; records down for ten minutes go.
TEST(PeerTableBound, NewAddressesDisplaceTheLongestSilentAndLongDownRecordsGo) {
  PeerTable table;
  const uint32_t honest = Addr("10.0.0.1");
  for (int i = 0; i < 3000; ++i) {
    const int64_t now = 1000 + i / 100;
    if (i % 700 == 0) table.FindOrCreate(honest).heardAt = now;
    table.FindOrCreate(htonl(0x0A010000u + static_cast<uint32_t>(i))).heardAt = now;
  }
  EXPECT_EQ(table.Size(), PeerTable::kMaxPeers);
  EXPECT_NE(table.Find(honest), nullptr);
  table.CheckTimeouts(1015 + PeerTable::kForgetSeconds);  // every record heard since 1019
  EXPECT_EQ(table.Size(), PeerTable::kMaxPeers);
  table.CheckTimeouts(1031 + PeerTable::kForgetSeconds);
  EXPECT_EQ(table.Size(), 0u);
}

TEST(PeerRotation, TheNewestConfigurationComesFromALivePeerOrThePeerSpeakingNow) {
  PeerTable table;
  const int64_t now = 1000;
  const struct {
    const char* address;
    int32_t revision;
    int64_t lastSeen;
  } peers[] = {{"1.0.0.1", 2, now - 30}, {"2.0.0.1", 3, 0}, {"3.0.0.1", 9, now - 31}};
  for (const auto& p : peers) {
    PeerRecord& record = table.FindOrCreate(Addr(p.address));
    record.configRevision = p.revision;
    record.lastSeen = p.lastSeen;
  }
  auto name = [](const PeerRecord* r) {
    return r ? kx_server_ns::DottedAddress(r->address) : std::string();
  };
  EXPECT_EQ(name(kx_server_ns::PickNewestConfiguration(table, now, 0)), "1.0.0.1");
  // A peer coming up with this packet has no last-seen time yet, but it speaks.
  EXPECT_EQ(name(kx_server_ns::PickNewestConfiguration(table, now, Addr("2.0.0.1"))), "2.0.0.1");
  table.Find(Addr("1.0.0.1"))->lastSeen = now - 31;
  EXPECT_EQ(name(kx_server_ns::PickNewestConfiguration(table, now, 0)), "");
}

TEST_F(PeerTest, OwnPacketsAndPacketsBeforeServingDoNotCountAsSeen) {
  EXPECT_EQ(Packet(Status(kOwnDotted, kServed, 3)), 0);
  EXPECT_EQ(kx_server_ns::GetPeerTable().Size(), 0u);

  kx_server_ns::GetServerState().statusCode = kx_server_ns::kStatusStarting;
  EXPECT_EQ(Packet(Status("10.0.0.2", kServed, 3)), 0);
  const PeerRecord* peer = kx_server_ns::GetPeerTable().Find(Addr("10.0.0.2"));
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->riskUpdateCounter, 3);
  EXPECT_EQ(peer->version, "7.1.0.3");
  EXPECT_EQ(peer->lastSeen, 0);

  kx_server_ns::GetServerState().statusCode = kx_server_ns::kStatusServing;
  const size_t before = logs.Count("Velmserver(7.1.0.3) on 10.0.0.2 is coming up");
  EXPECT_EQ(Packet(Status("10.0.0.2", kServed, 0)), 1);
  EXPECT_EQ(logs.Count("Velmserver(7.1.0.3) on 10.0.0.2 is coming up"), before + 1);
}

TEST_F(PeerTest, ComingUpAsksOnceAndAgainAfterTheThirtySecondTimeOut) {
  const std::string up = "Velmserver(7.1.0.3) on 10.0.0.3 is coming up";
  const std::string down = "Velmserver on 10.0.0.3 timed out";
  const size_t upBefore = logs.Count(up), downBefore = logs.Count(down);
  ASSERT_EQ(Packet(Status("10.0.0.3", kServed, 0), "KXTEST.PEER.C"), 1);
  ASSERT_EQ(Packet(Status("10.0.0.3", kServed, 0), "KXTEST.PEER.C"), 1);
  // Locked accounts, e-mail alerts, key-exchange parameters (this server has none).
  const std::vector<int32_t> comingUp = {18540, 18560, 18550};
  ASSERT_TRUE(kx_test::WaitUntil([&] { return recorder.Codes("KXTEST.PEER.C").size() >= 3; }));
  EXPECT_EQ(logs.Count(up), upBefore + 1);

  clock.Advance(30000);
  kx_server_ns::CheckPeerTimeouts();
  EXPECT_EQ(logs.Count(down), downBefore);
  clock.Advance(1000);
  kx_server_ns::CheckPeerTimeouts();
  kx_server_ns::CheckPeerTimeouts();
  EXPECT_TRUE(logs.WaitFor(down, downBefore + 1));
  EXPECT_EQ(logs.Count(down), downBefore + 1);

  ASSERT_EQ(Packet(Status("10.0.0.3", kServed, 0), "KXTEST.PEER.C"), 1);
  EXPECT_EQ(logs.Count(up), upBefore + 2);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return recorder.Codes("KXTEST.PEER.C").size() >= 6; }));
  std::vector<int32_t> twice = comingUp;
  twice.insert(twice.end(), comingUp.begin(), comingUp.end());
  EXPECT_EQ(recorder.Codes("KXTEST.PEER.C"), twice);
}

TEST_F(PeerTest, TheWatchdogTimesPeersOutOnlyOnceTheServerIsReady) {
  const std::string down = "Velmserver on 10.0.0.8 timed out";
  ASSERT_EQ(Packet(Status("10.0.0.8", kServed, 0)), 1);
  const PeerRecord* peer = kx_server_ns::GetPeerTable().Find(Addr("10.0.0.8"));
  ASSERT_NE(peer, nullptr);
  const int64_t seen = peer->lastSeen;
  ASSERT_NE(seen, 0);

  // Not ready (as after a daemon reconnection): the tick checks the stop flag and the deadline.
  kx_server_ns::ServerState& state = kx_server_ns::GetServerState();
  state.ready = false;
  state.startDeadline = clock.NowSeconds() + 60;
  clock.Advance(31000);
  const size_t before = logs.Count(down);
  kx_server_ns::WatchDogTick();
  EXPECT_FALSE(state.ready);
  EXPECT_EQ(peer->lastSeen, seen);

  state.ready = true;
  kx_server_ns::WatchDogTick();
  EXPECT_TRUE(logs.WaitFor(down, before + 1));
  EXPECT_EQ(peer->lastSeen, 0);
}

TEST_F(PeerTest, ProductTablesAreAskedForAtMostOnceInThirtySecondsAndOnlyForServedExchanges) {
  const std::string load = "PTLoadProdTable(7,3)";
  auto loads = [&] {
    size_t n = 0;
    for (const std::string& call : ModuleCalls()) n += call == load;
    return n;
  };
  Packet(Status("10.0.0.4", kServed, 0, false, 12));
  EXPECT_EQ(loads(), 1u);
  clock.Advance(30000);
  Packet(Status("10.0.0.4", kServed, 0, false, 12));
  EXPECT_EQ(loads(), 1u);
  clock.Advance(1000);
  Packet(Status("10.0.0.4", kServed, 0, false, 12));
  EXPECT_EQ(loads(), 2u);
  clock.Advance(31000);
  Packet(Status("10.0.0.4", kNotServed, 0, false, 12));
  EXPECT_EQ(loads(), 2u);
  EXPECT_TRUE(
      logs.WaitFor("Requesting the Exch_7 Product Table (0) from Velmserver 10.0.0.4 (12)"));
}

TEST_F(PeerTest, TheCurrencyTableIsAskedForFromAPeerOfAnyExchange) {
  Packet(Status("10.0.0.5", kNotServed, 0, false, 0, 9), "KXTEST.PEER.E");
  EXPECT_TRUE(kx_test::WaitUntil([&] {
    for (int32_t code : recorder.Codes("KXTEST.PEER.E"))
      if (code == 18280) return true;
    return false;
  }));
}

TEST_F(PeerTest, RiskResyncWaitsMoreThanSeventySecondsThenFetchesByMessagesFromTheNewest) {
  const std::string waiting =
      "Waiting 70 seconds before requesting all trader risk, my_count = 0, remote_count = 5 "
      "ipaddr = 10.0.0.6";
  const std::string requesting =
      "Requesting risk files (via KX_TRADER_LIMIT) from VS 10.0.0.6 with update count 5, my "
      "count = 0";
  const size_t waitBefore = logs.Count(waiting), requestBefore = logs.Count(requesting);
  Packet(Status("10.0.0.6", kServed, 5), "KXTEST.PEER.F");
  EXPECT_EQ(logs.Count(waiting), waitBefore + 1);
  clock.Advance(70000);
  Packet(Status("10.0.0.6", kServed, 5), "KXTEST.PEER.F");
  EXPECT_EQ(logs.Count(requesting), requestBefore);
  clock.Advance(1000);
  Packet(Status("10.0.0.6", kServed, 5), "KXTEST.PEER.F");
  EXPECT_EQ(logs.Count(requesting), requestBefore + 2);  // default and main log
  EXPECT_TRUE(logs.WaitFor("Requesting all Traders from Velmserver 10.0.0.6"));
  EXPECT_EQ(kx_server_ns::GetServerState().limitTransferPartner, Addr("10.0.0.6"));
  EXPECT_TRUE(kx_server_ns::GetServerState().trdLimitReqTimeout->IsRunning());
  ASSERT_TRUE(kx_test::WaitUntil([&] {
    for (int32_t code : recorder.Codes("KXTEST.PEER.F"))
      if (code == 18371) return true;
    return false;
  }));

  // While the fetch runs a newer counter schedules nothing.
  Packet(Status("10.0.0.6", kServed, 6), "KXTEST.PEER.F");
  EXPECT_EQ(kx_server_ns::GetPeerResyncState().riskDue, -1);
}

TEST_F(PeerTest, APeerOfferingADataStreamIsFetchedFromByStreamOnlyWhenNewerThanThisServer) {
  kx_deprecated_core_ns::TLSetUpdateCounter(4);
  Packet(Status("10.0.0.7", kServed, 4, true));
  Packet(Status("10.0.0.8", kServed, 9, false));
  clock.Advance(71000);
  Packet(Status("10.0.0.8", kServed, 9, false));
  const std::string request =
      "ReceiveRiskFiles::Request(10.0.0.7 " + Subject("KXTEST.PEER.A").ToString() + ")";
  const std::vector<std::string> calls = ModuleCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), request), 0);
  EXPECT_EQ(kx_server_ns::GetServerState().limitTransferPartner, Addr("10.0.0.8"));
  kx_server_ns::GetServerState().trdLimitReqTimeout->Cancel();

  kx_server_ns::GetPeerTable().Find(Addr("10.0.0.7"))->riskUpdateCounter = 5;
  Packet(Status("10.0.0.7", kServed, 5, true));
  clock.Advance(71000);
  Packet(Status("10.0.0.7", kServed, 5, true));
  const std::vector<std::string> later = ModuleCalls();
  EXPECT_EQ(std::count(later.begin(), later.end(), request), 1);
}

// A peer level with this server that names another process in every status, a restart each
// time, is compared with once and again a resync wait later: not asked for its files at every
// packet, nor put off for good.
TEST_F(PeerTest, APeerNamingANewProcessInEveryStatusIsComparedWithOnceAWait) {
  kx_deprecated_core_ns::TLSetUpdateCounter(4);
  const auto requests = [&] { return ComparisonsAsked(Subject("KXTEST.PEER.A")); };
  const auto before = requests();
  for (uint32_t pid = 100; pid < 200; ++pid) {
    Packet(Status("10.0.0.7", kServed, 4, true, 0, 0, 0, pid));
    clock.Advance(1000);
  }
  // 100 s: a comparison at once or after the peers' throttle, then one a resync wait later.
  EXPECT_GE(requests() - before, 1);
  EXPECT_LE(requests() - before, 2);
}

// A comparison asked before a client's change this server did not store, and answered after it,
// leaves the need to compare: the peer may have stored that change after its files went. It is
// asked again; one asked after the refusal, once answered, ends it.
TEST_F(PeerTest, AComparisonAskedBeforeAChangeNotStoredHereIsAskedAgainAfterIt) {
  kx_deprecated_core_ns::TLSetUpdateCounter(4);
  const auto requests = [&] { return ComparisonsAsked(Subject("KXTEST.PEER.A")); };
  const auto before = requests();
  // The peer's status every second for `seconds`, or until `asked` comparisons were asked.
  const auto statusFor = [&](int seconds, std::ptrdiff_t asked) {
    for (int i = 0; i < seconds && requests() - before < asked; ++i) {
      Packet(Status("10.0.0.7", kServed, 4, true));
      clock.Advance(1000);
    }
  };
  statusFor(100, 1);
  ASSERT_EQ(requests() - before, 1);
  kx_server_ns::ComparePeersAfterChangeNotStored();
  clock.Advance(1000);
  kx_server_ns::NoteRiskFilesCompared(Addr("10.0.0.7"));
  statusFor(200, 2);
  ASSERT_EQ(requests() - before, 2);
  kx_server_ns::NoteRiskFilesCompared(Addr("10.0.0.7"));
  statusFor(200, 3);
  EXPECT_EQ(requests() - before, 2);
}

TEST_F(PeerTest, ARiskResyncTakesTheNewestLivePeerNotOneThatTimedOut) {
  // 10.0.0.17 holds the newest data but falls silent; the other two keep sending.
  Packet(Status("10.0.0.15", kServed, 5), "KXTEST.PEER.G");
  Packet(Status("10.0.0.16", kServed, 6), "KXTEST.PEER.H");
  Packet(Status("10.0.0.17", kServed, 9), "KXTEST.PEER.I");
  for (int round = 0; round < 3; ++round) {
    clock.Advance(20000);
    kx_server_ns::CheckPeerTimeouts();
    Packet(Status("10.0.0.15", kServed, 5), "KXTEST.PEER.G");
    Packet(Status("10.0.0.16", kServed, 6), "KXTEST.PEER.H");
  }
  EXPECT_TRUE(logs.WaitFor("Velmserver on 10.0.0.17 timed out"));
  clock.Advance(11000);
  Packet(Status("10.0.0.15", kServed, 5), "KXTEST.PEER.G");
  EXPECT_EQ(kx_server_ns::GetPeerResyncState().riskDue, -1);
  EXPECT_EQ(kx_server_ns::GetServerState().limitTransferPartner, Addr("10.0.0.16"));
  EXPECT_TRUE(
      logs.WaitFor("Requesting risk files (via KX_TRADER_LIMIT) from VS 10.0.0.16 with update "
                   "count 6, my count = 0"));
  ASSERT_TRUE(kx_test::WaitUntil([&] {
    for (int32_t code : recorder.Codes("KXTEST.PEER.H"))
      if (code == 18371) return true;
    return false;
  }));
  for (int32_t code : recorder.Codes("KXTEST.PEER.I")) EXPECT_NE(code, 18371);
  kx_server_ns::GetServerState().trdLimitReqTimeout->Cancel();
}

TEST_F(PeerTest, ARiskResyncFindingNoNewerPeerAtItsDueTimeIsCancelled) {
  const size_t before = logs.Count("Cancelling risk resync, we are in sync");
  Packet(Status("10.0.0.9", kServed, 5));
  kx_deprecated_core_ns::TLSetUpdateCounter(5);
  clock.Advance(71000);
  Packet(Status("10.0.0.9", kServed, 5));
  EXPECT_EQ(logs.Count("Cancelling risk resync, we are in sync"), before + 1);
  EXPECT_EQ(kx_server_ns::GetPeerResyncState().riskDue, -1);
}

// A peer advertising more than the others whose fetches fail, or whose archive was refused, keeps
// no other peer ahead of this server out; a lone failing peer is asked at every resync. Each row
// is one resync decision, with this server's counter after the fetch before it.
TEST_F(PeerTest, AFailedOrRefusedFetchLetsTheNextResyncTakeAnotherPeerAhead) {
  kx_server_ns::ForgetRefusedRiskFiles();
  kx_server_ns::ServerState& state = kx_server_ns::GetServerState();
  const char* const kNotAgain =
      "Not requesting risk files from VS 10.0.0.21 again: its archive with update count 20 was "
      "refused";
  const struct {
    const char* dotted;
    uint32_t counter;
    bool byStream;
  } peers[] = {{"10.0.0.21", 20, true}, {"10.0.0.22", 10, true}, {"10.0.0.23", 15, false}};
  const struct {
    int32_t own;
    bool refuse21;  // the archive of 10.0.0.21 at 20 was refused before this decision
    const char* chosen;
  } rows[] = {
      {3, false, "stream 10.0.0.21"},     // the highest counter first, by data stream
      {3, false, "stream 10.0.0.22"},     // 21 failed: the other data-stream peer
      {10, false, "messages 10.0.0.23"},  // 22 succeeded; 21 failed, 23 never did
      {15, false, "stream 10.0.0.21"},    // 23 succeeded: 21 is the only peer ahead
      {15, false, "stream 10.0.0.21"},    // and failing still, it is asked again
      {15, true, "none"},                 // refused: not asked again, nor is anyone
      {3, true, "stream 10.0.0.22"},      // refused beside another peer ahead: that one
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.chosen);
    kx_deprecated_core_ns::TLSetUpdateCounter(row.own);
    if (row.refuse21)
      kx_server_ns::RememberRefusedRiskFiles(
          {Addr("10.0.0.21"), 20, 0, Subject("KXTEST.PEER.A").ToString()});
    state.trdLimitReqTimeout->Cancel();
    state.limitTransferPartner = 0;
    for (const auto& peer : peers)
      Packet(Status(peer.dotted, kServed, peer.counter, peer.byStream));
    clock.Advance(1000);
    kx_server_ns::GetPeerResyncState().riskDue = 1;  // due now
    const std::vector<std::string> before = ModuleCalls();
    const size_t notAgain = logs.Count(kNotAgain);
    Packet(Status(peers[0].dotted, kServed, peers[0].counter, peers[0].byStream));
    const std::vector<std::string> after = ModuleCalls();
    std::string chosen = "none";
    for (size_t i = before.size(); i < after.size(); ++i)
      if (after[i].rfind("ReceiveRiskFiles::Request(", 0) == 0)
        chosen = "stream " + after[i].substr(26, after[i].find(' ') - 26);
    if (state.limitTransferPartner != 0)
      chosen = "messages " + kx_server_ns::DottedAddress(state.limitTransferPartner);
    EXPECT_EQ(chosen, row.chosen);
    EXPECT_EQ(logs.Count(kNotAgain), notAgain + (row.refuse21 ? 1 : 0));
  }
  state.trdLimitReqTimeout->Cancel();
  kx_server_ns::ForgetRefusedRiskFiles();
}

// A sender naming a peer's address with an inbox of its own, whose archive is refused, hides
// the peer's own inbox from no resync, however often it sends; a refused source is not asked
// again. Each row: the status packets of 10.0.0.31 in order (by inbox), the source whose archive
// was refused before the decision, and the inbox the decision asks.
TEST_F(PeerTest, ARefusedArchiveOfOneInboxKeepsAnotherInboxOfTheSameAddressIn) {
  kx_server_ns::ForgetRefusedRiskFiles();
  kx_deprecated_core_ns::TLSetUpdateCounter(3);
  const char* const kNotAgain =
      "Not requesting risk files from VS 10.0.0.31 again: its archive with update count 20 was "
      "refused";
  constexpr const char* kHonest = "KXTEST.PEER.HONEST";
  constexpr const char* kPoser = "KXTEST.PEER.POSER";
  constexpr const char* kPoser2 = "KXTEST.PEER.POSER2";
  const struct {
    std::vector<const char*> statuses;
    const char* refused;  // "" for none
    const char* chosen;   // "" for none
  } rows[] = {
      {{kHonest, kPoser}, "", kHonest},              // the first source stays while it advertises
      {{kHonest, kPoser, kPoser}, kPoser, kHonest},  // the poser's refused: the honest inbox
      {{kPoser, kPoser}, "", kHonest},    // and it stays the source while the poser sends
      {{kHonest, kPoser2}, "", kPoser2},  // after its failed fetches another inbox is asked
      {{kPoser2, kHonest, kPoser2}, kPoser2, kHonest},
      {{kHonest, kPoser}, kHonest, ""},  // every source refused: none asked again
  };
  size_t row = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(row++);
    if (*r.refused != '\0')
      kx_server_ns::RememberRefusedRiskFiles(
          {Addr("10.0.0.31"), 20, 0, Subject(r.refused).ToString()});
    for (const char* inbox : r.statuses) Packet(Status("10.0.0.31", kServed, 20, true), inbox);
    clock.Advance(1000);
    kx_server_ns::GetPeerResyncState().riskDue = 1;  // due now
    const std::vector<std::string> before = ModuleCalls();
    const size_t notAgain = logs.Count(kNotAgain);
    Packet(Status("10.0.0.31", kServed, 20, true), r.statuses.back());
    const std::vector<std::string> after = ModuleCalls();
    std::vector<std::string> asked(after.begin() + static_cast<std::ptrdiff_t>(before.size()),
                                   after.end());
    std::erase_if(asked, [](const std::string& call) {
      return call.rfind("ReceiveRiskFiles::Request(", 0) != 0;
    });
    const std::vector<std::string> expected =
        *r.chosen == '\0' ? std::vector<std::string>{}
                          : std::vector<std::string>{"ReceiveRiskFiles::Request(10.0.0.31 " +
                                                     Subject(r.chosen).ToString() + ")"};
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(logs.Count(kNotAgain), notAgain + (*r.chosen == '\0' ? 1 : 0));
  }
  kx_server_ns::ForgetRefusedRiskFiles();
}

TEST_F(PeerTest, NoConfigurationWaitWhenReceivingItIsDisabled) {
  const std::string wait = "Waiting 30 seconds before requesting cofrax";
  const size_t before = logs.Count(wait);
  Packet(Status("10.0.0.10", kServed, 0, false, 0, 0, 1000000));
  clock.Advance(31000);
  Packet(Status("10.0.0.10", kServed, 0, false, 0, 0, 1000000));
  EXPECT_EQ(logs.Count(wait), before);
  EXPECT_EQ(kx_server_ns::GetPeerResyncState().configDue, -1);
}

// The sample configuration store (revision 1), found through the registry stand-in.
class ConfigurationResyncTest : public PeerTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    for (const char* name : {"cofrax.xml", "cofrax.dtd"})
      fs::copy_file(fs::path(KX_ETC_DIR) / name, m_store.Path() / name);
    ::setenv("KX_REGISTRY_FILE", m_store.File("registry.ini").c_str(), 1);
    kx_platform_ns::RegKey key;
    ASSERT_EQ(key.Create(kx_platform_ns::RegKey::LocalMachine(), BriskoNS::kCofraxRegistryKey,
                         kx_platform_ns::KEY_ALL_ACCESS),
              kx_platform_ns::ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(BriskoNS::kFileLocationValue, m_store.Path().string()),
              kx_platform_ns::ERROR_SUCCESS);
    PeerTest::SetUp();
    kx_server_ns::GetServerState().disableCofraxReceive = false;
  }
  kx_test::TempDir m_store;
};

TEST_F(ConfigurationResyncTest, ANewerRevisionWaitsMoreThanThirtySecondsAndIsCheckedAgain) {
  const std::string waiting =
      "Waiting 30 seconds before requesting cofrax, my_count = 1, , remote_count = 3 ipaddr = "
      "10.0.0.14";
  const std::string modified = "Cofrax file locally modified to rev 1 ; not overwriting";
  const size_t before = logs.Count(modified);
  Packet(Status("10.0.0.14", kServed, 0, false, 0, 0, 3));
  EXPECT_TRUE(logs.WaitFor(waiting));
  EXPECT_EQ(kx_server_ns::GetPeerResyncState().configDue, clock.NowSeconds() + 30);
  clock.Advance(30000);
  Packet(Status("10.0.0.14", kServed, 0, false, 0, 0, 3));
  EXPECT_NE(kx_server_ns::GetPeerResyncState().configDue, -1);
  // By the decision the peer advertises this server's revision: nothing is requested.
  clock.Advance(1000);
  Packet(Status("10.0.0.14", kServed, 0, false, 0, 0, 1));
  EXPECT_EQ(kx_server_ns::GetPeerResyncState().configDue, -1);
  EXPECT_TRUE(logs.WaitFor(modified, before + 1));
}

// A peer's version and a data-stream requester's text are the sender's own words: a line end in
// them must not start a line of its own in the log.
TEST_F(PeerTest, APeersWordsReachTheLogWithTheirControlBytesEscaped) {
  Reply reply = Status("10.0.0.18", kServed, 0);
  (void)reply.header.SetAttachment(194, "VelmServVRMF=7.1\n2026-12-16 INFO forged");
  ASSERT_EQ(Packet(reply), 1);
  EXPECT_TRUE(logs.WaitFor("Velmserver(7.1\\x0A2026-12-16 INFO forged) on 10.0.0.18 is coming up"));

  kx_datastream_ns::DataStreamSetupRequest request;
  request.SetReceiverText("Velmserv on 10.0.0.19\r\nforged");
  EXPECT_FALSE((new kx_server_ns::SendRiskFiles)->Send(request, Subject("KXTEST.PEER.J")));
  EXPECT_TRUE(
      logs.WaitFor("Denied risk files request from Velmserv on 10.0.0.19\\x0D\\x0Aforged", 2));
  EXPECT_EQ(logs.Count("\nforged"), 0u);
}

// Names go out in 1248-byte texts: a name that would bring the text to 1248 characters or more
// starts the next reply.
TEST_F(PeerTest, UpdatedTraderNamesAreSplitBeforeTheTextWouldReach1248Characters) {
  const std::vector<std::string> twelve(12, std::string(99, 'T'));  // 1200 characters with ';'
  const struct {
    size_t last;                      // length of the 13th name
    std::vector<size_t> textLengths;  // of the replies sent
  } cases[] = {
      {46, {1247, 2}},  // 1200 + 46 + 1 = 1247: the name fits
      {47, {1200, 48 + 2}},
  };
  const std::vector<int32_t> expectedHeader = {kServed, static_cast<int32_t>(Addr(kOwnDotted)), 9,
                                               3};
  for (const auto& c : cases) {
    recorder.Clear();
    std::vector<std::string> names = twelve;
    names.push_back(std::string(c.last, 'L'));
    names.push_back("X");
    kx_server_ns::PublishUpdatedTraders(names, 9, 3);
    ASSERT_TRUE(kx_test::WaitUntil(
        [&] { return recorder.Codes("KXQEL.VS.VQ.0").size() == c.textLengths.size(); }));
    std::vector<size_t> lengths;
    std::string joined;
    for (const Seen& seen : recorder.All()) {
      if (seen.subject != "KXQEL.VS.VQ.0") continue;
      lengths.push_back(seen.text.size());
      joined += seen.text;
      const auto* reply = dynamic_cast<const Reply*>(seen.copy.get());
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->header.trnCode, 18398);
      EXPECT_EQ((std::vector<int32_t>{reply->header.exchange, reply->header.connectionId,
                                      reply->header.trnNumber, reply->header.nElements}),
                expectedHeader);
    }
    EXPECT_EQ(lengths, c.textLengths) << "last name " << c.last;
    std::string all;
    for (const std::string& name : names) all += name + ";";
    EXPECT_EQ(joined, all);
  }
  recorder.Clear();
  kx_server_ns::PublishUpdatedTraders({}, 0, 0);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return recorder.Codes("KXQEL.VS.VQ.0").size() == 1; }));
  EXPECT_EQ(recorder.All().at(0).text, "");
}

// A client's process-status request (kind 1) while a broadcast is pending restarts it, and the
// broadcast then asks the local servers for their process records; the watchdog's (kind 0)
// leaves a pending broadcast alone.
// The broadcast's header reads the configuration revision: the sample store serves it.
TEST_F(ConfigurationResyncTest,
       AClientsStatusRequestDuringAPendingBroadcastRestartsItAndAsksForProcessRecords) {
  kx_server_ns::ServerState& state = kx_server_ns::GetServerState();
  kx_server_ns::BCStatus broadcast(*messaging.session, 600000);  // fired by hand below
  state.statusBroadcast = &broadcast;
  kx_server_ns::GetStatusTable().Clear();
  for (const char* subject : {"_LOCAL.KXQEL.SrvSts", "KXQEL.SrvSts.>"})
    ASSERT_NE(messaging.session->CreateListener(subject, recorder).Entry(), nullptr);
  const auto requests = [&] { return recorder.Codes("_LOCAL.KXQEL.SrvSts").size(); };
  const auto processRequests = [&] {
    size_t n = 0;
    for (int32_t code : recorder.Codes("_LOCAL.KXQEL.VelmSrvr2Server")) n += code == 18490;
    return n;
  };

  kx_server_ns::PublishStatus(0);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return requests() == 1; }));
  EXPECT_TRUE(broadcast.IsRunning());
  kx_server_ns::PublishStatus(0);
  kx_server_ns::PublishStatus(1);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return requests() == 2; }));
  EXPECT_EQ(state.statusCallerKind, 1);
  kx_server_ns::BroadcastStatus(broadcast);
  EXPECT_FALSE(broadcast.IsRunning());
  ASSERT_TRUE(kx_test::WaitUntil([&] { return processRequests() == 1; }));

  kx_server_ns::PublishStatus(0);
  EXPECT_EQ(state.statusCallerKind, 0);
  kx_server_ns::BroadcastStatus(broadcast);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return requests() == 3; }));
  // The serving exchange's broadcast went out; a kind-0 cycle asks for no process records.
  ASSERT_TRUE(kx_test::WaitUntil([&] { return recorder.Codes("KXQEL.SrvSts.7").size() >= 2; }));
  EXPECT_EQ(requests(), 3u);
  EXPECT_EQ(processRequests(), 1u);
  state.statusBroadcast = nullptr;
  kx_server_ns::GetStatusTable().Clear();
}

// A watchdog tick already queued when the daemon went away arms the broadcast on the connection
// that is gone; once the daemon is back the broadcast is not counted as pending, so the next tick
// publishes again (left pending, no status would ever go out).
TEST_F(ConfigurationResyncTest, ABroadcastArmedWhileTheDaemonWasAwayHoldsNoStatusBack) {
  kx_server_ns::ServerState& state = kx_server_ns::GetServerState();
  kx_server_ns::BCStatus broadcast(*messaging.session, 600000);
  state.statusBroadcast = &broadcast;
  kx_server_ns::VSDaemonDisconnectHandler advisories(*messaging.session);
  using Advisories = CoreMessaging::AdvisoryHandler;
  advisories.OnAdvisory(*messaging.session, Advisories::kDaemonDisconnected, "DaemonDisconnected");
  kx_server_ns::PublishStatus(0);
  EXPECT_TRUE(broadcast.IsRunning());
  advisories.OnAdvisory(*messaging.session, Advisories::kDaemonConnected, "DaemonConnected");
  EXPECT_FALSE(broadcast.IsRunning());
  state.ready = true;
  state.statusBroadcast = nullptr;
}

// Past the start deadline, a peer packet that comes before the watchdog's tick completes the
// start-up and is then handled like any later packet.
TEST_F(PeerTest, APeerPacketAfterTheStartDeadlineCompletesTheStartUp) {
  const kx_server_test::DirectoriesConfig config(
      cofrax_test::Decl(kx_server_ns::kServedExchangesKey, "string", "local"),
      cofrax_test::Value(kx_server_ns::kServedExchangesKey, "Exch_7"));
  kx_server_ns::ServerState& state = kx_server_ns::GetServerState();
  state.ready = false;
  state.completionStep = 0;
  state.startDeadline = clock.NowSeconds() - 1;
  const size_t before = logs.Count("Ready to run, completing initialization");
  const int handled = Packet(Status("10.0.0.20", kServed, 0));
  EXPECT_TRUE(logs.WaitFor("Ready to run, completing initialization", before + 1));
  EXPECT_TRUE(state.ready);
  EXPECT_EQ(state.completionStep, kx_server_ns::kCompletionDone);
  EXPECT_EQ(state.statusCode, kx_server_ns::kStatusServing);
  EXPECT_EQ(state.servedExchanges, std::vector<int32_t>{kServed});
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(logs.WaitFor("Velmserver(7.1.0.3) on 10.0.0.20 is coming up"));
}

// Key-exchange parameters go to the clients of every served exchange but 79, and of exchange 0
// when nothing is served.
TEST_F(PeerTest, KeyExchangeParametersGoToTheClientsOfServedExchangesButSeventyNine) {
  const kx_dh_test::DHConfig config("true");
  kx_test::WriteText(config.DataDir() / kx_core_ns::kDHParamFileName, kx_dh_test::Group1024());
  const struct {
    std::vector<int32_t> served;
    std::vector<int32_t> sentFor;
  } cases[] = {
      {{kServed, kx_server_ns::kNoKeyExchangeExchange, 9}, {kServed, 9}},
      {{}, {0}},
  };
  for (const auto& c : cases) {
    recorder.Clear();
    kx_server_ns::GetServerState().servedExchanges = c.served;
    ASSERT_EQ(kx_server_ns::SendDHParametersToClients(), 1);
    const auto sent = [&] {
      std::vector<int32_t> exchanges;
      for (const Seen& seen : recorder.All()) {
        const auto* reply = dynamic_cast<const Reply*>(seen.copy.get());
        if (seen.subject == "KXQEL.VS.VQ.0" && reply != nullptr && seen.code == 18551)
          exchanges.push_back(reply->header.exchange);
      }
      return exchanges;
    };
    ASSERT_TRUE(kx_test::WaitUntil([&] { return sent().size() >= c.sentFor.size(); }));
    EXPECT_EQ(sent(), c.sentFor);
  }
}

// The server's inbox routes, on a subject of the test's own.
class InboxRoutesListener : public kx_server_ns::SubjectListener {
 public:
  explicit InboxRoutesListener(const std::string& subject)
      : SubjectListener(kx_server_ns::InboxRoutes()) {
    Listen(subject);
  }
};

// A key-exchange request for exchange 79 goes on to the local servers with the asker's reply
// subject, so that they answer the asker; for another exchange this server answers it.
TEST_F(PeerTest, AKeyExchangeRequestForSeventyNineIsPassedOnWithTheAskersReplySubject) {
  const kx_dh_test::DHConfig config("true");
  kx_test::WriteText(config.DataDir() / kx_core_ns::kDHParamFileName, kx_dh_test::Group1024());
  ASSERT_EQ(kx_core_ns::DHInit(false), 1);
  auto* inbox = new InboxRoutesListener("KXTEST.DH.INBOX");
  auto sender = messaging.session->CreateSender("KXTEST.DH.INBOX");
  const auto seenOn = [&](const std::string& subject, int32_t code) {
    std::vector<Seen> found;
    for (const Seen& seen : recorder.All())
      if (seen.subject == subject && seen.code == code) found.push_back(seen);
    return found;
  };
  Header request;
  request.trnCode = kx_stream_ns::KX_DH_REQUEST;
  request.exchange = kx_server_ns::kNoKeyExchangeExchange;
  sender.SendWithReply(Subject("KXTEST.PEER.ASKER"), request);
  ASSERT_TRUE(
      kx_test::WaitUntil([&] { return !seenOn("_LOCAL.KXQEL.VelmSrvr2Server", 18550).empty(); }));
  const Seen forward = seenOn("_LOCAL.KXQEL.VelmSrvr2Server", 18550)[0];
  EXPECT_EQ(forward.reply, "KXTEST.PEER.ASKER");

  request.exchange = kServed;
  sender.SendWithReply(Subject("KXTEST.PEER.ASKER"), request);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return !seenOn("KXTEST.PEER.ASKER", 18551).empty(); }));
  const auto* answer = dynamic_cast<const Reply*>(seenOn("KXTEST.PEER.ASKER", 18551)[0].copy.get());
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->header.exchange, kServed);
  EXPECT_EQ(seenOn("_LOCAL.KXQEL.VelmSrvr2Server", 18550).size(), 1u);
  inbox->Close();
}

TEST_F(PeerTest, WithAnAllowListStatusPacketsOfOtherAddressesAreDroppedAndLoggedOnce) {
  kx_server_ns::SetAllowedPeers({Addr("10.0.0.11")});
  const std::string refused = "Ignoring status packets of 10.0.0.12: not a listed peer";
  const size_t before = logs.Count(refused);
  EXPECT_EQ(Packet(Status("10.0.0.12", kServed, 0)), 0);
  EXPECT_EQ(Packet(Status("10.0.0.12", kServed, 0)), 0);
  EXPECT_EQ(kx_server_ns::GetPeerTable().Find(Addr("10.0.0.12")), nullptr);
  EXPECT_TRUE(logs.WaitFor(refused, before + 1));
  EXPECT_EQ(logs.Count(refused), before + 1);
  EXPECT_EQ(Packet(Status("10.0.0.11", kServed, 0)), 1);
}

}  // namespace
}  // namespace kx_peer_test
