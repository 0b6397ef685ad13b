// Fixture of the peer tests: the messaging fixture with a settable server clock, this server
// ready and serving one exchange at a fixed address, the two trader-limit time-outs, a risk data
// directory of its own, and a recorder of what is published on the test's subjects.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/exchange_ids.h"
#include "config/shared_helpers.h"
#include "messages/server/status_pkt.h"
#include "messaging/api/qelm_callback.h"
#include "products/currency_table_environment.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/risk_audit.h"
#include "risk/risk_environment.h"
#include "risk/trader_limit.h"
#include "risk/trader_table.h"
#include "server/handler_support.h"
#include "server/peer_module_calls.h"
#include "server/peer_table.h"
#include "server/product_table_events.h"
#include "server/server_clock.h"
#include "server/server_state.h"
#include "server/server_timers.h"
#include "server/status_publisher.h"
#include "server/test/server_test_support.h"
#include "server/trader_limit_peers.h"
#include "stream/carriers.h"
#include "stream/sar_array.h"
#include "testsupport/temp_dir.h"

namespace kx_peer_test {

using kx_core_ns::Header;
using kx_core_ns::Reply;
using kx_core_ns::Request;

// The address source and both test environments return this one address, so every place that asks
// for the local address gets the same answer. A peer status built with it looks as if it came from
// this server itself.
inline constexpr const char* kOwnDotted = "192.168.7.21";
// SetUp registers this id and kNotServed as exchange ids, but puts only this one in
// servedExchanges. A status for 9 therefore names a known exchange that this server does not
// serve, not an unknown one.
inline constexpr int32_t kServed = 7;
inline constexpr int32_t kNotServed = 9;

// The result is in network byte order, the same form that srvAddr.s_addr and GetLocalAddress use,
// so the values compare directly without ntohl.
inline uint32_t Addr(const char* dotted) { return inet_addr(dotted); }

inline int OwnAddressSource(uint32_t& address, const char*) {
  address = inet_addr(kOwnDotted);
  return 1;
}

class TestRiskEnvironment : public kx_deprecated_core_ns::RiskEnvironment {
 public:
  // Fixed values, independent of the manual server clock: advancing the clock does not move them.
  // The local date (31 December 2024) also differs from the process date (15 March 2025), so a
  // result shows which of the two was used.
  void GetLocalDateTime(kx_coreutils_ns::KXDate& date, kx_coreutils_ns::KXTime& time) override {
    date = {31, 12, 2024};
    time = {250, 9, 5, 14};
  }
  kx_coreutils_ns::KXDate GetProcessDate() override { return {15, 3, 2025}; }
  // Plain concatenation, so m_dir must already end in a slash; SetUp adds it. With m_dir "/tmp/x/"
  // this gives "/tmp/x/log/", whereas without the slash it would give "/tmp/xlog/".
  std::string GetLogfileDir() override { return m_dir + "log/"; }
  std::string GetDatfileDir() override { return m_dir; }
  std::string GetEnvironmentName() override { return "PROD"; }
  uint32_t GetLocalAddress() override { return inet_addr(kOwnDotted); }
  std::string m_dir;
};

class TestCurrencyEnvironment : public kx_core_ns::CurrencyTableEnvironment {
 public:
  std::string GetDatfileDir() override { return m_dir; }
  std::string GetLogfileDir() override { return m_dir; }
  std::string GetEnvironmentName() override { return "PROD"; }
  std::string GetModuleName() override { return "VELMSERVER"; }
  uint32_t GetLocalAddress() override { return inet_addr(kOwnDotted); }
  // Looks the server clock up on each call instead of keeping a value, so a test that moves the
  // manual clock sees the new time here at once.
  int64_t NowMs() override { return kx_server_ns::GetServerClock().NowMs(); }
  std::string m_dir;
};

// One published message: its subject, reply subject, code, text payload and, for limit-train
// and reply classes, a copy.
struct Seen {
  // Fields that do not apply keep their defaults: reply is empty without a reply sender, code is 0
  // for an object that is neither carrier nor header, and copy is null for a class that is not
  // copied.
  std::string subject;
  std::string reply;
  int32_t code = 0;
  std::string text;
  std::shared_ptr<kx_stream_ns::Streamable> copy;
};

// Lives as a member of the fixture, so it must be closed before the fixture is destroyed; TearDown
// does this first.
class Recorder : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject& subject,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    namespace tl = kx_deprecated_core_ns;
    // The record is built in a local and the lock is taken only for the final push, so readers are
    // not held up by the copying. A null object fails each cast and is still recorded, with code
    // 0.
    Seen seen;
    seen.subject = subject.ToString();
    if (reply != nullptr) seen.reply = reply->GetSubject().ToString();
    if (auto* carrier = dynamic_cast<kx_core_ns::BlindCarrierMessage*>(object)) {
      seen.code = carrier->header.trnCode;
      // The length is bounded by the array size, so a text without a terminator is read safely: an
      // array of 8 holding "ABC" and a zero gives 3 characters, one with no zero gives all 8.
      if (auto* text = dynamic_cast<kx_core_ns::SAR_char*>(carrier->PayloadOrNull());
          text != nullptr && text->GetArray() != nullptr)
        seen.text.assign(text->GetArray(), strnlen(text->GetArray(), text->GetSize()));
    } else if (auto* header = dynamic_cast<Header*>(object)) {
      seen.code = header->trnCode;
    }
    // The record outlives the callback, so it keeps a copy and not the delivered pointer. These
    // checks are separate ifs, so if several match, the last one decides what copy holds.
    if (auto* p = dynamic_cast<Reply*>(object)) seen.copy = std::make_shared<Reply>(*p);
    if (auto* p = dynamic_cast<tl::TraderLimit*>(object))
      seen.copy = std::make_shared<tl::TraderLimit>(*p);
    if (auto* p = dynamic_cast<tl::LCTraderLimit*>(object))
      seen.copy = std::make_shared<tl::LCTraderLimit>(*p);
    if (auto* p = dynamic_cast<tl::LCExchTraderLimitList*>(object))
      seen.copy = std::make_shared<tl::LCExchTraderLimitList>(*p);
    if (auto* p = dynamic_cast<tl::LCProductLimitList*>(object))
      seen.copy = std::make_shared<tl::LCProductLimitList>(*p);
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(std::move(seen));
  }
  // Returns a snapshot, so a test can walk it while more messages arrive. The Seen values are
  // copied, but their copy pointers still share the same message objects.
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }
  // Gives the codes in arrival order with duplicates kept, for an exact subject match; wildcards
  // are not expanded. It must not hold m_lock itself, since All() takes it and the mutex is not
  // recursive.
  std::vector<int32_t> Codes(const std::string& subject) {
    std::vector<int32_t> codes;
    for (const Seen& s : All())
      if (s.subject == subject) codes.push_back(s.code);
    return codes;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen.size();
  }
  // Only empties what has been recorded so far; a message delivered afterwards is recorded as
  // usual.
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<Seen> m_seen;
};

class PeerTest : public ::testing::Test {
 protected:
  // Much of what is set here is process-wide and would carry over between tests, hence the resets.
  // A failed ASSERT leaves SetUp early and the test body is skipped, but TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(messaging.ready) << messaging.daemon.LogText();
    kx_server_ns::SetServerClock(&clock);
    kx_coreutils_ns::SetLocalAddressSource(&OwnAddressSource);
    (void)kx_coreutils_ns::GetLocalIPAddress(true);
    kx_core_ns::AddExchangeId(kServed);
    kx_core_ns::AddExchangeId(kNotServed);
    kx_server_ns::ServerState& state = kx_server_ns::GetServerState();
    state.ready = true;
    state.completionStep = kx_server_ns::kCompletionDone;
    state.statusCode = kx_server_ns::kStatusServing;
    state.servedExchanges = {kServed};
    state.ownInbox = Subject("KXTEST.OWN.INBOX");
    // The fixture owns both time-outs and the server state holds only raw pointers to them, so
    // TearDown must null those pointers before the members are destroyed.
    m_reqTimeout = std::make_unique<kx_server_ns::Timeout>(*messaging.session);
    m_vmrTimeout = std::make_unique<kx_server_ns::Timeout>(*messaging.session);
    state.trdLimitReqTimeout = m_reqTimeout.get();
    state.trdLimitVmrTimeout = m_vmrTimeout.get();
    kx_server_ns::ResetPeerState();
    // No configuration store in this program: the allow-list is empty and no configuration
    // revision is read.
    kx_server_ns::SetAllowedPeers({});
    state.disableCofraxReceive = true;
    kx_server_ns::ResetTraderLimitPeers();
    kx_server_ns::ResetProductTableEvents();
    kx_server_ns::peer_module_calls::RecordPeerModuleCalls(true);
    // The directory is filled in before the environment is installed, so no caller can see an
    // empty path. The currency environment gets the same directory.
    m_env.m_dir = m_dir.Path().string() + "/";
    kx_deprecated_core_ns::SetRiskEnvironment(&m_env);
    m_currencyEnv.m_dir = m_env.m_dir;
    kx_core_ns::SetCurrencyTableEnvironment(&m_currencyEnv);
    // The cached address is dropped and fetched again only after m_env is installed, so a value
    // from an earlier test is not reused.
    kx_deprecated_core_ns::detail::ResetLocalAddressCache();
    kx_deprecated_core_ns::TLCacheLocalAddress();
    kx_deprecated_core_ns::TLCloseRiskAudit();
    kx_deprecated_core_ns::TLClearTraderDatabase();
    kx_deprecated_core_ns::TLSetUpdateCounter(0);
    // The listeners are created last, so the recorder starts with the server state already in
    // place. The default inbox of Packet falls under the first subject.
    for (const char* subject : {"KXTEST.PEER.>", "KXQEL.VS.>", "_LOCAL.KXQEL.VelmSrvr2Server"})
      ASSERT_NE(messaging.session->CreateListener(subject, recorder).Entry(), nullptr);
  }
  // The recorder is closed first, while the session still exists. The environments, the clock and
  // the time-outs are fixture members, so the global pointers to them are cleared here; otherwise
  // they would dangle once the fixture is gone.
  void TearDown() override {
    recorder.CloseAndWait(true);
    kx_server_ns::peer_module_calls::RecordPeerModuleCalls(false);
    kx_deprecated_core_ns::TLCloseRiskAudit();
    kx_deprecated_core_ns::TLClearTraderDatabase();
    kx_deprecated_core_ns::SetRiskEnvironment(nullptr);
    kx_core_ns::SetCurrencyTableEnvironment(nullptr);
    kx_server_ns::SetServerClock(nullptr);
    kx_server_ns::GetServerState().trdLimitReqTimeout = nullptr;
    kx_server_ns::GetServerState().trdLimitVmrTimeout = nullptr;
  }

  kx_stream_ns::QELmSubject Subject(const std::string& text) {
    return kx_stream_ns::QELmSubject(messaging.session->GetService(), text);
  }
  // A peer's status reply for the exchange.
  static Reply Status(const char* dotted, int32_t exchange, uint32_t riskCounter,
                      bool byStream = false, uint32_t productCounter = 0, uint32_t currency = 0,
                      int32_t configRevision = 0, uint32_t pid = 0) {
    // Some arguments travel in fields with unrelated names: productCounter in priority, currency
    // in seq and configRevision in the header's trnNumber. Status(peer, kServed, 12, true, 3, 4,
    // 5) thus gives updateCounter 12, the stream flag set, priority 3, seq 4 and trnNumber 5.
    kx_core_ns::SAR_StatusPKT list(1);
    kx_core_ns::StatusPKT& entry = list.GetArray()[0];
    entry.serverCode = kx_server_ns::kRiskServerCode;
    entry.srvAddr.s_addr = inet_addr(dotted);
    entry.statusFlags = byStream ? kx_server_ns::kStatusFlagRiskFileStream : 0;
    entry.updateCounter = riskCounter;
    entry.priority = productCounter;
    entry.seq = currency;
    entry.pid = pid;
    Reply reply;
    reply.header.trnCode = 18005;
    reply.header.exchange = exchange;
    reply.header.nElements = 1;
    reply.header.trnNumber = configRevision;
    (void)reply.header.SetAttachment(194, "VelmServVRMF=7.1.0.3");
    reply.SetPayload(&list, true);
    return reply;
  }
  // Calls the handler directly, without publishing, so its effects on the peer state can be
  // checked as soon as it returns. Pass another inbox to stand for another sender.
  int Packet(const Reply& reply, const char* inbox = "KXTEST.PEER.A") {
    return kx_server_ns::HandlePeerStatus(reply, Subject(inbox));
  }
  static std::vector<std::string> ModuleCalls() {
    return kx_server_ns::peer_module_calls::RecordedPeerModuleCalls();
  }

  // Members are destroyed in reverse order, so the session must be declared before the time-outs
  // built on it and before the recorder.
  kx_server_test::MessagingFixture messaging;
  kx_server_test::CapturedLogs& logs = kx_server_test::CapturedLogs::Instance();
  std::unique_ptr<kx_server_ns::Timeout> m_reqTimeout, m_vmrTimeout;
  kx_server_ns::ManualServerClock clock{1700000000000};
  kx_test::TempDir m_dir;
  TestRiskEnvironment m_env;
  TestCurrencyEnvironment m_currencyEnv;
  Recorder recorder;
};

}  // namespace kx_peer_test
