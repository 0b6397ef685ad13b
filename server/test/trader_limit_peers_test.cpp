#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "risk/all_traders.h"
#include "risk/limit_transactions.h"
#include "risk/risk_audit.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_table.h"
#include "risk/traders_list_file.h"
#include "server/service_entry.h"
#include "server/test/peer_test_support.h"
#include "stream/trn_code_values.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace kx_peer_test {
namespace {

namespace tl = kx_deprecated_core_ns;
namespace fs = std::filesystem;

constexpr const char* kPartner = "10.0.0.2";
constexpr const char* kThird = "10.0.0.3";

tl::LCTraderInfo Trader(const char* member, const char* group, const char* trader) {
  tl::LCTraderInfo info;
  std::strncpy(info.szMember, member, sizeof info.szMember - 1);
  std::strncpy(info.szGroup, group, sizeof info.szGroup - 1);
  std::strncpy(info.szTrader, trader, sizeof info.szTrader - 1);
  info.szBofAccount = "ACC";
  return info;
}

tl::LCExchTrader Account(int32_t exchange, const char* trader) {
  tl::LCExchTrader account;
  account.iExchange = exchange;
  std::strncpy(account.szMember, "XM", sizeof account.szMember - 1);
  std::strncpy(account.szGroup, "XG", sizeof account.szGroup - 1);
  std::strncpy(account.szTrader, trader, sizeof account.szTrader - 1);
  return account;
}

tl::LCProductLimit Limit(int32_t exchange, const char* chars, int32_t maxPos) {
  tl::LCProductLimit limit;
  limit.stProduct.srs_exch_id = exchange;
  limit.stProduct.prod_type = 1;
  std::strncpy(limit.stProduct.prod_chr, chars, sizeof limit.stProduct.prod_chr);
  limit.iMaxPos = maxPos;
  return limit;
}

Reply AllTradersReply(int32_t code, const std::string& items, int32_t counter) {
  kx_core_ns::SAR_char text(tl::kAllTradersTextSize);
  std::memcpy(text.GetArray(), items.data(), items.size());
  Reply reply(&text);
  reply.header.trnCode = code;
  reply.header.requestId = static_cast<int32_t>(Addr(kOwnDotted));
  reply.header.connectionId = counter;
  Reply copy(reply);
  return copy;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TraderLimitPeersTest : public PeerTest {
 protected:
  void Handle(kx_stream_ns::Streamable& message,
              const kx_stream_ns::QELmSubject& reply = kx_stream_ns::QELmSubject()) {
    kx_server_ns::HandleTraderLimitReply(*messaging.session, message, reply);
  }
  void Handle(Reply&& message) { Handle(static_cast<kx_stream_ns::Streamable&>(message)); }
  void StartFetch() {
    kx_server_ns::GetServerState().limitTransferPartner = Addr(kPartner);
    ASSERT_EQ(kx_server_ns::RequestAllTraders("KXTEST.PEER.A", Addr(kPartner),
                                              kx_stream_ns::KX_ALL_TRADERS_REQUEST),
              1);
    ASSERT_TRUE(m_reqTimeout->IsRunning());
  }
  // The keys asked for on the peers' subject so far.
  std::vector<std::string> Requested() {
    std::vector<std::string> keys;
    for (const Seen& s : recorder.All())
      if (s.subject == "KXQEL.VS.VS.0" && s.code == kx_stream_ns::KX_TRDLIMIT_REQUEST)
        keys.push_back(s.text);
    return keys;
  }
  // The partner's database of traders MGT1 and NHT2 is built in this process, its files kept,
  // its all-traders answer and trains captured as the partner's, and the table emptied.
  void CapturePartnerTrains() {
    const tl::LCTraderInfo t1 = Trader("M", "G", "T1"), t2 = Trader("N", "H", "T2");
    ASSERT_EQ(tl::TLAddTrader(&t1), 1);
    ASSERT_EQ(tl::TLAddTrader(&t2), 1);
    ASSERT_EQ(tl::TLUpdateExchTrader("MGT1", Account(kServed, "XT1")), 1);
    ASSERT_TRUE(tl::TLUpdateProductLimit("MGT1", Limit(kServed, "FDAX", 20), 1));
    ASSERT_EQ(tl::TLUpdateExchTrader("NHT2", Account(kServed, "XT2")), 1);
    tl::TLSetTraderUpdateCounter("MGT1", 5);
    tl::TLSetTraderUpdateCounter("NHT2", 6);
    tl::TLSetUpdateCounter(42);
    for (const std::string& key : keys) {
      ASSERT_EQ(tl::TLWriteTraderLimitFile(key.c_str()), 1);
      peerFiles[key] = FileBytes(tl::TLTraderFilePath(key.c_str(), "rsk"));
      ASSERT_FALSE(peerFiles[key].empty());
    }

    const std::string train = "KXTEST.PEER.TRAIN";
    ASSERT_EQ(tl::TLSendAllTraders(*messaging.session, train,
                                   static_cast<int32_t>(Addr(kOwnDotted)), nullptr),
              1);
    for (const std::string& key : keys) {
      tl::LCTraderLimit request;
      request.szLimitTrader = key;
      in_addr own{};
      own.s_addr = Addr(kOwnDotted);
      request.SetClientIP(own);
      tl::TLSendTraderLimits(request, *messaging.session, train);
    }
    ASSERT_TRUE(kx_test::WaitUntil([&] { return recorder.Codes(train).size() >= 2 + 2 * 8; }));
    std::vector<std::shared_ptr<kx_stream_ns::Streamable>> pending;
    for (const Seen& s : recorder.All()) {
      if (s.subject != train) continue;
      if (dynamic_cast<Reply*>(s.copy.get()) != nullptr) {
        allTraders.push_back(s);
        continue;
      }
      auto* header = dynamic_cast<tl::TrdLimitHeader*>(s.copy.get());
      ASSERT_NE(header, nullptr);
      in_addr partner{};
      partner.s_addr = Addr(kPartner);
      header->SetIP(partner);
      pending.push_back(s.copy);
      if (s.code == kx_stream_ns::KX_TRDLIMIT_END) {
        trains[dynamic_cast<tl::LCTraderLimit*>(s.copy.get())->szLimitTrader] = pending;
        pending.clear();
      }
    }
    ASSERT_EQ(trains.size(), 2u);
    tl::TLClearTraderDatabase();
    for (const std::string& key : keys) fs::remove(tl::TLTraderFilePath(key.c_str(), "rsk"));
  }

  const std::vector<std::string> keys = {"MGT1", "NHT2"};
  std::map<std::string, std::string> peerFiles;
  std::vector<Seen> allTraders;
  std::map<std::string, std::vector<std::shared_ptr<kx_stream_ns::Streamable>>> trains;
};

// The peer's database is built in this process, its trains captured and the table emptied; the
// trains then come back as the partner's answers.
TEST_F(TraderLimitPeersTest, AFetchEndsWithTheTablesAndRiskFilesOfThePartnerAndIgnoresAThirdPeer) {
  ASSERT_NO_FATAL_FAILURE(CapturePartnerTrains());
  // This server: an older table with a trader the partner does not have.
  const tl::LCTraderInfo stale = Trader("Z", "Z", "Z");
  ASSERT_EQ(tl::TLAddTrader(&stale), 1);
  tl::TLSetUpdateCounter(1);

  StartFetch();
  for (const Seen& s : allTraders) Handle(*s.copy);
  EXPECT_EQ(tl::TLFindTrader("ZZZ"), nullptr);
  // The partner's counter is taken once every trader is stored.
  EXPECT_EQ(tl::TLGetUpdateCounter(), 1);
  EXPECT_TRUE(tl::TLIsRiskAuditOpen());

  for (size_t n = 1; n <= keys.size(); ++n) {
    ASSERT_TRUE(kx_test::WaitUntil([&] { return Requested().size() >= n; }));
    const std::string key = Requested()[n - 1];
    ASSERT_EQ(trains.count(key), 1u) << key;
    for (const auto& message : trains[key]) {
      // A third peer answers the same request with other data; its train changes nothing.
      if (auto* list = dynamic_cast<tl::LCExchTraderLimitList*>(message.get())) {
        tl::LCExchTraderLimitList other(*list);
        in_addr third{};
        third.s_addr = Addr(kThird);
        other.SetIP(third);
        other.exchTraderVec = {Account(kServed, "OTHER")};
        Handle(other);
      }
      Handle(*message);
    }
  }
  EXPECT_EQ(Requested(), keys);
  for (const std::string& key : keys)
    EXPECT_EQ(FileBytes(tl::TLTraderFilePath(key.c_str(), "rsk")), peerFiles[key]) << key;
  EXPECT_EQ(tl::TLGetTraderUpdateCounter("NHT2"), 6);
  EXPECT_EQ(tl::TLGetUpdateCounter(), 42);
  EXPECT_NE(FileBytes(tl::TLTradersFilePath()).find("\n42\n"), std::string::npos);
  EXPECT_FALSE(m_reqTimeout->IsRunning());
  EXPECT_FALSE(tl::TLIsRiskAuditOpen());
  EXPECT_TRUE(logs.WaitFor("Received MGT1 LIMITS from Velmserver 10.0.0.2"));
  // Everything applied reached the local servers: seven messages per trader.
  EXPECT_TRUE(kx_test::WaitUntil(
      [&] { return recorder.Codes("_LOCAL.KXQEL.VelmSrvr2Server").size() >= 14; }));
}

// A risk file that cannot be replaced ends the fetch: that trader's counter and the global one
// stay as stored, the log says why, its END is not passed on and no further trader is asked for.
TEST_F(TraderLimitPeersTest, ARiskFileThatCannotBeWrittenEndsTheFetchWithTheCountersAsStored) {
  ASSERT_NO_FATAL_FAILURE(CapturePartnerTrains());
  const tl::LCTraderInfo t1 = Trader("M", "G", "T1"), t2 = Trader("N", "H", "T2");
  ASSERT_EQ(tl::TLAddTrader(&t1), 1);
  ASSERT_EQ(tl::TLAddTrader(&t2), 1);
  tl::TLSetTraderUpdateCounter("NHT2", 2);
  tl::TLSetUpdateCounter(1);
  // A folder in the place of NHT2's risk file: the file cannot be replaced.
  ASSERT_TRUE(fs::create_directory(tl::TLTraderFilePath("NHT2", "rsk")));

  StartFetch();
  for (const Seen& s : allTraders) Handle(*s.copy);
  for (size_t n = 1; n <= keys.size(); ++n) {
    ASSERT_TRUE(kx_test::WaitUntil([&] { return Requested().size() >= n; }));
    for (const auto& message : trains[Requested()[n - 1]]) Handle(*message);
  }
  EXPECT_TRUE(logs.WaitFor(
      "Limits of NHT2 from Velmserver 10.0.0.2 not stored, the fetch ends: Is a directory"));
  EXPECT_EQ(FileBytes(tl::TLTraderFilePath("MGT1", "rsk")), peerFiles["MGT1"]);
  EXPECT_EQ(tl::TLGetTraderUpdateCounter("MGT1"), 5);
  EXPECT_EQ(tl::TLGetTraderUpdateCounter("NHT2"), 2);
  EXPECT_EQ(tl::TLGetUpdateCounter(), 1);
  EXPECT_EQ(FileBytes(tl::TLTradersFilePath()).rfind("4\n1\n2\n", 0), 0u)
      << FileBytes(tl::TLTradersFilePath());
  EXPECT_FALSE(m_reqTimeout->IsRunning());
  EXPECT_FALSE(tl::TLIsRiskAuditOpen());
  EXPECT_EQ(Requested(), keys);
  const auto locals = [&] { return recorder.Codes("_LOCAL.KXQEL.VelmSrvr2Server"); };
  ASSERT_TRUE(kx_test::WaitUntil([&] { return locals().size() >= 13; })) << locals().size();
  const std::vector<int32_t> passedOn = locals();
  EXPECT_EQ(std::count(passedOn.begin(), passedOn.end(), kx_stream_ns::KX_TRDLIMIT_END), 1);
}

// A fetch that stops before every trader is stored keeps this server's counter, so that the next
// resynchronisation fetches again.
TEST_F(TraderLimitPeersTest, AFetchEndedByItsTimeOutClosesItsAuditAndLateAnswersChangeNothing) {
  const tl::LCTraderInfo t1 = Trader("M", "G", "T1");
  ASSERT_EQ(tl::TLAddTrader(&t1), 1);
  tl::TLSetUpdateCounter(2);
  StartFetch();
  Handle(AllTradersReply(kx_stream_ns::KX_ALL_TRADERS_BEGIN, "", 8));
  Handle(AllTradersReply(kx_stream_ns::KX_ALL_TRADERS_END, "M,G,T1;", 8));
  EXPECT_TRUE(tl::TLIsRiskAuditOpen());
  EXPECT_EQ(tl::TLGetUpdateCounter(), 2);

  m_reqTimeout->MarkExpired();  // as the time-out's expiry does
  kx_server_ns::CheckPeerTimeouts();
  EXPECT_FALSE(tl::TLIsRiskAuditOpen());

  Handle(AllTradersReply(kx_stream_ns::KX_ALL_TRADERS_END, "N,H,T2;", 9));
  EXPECT_EQ(tl::TLGetUpdateCounter(), 2);
  EXPECT_EQ(tl::TLFindTrader("NHT2"), nullptr);
}

// Messages of a fetch were dropped (a chunk of the trader list here): told so, the server abandons
// the fetch, so that its later answers purge no trader the lost chunk named and set no counter;
// the next status cycle may fetch again.
TEST_F(TraderLimitPeersTest, AFetchToldOfDroppedMessagesIsAbandonedWithoutPurgeOrCounter) {
  const tl::LCTraderInfo t1 = Trader("M", "G", "T1");
  ASSERT_EQ(tl::TLAddTrader(&t1), 1);
  tl::TLSetUpdateCounter(2);
  StartFetch();
  Handle(AllTradersReply(kx_stream_ns::KX_ALL_TRADERS_BEGIN, "", 8));
  // The REPLY naming M,G,T1 is lost on the way.
  kx_server_ns::VSDaemonDisconnectHandler advisories(*messaging.session);
  advisories.OnAdvisory(*messaging.session, CoreMessaging::AdvisoryHandler::kDataDropped,
                        "DataDropped");
  EXPECT_FALSE(m_reqTimeout->IsRunning());
  Handle(AllTradersReply(kx_stream_ns::KX_ALL_TRADERS_END, "N,H,T2;", 8));
  EXPECT_NE(tl::TLFindTrader("MGT1"), nullptr);
  EXPECT_EQ(tl::TLFindTrader("NHT2"), nullptr);
  EXPECT_EQ(tl::TLGetUpdateCounter(), 2);
  EXPECT_FALSE(fs::exists(tl::TLTradersFilePath()));
  EXPECT_TRUE(Requested().empty());
}

TEST_F(TraderLimitPeersTest, AnEmptyTraderListCompletesTheFetchAtOnce) {
  StartFetch();
  Handle(AllTradersReply(kx_stream_ns::KX_ALL_TRADERS_BEGIN, "", 3));
  Handle(AllTradersReply(kx_stream_ns::KX_ALL_TRADERS_END, "", 3));
  EXPECT_FALSE(m_reqTimeout->IsRunning());
  EXPECT_FALSE(tl::TLIsRiskAuditOpen());
  EXPECT_EQ(tl::TLGetUpdateCounter(), 3);
}

TEST_F(TraderLimitPeersTest, RequestsAreRefusedDuringATransferAndFromUnlistedPeers) {
  const tl::LCTraderInfo t1 = Trader("M", "G", "T1");
  ASSERT_EQ(tl::TLAddTrader(&t1), 1);
  const kx_stream_ns::QELmSubject reply = Subject("KXTEST.PEER.R");
  auto request = [](const char* from) {
    Request r;
    r.header.trnCode = kx_stream_ns::KX_ALL_TRADERS_REQUEST;
    r.header.requestId = static_cast<int32_t>(Addr(from));
    return r;
  };
  m_vmrTimeout->Arm();
  Request first = request(kPartner);
  Handle(first, reply);
  EXPECT_TRUE(
      logs.WaitFor("All trader request failed with the timer states s_pTrdLimitReqTimeout: 0 "
                   "s_pTrdLimitVmrTimeout: 1"));
  m_vmrTimeout->Cancel();

  kx_server_ns::SetAllowedPeers({Addr(kPartner)});
  Request unlisted = request(kThird);
  Handle(unlisted, reply);
  EXPECT_TRUE(logs.WaitFor("Ignoring request 18371 from 10.0.0.3: not a listed peer"));
  Request listed = request(kPartner);
  Handle(listed, reply);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return recorder.Codes("KXTEST.PEER.R").size() >= 2; }));
  EXPECT_EQ(
      recorder.Codes("KXTEST.PEER.R"),
      (std::vector<int32_t>{kx_stream_ns::KX_ALL_TRADERS_BEGIN, kx_stream_ns::KX_ALL_TRADERS_END}));
}

}  // namespace
}  // namespace kx_peer_test
