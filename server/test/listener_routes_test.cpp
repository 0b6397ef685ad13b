// Every row of the five dispatch tables, walked: a message of the row's class and transaction
// code goes through the listener's dispatch, the marker set is the one the routes specify (a
// list kept here, apart from the tables), the handler
// reaches its module call, and when that call throws the dispatch wrapper logs the marker (the
// administration listener logs the exception itself and drops the message); a message that no
// row takes reaches nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "messages/server/data_stream_messages.h"
#include "messages/server/dh_param.h"
#include "messages/server/email_alert.h"
#include "messages/server/log_file_messages.h"
#include "messages/server/login_req.h"
#include "messages/server/process.h"
#include "messages/server/process_info.h"
#include "messages/server/status_pkt.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/trader_limit.h"
#include "risk/trader_table.h"
#include "risk/trader_validation.h"
#include "risk/trd_limit_del.h"
#include "server/client_change.h"
#include "server/listener_routes.h"
#include "server/module_calls.h"
#include "server/peer_table.h"
#include "server/server_state.h"
#include "server/server_timers.h"
#include "server/service_entry.h"
#include "server/subject_listeners.h"
#include "server/test/risk_files_fixture.h"
#include "server/test/server_test_support.h"
#include "stream/carriers.h"
#include "stream/core_class.h"
#include "stream/header.h"
#include "stream/message_framework.h"
#include "stream/sar_array.h"

namespace {

namespace ks = kx_server_ns;
namespace mc = kx_server_ns::module_calls;
using kx_core_ns::Header;
using kx_core_ns::Reply;
using kx_core_ns::Request;
using kx_server_test::CapturedLogs;

// A message of a class this library does not build (currency table).
template <uint16_t Code>
class Foreign : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<::CoreClass> {
 public:
  KX_CLASS_IDENTITY(Code, "Foreign")
};

class Routed : public ks::SubjectListener {
 public:
  explicit Routed(std::span<const ks::DispatchRow> table) : SubjectListener(table) {}
};

enum Listener { kStatus, kPeer, kLocal, kAdmin, kInbox };

std::unique_ptr<kx_stream_ns::Streamable> Payload(uint16_t cls, int32_t code) {
  if (cls == ks::kRequestClass) {
    switch (code) {
      case 18370: {
        auto text = std::make_unique<kx_core_ns::SAR_char>(32);
        std::strcpy(text->GetArray(), "M1G1T1");
        return text;
      }
      case 18230:
        return std::make_unique<kx_core_ns::LogFileReq>();
      case 18395: {
        auto deletion = std::make_unique<kx_deprecated_core_ns::TrdLimitDel>();
        std::strcpy(deletion->szTrader, "M1G1T1");
        std::strcpy(deletion->szAdmin, "alice");
        return deletion;
      }
      case 18495:
      case 18497: {
        auto process = std::make_unique<kx_core_ns::Process>();
        process->iService = 3;
        return process;
      }
      case 10250: {
        auto login = std::make_unique<kx_connectivity_ns::LoginData>();
        std::strcpy(login->memberId, "M1");
        std::strcpy(login->traderId, "T1");
        return login;
      }
    }
  } else if (cls == ks::kReplyClass) {
    switch (code) {
      case 18005: {
        auto packets = std::make_unique<kx_core_ns::SAR_StatusPKT>(1);
        packets->GetArray()[0].serverCode = 1;
        packets->GetArray()[0].status = 4;
        return packets;
      }
      case 18544: {
        auto login = std::make_unique<kx_core_ns::LoginReq>();
        std::strcpy(login->traderId, "T1");
        return login;
      }
      case 18396: {
        auto text = std::make_unique<kx_core_ns::SAR_char>(32);
        std::strcpy(text->GetArray(), "alice");
        return text;
      }
      case 18551:
      case 18552:
        return std::make_unique<kx_core_ns::DHParam>();
      case 18491:
      case 18496:
        return std::make_unique<kx_core_ns::SAR_ProcessInfo>(1);
    }
  }
  return nullptr;
}

std::unique_ptr<kx_stream_ns::Streamable> Message(uint16_t cls, int32_t code) {
  if (cls == Header::kClassCode) {
    auto header = std::make_unique<Header>();
    header->trnCode = code;
    return header;
  }
  if (cls == ks::kRequestClass || cls == ks::kReplyClass) {
    std::unique_ptr<kx_core_ns::BlindCarrierMessage> carrier;
    if (cls == ks::kRequestClass) {
      carrier = std::make_unique<Request>();
    } else {
      carrier = std::make_unique<Reply>();
    }
    carrier->header.trnCode = code;
    if (auto payload = Payload(cls, code)) carrier->SetPayload(payload.get(), true);
    return carrier;
  }
  const auto limit = [&](auto record) -> std::unique_ptr<kx_stream_ns::Streamable> {
    record->trnCode = code;
    if constexpr (std::is_same_v<decltype(record),
                                 std::unique_ptr<kx_deprecated_core_ns::LCTraderLimit>>)
      record->szLimitTrader = "M1G1T1";
    if constexpr (std::is_same_v<decltype(record),
                                 std::unique_ptr<kx_deprecated_core_ns::TraderLimit>>) {
      std::strcpy(record->stTraderInfo.szMember, "M1");
      std::strcpy(record->stTraderInfo.szGroup, "G1");
      std::strcpy(record->stTraderInfo.szTrader, "T1");
    }
    return record;
  };
  switch (cls) {
    case kx_deprecated_core_ns::TraderLimit::kClassCode:
      return limit(std::make_unique<kx_deprecated_core_ns::TraderLimit>());
    case kx_deprecated_core_ns::LCTraderLimit::kClassCode:
      return limit(std::make_unique<kx_deprecated_core_ns::LCTraderLimit>());
    case kx_deprecated_core_ns::LCExchTraderLimitList::kClassCode:
      return limit(std::make_unique<kx_deprecated_core_ns::LCExchTraderLimitList>());
    case kx_deprecated_core_ns::LCProductLimitList::kClassCode:
      return limit(std::make_unique<kx_deprecated_core_ns::LCProductLimitList>());
    case kx_core_ns::EmailAlert::kClassCode: {
      auto alert = std::make_unique<kx_core_ns::EmailAlert>();
      alert->trnCode = code;
      return alert;
    }
    case ks::kCurrencyTableClass:
      return std::make_unique<Foreign<ks::kCurrencyTableClass>>();
    case ks::kDataStreamSetupRequestClass: {
      auto setup = std::make_unique<kx_datastream_ns::DataStreamSetupRequest>();
      setup->SetXferType(kx_datastream_ns::DataStreamSetupRequest::kRiskFiles);
      return setup;
    }
  }
  return nullptr;
}

// Per row: whether it needs a client's change in progress, the module call it reaches ("" for a
// row whose action calls no module, such as a publication), and the line marker of its branch as
// the listeners' route tables specify it (0: the branch sets none).
struct Expected {
  bool change = false;
  std::string call;
  int32_t marker = -1;
};

std::map<std::tuple<int, uint16_t, int32_t>, Expected> Expectations() {
  std::map<std::tuple<int, uint16_t, int32_t>, Expected> e;
  const uint16_t rq = ks::kRequestClass, rp = ks::kReplyClass, hd = Header::kClassCode;
  const uint16_t tl = kx_deprecated_core_ns::TraderLimit::kClassCode;
  const uint16_t lt = kx_deprecated_core_ns::LCTraderLimit::kClassCode;
  const uint16_t el = kx_deprecated_core_ns::LCExchTraderLimitList::kClassCode;
  const uint16_t pl = kx_deprecated_core_ns::LCProductLimitList::kClassCode;
  const uint16_t ea = kx_core_ns::EmailAlert::kClassCode;
  const uint16_t cu = ks::kCurrencyTableClass, ds = ks::kDataStreamSetupRequestClass;
  const int32_t any = ks::kAnyTrnCode;
  const auto reply = [](uint16_t cls, int32_t marker) {
    return Expected{false, "HandleTraderLimitReply(" + std::to_string(cls) + ")", marker};
  };
  e[{kStatus, rp, 18005}] = {false, "HandlePeerStatus(0)", 1107};
  e[{kStatus, cu, any}] = {false, "ReceivedCurrencyTable", 1087};
  e[{kPeer, rq, 18370}] = reply(rq, 1170);
  e[{kPeer, rq, 18371}] = reply(rq, 1163);
  e[{kPeer, rp, 18370}] = reply(rp, 1307);
  e[{kPeer, rp, 18371}] = reply(rp, 1279);
  e[{kPeer, rp, 18376}] = reply(rp, 1286);
  e[{kPeer, rp, 18382}] = reply(rp, 1293);
  e[{kPeer, rp, 18381}] = reply(rp, 1300);
  e[{kPeer, rp, 18544}] = {false, "LockAccount(0 T1)", 1263};
  e[{kPeer, rp, 18545}] = {false, "ApplyAccountMessage(18545)", 1271};
  e[{kPeer, tl, 18375}] = reply(tl, 1317);
  for (const int32_t code : {18380, 18405, 18435}) e[{kPeer, lt, code}] = reply(lt, 1326);
  for (const int32_t code : {18415, 18420}) e[{kPeer, el, code}] = reply(el, 1337);
  for (const int32_t code : {18440, 18445}) e[{kPeer, pl, code}] = reply(pl, 1347);
  e[{kLocal, hd, 18477}] = {false, "PTUpdateProdTableAcc(0 accept)", 919};
  e[{kLocal, rq, 18495}] = {false, "", 988};
  e[{kLocal, rp, 18497}] = {false, "", 1022};
  e[{kLocal, rp, 10106}] = {false, "", 1032};
  e[{kAdmin, rq, 18370}] = {false, "TLSendTraderLimits(M1G1T1 to )", 1500};
  e[{kAdmin, rq, 18371}] = {false, "TLSendAllTraders()", 1486};
  e[{kAdmin, rq, 18230}] = {false, "", 1448};  // a log upload needs a reply subject
  e[{kAdmin, rq, 18395}] = {false, "TLBackupTradersFile", 1514};
  e[{kAdmin, rq, 18495}] = {false, "", 1567};
  e[{kAdmin, rq, 18497}] = {false, "", 1594};
  e[{kAdmin, rp, 18396}] = {false, "TLOpenRiskAudit(0.0.0.0 alice (claimed))", 1657};
  e[{kAdmin, rp, 18552}] = {false, "DHInit", 1671};
  e[{kAdmin, hd, 18386}] = {false, "TLCloseRiskAudit", 0};
  e[{kAdmin, tl, 18375}] = {true, "TLAcceptTraderLimit(18375)", 1785};
  e[{kAdmin, lt, 18380}] = {true, "TLSaveTraderChange(M1G1T1)", 1822};
  e[{kAdmin, lt, 18405}] = {true, "TLMarkExchTradersDeleted(M1G1T1)", 1885};
  e[{kAdmin, lt, 18435}] = {true, "TLMarkProductLimitsDeleted(M1G1T1)", 1908};
  e[{kAdmin, el, 18415}] = {true, "TLUpdateExchTraders(M1G1T1)", 1947};
  e[{kAdmin, el, 18420}] = {true, "TLUpdateExchTraders(M1G1T1)", 1967};
  e[{kAdmin, pl, 18440}] = {true, "TLUpdateProductLimits(M1G1T1)", 2009};
  e[{kAdmin, pl, 18445}] = {true, "TLUpdateProductLimits(M1G1T1)", 2029};
  for (const int32_t code : {18561, 18562, 18563})
    e[{kAdmin, ea, code}] = {false, "GetEmailAlertUpdateCount", 1732};
  e[{kInbox, hd, 18280}] = {false, "CurrencyTableHoldsCurrencies", 2266};
  e[{kInbox, hd, 18386}] = {false, "TLCloseRiskAudit", 2292};
  e[{kInbox, hd, 18477}] = {false, "PTUpdateProdTableAcc(0)", 2186};
  e[{kInbox, hd, 18540}] = {false, "ELHandleAccountRequest(0)", 2209};
  e[{kInbox, hd, 18550}] = {false, "", 2223};
  e[{kInbox, hd, 18554}] = {false, "DHInit", 2240};
  e[{kInbox, hd, 18560}] = {false, "GetEmailAlertUpdateCount", 2247};
  e[{kInbox, hd, 18590}] = {false, "FTPQueueRequest(18590)", 2216};
  e[{kInbox, rq, 10250}] = {false, "ELHandleLoginRequest(M1/T1 empty password to )", 2357};
  for (const int32_t code : {18370, 18371}) e[{kInbox, rq, code}] = reply(rq, 2349);
  e[{kInbox, rp, 18005}] = {false, "PTLoadProdTable(0)", 2523};
  for (const int32_t code : {18370, 18371, 18376, 18381, 18382})
    e[{kInbox, rp, code}] = reply(rp, 2488);
  e[{kInbox, rp, 18485}] = {false, "FTPQueueRequest(18485)", 2460};
  e[{kInbox, rp, 18591}] = {false, "FTPQueueRequest(18591)", 2467};
  for (const int32_t code : {18491, 18496}) e[{kInbox, rp, code}] = {false, "", 2599};
  e[{kInbox, rp, 18541}] = {false, "", 2476};
  e[{kInbox, rp, 18542}] = {false, "", 2476};  // nobody asked for this list
  e[{kInbox, rp, 18543}] = {false, "", 2476};
  e[{kInbox, rp, 18545}] = {false, "", 2427};
  e[{kInbox, rp, 18551}] = {false, "", 2495};  // nobody asked for these parameters
  e[{kInbox, tl, 18375}] = reply(tl, 2647);
  for (const int32_t code : {18380, 18405, 18435}) e[{kInbox, lt, code}] = reply(lt, 2658);
  for (const int32_t code : {18415, 18420}) e[{kInbox, el, code}] = reply(el, 2671);
  for (const int32_t code : {18440, 18445}) e[{kInbox, pl, code}] = reply(pl, 2683);
  e[{kInbox, cu, any}] = {false, "ReceivedCurrencyTable", 2169};
  for (const int32_t code : {18561, 18562, 18563})
    e[{kInbox, ea, code}] = {false, "GetEmailAlertUpdateCount", 2629};
  e[{kInbox, ds, any}] = {false, "SendRiskFiles", 2157};
  return e;
}

class ListenerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messaging.ready);
    ks::ServerState& state = ks::GetServerState();
    state.servedExchanges = {0};
    state.statusCode = ks::kStatusServing;
    state.statusCallerKind = 1;
    vmr = std::make_unique<ks::Timeout>(*messaging.session);
    state.trdLimitVmrTimeout = vmr.get();
    mc::RecordModuleCalls(true);
  }
  void TearDown() override {
    mc::RecordModuleCalls(false);
    if (vmr) {
      vmr->MarkExpired();
      vmr->Close();
    }
  }

  kx_server_test::DirectoriesConfig config;
  kx_server_test::MessagingFixture messaging;
  std::unique_ptr<ks::Timeout> vmr;
};

TEST_F(ListenerRoutes, EveryRowTakesItsMessageToItsHandlerAndLogsItsMarkerOnFailure) {
  const auto expectations = Expectations();
  ks::LSVelmora admin("KXQEL.VQ.VS.>");
  Routed status(ks::ServerStatusRoutes()), peer(ks::PeerRoutes()), local(ks::LocalServerRoutes()),
      inbox(ks::InboxRoutes());
  ks::SubjectListener* listeners[] = {&status, &peer, &local, &admin, &inbox};
  const std::span<const ks::DispatchRow> tables[] = {ks::ServerStatusRoutes(), ks::PeerRoutes(),
                                                     ks::LocalServerRoutes(),
                                                     ks::AdministrationRoutes(), ks::InboxRoutes()};
  const kx_stream_ns::QELmSubject subject(7500, "KXQEL.test");
  const kx_stream_ns::QELmInbox handle;
  size_t rows = 0;
  for (int which = kStatus; which <= kInbox; ++which) {
    for (const ks::DispatchRow& row : tables[which]) {
      ++rows;
      const auto found = expectations.find({which, row.classCode, row.trnCode});
      ASSERT_NE(found, expectations.end()) << which << " " << row.classCode << " " << row.trnCode;
      const Expected& expected = found->second;
      const std::string where = std::to_string(which) + " " + std::to_string(row.classCode) + " " +
                                std::to_string(row.trnCode);
      for (const bool fail : {false, true}) {
        if (fail && expected.call.empty()) continue;
        mc::RecordModuleCalls(true);
        if (fail) mc::FailModuleCall(expected.call);
        ks::GetServerState().limitTransferPartner = 0;
        ks::GetClientChange().client = {};
        ks::GetClientChange().currentTraderKey = "M1G1T1";
        ks::GetClientChange().trader = "M1G1T1";
        ks::GetClientChange().refused = false;
        if (expected.change) {
          vmr->Arm();
        } else {
          vmr->Cancel();
        }
        const int32_t code = row.trnCode == ks::kAnyTrnCode ? 0 : row.trnCode;
        const auto message = Message(row.classCode, code);
        ASSERT_NE(message, nullptr) << where;
        listeners[which]->onData(*messaging.session, subject, nullptr, message.get(), handle);
        EXPECT_EQ(listeners[which]->LineMarker(), expected.marker) << where;
        const auto calls = mc::RecordedModuleCalls();
        if (!expected.call.empty()) {
          EXPECT_NE(std::find(calls.begin(), calls.end(), expected.call), calls.end())
              << where << " " << ::testing::PrintToString(calls);
        }
        if (!fail) continue;
        const std::string failure = "injected failure of " + expected.call;
        if (which == kAdmin) {
          EXPECT_TRUE(CapturedLogs::Instance().WaitFor("KXMEXception: " + failure)) << where;
        } else {
          EXPECT_TRUE(CapturedLogs::Instance().WaitFor(
              failure + " while processing message at line: " + std::to_string(expected.marker)))
              << where;
        }
      }
    }
  }
  EXPECT_EQ(rows, expectations.size());

  // A status header is no status packet; a limit record with another code reaches no handler.
  mc::RecordModuleCalls(true);
  const std::pair<ks::SubjectListener*, std::unique_ptr<kx_stream_ns::Streamable>> unrouted[] = {
      {&status, Message(Header::kClassCode, 18005)},
      {&peer, Message(kx_deprecated_core_ns::TraderLimit::kClassCode, 18380)}};
  for (const auto& [listener, message] : unrouted) {
    listener->onData(*messaging.session, subject, nullptr, message.get(), handle);
    EXPECT_EQ(listener->LineMarker(), 0);
  }
  EXPECT_TRUE(mc::RecordedModuleCalls().empty());

  // Only a request for the risk files (transfer type 1) starts a sender.
  for (const int32_t type : {0, 2, 7, -1}) {
    kx_datastream_ns::DataStreamSetupRequest setup;
    setup.SetXferType(type);
    inbox.onData(*messaging.session, subject, nullptr, &setup, handle);
    EXPECT_EQ(inbox.LineMarker(), 2157) << type;
  }
  EXPECT_TRUE(mc::RecordedModuleCalls().empty())
      << ::testing::PrintToString(mc::RecordedModuleCalls());
  // The administration listener never hands a failure to the wrapper.
  EXPECT_EQ(CapturedLogs::Instance().Count("injected failure of TLBackupTradersFile while"), 0u);
}

// The answers of clients' validations, in the order they are sent.
class ValidationAnswers : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject&,
              kx_stream_ns::QELmSender*, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (const auto* header = dynamic_cast<Header*>(object);
        header != nullptr && header->trnCode == 18386)
      m_answers.push_back(header->trnNumber);
    // Each trader announced as validated, with the connection id of the validation.
    if (auto* reply = dynamic_cast<Reply*>(object);
        reply != nullptr && reply->header.trnCode == 18398)
      if (auto* text = reply->PayloadAs<kx_core_ns::SAR_char>(); text != nullptr) {
        std::istringstream keys(
            std::string(text->GetArray(), strnlen(text->GetArray(), text->GetSize())));
        for (std::string key; std::getline(keys, key, ';');)
          m_announced.push_back(std::to_string(reply->header.trnNumber) + ":" + key);
      }
  }
  std::vector<int32_t> All() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_answers;
  }
  std::vector<std::string> Announced() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_announced;
  }

 private:
  std::mutex m_lock;
  std::vector<int32_t> m_answers;
  std::vector<std::string> m_announced;
};

// One step of clients' orders: a START (of the user `trader` names), a trader's BEGIN (with the
// credit limit `credit`), its lists (keyed `records`, the trader's key unless given), its END
// (keyed likewise; naming this server, or another one), a validation carrying `client` as its
// connection id, a deletion of the trader (naming this server, or another one); each naming
// `reply` as its reply subject when given; the change's time-out; a notice of dropped messages;
// 40 seconds of the server's clock; a time the server heard nothing (its start, the daemon's
// return); a risk file that cannot be written (a folder in its place); a crowd of other clients
// that each leave a change undone.
enum class Op {
  kStart,
  kBegin,
  kLists,
  kEnd,
  kTrain,
  kTrainElsewhere,
  kValidate,
  kDelete,
  kDeleteElsewhere,
  kTimeout,
  kUnheard,
  kDrop,
  kWait,
  kBlock,
  kCrowd,
  kPeerAhead,  // a live peer advertises newer risk data than this server's
  kPeerGone    // the peer table is empty again
};
struct Step {
  Op op;
  uint32_t client = 0;
  const char* trader = "";
  const char* records = nullptr;
  const char* reply = nullptr;
  int32_t credit = 0;
};
struct Order {
  const char* name;
  std::vector<Step> steps;
  std::vector<int32_t> answers;   // of the validations, in order
  std::vector<std::string> disk;  // traders whose risk file is stored, sorted
  // "<validation's connection id>:<key>" of each trader announced as validated, when checked
  std::optional<std::vector<std::string>> announced = std::nullopt;
};

// Every order of START, records, END and validation from one or several clients, addresses and
// connection ids: a validation answers success only when every trader its client changed since
// its last validation was stored, and a trader answered with an error is on no disk.
TEST_F(ListenerRoutes, EachValidationAnswersWhatItsClientLeftStored) {
  constexpr uint32_t A = 0x0900000A, B = 0x0800000A, Low = 0x01000000, Other = 7;
  constexpr int32_t ok = kx_deprecated_core_ns::LC_SUCCESS, error = kx_deprecated_core_ns::LC_ERROR;
  using enum Op;
  const Order orders[] = {
      {"TwoTradersStored",
       {{kStart, A}, {kTrain, A, "TA"}, {kStart, A}, {kTrain, A, "TB"}, {kValidate, A}},
       {ok},
       {"M1G1TA", "M1G1TB"}},
      {"FirstOfTwoTradersRefused",
       {{kStart, A},
        {kTrain, A, "TA", "M1G1OTHER"},
        {kStart, A},
        {kTrain, A, "TB"},
        {kValidate, A},
        {kStart, A},
        {kTrain, A, "TC"},
        {kValidate, A}},
       {error, ok},
       {"M1G1TB", "M1G1TC"}},
      {"FirstOfTwoTradersNotWritten",
       {{kBlock, 0, "TA"},
        {kStart, A},
        {kTrain, A, "TA"},
        {kStart, A},
        {kTrain, A, "TB"},
        {kValidate, A}},
       {error},
       {"M1G1TB"}},
      // A validation sent again, its answer lost on the way, is answered as the first was until
      // its client begins a new change: after a refused change, and after times the server heard
      // nothing (a train sent while it was down, its start).
      {"ARepeatedValidationIsAnsweredAsTheFirstUntilItsClientBeginsANewChange",
       {{kStart, A},
        {kTrain, A, "TA", "M1G1OTHER"},
        {kValidate, A},
        {kValidate, A},
        {kStart, A},
        {kTrain, A, "TB"},
        {kValidate, A},
        {kValidate, A},
        {kUnheard},
        {kValidate, A},
        {kValidate, A},
        {kStart, A},
        {kTrain, A, "TC"},
        {kValidate, A}},
       {error, error, ok, ok, error, error, ok},
       {"M1G1TB", "M1G1TC"}},
      {"AnotherClientsFailureIsNotItsOwn",
       {{kStart, A},
        {kTrain, A, "TA", "M1G1OTHER"},
        {kStart, B},
        {kTrain, B, "TB"},
        {kValidate, B},
        {kValidate, A}},
       {ok, error},
       {"M1G1TB"}},
      {"IgnoredStartFailsItsClientAndAValidationOfAnotherClientEndsNothing",
       {{kStart, A},
        {kBegin, A, "TA"},
        {kStart, B},
        {kTrain, B, "TB"},
        {kValidate, B},
        {kLists, A, "TA"},
        {kEnd, A, "TA"},
        {kValidate, A}},
       {error, ok},
       {"M1G1TA"}},
      {"TwoClientsOfOneAddressInterleaved",
       {{kStart, A},
        {kBegin, A, "TA"},
        {kStart, A},
        {kBegin, A, "TB"},
        {kLists, A, "TA"},
        {kEnd, A, "TA"},
        {kLists, A, "TB"},
        {kEnd, A, "TB"},
        {kValidate, A},
        {kStart, A},
        {kTrain, A, "TC"},
        {kValidate, A},
        {kValidate, A},
        {kStart, A},
        {kTrain, A, "TD"},
        {kValidate, A}},
       // Two validations tell the failure before a START ends it, so that each of the two is told.
       {error, error, error, ok},
       {"M1G1TC", "M1G1TD"}},
      {"AValidationOfThePartnersAddressDuringItsChange",
       {{kStart, A},
        {kBegin, A, "TA"},
        {kValidate, A},
        {kLists, A, "TA"},
        {kEnd, A, "TA"},
        {kValidate, A}},
       {error, error},
       {}},
      {"ConnectionIdThatIsNotTheClientsAddress",
       {{kBlock, 0, "TA"},
        {kStart, A},
        {kTrain, A, "TA"},
        {kStart, B},
        {kTrain, B, "TB"},
        {kValidate, Other},
        {kValidate, B},
        {kValidate, A},
        {kValidate, Other}},
       {error, ok, error, ok},
       {"M1G1TB"}},
      // Its files would undo them once fetched.
      {"APeerAheadFailsChangesAndDeletionsUntilItIsGone",
       {{kStart, A},
        {kTrain, A, "TA"},
        {kValidate, A},
        {kPeerAhead},
        {kStart, A},
        {kTrain, A, "TB"},
        {kValidate, A},
        {kDelete, A, "TA"},
        {kValidate, A},
        {kPeerGone},
        {kStart, A},
        {kTrain, A, "TC"},
        {kValidate, A}},
       {ok, error, error, ok},
       {"M1G1TA", "M1G1TC"}},
      // One that comes up ahead while a change runs: the change's END stores nothing either.
      {"APeerComingUpAheadDuringAChangeFailsItsEnd",
       {{kStart, A},
        {kBegin, A, "TA"},
        {kLists, A, "TA"},
        {kPeerAhead},
        {kEnd, A, "TA"},
        {kValidate, A},
        {kPeerGone},
        {kStart, A},
        {kTrain, A, "TB"},
        {kValidate, A}},
       {error, ok},
       {"M1G1TB"}},
      {"ChangeTimedOutBeforeItsRecords",
       {{kStart, A}, {kTimeout}, {kTrain, A, "TA"}, {kValidate, A}},
       {error},
       {}},
      {"ChangeTimedOutAndValidatedBeforeItsEnd",
       {{kStart, A},
        {kBegin, A, "TA"},
        {kTimeout},
        {kValidate, A},
        {kLists, A, "TA"},
        {kEnd, A, "TA"},
        {kValidate, A},
        {kStart, A},
        {kTrain, A, "TB"},
        {kValidate, A}},
       {error, error, ok},
       {"M1G1TB"}},
      {"FailureOutlivesACrowdOfOtherClients",
       {{kStart, Low}, {kTrain, Low, "TA", "M1G1OTHER"}, {kCrowd}, {kValidate, Low}},
       {error},
       {}},
      // A client whose START came after the failure gave way has nothing unheard.
      {"AFailureForgottenAtTheBoundFailsEachClientUntilItsNextChange",
       {{kStart, Low},
        {kTrain, Low, "TA", "M1G1OTHER"},
        {kCrowd},
        {kValidate, Other},
        {kValidate, Other},
        {kStart, A},
        {kTrain, A, "TB"},
        {kValidate, A},
        {kStart, A},
        {kTrain, A, "TC"},
        {kValidate, A}},
       {error, error, ok, ok},
       {"M1G1TB", "M1G1TC"}},
      {"DropDuringAChange",
       {{kStart, A},
        {kBegin, A, "TA"},
        {kDrop},
        {kLists, A, "TA"},
        {kEnd, A, "TA"},
        {kValidate, A},
        {kStart, A},
        {kTrain, A, "TB"},
        {kValidate, A},
        {kWait},
        {kStart, A},
        {kTrain, A, "TC"},
        {kValidate, A}},
       {error, ok, ok},
       {"M1G1TB", "M1G1TC"}},
      // A client that asks this server for each trader's status and waits for it sent no train
      // that the drop took before a START heard after it.
      {"DropBetweenTradersOfAChange",
       {{kStart, A},
        {kTrain, A, "TA"},
        {kDrop},
        {kStart, A},
        {kTrain, A, "TB"},
        {kValidate, A},
        {kStart, B},
        {kTrain, B, "TC"},
        {kValidate, B}},
       {ok, ok},
       {"M1G1TA", "M1G1TB", "M1G1TC"}},
      {"DropOfAWholeTrainLongBeforeItsValidation",
       {{kStart, A},
        {kTrain, A, "TA"},
        {kValidate, A},
        {kDrop},
        {kWait},
        {kValidate, A},
        {kValidate, A}},
       {ok, error, error},
       {"M1G1TA"}},
      {"DropOfAStart",
       {{kStart, B},
        {kTrain, B, "TB"},
        {kValidate, B},
        {kDrop},
        {kTrain, B, "TC"},
        {kValidate, B},
        {kValidate, Other},
        {kWait},
        {kValidate, Other}},
       {ok, error, error, error},
       {"M1G1TB"}},
      {"AnotherClientsValidationLeavesTheOpenChangesTraderAlone",
       {{kStart, B},
        {kTrain, B, "TB"},
        {kStart, A},
        {kBegin, A, "TA"},
        {kValidate, B},
        {kLists, A, "TA"},
        {kEnd, A, "TA"},
        {kValidate, A}},
       {ok, ok},
       {"M1G1TA", "M1G1TB"},
       std::vector<std::string>{"134217738:M1G1TB", "150994954:M1G1TA"}},
      // A stored change not validated yet is validated at its own client's validation, which
      // answers the rule it breaks (a second trader of the group with another credit limit).
      {"AnotherClientsValidationLeavesAStoredChangeToItsClient",
       {{kStart, B},
        {kTrain, B, "TB", nullptr, nullptr, 100},
        {kValidate, B},
        {kStart, A},
        {kTrain, A, "TA", nullptr, nullptr, 200},
        {kValidate, B},
        {kValidate, A}},
       {ok, ok, kx_deprecated_core_ns::LC_INVALID_CREDIT},
       {"M1G1TA", "M1G1TB"},
       std::vector<std::string>{"134217738:M1G1TB", "150994954:M1G1TA"}},
      {"AnIdThatSentNoStartFailsForEachFailureUntilItsClientBeginsANewChange",
       {{kStart, A},
        {kTrain, A, "TA", "M1G1OTHER"},
        {kValidate, Other},
        {kValidate, Other},
        {kStart, A},
        {kTrain, A, "TB"},
        {kValidate, Other},
        {kStart, A},
        {kTrain, A, "TC", "M1G1OTHER"},
        {kValidate, Other}},
       {error, error, ok, error},
       {"M1G1TB"}},
      // A client that only deletes is told of a failure since its last validation until its next
      // deletion: its id may be that of a client that sent its changes under another.
      {"AClientThatOnlyDeletesIsToldOfAFailureSinceItsLastValidationUntilItsNextDeletion",
       {{kStart, A},
        {kTrain, A, "TA", "M1G1OTHER"},
        {kStart, B},
        {kTrain, B, "TB"},
        {kStart, B},
        {kTrain, B, "TC"},
        {kValidate, B},
        {kDelete, Other, "TB"},
        {kValidate, Other},
        {kValidate, Other},
        {kDelete, Other, "TC"},
        {kValidate, Other}},
       {ok, error, error, ok},
       // A deletion takes the trader off the list and leaves its risk file.
       {"M1G1TB", "M1G1TC"}},
      // A client whose deletion and validations name another id than its START is told of its
      // refused change.
      {"ADeletionUnderAnotherIdLeavesThatIdAnsweringForTheRefusedChange",
       {{kStart, B},
        {kTrain, B, "TB"},
        {kValidate, B},
        {kDelete, Other, "TB"},
        {kValidate, Other},
        {kStart, A},
        {kTrain, A, "TA", "M1G1OTHER"},
        {kValidate, Other}},
       {ok, ok, error},
       {"M1G1TB"}},
      // Likewise a client whose deletion and validations name another reply subject than its
      // trains.
      {"ADeletionUnderAnotherReplyLeavesThatReplyAnsweringForTheRefusedChange",
       {{kStart, A},
        {kTrain, A, "TA"},
        {kValidate, A},
        {kDelete, A, "TA", nullptr, "KXQEL.test.inbox"},
        {kValidate, A, "", nullptr, "KXQEL.test.inbox"},
        {kStart, A},
        {kTrain, A, "TC", "M1G1OTHER"},
        {kValidate, A, "", nullptr, "KXQEL.test.inbox"}},
       {ok, ok, error},
       {"M1G1TA"}},
      // A time the server heard nothing fails each client's validations until its next change;
      // one whose START came after it sent nothing the server missed.
      {"TimesTheServerHeardNothingFailEachClientsValidationsUntilItsNextChange",
       {{kStart, A},
        {kTrain, A, "TA"},
        {kValidate, A},
        {kUnheard},
        {kStart, A},
        {kTrain, A, "TB"},
        {kValidate, A},
        {kValidate, Other},
        {kStart, B},
        {kTrain, B, "TC"},
        {kValidate, B},
        {kStart, A},
        {kTrain, A, "TD"},
        {kValidate, A},
        {kValidate, Other},
        {kUnheard},
        {kValidate, A}},
       {ok, ok, error, ok, ok, error, error},
       {"M1G1TA", "M1G1TB", "M1G1TC", "M1G1TD"}},
      // A new client after the server's start, also one with a reply subject new for each run,
      // is answered what it stored.
      {"ANewClientAfterTheServerHeardNothingIsAnsweredWhatItStored",
       {{kUnheard},
        {kStart, A},
        {kTrain, A, "TA"},
        {kStart, A},
        {kTrain, A, "TB"},
        {kValidate, A},
        {kStart, B, "", nullptr, "KXQEL.test.run1"},
        {kTrain, B, "TC", nullptr, "KXQEL.test.run1"},
        {kValidate, B, "", nullptr, "KXQEL.test.run1"},
        {kStart, B, "", nullptr, "KXQEL.test.run2"},
        {kTrain, B, "TD", nullptr, "KXQEL.test.run2"},
        {kValidate, B, "", nullptr, "KXQEL.test.run2"},
        {kDelete, Other, "TA"},
        {kValidate, Other}},
       {ok, ok, ok, ok},
       {"M1G1TA", "M1G1TB", "M1G1TC", "M1G1TD"}},
      // A client that names no server or another one in an END or deletion since its last
      // validation does not wait for this server's answer to each: it may have sent what the
      // server missed before a START or deletion heard later.
      {"AClientThatAsksAnotherServerIsFailedAfterTheServerHeardNothing",
       {{kStart, A},
        {kTrainElsewhere, A, "TA"},
        {kUnheard},
        {kStart, A},
        {kTrain, A, "TB"},
        {kValidate, A},
        {kStart, A},
        {kTrain, A, "TC"},
        {kValidate, A},
        {kUnheard},
        {kStart, A},
        {kTrainElsewhere, A, "TD"},
        {kValidate, A},
        {kUnheard},
        {kDeleteElsewhere, Other, "TB"},
        {kValidate, Other}},
       {error, ok, error, error},
       {"M1G1TA", "M1G1TB", "M1G1TC", "M1G1TD"}},
      {"TwoClientsOfOneAddressWithRepliesOfTheirOwnAreEachToldTheirOwn",
       {{kStart, A, "", nullptr, "KXQEL.test.one"},
        {kTrain, A, "TA", nullptr, "KXQEL.test.one"},
        {kStart, A, "", nullptr, "KXQEL.test.two"},
        {kTrain, A, "TB", "M1G1OTHER", "KXQEL.test.two"},
        {kValidate, A, "", nullptr, "KXQEL.test.one"},
        {kValidate, A, "", nullptr, "KXQEL.test.two"}},
       {ok, error},
       {"M1G1TA"}},
      {"TwoClientsThatNothingTellsApartTakingTurnsAreBothToldOfAFailure",
       {{kStart, A},
        {kTrain, A, "TA"},
        {kStart, A},
        {kTrain, A, "TB", "M1G1OTHER"},
        {kValidate, A},
        {kValidate, A},
        {kValidate, A},
        {kStart, A},
        {kTrain, A, "TC"},
        {kValidate, A}},
       {error, error, error, ok},
       {"M1G1TA", "M1G1TC"}},
      {"TwoUsersOfOneClientIdAreBothToldOfAFailure",
       {{kStart, A, "alice"},
        {kTrain, A, "TA"},
        {kStart, A, "bob"},
        {kTrain, A, "TB", "M1G1OTHER"},
        {kValidate, A},
        {kValidate, A}},
       {error, error},
       {"M1G1TA"}},
      // However they take turns and however late they validate, until the refused user begins a
      // new change: any validation of the id may be his.
      {"TwoUsersOfOneClientIdAreToldOfAFailureUntilItsUserBeginsANewChange",
       {{kStart, A, "alice"},
        {kTrain, A, "TA"},
        {kStart, A, "bob"},
        {kTrain, A, "TB", "M1G1OTHER"},
        {kValidate, A},
        {kValidate, A},
        {kWait},
        {kValidate, A},
        {kStart, A, "alice"},
        {kTrain, A, "TC"},
        {kValidate, A},
        {kStart, A, "bob"},
        {kTrain, A, "TD"},
        {kValidate, A}},
       {error, error, error, error, ok},
       {"M1G1TA", "M1G1TC", "M1G1TD"}},
  };

  ks::ManualServerClock clock;
  ks::SetServerClock(&clock);
  const std::unique_ptr<ks::ManualServerClock, void (*)(ks::ManualServerClock*)> clockInUse(
      &clock, [](ks::ManualServerClock*) { ks::SetServerClock(nullptr); });
  ValidationAnswers answers;
  ASSERT_NE(messaging.session->CreateListener("KXQEL.VS.VQ.0", answers).Entry(), nullptr);
  ks::VSDaemonDisconnectHandler advisories(*messaging.session);
  ks::LSVelmora admin("KXQEL.VQ.VS.>");
  const kx_stream_ns::QELmSubject subject(7500, "KXQEL.test");
  const kx_stream_ns::QELmInbox handle;
  std::map<std::string, kx_stream_ns::QELmSender> replies;
  kx_stream_ns::QELmSender* replyTo = nullptr;
  const auto deliver = [&](kx_stream_ns::Streamable& message) {
    admin.onData(*messaging.session, subject, replyTo, &message, handle);
  };
  // The address an END or deletion names to have this server answer it, and another server's.
  const uint32_t here = kx_deprecated_core_ns::TLGetLocalAddress().s_addr, elsewhere = here + 1;
  const auto limit = [&](int32_t code, uint32_t client, const std::string& key,
                         uint32_t addressee = 0) {
    kx_deprecated_core_ns::LCTraderLimit record;
    record.trnCode = code;
    record.SetIP(in_addr{client});
    record.SetClientIP(in_addr{addressee});
    record.szLimitTrader = key;
    deliver(record);
  };
  const auto lists = [&](uint32_t client, const std::string& key) {
    limit(18405, client, key);
    for (const int32_t code : {18415, 18420}) {
      kx_deprecated_core_ns::LCExchTraderLimitList list;
      list.trnCode = code;
      list.SetIP(in_addr{client});
      deliver(list);
    }
    limit(18435, client, key);
    for (const int32_t code : {18440, 18445}) {
      kx_deprecated_core_ns::LCProductLimitList list;
      list.trnCode = code;
      list.SetIP(in_addr{client});
      deliver(list);
    }
  };
  const auto step = [&](const Step& s) {
    const std::string key = std::string("M1G1") + s.trader;
    const std::string records = s.records != nullptr ? s.records : key;
    replyTo = nullptr;
    if (s.reply != nullptr) {
      if (!replies.contains(s.reply))
        replies.emplace(s.reply, messaging.session->CreateSender(s.reply));
      replyTo = &replies.at(s.reply);
    }
    switch (s.op) {
      case kStart: {
        auto start = Message(ks::kReplyClass, 18396);
        static_cast<Reply&>(*start).header.requestId = static_cast<int32_t>(s.client);
        kx_core_ns::SAR_char user(32);
        std::strncpy(user.GetArray(), s.trader, 31);
        static_cast<Reply&>(*start).SetPayload(&user, false);
        deliver(*start);
        return;
      }
      case kBegin:
      case kTrain:
      case kTrainElsewhere: {
        kx_deprecated_core_ns::TraderLimit begin;
        begin.trnCode = 18375;
        begin.SetIP(in_addr{s.client});
        std::strcpy(begin.stTraderInfo.szMember, "M1");
        std::strcpy(begin.stTraderInfo.szGroup, "G1");
        std::strcpy(begin.stTraderInfo.szTrader, s.trader);
        begin.stTraderInfo.szBofAccount = std::string("ACC") + s.trader;
        begin.stCreditLimit.iCredit = s.credit;
        deliver(begin);
        if (s.op == kBegin) return;
        lists(s.client, records);
        limit(18380, s.client, records, s.op == kTrain ? here : elsewhere);
        return;
      }
      case kLists:
        lists(s.client, records);
        return;
      case kEnd:
        limit(18380, s.client, records, here);
        return;
      case kValidate: {
        Header validation;
        validation.trnCode = 18386;
        validation.connectionId = static_cast<int32_t>(s.client);
        deliver(validation);
        return;
      }
      case kDelete:
      case kDeleteElsewhere: {
        kx_deprecated_core_ns::TrdLimitDel deletion;
        std::strncpy(deletion.szTrader, key.c_str(), sizeof deletion.szTrader - 1);
        deletion.SetClientIP(in_addr{s.op == kDelete ? here : elsewhere});
        Request request;
        request.header.trnCode = 18395;
        request.header.connectionId = static_cast<int32_t>(s.client);
        request.SetPayload(&deletion, false);
        deliver(request);
        return;
      }
      case kTimeout:
        // As the timer's expiry does: the time-out no longer runs when its handler is called.
        vmr->MarkExpired();
        ks::ClientChangeTimedOut();
        return;
      case kDrop:
        advisories.OnAdvisory(*messaging.session, 3, "DataDropped");
        return;
      case kUnheard:
        ks::ClientChangeUnheard();
        return;
      case kWait:
        clock.Advance(40 * 1000);
        return;
      case kBlock:
        std::filesystem::create_directories(
            kx_deprecated_core_ns::TLTraderFilePath(key.c_str(), "rsk") + "/in-the-way");
        return;
      case kCrowd:
        return;
      case kPeerAhead: {
        ks::PeerRecord& peer = ks::GetPeerTable().FindOrCreate(0x0700000A);
        peer.riskUpdateCounter = 1000;
        peer.lastSeen = clock.NowSeconds();
        return;
      }
      case kPeerGone:
        ks::ResetPeerState();
        return;
    }
  };

  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    kx_test::TempDir dir;
    kx_server_test::RiskDataDir data(dir.Path() / "data");
    ks::GetClientChange().answers.Clear();
    ks::GetClientChange().unvalidated.clear();
    const size_t before = answers.All().size();
    const size_t announcedBefore = answers.Announced().size();
    size_t validations = 0;
    for (const Step& s : order.steps) {
      if (s.op == kCrowd) {
        // Newer, and with higher addresses, than the client that failed first.
        for (uint32_t client = 0x0A000000; client < 0x0A000000 + ks::ChangeAnswers::kMaxClients;
             ++client) {
          for (const Step& each :
               {Step{kStart, client}, Step{kBegin, client, "TZ"}, Step{kTimeout}})
            step(each);
        }
      }
      step(s);
      if (s.op != kValidate) continue;
      ++validations;
      ASSERT_TRUE(kx_test::WaitUntil([&] { return answers.All().size() >= before + validations; }));
    }
    EXPECT_FALSE(vmr->IsRunning());
    const std::vector<int32_t> all = answers.All();
    EXPECT_EQ(std::vector<int32_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              order.answers);
    std::vector<std::string> stored;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path() / "data"))
      if (entry.path().extension() == ".rsk" && entry.is_regular_file())
        stored.push_back(entry.path().stem().string());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, order.disk);
    if (order.announced) {
      // The announcements of the last validation go out after its answer.
      EXPECT_TRUE(kx_test::WaitUntil(
          [&] { return answers.Announced().size() >= announcedBefore + order.announced->size(); }));
      const std::vector<std::string> all = answers.Announced();
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(announcedBefore),
                                         all.end()),
                *order.announced);
    }
  }
  answers.CloseAndWait(true);
}

}  // namespace
