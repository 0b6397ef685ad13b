// Trader limits through the velmserv program: the server loads its traders from its data
// directory at start-up; an administration client asks for it and gets the eight-message
// train (the committed bytes, sender addresses aside), an unknown trader its END alone; a change
// train raises the trader's and the global counters in the files and on the wire; a deletion
// keeps a dated copy of the traders list, writes its audit lines and is passed on, while one from
// an address outside the allowed administration clients is refused. The list of all traders
// arrives in full chunks and gives the same keys again; an administrator sees only its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/exchange_ids.h"
#include "messages/server/data_stream_messages.h"
#include "messages/server/login_req.h"
#include "messaging/api/qelm_session.h"
#include "messaging/client/publisher.h"
#include "messaging/transport/publish/pgm_client_settings.h"
#include "messaging/transport/publish/pgm_packet.h"
#include "messaging/transport/publish/pgm_publisher_manager.h"
#include "messaging/transport/sys/multicast_socket.h"
#include "risk/all_traders.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/limit_transactions.h"
#include "risk/risk_environment.h"
#include "risk/test/recording_session.h"
#include "risk/test/risk_fixture.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_table.h"
#include "risk/trader_validation.h"
#include "risk/traders_list_file.h"
#include "risk/trd_limit_del.h"
#include "stream/carriers.h"
#include "stream/sar_array.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
using kx_risk_test::SentMessage;
using kx_test::WaitUntil;
using namespace kx_stream_ns;  // NOLINT(build/namespaces): the transaction codes
using kx_velmserv_test::Address;
using kx_velmserv_test::FloodMadeUpStreams;
using kx_velmserv_test::InAddr;
using kx_velmserv_test::kAdminSubject;
using kx_velmserv_test::kLocalServers;
using kx_velmserv_test::LeftHost;
using kx_velmserv_test::Occurrences;
using kx_velmserv_test::SmallFilesystem;

constexpr const char* kServerAddress = "127.0.0.1";
constexpr const char* kRequests = "KXQEL.VQ.VS.1";
constexpr const char* kClient = "10.0.0.9";
const std::vector<int32_t> kTrainCodes = {18375, 18405, 18415, 18420, 18435, 18440, 18445, 18380};

// A trader table made by `fill` in this process, written to `dir` as the server writes it
// (risk files and traders list); the keys in table order.
std::vector<std::string> WriteTraderFiles(const fs::path& dir, const std::function<void()>& fill) {
  using namespace kx_deprecated_core_ns;
  kx_risk_test::FixedEnvironment environment;
  environment.m_dir = dir.string() + "/";
  environment.m_environment = "UAT";  // the harness's "uat", as the server spells it
  kx_core_ns::AddExchangeId(kx_risk_test::kExchA);
  kx_core_ns::AddExchangeId(kx_risk_test::kExchB);
  SetRiskEnvironment(&environment);
  kx_deprecated_core_ns::detail::ResetLocalAddressCache();
  TLCacheLocalAddress();
  TLClearTraderDatabase();
  fill();
  const std::vector<std::string> keys = kx_risk_test::WalkKeys();
  for (const std::string& key : keys) EXPECT_EQ(TLWriteTraderLimitFile(key.c_str()), 1) << key;
  EXPECT_EQ(TLWriteTradersFile(), 1);
  TLClearTraderDatabase();
  SetRiskEnvironment(nullptr);
  return keys;
}

// The fixture trader MGT1: trader counter 5, global counter 42, accounts and product limits on
// exchanges 7 and 9.
void FillTrainFixture() { kx_risk_test::AddTrainFixtureTrader(); }

// Reads the risk file of trader `key` saved in `dir` into an empty trader database and, when it
// reads, calls `use` while the database holds it.
void ReadSavedTrader(const fs::path& dir, const char* key, const std::function<void()>& use) {
  using namespace kx_deprecated_core_ns;
  kx_risk_test::FixedEnvironment environment;
  environment.m_dir = dir.string() + "/";
  // The accounts and limits of the site's exchanges read only when the exchanges are known.
  kx_core_ns::AddExchangeId(kx_risk_test::kExchA);
  kx_core_ns::AddExchangeId(kx_risk_test::kExchB);
  SetRiskEnvironment(&environment);
  TLClearTraderDatabase();
  if (TLReadTraderLimitFileChecked(key, nullptr, 0) == 1) use();
  TLClearTraderDatabase();
  SetRiskEnvironment(nullptr);
}

// The trader update counter saved in a risk file of `dir`; -1 when it does not read.
int32_t SavedTraderCounter(const fs::path& dir, const char* key) {
  int32_t counter = -1;
  ReadSavedTrader(dir, key, [&] {
    const kx_deprecated_core_ns::TraderDB* entry = kx_deprecated_core_ns::TLFindTrader(key);
    if (entry != nullptr) counter = entry->iUpdateCounter;
  });
  return counter;
}

// The trader identifier of the account on exchange 7 saved in a risk file of `dir`; empty when the
// file does not read or holds none.
std::string SavedAccount(const fs::path& dir, const std::string& key) {
  std::string account;
  ReadSavedTrader(dir, key.c_str(), [&] {
    kx_deprecated_core_ns::LCExchTrader found;
    if (kx_deprecated_core_ns::TLGetExchTrader(key.c_str(), 7, found) == 1)
      account.assign(found.szTrader, strnlen(found.szTrader, sizeof found.szTrader));
  });
  return account;
}

// Trader N/H/F`i`'s change from the administration client `address`: START, BEGIN and its one
// account X`i` on exchange 7, ending for the server at `server`. `aroundAccount`, when given, is
// called with true before the account's record and with false after it.
void SendAccountChange(kx_velmserv_test::ScriptedClient& client, uint32_t address, uint32_t server,
                       int i, const std::function<void(bool before)>& aroundAccount = {}) {
  const std::string trader = "F" + std::to_string(i), key = "NH" + trader;
  client.Start(address, "alice");
  client.Begin(address, "N", "H", trader.c_str(), ("BO" + trader).c_str());
  client.Limit<kx_deprecated_core_ns::LCTraderLimit>(KX_EXCHTRD_BEGIN, address, 0, key.c_str());
  kx_deprecated_core_ns::LCExchTraderLimitList accounts;
  accounts.SetIP(InAddr(address));
  kx_deprecated_core_ns::LCExchTrader account;
  account.iExchange = 7;
  std::strcpy(account.szMember, "XM");
  std::strcpy(account.szGroup, "XG");
  std::snprintf(account.szTrader, sizeof account.szTrader, "X%d", i);
  accounts.exchTraderVec.push_back(account);
  for (const int32_t code : {KX_EXCHTRD_REPLY, KX_EXCHTRD_END}) {
    const bool account = code == KX_EXCHTRD_REPLY;
    if (account && aroundAccount) aroundAccount(true);
    accounts.trnCode = code;
    client.Send(kRequests, accounts);
    if (account && aroundAccount) aroundAccount(false);
  }
  client.Limit<kx_deprecated_core_ns::LCTraderLimit>(KX_TRDLIMIT_END, address, server, key.c_str());
}

// How many of the changes of SendAccountChange keyed `keys` lack their account in `dir`.
size_t Lacking(const fs::path& dir, const std::vector<std::string>& keys) {
  size_t lacking = 0;
  for (const std::string& key : keys)
    if (SavedAccount(dir, key) != "X" + key.substr(3)) ++lacking;
  return lacking;
}

// The site of these tests also runs exchanges 7 and 9, which the fixture trader's accounts and
// limits name: the copied sample configuration gets them beside EXCH0.
void AddFixtureExchanges(const kx_velmserv_test::ServerRun& server) {
  const fs::path path = server.Config() / "cofrax.xml";
  std::string text = kx_test::ReadText(path);
  const std::string exch0 = "<enum auxstr=\"EXCH0\" value=\"0\"/>";
  const size_t at = text.find(exch0);
  ASSERT_NE(at, std::string::npos);
  text.insert(at + exch0.size(),
              "<enum auxstr=\"EXCH7\" value=\"7\"/><enum auxstr=\"EXCH9\" value=\"9\"/>");
  kx_test::WriteText(path, text);
}

// The only file of `dir` whose name holds `part`; empty when there is none or more than one.
fs::path OnlyFile(const fs::path& dir, const std::string& part) {
  fs::path found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(part) == std::string::npos) continue;
    if (!found.empty()) return {};
    found = entry.path();
  }
  return found;
}

class TraderLimitsProcess : public ::testing::Test {
 protected:
  explicit TraderLimitsProcess(const std::vector<std::string>& daemonArguments = {})
      : daemon(daemonArguments) {}
  void SetUp() override {
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    kx_velmserv_test::UseDaemon(daemon);
  }
  void TearDown() override {
    inbox = kx_stream_ns::QELmInbox();
    session.Close();
    if (server) {
      const kx_test::ChildEnd end = server->Stop();
      EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server->AllText();
    }
  }

  // A server with the fixture trader in its data directory, and the client's session on the
  // administration subjects, the local servers' subject and an inbox of its own.
  void StartWithFixtureTrader(std::map<std::string, std::string> settings = {},
                              const std::function<void()>& prepareData = {}) {
    StartWithTraders(FillTrainFixture, std::move(settings), prepareData);
  }
  void StartWithTraders(const std::function<void()>& fill,
                        std::map<std::string, std::string> settings = {},
                        const std::function<void()>& prepareData = {}) {
    settings.emplace("Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerAddress);
    server = std::make_unique<kx_velmserv_test::ServerRun>(daemon, daemon.ConfigPort(), settings,
                                                           kx_velmserv_test::Place{}, clockRate);
    if (prepareData) prepareData();
    AddFixtureExchanges(*server);
    keys = WriteTraderFiles(server->Data(), fill);
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(server->WaitReady()) << server->AllText();
    session.subscriber.onMessage = [this](const QELmSubject& subject, Streamable* object) {
      if (object != nullptr) Record(subject.ToString(), *object);
    };
    ASSERT_TRUE(session.Open({"KXQEL.VS.VQ.>", kLocalServers})) << server->AllText();
    inbox = session.Session().CreateInbox(session.subscriber);
    client = std::make_unique<kx_velmserv_test::ScriptedClient>(session.Session());
    // The administration listener exists once a validation is answered.
    ASSERT_TRUE(WaitUntil([&] {
      client->Validate(1);
      return WaitUntil([&] { return !Received(kAdminSubject, KX_TRDLIMIT_VALIDATION).empty(); },
                       std::chrono::milliseconds(500));
    })) << server->AllText();
  }

  // Every message, with the bytes of a limit message as if sent from the fixture's address
  // 192.168.7.21 to the requester 10.0.0.9 (the addresses themselves are kept as they came).
  void Record(const std::string& subject, Streamable& object) {
    SentMessage seen = kx_risk_test::Describe(subject, object);
    if (auto* limit = dynamic_cast<kx_deprecated_core_ns::TrdLimitHeader*>(&object)) {
      const in_addr ip = limit->GetIP(), clientIp = limit->GetClientIP();
      limit->SetIP(InAddr(Address("192.168.7.21")));
      limit->SetClientIP(InAddr(Address(kClient)));
      seen.bytes = kx_risk_test::Encoded(object);
      limit->SetIP(ip);
      limit->SetClientIP(clientIp);
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(std::move(seen));
  }
  std::vector<SentMessage> Received(const std::string& subject, int32_t code = 0) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<SentMessage> out;
    for (const SentMessage& seen : m_seen)
      if (seen.subject == subject && (code == 0 || seen.trnCode == code)) out.push_back(seen);
    return out;
  }
  std::vector<SentMessage> AtInbox() { return Received(inbox.GetSubject().ToString()); }

  // A request for one trader's limits, answered to the inbox.
  void RequestTrader(const std::string& key) {
    kx_core_ns::SAR_char text(static_cast<uint32_t>(key.size() + 1));
    std::memcpy(text.GetArray(), key.c_str(), key.size() + 1);
    kx_core_ns::Request request;
    request.header.trnCode = KX_TRDLIMIT_REQUEST;
    request.header.requestId = static_cast<int32_t>(Address(kClient));
    request.SetPayload(&text, false);
    QELmSender sender = session.Session().CreateSender(kRequests);
    sender.SendWithReply(inbox.GetSubject(), request);
  }

  void RequestDeletion(const char* key, const char* from) {
    kx_deprecated_core_ns::TrdLimitDel deletion;
    std::strncpy(deletion.szTrader, key, sizeof deletion.szTrader - 1);
    std::strncpy(deletion.szAdmin, "admin", sizeof deletion.szAdmin - 1);
    deletion.SetClientIP(InAddr(Address(kServerAddress)));
    kx_core_ns::Request request;
    request.header.trnCode = KX_TRDLIMIT_DELETE;
    request.header.connectionId = static_cast<int32_t>(Address(from));
    request.SetPayload(&deletion, false);
    session.Session().CreateSender(kRequests).Send(request);
  }

  // A request for all traders under `id`, from an administrator when `admin` is given.
  void RequestAllTraders(int32_t id, kx_core_ns::LoginReq* admin) {
    kx_core_ns::Request request;
    request.header.trnCode = KX_ALL_TRADERS_REQUEST;
    request.header.requestId = id;
    if (admin != nullptr) request.SetPayload(admin, false);
    QELmSender sender = session.Session().CreateSender(kRequests);
    sender.SendWithReply(inbox.GetSubject(), request);
  }
  // The replies to the all-traders request `id`, once its END came; empty when it did not.
  std::vector<SentMessage> AllTradersReplies(int32_t id) {
    const auto answer = [&] {
      std::vector<SentMessage> out;
      for (const SentMessage& seen : AtInbox())
        if (seen.requestId == id && seen.trnCode >= KX_ALL_TRADERS_BEGIN &&
            seen.trnCode <= KX_ALL_TRADERS_REPLY)
          out.push_back(seen);
      return out;
    };
    if (!WaitUntil([&] {
          const auto replies = answer();
          return !replies.empty() && replies.back().trnCode == KX_ALL_TRADERS_END;
        }))
      return {};
    return answer();
  }

  std::string ListFile() { return kx_test::ReadText(server->Data() / "KXTraders_UAT.dat"); }

  // One trader's whole change from the administration client `from`: START, BEGIN, the lists
  // keyed `records` (the trader's key unless given) and the END keyed `end` (likewise).
  void SendChange(const char* member, const char* group, const char* trader, const char* account,
                  const char* from = kClient, const std::string& records = "",
                  const std::string& end = "") {
    using kx_deprecated_core_ns::LCExchTraderLimitList;
    using kx_deprecated_core_ns::LCProductLimitList;
    using kx_deprecated_core_ns::LCTraderLimit;
    const uint32_t address = Address(from);
    const std::string key = std::string(member) + group + trader;
    const std::string listKey = records.empty() ? key : records;
    client->Start(address, "alice");
    client->Begin(address, member, group, trader, account);
    client->Limit<LCTraderLimit>(KX_EXCHTRD_BEGIN, address, 0, listKey.c_str());
    client->Limit<LCExchTraderLimitList>(KX_EXCHTRD_REPLY, address);
    client->Limit<LCExchTraderLimitList>(KX_EXCHTRD_END, address);
    client->Limit<LCTraderLimit>(KX_PRDLIMIT_BEGIN, address, 0, listKey.c_str());
    client->Limit<LCProductLimitList>(KX_PRDLIMIT_REPLY, address);
    client->Limit<LCProductLimitList>(KX_PRDLIMIT_END, address);
    client->Limit<LCTraderLimit>(KX_TRDLIMIT_END, address, Address(kServerAddress),
                                 (end.empty() ? key : end).c_str());
  }
  // A validation from the client `from`, carrying its address as clients do (it comes back as
  // the answer's request id); the answer's result, or -99 when none came.
  int32_t ValidateAs(const char* from) {
    const int32_t id = static_cast<int32_t>(Address(from));
    const auto answers = [&] {
      std::vector<SentMessage> out;
      for (const SentMessage& seen : Received(kAdminSubject, KX_TRDLIMIT_VALIDATION))
        if (seen.requestId == id) out.push_back(seen);
      return out;
    };
    const size_t before = answers().size();
    client->Validate(id);
    if (!WaitUntil([&] { return answers().size() > before; })) return -99;
    return answers()[before].trnNumber;
  }
  int32_t ChangeTrader(const char* member, const char* group, const char* trader,
                       const char* account, const char* from = kClient) {
    SendChange(member, group, trader, account, from);
    return ValidateAs(from);
  }
  size_t Statuses() { return Received(kAdminSubject, KX_TRDLIMIT_STATUS).size(); }

  kx_test::KxmdStandIn daemon;
  int clockRate = kx_velmserv_test::kClockRate;  // of the servers started from now on
  std::unique_ptr<kx_velmserv_test::ServerRun> server;
  kx_velmserv_test::ScriptedSession session;
  std::unique_ptr<kx_velmserv_test::ScriptedClient> client;
  kx_stream_ns::QELmInbox inbox;
  std::vector<std::string> keys;  // of the server's traders, in table order

 private:
  std::mutex m_lock;
  std::vector<SentMessage> m_seen;
};

TEST_F(TraderLimitsProcess, ARequestedTraderArrivesAsTheEightMessageTrainAndAnUnknownOneAsItsEnd) {
  ASSERT_NO_FATAL_FAILURE(StartWithFixtureTrader());
  RequestTrader("MGT1");
  ASSERT_TRUE(WaitUntil([&] { return AtInbox().size() >= 8; })) << server->AllText();
  std::vector<int32_t> codes;
  std::string train;
  for (const SentMessage& seen : AtInbox()) {
    codes.push_back(seen.trnCode);
    EXPECT_EQ(seen.connectionId, 5);  // the trader's counter from its risk file
    EXPECT_EQ(seen.nElements, 42);    // the global counter from the traders list
    EXPECT_EQ(seen.requestId, static_cast<int32_t>(Address(kClient)));
    EXPECT_EQ(seen.ip, Address(kServerAddress));
    EXPECT_EQ(seen.clientIp, 0u);  // an administration request names no server
    train += seen.bytes;
  }
  EXPECT_EQ(codes, kTrainCodes);
  EXPECT_EQ(train, kx_test::ReadText(fs::path(KX_RISK_TEST_DATA) / "limit_train_golden.dat"));
  EXPECT_TRUE(server->WaitForLine("Sending MGT1 LIMITS on " + inbox.GetSubject().ToString()))
      << server->AllText();

  RequestTrader("NOBODY");
  EXPECT_TRUE(server->WaitForLine("Limit request failed: Could not locate trader: NOBODY"))
      << server->AllText();
  ASSERT_TRUE(WaitUntil([&] { return AtInbox().size() >= 9; })) << server->AllText();
  // The END alone: the next request's train would follow it.
  RequestTrader("MGT1");
  ASSERT_TRUE(WaitUntil([&] { return AtInbox().size() >= 17; })) << server->AllText();
  const std::vector<SentMessage> all = AtInbox();
  EXPECT_EQ(all[8].trnCode, KX_TRDLIMIT_END);
  EXPECT_EQ(all[8].connectionId, 0);
  EXPECT_EQ(all[9].trnCode, KX_TRDLIMIT_BEGIN);
  EXPECT_EQ(all.size(), 17u);
}

// A change train for the loaded trader, with a request and a deletion that come while it runs;
// then deletions: one from an address that is not an administration client, and the
// administrator's.
TEST_F(TraderLimitsProcess, AChangeRaisesBothCountersAndADeletionKeepsADatedCopyAndIsAudited) {
  ASSERT_NO_FATAL_FAILURE(StartWithFixtureTrader(
      {{"Cofrax.Core.Velm.VelmServer.AdministrationAddresses", std::string(kClient)}}));
  using kx_deprecated_core_ns::LCExchTraderLimitList;
  using kx_deprecated_core_ns::LCProductLimitList;
  using kx_deprecated_core_ns::LCTraderLimit;
  const uint32_t from = Address(kClient);
  client->Start(from, "alice");
  // While the change runs, a request is not answered and a deletion is refused.
  RequestTrader("MGT1");
  RequestDeletion("MGT1", kClient);
  client->Begin(from, "M", "G", "T1", "A1");
  client->Limit<LCTraderLimit>(KX_EXCHTRD_BEGIN, from, 0, "MGT1");
  client->Limit<LCExchTraderLimitList>(KX_EXCHTRD_REPLY, from);
  client->Limit<LCExchTraderLimitList>(KX_EXCHTRD_END, from);
  client->Limit<LCTraderLimit>(KX_PRDLIMIT_BEGIN, from, 0, "MGT1");
  client->Limit<LCProductLimitList>(KX_PRDLIMIT_REPLY, from);
  client->Limit<LCProductLimitList>(KX_PRDLIMIT_END, from);
  client->Limit<LCTraderLimit>(KX_TRDLIMIT_END, from, Address(kServerAddress), "MGT1");
  client->Validate(77);
  ASSERT_TRUE(WaitUntil([&] { return !Received(kAdminSubject, KX_TRDLIMIT_STATUS).empty(); }))
      << server->AllText();
  EXPECT_EQ(Received(kAdminSubject, KX_TRDLIMIT_STATUS)[0].requestId, static_cast<int32_t>(from));
  ASSERT_TRUE(WaitUntil([&] {
    return Received(kAdminSubject, KX_TRDLIMIT_VALIDATION).size() >= 2;
  })) << server->AllText();
  EXPECT_EQ(ListFile(), "4\n43\n1\nM; G; T1; \n");
  EXPECT_EQ(SavedTraderCounter(server->Data(), "MGT1"), 6);
  EXPECT_TRUE(server->WaitForLine("Refused deletion of MGT1 LIMITS from 10.0.0.9"))
      << server->AllText();
  // The emptied lists are still sent: eight messages with both raised counters, and nothing
  // before them.
  RequestTrader("MGT1");
  ASSERT_TRUE(WaitUntil([&] { return AtInbox().size() >= 8; })) << server->AllText();
  std::vector<int32_t> codes;
  for (const SentMessage& seen : AtInbox()) {
    codes.push_back(seen.trnCode);
    EXPECT_EQ(seen.connectionId, 6);
    EXPECT_EQ(seen.nElements, 43);
  }
  EXPECT_EQ(codes, kTrainCodes);
  EXPECT_EQ(server->AllText().find("Deleting MGT1 LIMITS"), std::string::npos);

  RequestDeletion("MGT1", "10.0.0.8");
  ASSERT_TRUE(server->WaitForLine("Refused deletion of MGT1 LIMITS from 10.0.0.8"))
      << server->AllText();
  // A refused deletion is its client's failure.
  EXPECT_EQ(ValidateAs("10.0.0.8"), kx_deprecated_core_ns::LC_ERROR) << server->AllText();
  EXPECT_EQ(ListFile(), "4\n43\n1\nM; G; T1; \n");
  EXPECT_TRUE(OnlyFile(server->Data(), "KXTraders_UAT_").empty());

  RequestDeletion("MGT1", kClient);
  ASSERT_TRUE(server->WaitForLine("Deleting MGT1 LIMITS")) << server->AllText();
  // Passed on to the local servers, and to the other administration clients.
  EXPECT_TRUE(WaitUntil([&] { return !Received(kLocalServers, KX_TRDLIMIT_DELETE).empty(); }));
  EXPECT_TRUE(WaitUntil([&] { return !Received(kAdminSubject, KX_TRDLIMIT_DELETE).empty(); }));
  EXPECT_EQ(ListFile(), "4\n44\n0\n");
  // The dated copy holds the list as it was before the deletion ("KXTraders_UAT_YYYY-MM-DD.dat").
  const fs::path copy = OnlyFile(server->Data(), "KXTraders_UAT_");
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(copy.filename().string().size(), std::string("KXTraders_UAT_2025-03-15.dat").size());
  EXPECT_EQ(kx_test::ReadText(copy), "4\n43\n1\nM; G; T1; \n");
  const fs::path audit = OnlyFile(server->Data(), "_Risk_Audit_UAT.dat");
  ASSERT_FALSE(audit.empty());
  const std::string auditText = kx_test::ReadText(audit);
  EXPECT_NE(auditText.find("Risk Params updated by Velmora: 10.0.0.9 User: alice (claimed)"),
            std::string::npos)
      << auditText;
  const size_t deletion =
      auditText.find("Risk Params updated by Velmora: 10.0.0.9 User: admin (claimed)");
  ASSERT_NE(deletion, std::string::npos) << auditText;
  EXPECT_NE(auditText.find("Deleted Trader: MGT1", deletion), std::string::npos) << auditText;
  EXPECT_EQ(auditText.find("10.0.0.8"), std::string::npos) << auditText;

  // The deleted trader is unknown now.
  RequestTrader("MGT1");
  ASSERT_TRUE(WaitUntil([&] { return AtInbox().size() >= 9; })) << server->AllText();
  EXPECT_EQ(AtInbox()[8].trnCode, KX_TRDLIMIT_END);
  EXPECT_EQ(AtInbox()[8].connectionId, 0);
  EXPECT_EQ(AtInbox()[8].nElements, 44);
}

// The server's own routing of a peer's request and of set-up requests on its inbox: a peer asking
// on the peer subject gets the trader's train addressed to it; of the data-stream set-ups only the
// one for the risk files (type 1) reaches the risk-file sender, which answers or denies it.
TEST_F(TraderLimitsProcess, APeersRequestAndOnlyARiskFileSetUpAreRoutedToTheirHandlers) {
  ASSERT_NO_FATAL_FAILURE(StartWithFixtureTrader());
  ASSERT_TRUE(session.Listen("KXQEL.SrvSts.>"));
  // The server's inbox is the reply subject of its status broadcasts.
  kx_stream_ns::QELmSubject serverInbox;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& seen : session.subscriber.On("KXQEL.SrvSts.0", KX_SRV_STAT_REPLY))
      if (seen.replySubject.IsSet()) serverInbox = seen.replySubject;
    return serverInbox.IsSet();
  })) << server->AllText();

  kx_core_ns::SAR_char key(64);
  std::strcpy(key.GetArray(), "MGT1");
  kx_core_ns::Request request;
  request.header.trnCode = KX_TRDLIMIT_REQUEST;
  request.header.requestId = static_cast<int32_t>(Address("10.0.0.7"));
  request.SetPayload(&key, false);
  session.Session().CreateSender("KXQEL.VS.VS.0").SendWithReply(inbox.GetSubject(), request);
  ASSERT_TRUE(WaitUntil([&] { return AtInbox().size() >= 8; })) << server->AllText();
  std::vector<int32_t> codes;
  for (const SentMessage& seen : AtInbox()) {
    codes.push_back(seen.trnCode);
    EXPECT_EQ(seen.clientIp, Address("10.0.0.7"));
  }
  EXPECT_EQ(codes, kTrainCodes);

  QELmSender toServer = session.Session().CreateSender(serverInbox);
  for (const int32_t type : {0, 2, 7, 1}) {
    kx_datastream_ns::DataStreamSetupRequest setup;
    setup.SetReceiverText("Velmserv on 10.0.0.7");
    setup.SetXferType(type);
    toServer.SendWithReply(inbox.GetSubject(), setup);
  }
  // Handled in order: once the last one is answered, the others were handled before it.
  const auto started = [&] {
    const std::string text = server->MainLog();
    return Occurrences(text, "Sending risk files to") +
           Occurrences(text, "Denied risk files request from");
  };
  ASSERT_TRUE(WaitUntil([&] { return started() >= 1; })) << server->AllText();
  EXPECT_EQ(started(), 1u) << server->AllText();
}

// The record of the traders changed since the last install of a peer's files, one short of its
// bound (as a client's changes of 100,000 traders leave it). A deletion of a trader this server
// does not hold is stored as before (the counter and the list) and names nothing, as an install
// could undo nothing of it. The next trader changed fills the record; past it a change or a
// deletion of a trader not named yet is refused (LC_ERROR, the line saying why) rather than
// stored unnamed, and a named trader's change is still taken.
TEST_F(TraderLimitsProcess, AFullRecordOfAcknowledgedChangesRefusesWhatItCannotName) {
  using kx_deprecated_core_ns::LC_ERROR;
  using kx_deprecated_core_ns::LC_SUCCESS;
  std::string names;
  const auto record = [&] { return kx_test::ReadText(server->Data() / "AcknowledgedTraders.lst"); };
  ASSERT_NO_FATAL_FAILURE(StartWithTraders(
      [] {
        kx_risk_test::AddTrainFixtureTrader();
        for (const char* trader : {"T4", "T5"}) {
          const auto info = kx_risk_test::Trader("P", "Q", trader, trader);
          ASSERT_EQ(kx_deprecated_core_ns::TLAddTrader(&info), 1);
        }
      },
      {{"Cofrax.Core.Velm.VelmServer.AdministrationAddresses", std::string(kClient)}},
      [&] {
        char line[16];
        for (int i = 0; i < 99998; ++i) {
          std::snprintf(line, sizeof line, "N%07d\n", i);
          names += line;
        }
        names += "PQT5\n";
        fs::create_directories(server->Data());
        kx_test::WriteText(server->Data() / "AcknowledgedTraders.lst", names);
      }));
  // The first validation after a start answers LC_ERROR (a change may have gone unheard).
  ValidateAs(kClient);
  EXPECT_EQ(ChangeTrader("M", "G", "T1", "A1"), LC_SUCCESS) << server->AllText();
  EXPECT_EQ(record(), names + "MGT1\n");
  RequestDeletion("MGNOPE", kClient);
  ASSERT_TRUE(server->WaitForLine("Deleting MGNOPE LIMITS")) << server->AllText();
  EXPECT_EQ(ListFile().rfind("4\n44\n3\n", 0), 0u) << ListFile();
  EXPECT_EQ(record(), names + "MGT1\n");
  const std::string full =
      "not stored, the change is undone: 100000 traders changed since the "
      "last install of a peer's risk files are named already";
  EXPECT_EQ(ChangeTrader("M", "G", "T3", "A3"), LC_ERROR) << server->AllText();
  EXPECT_TRUE(server->WaitForLine("Limits from Velmora 10.0.0.9 " + full)) << server->AllText();
  EXPECT_FALSE(fs::exists(server->Data() / "MGT3.rsk"));
  RequestDeletion("PQT4", kClient);
  EXPECT_TRUE(
      server->WaitForLine("Deletion from Velmora 10.0.0.9 not stored, the trader is kept: "
                          "100000 traders"))
      << server->AllText();
  EXPECT_EQ(ValidateAs(kClient), LC_ERROR) << server->AllText();
  EXPECT_NE(ListFile().find("P; Q; T4; "), std::string::npos) << ListFile();
  for (const char* trader : {"T5", "T1"}) {
    SendChange(trader[1] == '5' ? "P" : "M", trader[1] == '5' ? "Q" : "G", trader,
               trader[1] == '5' ? "T5" : "A1");
    EXPECT_TRUE(server->WaitForLine(
        std::string(trader[1] == '5' ? "PQ" : "MG") + trader + " LIMITS from Velmora 10.0.0.9",
        trader[1] == '5' ? 1 : 2))
        << server->AllText();
  }
  EXPECT_EQ(record(), names + "MGT1\n");
}

// With the data folder full, a change of a known trader and of a new one are each undone: no
// status, a validation that fails, the counters and both files as they were, the known trader's
// limits as before; so is a deletion. Once space returns the same changes are stored, and the list
// names only traders that have their risk file.
TEST_F(TraderLimitsProcess, AChangeThatCannotBeWrittenFailsAndLeavesCountersAndFilesAsTheyWere) {
  std::unique_ptr<SmallFilesystem> data;
  ASSERT_NO_FATAL_FAILURE(StartWithFixtureTrader(
      {{"Cofrax.Core.Velm.VelmServer.AdministrationAddresses", std::string(kClient)}},
      [&] { data = std::make_unique<SmallFilesystem>(server->Data()); }));
  if (!data->Mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs on the data folder";
  const std::string list = ListFile();
  ASSERT_EQ(list, "4\n42\n1\nM; G; T1; \n");
  const std::string risk = kx_test::ReadText(server->Data() / "MGT1.rsk");
  ASSERT_TRUE(data->Fill());

  EXPECT_EQ(ChangeTrader("M", "G", "T1", "A1"), kx_deprecated_core_ns::LC_ERROR)
      << server->AllText();
  EXPECT_EQ(ChangeTrader("M", "G", "T2", "BO2"), kx_deprecated_core_ns::LC_ERROR)
      << server->AllText();
  EXPECT_TRUE(server->WaitForLine(
      "Limits from Velmora 10.0.0.9 not stored, the change is undone: No space left on device", 2))
      << server->AllText();
  EXPECT_EQ(Statuses(), 0u);
  // The local servers, given the records as they came, get the known trader's stored train
  // again in place of the client's end.
  ASSERT_TRUE(WaitUntil([&] { return !Received(kLocalServers, KX_TRDLIMIT_END).empty(); }));
  const std::vector<SentMessage> ends = Received(kLocalServers, KX_TRDLIMIT_END);
  EXPECT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].connectionId, 5);
  EXPECT_EQ(ListFile(), list);
  EXPECT_EQ(kx_test::ReadText(server->Data() / "MGT1.rsk"), risk);
  EXPECT_FALSE(fs::exists(server->Data() / "MGT2.rsk"));
  for (const auto& entry : fs::directory_iterator(server->Data()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  // A deletion that cannot be stored is undone, and neither passed on nor echoed.
  RequestDeletion("MGT1", kClient);
  EXPECT_TRUE(server->WaitForLine(
      "Deletion from Velmora 10.0.0.9 not stored, the trader is kept: No space left on device"))
      << server->AllText();
  EXPECT_EQ(ValidateAs(kClient), kx_deprecated_core_ns::LC_ERROR) << server->AllText();
  // The only deletion the local servers got is the undone new trader's.
  EXPECT_EQ(Received(kLocalServers, KX_TRDLIMIT_DELETE).size(), 1u);
  EXPECT_TRUE(Received(kAdminSubject, KX_TRDLIMIT_DELETE).empty());
  EXPECT_EQ(ListFile(), list);
  // The known trader's limits and counters are those of its files: the committed train.
  RequestTrader("MGT1");
  ASSERT_TRUE(WaitUntil([&] { return AtInbox().size() >= 8; })) << server->AllText();
  std::string train;
  for (const SentMessage& seen : AtInbox()) {
    EXPECT_EQ(seen.connectionId, 5);
    EXPECT_EQ(seen.nElements, 42);
    train += seen.bytes;
  }
  EXPECT_EQ(train, kx_test::ReadText(fs::path(KX_RISK_TEST_DATA) / "limit_train_golden.dat"));

  data->Free();
  EXPECT_EQ(ChangeTrader("M", "G", "T1", "A1"), kx_deprecated_core_ns::LC_SUCCESS)
      << server->AllText();
  EXPECT_EQ(ListFile(), "4\n43\n1\nM; G; T1; \n");
  EXPECT_EQ(SavedTraderCounter(server->Data(), "MGT1"), 6);
  EXPECT_EQ(ChangeTrader("M", "G", "T2", "BO2"), kx_deprecated_core_ns::LC_SUCCESS)
      << server->AllText();
  EXPECT_EQ(ListFile(), "4\n44\n2\nM; G; T1; \nM; G; T2; \n");
  EXPECT_EQ(SavedTraderCounter(server->Data(), "MGT2"), 1);
  EXPECT_EQ(Statuses(), 2u);
}

// What a restart loads agrees with what the client was told: a change whose traders list could
// not be replaced after its risk file was (answered LC_ERROR), or that a kill cut between the two
// renames (never answered), is not loaded by the next start, which serves the trader as stored
// before and leaves nothing aside.
class ChangeCutBetweenItsFiles : public TraderLimitsProcess {
 protected:
  void CutAndRestart(bool kill) {
#ifdef KX_VELMSERV_TEST_PATH
    const std::string program = kill ? KX_VELMSERV_TEST_PATH : "";
#else
    if (kill) GTEST_SKIP() << "this build has no server program with the hook between the renames";
    const std::string program;
#endif
    // The velmserv users run has no such hook: asked all the same, it goes on to the list.
    ASSERT_NO_FATAL_FAILURE(StartWithFixtureTrader({}, [&] {
      server->UseProgram(program);
      server->AddEnvironment("KX_TEST_KILL_BEFORE_LIST_COMMIT=MGT1");
    }));
    const fs::path list = server->Data() / "KXTraders_UAT.dat";
    const std::string listText = ListFile();
    const std::string risk = kx_test::ReadText(server->Data() / "MGT1.rsk");
    if (kill) {
      SendChange("M", "G", "T1", "A1");
      const kx_test::ChildEnd end = server->Wait();
      ASSERT_TRUE(end.m_signalled) << server->AllText();
      // The new risk file is in place, the previous one aside, the list as it was.
      EXPECT_EQ(SavedTraderCounter(server->Data(), "MGT1"), 6);
      EXPECT_TRUE(fs::exists(server->Data() / "MGT1.rsk.43.prev"));
      EXPECT_EQ(ListFile(), listText);
    } else {
      // A folder in the list's place: its replacement cannot be renamed over it.
      fs::remove(list);
      fs::create_directories(list / "in-the-way");
      EXPECT_EQ(ChangeTrader("M", "G", "T1", "A1"), kx_deprecated_core_ns::LC_ERROR)
          << server->AllText();
      EXPECT_TRUE(server->WaitForLine("traders list not replaced: Is a directory"))
          << server->AllText();
      EXPECT_EQ(kx_test::ReadText(server->Data() / "MGT1.rsk"), risk);
      const kx_test::ChildEnd end = server->Stop();
      EXPECT_TRUE(end.m_finished && end.m_exitCode == 0) << server->AllText();
      fs::remove_all(list);
      kx_test::WriteText(list, listText);
    }
    server->UseProgram("");
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(server->WaitReady(2)) << server->AllText();
    if (kill) {
      EXPECT_TRUE(server->WaitForLine("MGT1.rsk put back")) << server->AllText();
    }
    EXPECT_EQ(kx_test::ReadText(server->Data() / "MGT1.rsk"), risk);
    EXPECT_EQ(kx_velmserv_test::PartialFiles(server->Data()), std::vector<std::string>{});
    // The trader served is the stored one: the committed train with both counters as they were.
    ASSERT_TRUE(kx_velmserv_test::ValidationAnswered(*client, session.subscriber, 2));
    const size_t before = AtInbox().size();
    RequestTrader("MGT1");
    ASSERT_TRUE(WaitUntil([&] { return AtInbox().size() >= before + 8; })) << server->AllText();
    std::string train;
    for (size_t i = before; i < before + 8; ++i) train += AtInbox()[i].bytes;
    EXPECT_EQ(train, kx_test::ReadText(fs::path(KX_RISK_TEST_DATA) / "limit_train_golden.dat"));
  }
};

TEST_F(ChangeCutBetweenItsFiles, ByAListThatCannotBeReplaced) { CutAndRestart(false); }
TEST_F(ChangeCutBetweenItsFiles, ByAKillBetweenTheRenames) { CutAndRestart(true); }

// A client's train whose records name another trader than its BEGIN is refused and undone whole:
// its client's validation fails, and so does a validation in between from an address that made no
// change (it may be the failed client's, under another connection id), the
// local servers hear that the new trader does not exist, no trader of it is validated or listed,
// and the trader its records named is untouched. The next good change lists only traders that
// have their risk file.
TEST_F(TraderLimitsProcess, ATrainOfAnotherTraderFailsOnlyItsClientsChangeAndListsNoTrader) {
  ASSERT_NO_FATAL_FAILURE(StartWithFixtureTrader());
  struct Case {
    const char* trader;
    std::string records;
    std::string end;
  };
  const std::string longKey(1000, 'X');
  const Case cases[] = {
      {"TK", "MGOTHER", "MGOTHER"}, {"TL", longKey, longKey}, {"TM", "MGT1", "MGTM"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trader);
    SendChange("M", "G", c.trader, "ACC", kClient, c.records, c.end);
    EXPECT_EQ(ValidateAs("10.0.0.8"), kx_deprecated_core_ns::LC_ERROR) << server->AllText();
    EXPECT_EQ(ValidateAs(kClient), kx_deprecated_core_ns::LC_ERROR) << server->AllText();
  }
  EXPECT_EQ(Statuses(), 0u);
  EXPECT_TRUE(WaitUntil([&] {
    return Received(kLocalServers, KX_TRDLIMIT_DELETE).size() == std::size(cases);
  })) << Received(kLocalServers, KX_TRDLIMIT_DELETE).size();
  // Each train's first refused record is logged, once.
  EXPECT_TRUE(
      server->WaitForMainLogLine("refused: its change is about another trader", std::size(cases)))
      << server->AllText();
  EXPECT_EQ(Occurrences(server->MainLog(), "refused: its change is about another trader"),
            std::size(cases));
  EXPECT_EQ(server->AllText().find("Validating Trader MGT"), std::string::npos);
  RequestTrader("MGT1");
  ASSERT_TRUE(WaitUntil([&] { return AtInbox().size() >= 8; })) << server->AllText();
  std::string train;
  for (const SentMessage& seen : AtInbox()) train += seen.bytes;
  EXPECT_EQ(train, kx_test::ReadText(fs::path(KX_RISK_TEST_DATA) / "limit_train_golden.dat"));

  EXPECT_EQ(ChangeTrader("N", "G", "OK2", "BO2", "10.0.0.8"), kx_deprecated_core_ns::LC_SUCCESS)
      << server->AllText();
  EXPECT_EQ(ListFile(), "4\n43\n2\nM; G; T1; \nN; G; OK2; \n");
  std::vector<std::string> riskFiles;
  for (const auto& entry : fs::directory_iterator(server->Data()))
    if (entry.path().extension() == ".rsk") riskFiles.push_back(entry.path().filename().string());
  std::sort(riskFiles.begin(), riskFiles.end());
  EXPECT_EQ(riskFiles, (std::vector<std::string>{"MGT1.rsk", "NGOK2.rsk"}));
}

// Another client's validation leaves a change that its client has not validated yet to that
// client, open or stored: the trader, applied from its BEGIN, is validated at its own client's
// validation, which answers the rule it breaks (a second trader of the group with another credit),
// and is announced once, under that client.
TEST_F(TraderLimitsProcess, AnotherClientsValidationLeavesAChangeNotValidatedYetToItsClient) {
  using kx_deprecated_core_ns::LCExchTraderLimitList;
  using kx_deprecated_core_ns::LCProductLimitList;
  using kx_deprecated_core_ns::LCTraderLimit;
  ASSERT_NO_FATAL_FAILURE(StartWithFixtureTrader());
  // A client whose START came after the server's start, asking it for each trader's status, sent
  // nothing it missed: its first validation answers what it stored.
  EXPECT_EQ(ChangeTrader("N", "H", "T9", "BO9", "10.0.0.8"), kx_deprecated_core_ns::LC_SUCCESS)
      << server->AllText();
  const uint32_t from = Address(kClient);
  client->Start(from, "alice");
  client->Begin(from, "M", "G", "T2", "BO2");
  EXPECT_EQ(ValidateAs("10.0.0.8"), kx_deprecated_core_ns::LC_SUCCESS) << server->AllText();
  client->Limit<LCTraderLimit>(KX_EXCHTRD_BEGIN, from, 0, "MGT2");
  client->Limit<LCExchTraderLimitList>(KX_EXCHTRD_END, from);
  client->Limit<LCTraderLimit>(KX_PRDLIMIT_BEGIN, from, 0, "MGT2");
  client->Limit<LCProductLimitList>(KX_PRDLIMIT_END, from);
  client->Limit<LCTraderLimit>(KX_TRDLIMIT_END, from, Address(kServerAddress), "MGT2");
  ASSERT_TRUE(WaitUntil([&] { return Statuses() == 2; })) << server->AllText();
  EXPECT_EQ(ValidateAs("10.0.0.8"), kx_deprecated_core_ns::LC_SUCCESS) << server->AllText();
  EXPECT_EQ(ValidateAs(kClient), kx_deprecated_core_ns::LC_INVALID_CREDIT) << server->AllText();
  EXPECT_TRUE(fs::exists(server->Data() / "MGT2.rsk"));
  // Announced once, under the client that changed it.
  EXPECT_TRUE(WaitUntil([&] {
    const auto updated = Received(kAdminSubject, KX_TRDLIMIT_UPDATED);
    return std::any_of(updated.begin(), updated.end(), [&](const SentMessage& seen) {
      return seen.trnNumber == static_cast<int32_t>(from) &&
             seen.text.find("MGT2;") != std::string::npos;
    });
  })) << server->AllText();
  for (const SentMessage& seen : Received(kAdminSubject, KX_TRDLIMIT_UPDATED)) {
    if (seen.trnNumber != static_cast<int32_t>(from)) {
      EXPECT_EQ(seen.text.find("MGT2;"), std::string::npos) << seen.trnNumber;
    }
  }
}

// A server that was not listening (its start, its daemon's return) knows nothing of what a client
// sent meanwhile: that client's validations fail, also one sent again as a client whose answer was
// lost does, until its next change, which is answered as stored.
class ChangeUnheard : public TraderLimitsProcess {
 protected:
  // `sendWhileAway`: a whole change the server never hears is sent between the two.
  void ValidateAfter(const std::function<void()>& away, const std::function<void()>& back,
                     bool sendWhileAway) {
    using kx_deprecated_core_ns::LC_ERROR;
    using kx_deprecated_core_ns::LC_SUCCESS;
    ASSERT_NO_FATAL_FAILURE(StartWithFixtureTrader());
    // The start itself is such a time.
    EXPECT_EQ(ValidateAs(kClient), LC_ERROR) << server->AllText();
    // Each trader alone in its group, so that no validation rule fails it.
    EXPECT_EQ(ChangeTrader("N", "G2", "T2", "BO2"), LC_SUCCESS) << server->AllText();
    ASSERT_NO_FATAL_FAILURE(away());
    if (sendWhileAway) SendChange("N", "G3", "T3", "BO3");
    ASSERT_NO_FATAL_FAILURE(back());
    ASSERT_TRUE(kx_velmserv_test::ValidationAnswered(*client, session.subscriber, 3))
        << server->AllText();
    EXPECT_EQ(ValidateAs(kClient), LC_ERROR) << server->AllText();
    EXPECT_EQ(ValidateAs(kClient), LC_ERROR) << server->AllText();
    EXPECT_FALSE(fs::exists(server->Data() / "NG3T3.rsk"));
    EXPECT_EQ(ChangeTrader("N", "G4", "T4", "BO4"), LC_SUCCESS) << server->AllText();
  }
};

TEST_F(ChangeUnheard, WhileTheServerWasDown) {
  ValidateAfter([&] { (void)server->Kill(); },
                [&] {
                  ASSERT_TRUE(server->Start());
                  ASSERT_TRUE(server->WaitReady(2)) << server->AllText();
                },
                true);
}

// The daemon's restart closes every client; whatever a client sends until the server is back
// is lost.
TEST_F(ChangeUnheard, WhileItsDaemonWasAway) {
  ValidateAfter([&] { ASSERT_TRUE(daemon.Restart()); },
                [&] {
                  ASSERT_TRUE(server->WaitForLine(
                      "Received DaemonConnected advisory, restarting WatchDog timer"))
                      << server->AllText();
                  // The test's own session sends again once it has reconnected as well.
                  ASSERT_TRUE(WaitUntil([&] {
                    try {
                      return kx_velmserv_test::ValidationAnswered(*client, session.subscriber, 3);
                    } catch (...) {
                      return false;
                    }
                  })) << server->AllText();
                },
                false);
}

// A flood stalls the server's receive queue while a client sends one change after another, each
// validated: the stalls drop parts of some trains or whole ones, and no change answered LC_SUCCESS
// lacks the account its trains carried (a small receive cache, so that the server drops on any
// machine).
class TraderLimitsUnderFlood : public TraderLimitsProcess {
 protected:
  // A server clock fast enough that a change a stall cut short times out between two bursts.
  TraderLimitsUnderFlood()
      : TraderLimitsProcess({"--ReceiverCacheSwitch=5", "--ReceiverSlowConsumerCutoff=32768"}) {
    clockRate = 100;
  }
};

TEST_F(TraderLimitsUnderFlood, NoChangeAnsweredSuccessLacksARecordAStallDropped) {
  ASSERT_NO_FATAL_FAILURE(StartWithFixtureTrader());
  QELmSender flood = session.Session().CreateSender("_LOCAL.KXQEL.Server2VelmSrvr");
  kx_core_ns::Header noise;
  noise.trnCode = 18005;  // no route of that listener takes it
  const auto burst = [&](int count) {
    for (int i = 0; i < count; ++i) flood.Send(noise);
  };
  const uint32_t address = Address(kClient);
  const auto mine = [&](int32_t code) {
    std::vector<int32_t> out;
    for (const SentMessage& seen : Received(kAdminSubject, code))
      if (seen.requestId == static_cast<int32_t>(address)) out.push_back(seen.trnNumber);
    return out;
  };
  // The client of a change of two traders sends the second only once the server's status says
  // the first was stored, and validates until a validation is answered (a stall may drop one):
  // its answer is for every trader sent since the last answered one.
  std::vector<std::string> acknowledged, unanswered;
  size_t sent = 0;
  constexpr int kChanges = 100;
  for (int i = 0; i < kChanges; ++i) {
    // Before every third change a burst that fills the server's cache a little more or less each
    // time, so that a stall falls at various places of the trains behind it.
    if (i % 3 == 0) burst(200 + 25 * (i / 3 % 9));
    for (const int trader : {2 * i, 2 * i + 1}) {
      const size_t statuses = mine(KX_TRDLIMIT_STATUS).size();
      SendAccountChange(*client, address, Address(kServerAddress), trader);
      unanswered.push_back("NHF" + std::to_string(trader));
      ++sent;
      if (!WaitUntil([&] { return mine(KX_TRDLIMIT_STATUS).size() > statuses; },
                     std::chrono::seconds(2)))
        break;
    }
    const size_t before = mine(KX_TRDLIMIT_VALIDATION).size();
    ASSERT_TRUE(WaitUntil([&] {
      client->Validate(static_cast<int32_t>(address));
      return WaitUntil([&] { return mine(KX_TRDLIMIT_VALIDATION).size() > before; },
                       std::chrono::seconds(2));
    })) << server->AllText();
    if (mine(KX_TRDLIMIT_VALIDATION)[before] == kx_deprecated_core_ns::LC_SUCCESS)
      acknowledged.insert(acknowledged.end(), unanswered.begin(), unanswered.end());
    unanswered.clear();
  }
  const std::string text = server->AllText();
  ASSERT_NE(text.find("KXM Advisory: DataDropped"), std::string::npos)
      << "the flood dropped nothing";
  EXPECT_FALSE(acknowledged.empty());
  EXPECT_EQ(Lacking(server->Data(), acknowledged), 0u)
      << acknowledged.size() << " of " << sent << " traders answered success";
  EXPECT_EQ(text.find("Received DaemonDisconnected advisory"), std::string::npos) << text;
}

// This process becomes a client on host 0 of the server on host 1, started with the site's
// exchanges.
void StartServerForClient(kx_velmserv_test::TwoServers& servers) {
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  ASSERT_TRUE(servers.BecomeClientOf(0));
  kx_velmserv_test::ServerRun& server = servers.Server(1);
  AddFixtureExchanges(server);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.AllText();
}

// A client on another host sends a change whose account record the link loses (the server's end
// of the pair is down while it goes) and validates it: the answer is LC_ERROR, never LC_SUCCESS for
// the trader stored without its account, while a whole change before it, the client's first since
// the server's start, is answered LC_SUCCESS.
TEST(TraderLimitsAcrossHosts, AChangeThatLostARecordOnTheWayIsNotAnsweredSuccess) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  // The client's stream sends by itself, so that a record is on the wire when its send returns.
  kx_velmserv_test::TwoServers servers({}, {"--DisableDirectSendApi=false"});
  ASSERT_NO_FATAL_FAILURE(StartServerForClient(servers));
  kx_velmserv_test::ServerRun& server = servers.Server(1);
  kx_velmserv_test::ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.VS.VQ.>"}));
  kx_velmserv_test::ScriptedClient client(session.Session());
  ASSERT_TRUE(ValidationAnswered(client, session.subscriber, 1)) << server.AllText();
  const QELmSender requests = session.Session().CreateSender(kRequests);
  const kxm::client::PublisherRef publisher = requests.Publisher();
  ASSERT_TRUE(publisher && publisher->HasPGMPath());
  ASSERT_TRUE(WaitUntil([&] {
    client.Validate(1);
    return publisher->PGMPath()->IsDirect();
  })) << "the client's stream still goes through its daemon";

  const uint32_t address = Address(kClient);
  const auto validate = [&] {
    const auto answers = [&] {
      std::vector<int32_t> out;
      for (const auto& seen : session.subscriber.On(kAdminSubject, KX_TRDLIMIT_VALIDATION))
        if (seen.requestId == static_cast<int32_t>(address)) out.push_back(seen.trnNumber);
      return out;
    };
    // Sent again until one is answered: the first answer is to the first the server saw.
    const size_t before = answers().size();
    return WaitUntil([&] {
      client.Validate(static_cast<int32_t>(address));
      return WaitUntil([&] { return answers().size() > before; }, std::chrono::milliseconds(500));
    })
               ? answers()[before]
               : -99;
  };
  // A client whose START the server heard after its start, asking it for each trader's status,
  // sent nothing it missed: its first validation there answers what it stored.
  SendAccountChange(client, address, servers.ServerAddress(1), 0);
  EXPECT_EQ(validate(), kx_deprecated_core_ns::LC_SUCCESS) << server.AllText();
  EXPECT_EQ(Lacking(server.Data(), {"NHF0"}), 0u);

  const kx_test::TwoHosts& hosts = servers.Hosts();
  SendAccountChange(client, address, servers.ServerAddress(1), 1,
                    [&](bool before) { ASSERT_TRUE(hosts.SetLink(1, !before)); });
  EXPECT_EQ(validate(), kx_deprecated_core_ns::LC_ERROR) << server.AllText();
  session.Close();
}

// The packets a daemon's last statistics line says it received by multicast.
uint64_t MulticastReceived(const std::string& log) {
  const size_t at = log.rfind("PGM received ");
  return at == std::string::npos ? 0 : std::stoull(log.substr(at + 13));
}

// This process as the administration client at kClient on host 0 of the server on host 1: a
// session that hears the answers on the administration subject and at an inbox of its own, and
// knows the server's inbox (the reply subject of its status broadcasts).
class ClientOnHost0 {
 public:
  explicit ClientOnHost0(kx_velmserv_test::TwoServers& servers) : m_servers(servers) {}

  // Opens the session once the server answers validations.
  void Open() {
    ASSERT_TRUE(session.Open({"KXQEL.VS.VQ.>", "KXQEL.SrvSts.>"}));
    inbox = session.Session().CreateInbox(session.subscriber);
    kx_velmserv_test::ScriptedClient first(session.Session());
    ASSERT_TRUE(ValidationAnswered(first, session.subscriber, 1)) << m_servers.AllText();
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& seen : session.subscriber.On("KXQEL.SrvSts.0", KX_SRV_STAT_REPLY))
        if (seen.replySubject.IsSet()) serverInbox = seen.replySubject;
      return serverInbox.IsSet();
    })) << m_servers.AllText();
  }

  // A validation of `client`, on its subject or at the server's inbox, and its answer (-99 when
  // none came). Sent again until one is answered: the first answer is to the first the server saw.
  int32_t Validate(kx_velmserv_test::ScriptedClient& client, bool atInbox) {
    const size_t before = Answers(atInbox).size();
    return WaitUntil([&] {
      try {
        if (atInbox) {
          kx_core_ns::Header validation;
          validation.trnCode = KX_TRDLIMIT_VALIDATION;
          validation.connectionId = static_cast<int32_t>(address);
          validation.nElements = 1;
          session.Session().CreateSender(serverInbox).SendWithReply(inbox.GetSubject(), validation);
        } else {
          client.Validate(static_cast<int32_t>(address));
        }
      } catch (const kx_stream_ns::KXMException&) {
        return false;  // while the library moves to a new daemon's pool: sent again
      }
      return WaitUntil([&] { return Answers(atInbox).size() > before; },
                       std::chrono::milliseconds(500));
    })
               ? Answers(atInbox)[before]
               : -99;
  }

  // Sent again (whole) until it is answered success: a loss fails the validations that may
  // belong to it for a while, then they are answered as usual.
  bool UntilSuccess(const std::function<void()>& send, kx_velmserv_test::ScriptedClient& client,
                    bool atInbox) {
    return WaitUntil([&] {
      send();
      return Validate(client, atInbox) == kx_deprecated_core_ns::LC_SUCCESS;
    });
  }

  kx_velmserv_test::ScriptedSession session;
  QELmInbox inbox;
  QELmSubject serverInbox;
  const uint32_t address = Address(kClient);

 private:
  std::vector<int32_t> Answers(bool atInbox) {
    std::vector<int32_t> out;
    const std::string subject = atInbox ? inbox.GetSubject().ToString() : kAdminSubject;
    for (const auto& seen : session.subscriber.On(subject, KX_TRDLIMIT_VALIDATION))
      if (atInbox || seen.requestId == static_cast<int32_t>(address)) out.push_back(seen.trnNumber);
    return out;
  }

  kx_velmserv_test::TwoServers& m_servers;
};

// A change (or a deletion) that the link between the hosts loses whole, with nothing after it on
// its stream that would show the gap before the validation: the head of a stream the server's
// host never saw, validated on that stream or at the server's inbox (another stream); the tail of
// a stream it knows, validated at the inbox; a stream its daemon forgot under a flood of 4,200
// made-up streams; and a change the client's daemon held unsent when it was killed (it comes back
// under another run's source id). Each validation is LC_ERROR with nothing stored (the deleted
// trader still there), and the change sent again whole is stored and answered LC_SUCCESS. Both
// where the client's daemon sends its messages and where the client sends them itself.
class TraderLimitsLostWhole : public ::testing::TestWithParam<bool> {};

TEST_P(TraderLimitsLostWhole, AChangeWithNothingAfterItOnItsStreamIsNotAnsweredSuccess) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  std::vector<std::string> kxmdArgs = {"--stats-interval-ms=100"};
  if (GetParam()) kxmdArgs.push_back("--DisableDirectSendApi=false");
  kx_velmserv_test::TwoServers servers({}, kxmdArgs);
  ASSERT_NO_FATAL_FAILURE(StartServerForClient(servers));
  kx_velmserv_test::ServerRun& server = servers.Server(1);
  const kx_test::TwoHosts& hosts = servers.Hosts();
  ClientOnHost0 admin(servers);
  ASSERT_NO_FATAL_FAILURE(admin.Open());
  const uint32_t address = admin.address;
  const auto deletion = [&](kx_velmserv_test::ScriptedClient& client, const char* key) {
    kx_deprecated_core_ns::TrdLimitDel payload;
    std::strncpy(payload.szTrader, key, sizeof payload.szTrader - 1);
    // The user of the client's changes: a deletion under another name is another user's, whose
    // own loss stays until that user begins a change again.
    std::strncpy(payload.szAdmin, "alice", sizeof payload.szAdmin - 1);
    payload.SetClientIP(InAddr(servers.ServerAddress(1)));
    kx_core_ns::Request request;
    request.header.trnCode = KX_TRDLIMIT_DELETE;
    request.header.connectionId = static_cast<int32_t>(address);
    request.SetPayload(&payload, false);
    client.Send(client.Subject(), request);
  };

  // Each case starts from a change of the same client (its address, and the reply subject its
  // messages name: none, or the inbox its validations name) answered success on a stream the
  // server's host knows; then its change goes on `subject` while the link is down.
  struct Case {
    const char* what;
    const char* subject;
    bool atInbox, flood, deletes, daemonKilled;
  };
  const Case cases[] = {
      {"a new stream's head", "KXQEL.VQ.VS.7", false, false, false, false},
      {"a new stream's head, validated at the inbox", "KXQEL.VQ.VS.9", true, false, false, false},
      {"a known stream's tail, validated at the inbox", "KXQEL.VQ.VS.1", true, false, false, false},
      {"a stream forgotten under a flood", "KXQEL.VQ.VS.1", false, true, false, false},
      {"a deletion at a new stream's head", "KXQEL.VQ.VS.0", false, false, true, false},
      {"a change its daemon held when it was killed", "KXQEL.VQ.VS.1", false, false, false, true},
  };
  // The trader the deletion removes, while the traders list names it.
  const auto listed = [&] {
    return kx_test::ReadText(server.Data() / "KXTraders_UAT.dat").find("\nN; H; F0; ") !=
           std::string::npos;
  };
  int traders = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A client that sends by itself has nothing held back by its daemon.
    if (c.daemonKilled && GetParam()) continue;
    kx_velmserv_test::ScriptedClient known(admin.session.Session()),
        client(admin.session.Session(), c.subject);
    if (c.atInbox) {
      known.ReplyTo(admin.inbox.GetSubject());
      client.ReplyTo(admin.inbox.GetSubject());
    }
    // Twice: the first success may follow failures the server still holds for this client.
    const int before = traders++;
    for (int clean = 0; clean < 2; ++clean)
      ASSERT_TRUE(admin.UntilSuccess(
          [&] { SendAccountChange(known, address, servers.ServerAddress(1), before); }, known,
          c.atInbox))
          << server.AllText();
    const int lost = traders++;
    const std::string key = "NHF" + std::to_string(lost);
    const auto send = [&] {
      if (c.deletes)
        deletion(client, "NHF0");
      else
        SendAccountChange(client, address, servers.ServerAddress(1), lost);
    };
    const auto stored = [&] { return c.deletes ? !listed() : Lacking(server.Data(), {key}) == 0; };
    if (c.flood) {
      const uint64_t received = MulticastReceived(servers.Daemon(1).LogText());
      ASSERT_TRUE(FloodMadeUpStreams(hosts, 0, 4200));
      ASSERT_TRUE(WaitUntil([&] {
        return MulticastReceived(servers.Daemon(1).LogText()) >= received + 4200;
      })) << servers.Daemon(1).LogText();
    }
    if (c.daemonKilled) {
      // Held in the stopped daemon's queue, the change goes with it; the next one takes over.
      ASSERT_TRUE(servers.Daemon(0).Hold());
      send();
      (void)servers.Daemon(0).Kill();
      ASSERT_TRUE(servers.StartDaemonAgain(0)) << servers.Daemon(0).LogText();
      ASSERT_TRUE(WaitUntil([&] { return kxm::pgm::IsDaemonConnected(); }));
    } else {
      ASSERT_TRUE(hosts.SetLink(1, false));
      send();
      ASSERT_TRUE(WaitUntil([&] { return LeftHost(admin.session, c.subject); }));
      ASSERT_TRUE(hosts.SetLink(1, true));
    }
    EXPECT_EQ(admin.Validate(client, c.atInbox), kx_deprecated_core_ns::LC_ERROR)
        << server.AllText();
    EXPECT_FALSE(stored());
    // Sent again whole, it is stored and, once the loss has been answered, answered success.
    EXPECT_TRUE(admin.UntilSuccess(send, client, c.atInbox)) << server.AllText();
    EXPECT_TRUE(stored());
  }
  admin.session.Close();
}

// Made-up packets on each stream host 0 sends (the client's changes go on one), with the identity
// and last number seen as they left: a data packet numbered 100,000 past it, a source path message
// naming that number as the stream's edge, or six empty data packets numbered next, their
// checksum made 0. They stop the stream at the server's host only until its own next packets: the
// client's next change is answered success within a few attempts (a validation answered LC_ERROR
// for the loss told), and a success finds it stored. And they hide none of the stream's later
// losses: a change the link then loses is answered LC_ERROR. (The messaging library starts once
// in a process: one server pair a test.)
enum class MadeUp { kDataFarAhead, kEdgeFarAhead, kEmptyNext };
void MadeUpPacketOnStreams(bool direct, MadeUp madeUp) {
  std::vector<std::string> kxmdArgs;
  if (direct) kxmdArgs.push_back("--DisableDirectSendApi=false");
  kx_velmserv_test::TwoServers servers({}, kxmdArgs);
  ASSERT_NO_FATAL_FAILURE(StartServerForClient(servers));
  kx_velmserv_test::ServerRun& server = servers.Server(1);
  const kx_test::TwoHosts& hosts = servers.Hosts();
  kx_velmserv_test::SentStreams sent(hosts, 0);
  ASSERT_TRUE(sent.Ready()) << std::strerror(errno);
  ClientOnHost0 admin(servers);
  ASSERT_NO_FATAL_FAILURE(admin.Open());
  kx_velmserv_test::ScriptedClient client(admin.session.Session());
  if (direct) {
    // The made-up packet goes on the stream the client sends by itself, not the one through
    // its daemon that it started on.
    const kxm::client::PublisherRef publisher =
        admin.session.Session().CreateSender(kRequests).Publisher();
    ASSERT_TRUE(publisher && publisher->HasPGMPath());
    ASSERT_TRUE(WaitUntil([&] {
      client.Validate(1);
      return publisher->PGMPath()->IsDirect();
    })) << "the client's stream still goes through its daemon";
  }
  const auto change = [&](int trader) {
    SendAccountChange(client, admin.address, servers.ServerAddress(1), trader);
  };
  for (int trader = 0; trader < 2; ++trader)
    ASSERT_TRUE(admin.UntilSuccess([&] { change(trader); }, client, false)) << server.AllText();
  ASSERT_TRUE(WaitUntil([&] { return LeftHost(admin.session, kRequests); }));
  const auto& streams = sent.Read();
  ASSERT_FALSE(streams.empty());
  ASSERT_TRUE(madeUp == MadeUp::kEmptyNext
                  ? kx_velmserv_test::SendEmptyNextOnStreams(hosts, 0, streams, 6)
                  : kx_velmserv_test::SendAheadOfStreams(hosts, 0, streams, 100000,
                                                         madeUp == MadeUp::kEdgeFarAhead));

  std::vector<int32_t> answers;
  while (answers.size() < 3 &&
         (answers.empty() || answers.back() != kx_deprecated_core_ns::LC_SUCCESS)) {
    change(2);
    answers.push_back(admin.Validate(client, false));
    if (answers.back() == kx_deprecated_core_ns::LC_SUCCESS) {
      EXPECT_EQ(Lacking(server.Data(), {"NHF2"}), 0u) << "answered success, not stored";
    }
  }
  EXPECT_EQ(answers.back(), kx_deprecated_core_ns::LC_SUCCESS)
      << "answers " << ::testing::PrintToString(answers) << "\n"
      << server.AllText();
  EXPECT_EQ(Lacking(server.Data(), {"NHF2"}), 0u);

  ASSERT_TRUE(hosts.SetLink(1, false));
  change(3);
  ASSERT_TRUE(WaitUntil([&] { return LeftHost(admin.session, kRequests); }));
  ASSERT_TRUE(hosts.SetLink(1, true));
  EXPECT_EQ(admin.Validate(client, false), kx_deprecated_core_ns::LC_ERROR) << server.AllText();
  EXPECT_EQ(Lacking(server.Data(), {"NHF3"}), 1u);
  admin.session.Close();
}

TEST_P(TraderLimitsLostWhole, AMadeUpPacketFarAheadOfItsStreamStopsItOnlyUntilItsNextPackets) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  MadeUpPacketOnStreams(GetParam(), MadeUp::kDataFarAhead);
}

TEST_P(TraderLimitsLostWhole, AMadeUpEdgeFarAheadOfItsStreamHidesNoLaterLoss) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  MadeUpPacketOnStreams(GetParam(), MadeUp::kEdgeFarAhead);
}

TEST_P(TraderLimitsLostWhole, MadeUpEmptyPacketsNumberedNextDropNoneOfAChange) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  MadeUpPacketOnStreams(GetParam(), MadeUp::kEmptyNext);
}

INSTANTIATE_TEST_SUITE_P(Senders, TraderLimitsLostWhole, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TheClientSends" : "ItsDaemonSends";
                         });

// The client process of AClientKilledRightAfterAChangeTheLinkLost (this test program again, on
// host 0): it sends a change of its own whole, then, told to, a change the link loses, and waits to
// be killed. Its messages go out directly once its stream is resolved.
TEST(TraderLimitsKilledClient, Role) {
  const char* dir = std::getenv("KX_KILLED_CLIENT_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started by TraderLimitsAcrossHosts";
  const fs::path files(dir);
  const uint32_t server = static_cast<uint32_t>(std::stoul(std::getenv("KX_KILLED_CLIENT_SERVER")));
  kx_velmserv_test::ScriptedSession session;
  ASSERT_TRUE(session.Open({}));
  kx_velmserv_test::ScriptedClient client(session.Session());
  const uint32_t address = Address(kClient);
  const auto sentDirectly = [&] {
    const kxm::client::PublisherRef publisher =
        session.Session().CreateSender(kRequests).Publisher();
    return publisher && publisher->HasPGMPath() && publisher->PGMPath()->IsDirect() &&
           LeftHost(session, kRequests);
  };
  // Sent again until the stream sends by itself: the first messages go through the daemon.
  ASSERT_TRUE(WaitUntil([&] {
    SendAccountChange(client, address, server, 30);
    return WaitUntil(sentDirectly, std::chrono::milliseconds(500));
  }));
  kx_test::WriteText(files / "ready", "1");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(files / "go"); }));
  SendAccountChange(client, address, server, 31);
  ASSERT_TRUE(WaitUntil(sentDirectly));
  kx_test::WriteText(files / "sent", "1");
  (void)WaitUntil([] { return false; });  // until killed
}

// A client that sends by itself is killed right after a change whose last packets (and all after
// them) the link lost; started again, it validates: the answer is LC_ERROR, never LC_SUCCESS for
// the lost change, and the change sent again is stored. Its daemon learnt the stream's edge from
// the store request and announces it before it resolves the new process's stream.
TEST(TraderLimitsAcrossHosts, AClientKilledRightAfterAChangeTheLinkLostIsNotAnsweredSuccess) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  kx_velmserv_test::TwoServers servers({}, {"--DisableDirectSendApi=false"});
  ASSERT_NO_FATAL_FAILURE(StartServerForClient(servers));
  kx_velmserv_test::ServerRun& server = servers.Server(1);
  const kx_test::TwoHosts& hosts = servers.Hosts();
  ClientOnHost0 admin(servers);
  ASSERT_NO_FATAL_FAILURE(admin.Open());
  kx_velmserv_test::ScriptedClient known(admin.session.Session());
  for (int clean = 0; clean < 2; ++clean)
    ASSERT_TRUE(admin.UntilSuccess(
        [&] { SendAccountChange(known, admin.address, servers.ServerAddress(1), 29); }, known,
        false))
        << server.AllText();

  kx_test::TempDir dir;
  const pid_t child =
      hosts.SpawnSelf(0, "TraderLimitsKilledClient.Role",
                      {"KX_KILLED_CLIENT_DIR=" + dir.Path().string(),
                       "KX_KILLED_CLIENT_SERVER=" + std::to_string(servers.ServerAddress(1)),
                       servers.Daemon(0).PortEnvironment(),
                       "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests", "KXMAPI_LOG_TYPE=STDERR"},
                      dir.File("client.err"));
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.File("ready")); }))
      << kx_test::ReadText(dir.File("client.err"));
  ASSERT_TRUE(hosts.SetLink(1, false));
  kx_test::WriteText(dir.File("go"), "1");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.File("sent")); }))
      << kx_test::ReadText(dir.File("client.err"));
  ::kill(child, SIGKILL);
  (void)kx_test::WaitChild(child);
  ASSERT_TRUE(WaitUntil([&] {
    return servers.Daemon(0).LogText().find("gone process " + std::to_string(child)) !=
           std::string::npos;
  })) << servers.Daemon(0).LogText();
  ASSERT_TRUE(hosts.SetLink(1, true));

  // Started again: a stream this process has not sent on before.
  kx_velmserv_test::ScriptedClient again(admin.session.Session(), "KXQEL.VQ.VS.5");
  EXPECT_EQ(admin.Validate(again, false), kx_deprecated_core_ns::LC_ERROR) << server.AllText();
  EXPECT_EQ(Lacking(server.Data(), {"NHF31"}), 1u);
  const auto send = [&] { SendAccountChange(again, admin.address, servers.ServerAddress(1), 31); };
  EXPECT_TRUE(admin.UntilSuccess(send, again, false)) << server.AllText();
  EXPECT_EQ(Lacking(server.Data(), {"NHF31"}), 0u);
  admin.session.Close();
}

// Identifiers that the traders list or the all-traders items cannot hold are refused from an
// administration client: the change fails and nothing is written.
TEST_F(TraderLimitsProcess, ATraderWhoseIdentifiersTheFilesCannotHoldIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartWithFixtureTrader(
      {{"Cofrax.Core.Velm.VelmServer.AdministrationAddresses", std::string(kClient)}}));
  struct Case {
    const char* member;
    const char* group;
    const char* trader;
  };
  const Case cases[] = {{"A;B", "G", "T"}, {"M", "G", "T;X"}, {"A,B", "G", "T"},
                        {"M", ",", "T"},   {"A B", "G", "T"}, {"M", "G", "T\nX"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "|" + c.group + "|" + c.trader);
    EXPECT_EQ(ChangeTrader(c.member, c.group, c.trader, "ACC"), kx_deprecated_core_ns::LC_ERROR)
        << server->AllText();
  }
  EXPECT_EQ(Statuses(), 0u);
  EXPECT_EQ(ListFile(), "4\n42\n1\nM; G; T1; \n");
  std::vector<std::string> riskFiles;
  for (const auto& entry : fs::directory_iterator(server->Data()))
    if (entry.path().extension() == ".rsk") riskFiles.push_back(entry.path().filename().string());
  EXPECT_EQ(riskFiles, std::vector<std::string>{"MGT1.rsk"});
  EXPECT_TRUE(server->WaitForLine("Invalid Trader Record discarded", std::size(cases)))
      << server->AllText();
  // The audit says why each change was not stored.
  const fs::path audit = OnlyFile(server->Data(), "_Risk_Audit_UAT.dat");
  ASSERT_FALSE(audit.empty());
  const std::string auditText = kx_test::ReadText(audit);
  EXPECT_EQ(Occurrences(auditText, " not stored, the change is undone: unknown trader"),
            std::size(cases))
      << auditText;
  EXPECT_NE(auditText.find("Limits of MGT\\x0AX not stored"), std::string::npos) << auditText;
}

// 1,000 traders of members EVEN and ODD, and two of the order-routing member "KXORD" whose
// accounts name an ODD and an EVEN trader.
void FillThousandTraders() {
  using namespace kx_risk_test;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "T" + std::to_string(i);
    const LCTraderInfo info =
        Trader(i % 2 == 0 ? "EVEN" : "ODD", "G", id.c_str(), "A" + std::to_string(i));
    ASSERT_EQ(TLAddTrader(&info), 1);
  }
  for (const auto& [trader, member] : {std::pair{"R1", "ODD"}, {"R2", "EVEN"}}) {
    const LCTraderInfo info = Trader("KXORD", "K", trader, std::string("B") + trader);
    ASSERT_EQ(TLAddTrader(&info), 1);
    ASSERT_EQ(TLUpdateExchTrader((std::string("KXORDK") + trader).c_str(),
                                 Account(kExchA, member, "G", "T1")),
              1);
  }
  TLSetUpdateCounter(77);
}

// The keys of an all-traders answer applied to an emptied table in this process, in its order.
std::vector<std::string> AppliedKeys(const std::vector<SentMessage>& replies) {
  using namespace kx_deprecated_core_ns;
  kx_risk_test::FixedEnvironment environment;
  SetRiskEnvironment(&environment);
  TLClearTraderDatabase();
  EXPECT_EQ(TLMarkAllTradersDeleted(), 1);
  for (const SentMessage& seen : replies) {
    if (seen.trnCode == KX_ALL_TRADERS_BEGIN) continue;
    kx_core_ns::SAR_char chars(kAllTradersTextSize);
    std::memcpy(chars.GetArray(), seen.text.data(), seen.text.size());
    kx_core_ns::Reply reply(&chars);
    reply.header.trnCode = seen.trnCode;
    TLApplyAllTradersList(reply);
  }
  EXPECT_EQ(TLPurgeDeletedTraders(), 1);
  const std::vector<std::string> keys = kx_risk_test::WalkKeys();
  TLClearTraderDatabase();
  SetRiskEnvironment(nullptr);
  return keys;
}

// Without a requester every trader is listed, in chunks of whole items of at most 1247
// characters that give the same keys again; an administrator gets what it may see.
TEST_F(TraderLimitsProcess, AllTradersArriveInFullChunksAndAnAdministratorSeesOnlyItsOwn) {
  ASSERT_NO_FATAL_FAILURE(StartWithTraders(FillThousandTraders));
  ASSERT_EQ(keys.size(), 1002u);
  RequestAllTraders(1, nullptr);
  const std::vector<SentMessage> replies = AllTradersReplies(1);
  ASSERT_GE(replies.size(), 3u) << server->AllText();
  EXPECT_EQ(replies.front().trnCode, KX_ALL_TRADERS_BEGIN);
  EXPECT_TRUE(replies.front().text.empty());
  for (size_t i = 0; i < replies.size(); ++i) {
    const SentMessage& seen = replies[i];
    EXPECT_EQ(seen.connectionId, 77);
    EXPECT_LE(seen.text.size(), 1247u);
    EXPECT_TRUE(seen.text.empty() || seen.text.back() == ';');
    if (i > 0 && i + 1 < replies.size()) {
      EXPECT_EQ(seen.trnCode, KX_ALL_TRADERS_REPLY);
      // Sent only when the next item (at most 28 characters) did not fit.
      EXPECT_GT(seen.text.size() + 28, 1247u) << i;
    }
  }
  EXPECT_EQ(AppliedKeys(replies), keys);

  std::vector<std::string> odd;
  for (const std::string& key : keys)
    if (key.rfind("ODD", 0) == 0 || key == "KXORDKR1") odd.push_back(key);
  struct Case {
    const char* member;
    const char* group;
    const char* trader;
    std::vector<std::string> sees;
  };
  const Case cases[] = {
      {"ODD", "XXX", "ANY", odd},   // a member's administrator, and the router that acts for it
      {"ODD", "G", "MGR1", odd},    // a group's manager
      {"ODD", "G", "T1", {}},       // a plain trader sees nobody
      {"KXRISK", "XXX", "R", keys}  // a risk administrator sees everyone
  };
  int32_t id = 10;
  for (const Case& c : cases) {
    kx_core_ns::LoginReq admin;
    std::strncpy(admin.memberId, c.member, sizeof admin.memberId - 1);
    std::strncpy(admin.groupId, c.group, sizeof admin.groupId - 1);
    std::strncpy(admin.traderId, c.trader, sizeof admin.traderId - 1);
    RequestAllTraders(++id, &admin);
    const std::vector<SentMessage> answer = AllTradersReplies(id);
    ASSERT_FALSE(answer.empty()) << c.member << " " << c.group << " " << c.trader << "\n"
                                 << server->AllText();
    EXPECT_EQ(AppliedKeys(answer), c.sees) << c.member << " " << c.group << " " << c.trader;
  }
}

}  // namespace
