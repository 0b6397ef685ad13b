// The login path with the real login threads and login session against the kxmd stand-in: a
// listener in this program hands each login request to ELHandleLoginRequest as the server's inbox
// does, and a scripted client on its own session sends requests and records what comes back.
// Account checks go through PAM under pam_wrapper with pam_matrix (each test runs in a child
// process that preloads it), password ages come from a shadow fixture.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/exchange_ids.h"
#include "core/hooks/setting_seam.h"
#include "core/host/account_check.h"
#include "core/log/escaped_text.h"
#include "logins/kx_relay_config.h"
#include "logins/locked_accounts.h"
#include "logins/login_decision.h"
#include "logins/login_forwarding.h"
#include "logins/login_request_queue.h"
#include "logins/login_session.h"
#include "logins/test/login_test_support.h"
#include "messages/server/account.h"
#include "messages/server/login_req.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_session.h"
#include "platform/shadow_database.h"
#include "stream/trn_code_values.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/pam_wrapper.h"
#include "testsupport/run_in_child.h"
#include "testsupport/sanitizer_build.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

using namespace kx_login_test;
using kx_core_ns::LoginReq;
using kx_core_ns::Reply;
using kx_core_ns::Request;
using kx_stream_ns::QELmSession;
using kx_test::WaitUntil;
namespace trn = kx_stream_ns;

constexpr int32_t kExch = 5;
constexpr int32_t kRemoteExch = 9;
constexpr const char* kServerInbox = "KXTEST.LOGIN.SERVER";
constexpr unsigned kLogonFailedId = 10000346;

// What a listener saw: the subject, the header's code, exchange and count, and the login fields.
struct Seen {
  std::string subject;
  int32_t code = 0, exchange = 0, elements = 0, connection = 0;
  std::string trader, password;
  int32_t days = 0;
  uint32_t address = 0;
  size_t blocks = 0;  // enciphered blocks of the login
  uint32_t size = 0;  // records of an account list, and the accounts of its first nElements
  std::vector<std::string> accounts;
  std::chrono::steady_clock::time_point at{};  // when it arrived
};

class Recorder : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const kx_stream_ns::QELmSubject& subject, kx_stream_ns::QELmSender*,
              kx_stream_ns::Streamable* object, const kx_stream_ns::QELmInbox&) override {
    Seen seen;
    seen.at = std::chrono::steady_clock::now();
    seen.subject = subject.ToString();
    if (auto* header = dynamic_cast<kx_core_ns::Header*>(object)) {
      seen.code = header->trnCode;
      seen.exchange = header->exchange;
      seen.connection = header->requestId;
      std::lock_guard<std::mutex> lock(m_lock);
      m_seen.push_back(seen);
      return;
    }
    auto* message = dynamic_cast<kx_core_ns::BlindCarrierMessage*>(object);
    if (message == nullptr) return;
    seen.code = message->header.trnCode;
    seen.exchange = message->header.exchange;
    seen.elements = message->header.nElements;
    seen.connection = message->header.connectionId;
    if (auto* login = dynamic_cast<LoginReq*>(message->PayloadOrNull())) {
      seen.trader = std::string(login->memberId) + login->groupId + login->traderId;
      // Every password field, as far as it is not zero.
      seen.password =
          std::string(login->passwd, strnlen(login->passwd, sizeof login->passwd)) +
          std::string(login->chgPasswd, strnlen(login->chgPasswd, sizeof login->chgPasswd)) +
          std::string(login->sUserPasswd.c_str());
      seen.days = static_cast<int32_t>(login->timeStamp);
      seen.address = login->cltAddress.s_addr;
      seen.blocks = login->m_encryptedData.size();
    }
    if (auto* list = dynamic_cast<kx_core_ns::SAR_Account*>(message->PayloadOrNull())) {
      seen.size = list->GetSize();
      const auto n =
          std::min<uint32_t>(seen.size, static_cast<uint32_t>(std::max(seen.elements, 0)));
      for (uint32_t i = 0; i < n; ++i) {
        const kx_core_ns::Account& a = list->GetArray()[i];
        seen.accounts.push_back(std::string(a.szMemberId) + "/" + a.szGroupId + "/" + a.szTraderId +
                                "@" + std::to_string(a.iIPAddr));
      }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(seen);
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }
  size_t Count() { return All().size(); }

 private:
  std::mutex m_lock;
  std::vector<Seen> m_seen;
};

// The server's inbox: login requests go to the login service with their reply subject.
class ServerInbox : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession& session, const kx_stream_ns::QELmSubject&,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    auto* request = dynamic_cast<Request*>(object);
    if (request == nullptr || request->header.trnCode != trn::KX_LOGIN_REQUEST) return;
    const std::string inbox = reply != nullptr ? reply->GetSubject().ToString() : "";
    kx_core_ns::ELHandleLoginRequest(session, request, inbox.c_str());
  }
};

// A remote server on the forwarding subject: answers each forwarded login with the verdict for
// its trader (no verdict: silence), on the answer subject, keeping the exchange it received.
class RemoteServer : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession& session, const kx_stream_ns::QELmSubject&, kx_stream_ns::QELmSender*,
              kx_stream_ns::Streamable* object, const kx_stream_ns::QELmInbox&) override {
    auto* request = dynamic_cast<Request*>(object);
    auto* login = request != nullptr ? request->PayloadAs<LoginReq>() : nullptr;
    if (login == nullptr) return;
    const std::string trader = std::string(login->memberId) + login->groupId + login->traderId;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_received.push_back({"",
                            request->header.trnCode,
                            request->header.exchange,
                            0,
                            0,
                            trader,
                            login->passwd,
                            0,
                            0,
                            0,
                            0,
                            {}});
    }
    if (trader != m_answered) return;
    Reply verdict(login);
    verdict.header = request->header;
    verdict.header.trnCode = trn::KX_LOGIN_ACCEPT;
    auto sender = session.CreateSender(kx_core_ns::kForwardReplySubject);
    sender.Send(verdict);
  }
  std::vector<Seen> Received() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_received;
  }
  std::string m_answered;

 private:
  std::mutex m_lock;
  std::vector<Seen> m_received;
};

// The daemon stand-in, the library, the server's main session with its inbox, the login
// service's environment, and a client session with its reply inbox and the two lock-out
// subjects recorded.
class LoginPath {
 public:
  explicit LoginPath(TestEnvironment& env) : m_env(env) {
    DefaultLog();
    if (!daemon.Started()) return;
    ::setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon.Port()).c_str(), 1);
    ::setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
    ::setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
    kxm::KXMStartParams params;
    if (!kx_stream_ns::detail::QELmInit(library, &params)) return;
    m_env.m_makeSession = [] { return std::make_shared<QELmSession>("", "10400", "ignored", 0); };
    server = std::make_unique<QELmSession>("", "10400", "ignored", 0);
    client = std::make_unique<QELmSession>("", "10400", "ignored", 0);
    server->CreateListener(kServerInbox, serverInbox);
    replyInbox = client->CreateInbox(replies).GetSubject();
    client->CreateListener(std::string(kx_core_ns::kLockOutPeerSubject) + std::to_string(kExch),
                           lockOuts);
    client->CreateListener(kx_core_ns::kLockOutAgentSubject, lockOuts);
    toServer = client->CreateSender(kServerInbox);
    m_loops.emplace_back([s = server.get()] { QELmSession::Run(s); });
    m_loops.emplace_back([s = client.get()] { QELmSession::Run(s); });
    ready = WaitUntil([&] {
      return server->GetReceiver()->ReceiveLoopThreadId() != 0 &&
             client->GetReceiver()->ReceiveLoopThreadId() != 0;
    });
  }
  ~LoginPath() {
    // Logins still in flight end, and refusals waiting for their time go, before the sessions.
    kx_core_ns::WaitForLoginThreads(kx_test::kWaitDeadline);
    kx_core_ns::ShutdownLoginSession();
    for (auto* s : {server.get(), client.get()})
      if (s != nullptr) s->Stop();
    for (auto& loop : m_loops) loop.join();
  }

  // Sends a login request from the client; `headerType` goes in the header's nElements.
  void Login(const char* member, const char* group, const char* trader, const char* password,
             const char* address, int32_t headerType = 0, int32_t payloadType = 1000,
             const char* server = "10.9.9.9") {
    LoginReq login;
    // As a client may send them: a field can fill its whole width without a terminating zero.
    const auto field = [](auto& to, const char* text) {
      std::memcpy(to, text, std::min(std::strlen(text), sizeof to));
    };
    field(login.memberId, member);
    field(login.groupId, group);
    field(login.traderId, trader);
    std::strcpy(login.passwd, password);
    std::strcpy(login.chgPasswd, "newsecret");
    login.sUserPasswd = "secret2";
    // A block the inbox could not decipher stays with the request.
    login.m_encryptedData.push_back("client-enciphered-block");
    login.cltAddress.s_addr = inet_addr(address);
    login.srvAddress.s_addr = inet_addr(server);
    login.loginType = payloadType;
    Request request(&login);
    request.header.trnCode = trn::KX_LOGIN_REQUEST;
    request.header.exchange = kExch;
    request.header.nElements = headerType;
    toServer.SendWithReply(replyInbox, request);
  }
  // The next reply, waited for.
  // The next reply, once every login thread has ended too: a thread sends its reply before it
  // logs a lock-out and updates the failure count.
  Seen NextReply() {
    const size_t wanted = ++m_repliesTaken;
    if (!WaitUntil(
            [&] { return replies.Count() >= wanted && kx_core_ns::RequestsInProgress() == 0; }))
      return {};
    return replies.All()[wanted - 1];
  }

  kx_test::KxmdStandIn daemon;
  kx_stream_ns::detail::QELmFiniHelper library;
  std::unique_ptr<QELmSession> server, client;
  ServerInbox serverInbox;
  Recorder replies, lockOuts;
  kx_stream_ns::QELmSubject replyInbox;
  kx_stream_ns::QELmSender toServer;
  bool ready = false;

 private:
  TestEnvironment& m_env;
  std::vector<std::thread> m_loops;
  size_t m_repliesTaken = 0;
};

std::string CurrentTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

bool InChild() { return std::getenv("KX_LOGIN_CHILD") != nullptr; }

// Runs the named test again in a child of its own (the messaging library starts once per
// process). With accounts ("name:password"), the child preloads pam_wrapper with a PAM service
// "velmserv" whose pam_matrix holds them.
void RunInOwnProcessWith(const std::string& test, std::vector<std::string> environment) {
  environment.push_back("KX_LOGIN_CHILD=1");
  const kx_test::ChildEnd end = kx_test::RunSelf(test, environment);
  ASSERT_TRUE(end.m_finished);
  EXPECT_EQ(end.m_exitCode, 0) << "the child's failures are printed above";
}
void RunInOwnProcess(const std::string& test, const std::vector<std::string>& accounts = {},
                     int failDelayMicroseconds = 0) {
  if (accounts.empty()) return RunInOwnProcessWith(test, {});
  KX_SKIP_UNDER_SANITIZERS("PAM opens pam_wrapper's preloaded modules with RTLD_DEEPBIND");
  kx_test::TempDir dir;
  std::vector<std::string> environment =
      kx_test::PamMatrixEnvironment(dir.Path(), accounts, "velmserv", failDelayMicroseconds);
  if (environment.empty()) GTEST_SKIP() << "pam_wrapper with pam_matrix is not installed";
  RunInOwnProcessWith(test, environment);
}

// A shadow fixture in which "MEM1GRPTRD1" has 10 days left (and so have two names with bytes
// from 0x80 on), "MEM1GRPTRD2" 11, and the others never expire or have no entry.
void InstallShadowFixture(const kx_test::TempDir& dir) {
  const long today = static_cast<long>(std::time(nullptr) / 86400);
  const auto path = dir.Path() / "shadow";
  std::ofstream(path) << "MEM1GRPTRD1:$6$x:" << today - 20 << ":0:30:7:::\n"
                      << "MEM1GRPTRD2:$6$x:" << today - 19 << ":0:30:7:::\n"
                      << "MEM1GRPTRD3:$6$x:" << today << ":0:99999:7:::\n"
                      << "M\xC2\x85GRPTRD1:$6$x:" << today - 20 << ":0:30:7:::\n"
                      << "J\xC3\xB6GRPTRD1:$6$x:" << today - 20 << ":0:30:7:::\n";
  kx_core_ns::SetShadowSource(kx_platform_ns::MakeShadowFileSource(path.string()));
}

const std::vector<std::string> kAccounts = {"MEM1GRPTRD1:right", "MEM1GRPTRD2:right",
                                            "MEM1GRPTRD3:right", "MEM1GRPMGR1:right",
                                            "EMGRGRPTRD1:right", "M,1GRPT,1:right"};

// The PAM service of the account check, in place of the configuration store.
bool ReadTestSetting(const char* key, std::string& out) {
  if (std::strcmp(key, kx_core_ns::kPamServiceSetting) != 0) return false;
  out = "velmserv";
  return true;
}

class LoginPathTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    kx_core_ns::SetAccountKnownCheck(nullptr);  // PAM's own word
    kx_core_ns::SettingFunctions settings;
    settings.readString = &ReadTestSetting;
    m_previousSettings = kx_core_ns::SetSettingFunctions(settings);
    kx_core_ns::AddExchangeId(kExch);
    kx_core_ns::AddExchangeId(kRemoteExch);
    InstallShadowFixture(m_dir);
  }
  void TearDown() override {
    kx_core_ns::SetSettingFunctions(m_previousSettings);
    LoginTest::TearDown();
  }
  size_t LogonChecks() { return Logged(kLogonFailedId).size(); }

  kx_core_ns::SettingFunctions m_previousSettings;
};

TEST_F(LoginPathTest, ThreeRejectionsLockTheAccountPerClientAddressAndAnAcceptResetsTheCount) {
  if (!InChild()) return RunInOwnProcess(CurrentTest(), kAccounts);
  LoginPath path(m_env);
  ASSERT_TRUE(path.ready) << path.daemon.LogText();

  // The right password: accepted, with the days left of a password that expires in 10 days.
  path.Login("MEM1", "GRP", "TRD1", "right", "10.0.0.1");
  Seen reply = path.NextReply();
  EXPECT_EQ(reply.code, trn::KX_LOGIN_ACCEPT);
  EXPECT_EQ(reply.trader, "MEM1GRPTRD1");
  EXPECT_EQ(reply.password, "");
  EXPECT_EQ(reply.blocks, 0u);
  EXPECT_EQ(reply.days, 10);
  EXPECT_EQ(
      Logged(10000970),
      (std::vector<std::string>{"Login accepted. Exch:Exch_5 Trader:MEM1GRPTRD1 IP:10.0.0.1 [0]"}));
  EXPECT_EQ(Logged(10000972),
            (std::vector<std::string>{"Password for Trader MEM1GRPTRD1 will expire in 10 days."}));
  EXPECT_EQ(LogonChecks(), 0u);  // the refused identities never reached PAM

  // Three wrong ones: rejected each time (with the expiry days), one account check each; the
  // third publishes the lock-out on the peer subject and the local agent's.
  for (int i = 1; i <= 3; ++i) {
    path.Login("MEM1", "GRP", "TRD1", "wrong", "10.0.0.1");
    reply = path.NextReply();
    EXPECT_EQ(reply.code, trn::KX_LOGIN_REJECT) << i;
    EXPECT_EQ(reply.days, 10) << i;
    EXPECT_EQ(LogonChecks(), static_cast<size_t>(i));
  }
  ASSERT_TRUE(WaitUntil([&] { return path.lockOuts.Count() == 2; }));
  std::vector<std::string> subjects;
  for (const Seen& s : path.lockOuts.All()) {
    EXPECT_EQ(s.code, trn::KX_ACCOUNT_LOCKOUT);
    EXPECT_EQ(s.trader, "MEM1GRPTRD1");
    EXPECT_EQ(s.password, "");
    EXPECT_EQ(s.blocks, 0u);
    EXPECT_EQ(s.address, inet_addr("10.0.0.1"));
    subjects.push_back(s.subject);
  }
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"KXQEL.VS.VS.5", "_LOCAL.KXQEL.VelmSrvr2ZRAgent"}));

  // A fourth, even with the right password: locked out without an account check.
  path.Login("MEM1", "GRP", "TRD1", "right", "10.0.0.1");
  EXPECT_EQ(path.NextReply().code, trn::KX_ACCOUNT_LOCKOUT);
  EXPECT_EQ(LogonChecks(), 3u);
  EXPECT_EQ(Logged(10000968), (std::vector<std::string>{"Login rejected. Account is locked out. "
                                                        "Exch:Exch_5 Trader:MEM1GRPTRD1 "
                                                        "IP:10.0.0.1"}));

  // Another client address counts apart; an accept clears it.
  path.Login("MEM1", "GRP", "TRD1", "wrong", "10.0.0.2");
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  path.Login("MEM1", "GRP", "TRD1", "wrong", "10.0.0.2");
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  EXPECT_EQ(CountOf(kExch, "MEM1", "GRP", "TRD1", "10.0.0.2"), 2);
  path.Login("MEM1", "GRP", "TRD1", "right", "10.0.0.2");
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_ACCEPT);
  EXPECT_EQ(CountOf(kExch, "MEM1", "GRP", "TRD1", "10.0.0.2"), -1);  // cleared
  EXPECT_EQ(CountOf(kExch, "MEM1", "GRP", "TRD1", "10.0.0.1"), 3);

  // The lock-out is in the file once saved, and survives a reload.
  ASSERT_EQ(kx_core_ns::SaveLockedAccounts(), 1);
  ClearLockedAccounts();
  ASSERT_EQ(kx_core_ns::LoadLockedAccounts(), 1);
  path.Login("MEM1", "GRP", "TRD1", "right", "10.0.0.1");
  EXPECT_EQ(path.NextReply().code, trn::KX_ACCOUNT_LOCKOUT);
  EXPECT_EQ(path.lockOuts.Count(), 2u);
}

// Wrong passwords sent at once from one address take turns: the third locks the account out
// there and the others meet the lock-out, so that however slow the account check's refusal is
// (about 0.3 s here), no more than three reach it. Another address counts apart.
TEST_F(LoginPathTest, WrongPasswordsSentAtOnceFromOneAddressReachTheAccountCheckThreeTimes) {
  if (!InChild()) return RunInOwnProcess(CurrentTest(), kAccounts, 300000);
  LoginPath path(m_env);
  ASSERT_TRUE(path.ready) << path.daemon.LogText();
  for (int i = 0; i < 5; ++i) path.Login("MEM1", "GRP", "TRD1", "wrong", "10.0.0.1");
  for (int i = 0; i < 2; ++i) path.Login("MEM1", "GRP", "TRD1", "wrong", "10.0.0.2");
  ASSERT_TRUE(WaitUntil(
      [&] { return path.replies.Count() == 7 && kx_core_ns::RequestsInProgress() == 0; }));
  std::map<std::pair<std::string, int32_t>, int> answers;  // (address, code) -> count
  for (const Seen& reply : path.replies.All()) {
    in_addr address{};
    address.s_addr = reply.address;
    ++answers[{inet_ntoa(address), reply.code}];
  }
  EXPECT_EQ(answers, (std::map<std::pair<std::string, int32_t>, int>{
                         {{"10.0.0.1", trn::KX_LOGIN_REJECT}, 3},
                         {{"10.0.0.1", trn::KX_ACCOUNT_LOCKOUT}, 2},
                         {{"10.0.0.2", trn::KX_LOGIN_REJECT}, 2}}));
  EXPECT_EQ(LogonChecks(), 5u);
  EXPECT_EQ(CountOf(kExch, "MEM1", "GRP", "TRD1", "10.0.0.1"), 3);
  EXPECT_EQ(CountOf(kExch, "MEM1", "GRP", "TRD1", "10.0.0.2"), 2);
}

// Administrative traders' logins are counted like any other, and take turns like any other,
// whatever split of the name the client sends: an ordinary account whose name splits into an
// administrative-looking trader (EMGRGRPTRD1 as E//MGRGRPTRD1) is no less protected. Wrong
// passwords sent at once reach the account check three times; the rest meet the lock-out.
TEST_F(LoginPathTest, AdministrativeLookingSplitsAreCountedLikeAnyLogin) {
  if (!InChild()) return RunInOwnProcess(CurrentTest(), kAccounts, 1000000);
  LoginPath path(m_env);
  ASSERT_TRUE(path.ready) << path.daemon.LogText();
  const std::array<std::array<const char*, 3>, 4> splits = {{{"E", "", "MGRGRPTRD1"},
                                                             {"KXADM", "XXX", "MGR1"},
                                                             {"MEM1", "GRP", "MGR1"},
                                                             {"", "XXX", "E"}}};
  for (const auto& split : splits) {
    for (int i = 0; i < 10; ++i) path.Login(split[0], split[1], split[2], "wrong", "10.0.0.1");
  }
  EXPECT_TRUE(WaitUntil([&] { return path.replies.Count() == 40; }, std::chrono::seconds(60)));
  std::map<int32_t, int> codes;
  for (const Seen& reply : path.replies.All()) ++codes[reply.code];
  EXPECT_EQ(codes,
            (std::map<int32_t, int>{{trn::KX_LOGIN_REJECT, 12}, {trn::KX_ACCOUNT_LOCKOUT, 28}}));
  EXPECT_EQ(LogonChecks(), 12u);
  EXPECT_EQ(CountOf(kExch, "E", "", "MGRGRPTRD1", "10.0.0.1"), 3);
  EXPECT_EQ(CountOf(kExch, "EMGR", "GRP", "TRD1", "10.0.0.1"), 3);  // the same account
  EXPECT_EQ(CountOf(kExch, "MEM1", "GRP", "MGR1", "10.0.0.1"), 3);
  // The right password of a locked-out administrative trader is refused as locked out.
  path.Login("MEM1", "GRP", "MGR1", "right", "10.0.0.1");
  EXPECT_TRUE(WaitUntil([&] { return path.replies.Count() == 41; }));
  EXPECT_EQ(path.replies.All().back().code, trn::KX_ACCOUNT_LOCKOUT);
}

// Runs the named test in a child that checks accounts through the PAM service file as shipped.
void RunWithShippedService(const std::string& test) {
  KX_SKIP_UNDER_SANITIZERS("PAM opens pam_wrapper's preloaded modules with RTLD_DEEPBIND");
  kx_test::TempDir dir;
  const std::vector<std::string> environment = kx_test::PamServiceEnvironment(
      dir.Path(), kx_test::ReadText(std::filesystem::path(KX_ETC_DIR) / "pam.d" / "velmserv"));
  if (environment.empty()) GTEST_SKIP() << "pam_wrapper is not installed";
  RunInOwnProcessWith(test, environment);
}

// The shipped PAM service refuses an account the machine does not know no sooner than a real
// account's wrong password (about 2 s either way): the answer's time does not tell them apart.
TEST_F(LoginPathTest, TheShippedServiceRefusesAMadeUpAccountNoSoonerThanAWrongPassword) {
  if (!InChild()) return RunWithShippedService(CurrentTest());
  LoginPath path(m_env);
  ASSERT_TRUE(path.ready) << path.daemon.LogText();
  const auto sent = std::chrono::steady_clock::now();
  path.Login("NOSUCH", "GRP", "TRD1", "wrong", "10.0.0.1");
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  // The account check spreads the 2 s by up to half either way.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(900));
  EXPECT_EQ(LogonChecks(), 1u);
}

// Made-up names from fresh addresses at 60 a second, each refused by the shipped service about
// 2 s after it was sent: the refusals wait on the timer, not in the login slots, so that every
// login is answered, the 12 sent among them after the first two seconds included, none of them
// sooner than a refusal is. (The machine has no trader accounts: the 12 are refused too.)
TEST_F(LoginPathTest, MadeUpLoginsAtSixtyASecondLeaveNoLoginUnanswered) {
  if (!InChild()) return RunWithShippedService(CurrentTest());
  LoginPath path(m_env);
  ASSERT_TRUE(path.ready) << path.daemon.LogText();
  std::map<uint32_t, std::chrono::steady_clock::time_point> sent;  // the 12, by client address
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    const std::string member = "MU" + std::to_string(i);
    const std::string address = "10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200);
    path.Login(member.c_str(), "GRP", "TRD1", "guess", address.c_str());
    if (i >= 120 && (i - 120) % 15 == 0) {
      const std::string own = "10.1.0." + std::to_string(sent.size() + 1);
      sent[inet_addr(own.c_str())] = std::chrono::steady_clock::now();
      path.Login("MEM1", "GRP", "TRD1", "right", own.c_str());
    }
    next += std::chrono::microseconds(1000000 / 60);
    std::this_thread::sleep_until(next);
  }
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_TRUE(WaitUntil([&] { return path.replies.Count() == 312; })) << path.replies.Count();
  size_t answered = 0;
  for (const Seen& reply : path.replies.All()) {
    EXPECT_EQ(reply.code, trn::KX_LOGIN_REJECT) << reply.trader;
    const auto own = sent.find(reply.address);
    if (own == sent.end()) continue;
    ++answered;
    EXPECT_GE(reply.at - own->second, std::chrono::milliseconds(900));
  }
  EXPECT_EQ(answered, 12u);
  EXPECT_EQ(Logged(10001177).size(), 0u);
}

// A lock-out that the data folder cannot take when it is made (full, or not there) is written
// once it can: a restart then still finds it.
TEST_F(LoginPathTest, ALockOutTheFolderCouldNotTakeIsWrittenOnceItCan) {
  if (!InChild()) return RunInOwnProcess(CurrentTest(), kAccounts);
  LoginPath path(m_env);
  ASSERT_TRUE(path.ready) << path.daemon.LogText();
  const std::string later = m_dir.Path().string() + "/later/";
  m_env.m_dataDir = later;
  for (int i = 0; i < 3; ++i) {
    path.Login("MEM1", "GRP", "TRD1", "wrong", "10.0.0.1");
    EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  }
  ASSERT_TRUE(WaitUntil([&] { return path.lockOuts.Count() == 2; }));
  std::filesystem::create_directory(later);
  EXPECT_TRUE(WaitUntil([&] {
    return kx_test::ReadText(later + kx_core_ns::kLockedAccountsFileName) ==
           "5 Exch_5 MEM1; GRP; TRD1; 16777226 10.0.0.1\r\n";
  }));
}

TEST_F(LoginPathTest, BadIdentitiesAreNeverCountedAndEmptyPasswordsAreNeverChecked) {
  if (!InChild()) return RunInOwnProcess(CurrentTest(), kAccounts);
  LoginPath path(m_env);
  ASSERT_TRUE(path.ready) << path.daemon.LogText();

  // An identity that cannot name an account, and an empty password: rejected without PAM. The
  // empty password still counts against the account.
  path.Login("ME 1", "GRP", "TRD1", "right", "10.0.0.1");  // a blank splits a field
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  path.Login("ME;1", "GRP", "TRD1", "right", "10.0.0.1");  // ';' ends a locked-accounts field
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  path.Login("M\n1", "GRP", "TRD1", "right", "10.0.0.1");  // logged without its line break
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  EXPECT_EQ(Logged(10000970).back(),
            "Login rejected. Exch:Exch_5 Trader:M\\x0A1GRPTRD1 IP:10.0.0.1 [0]");
  path.Login("MEM1", "GRP", "TRD1", "", "10.0.0.1");
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  // A field that fills its whole width (member 12, group 4, trader 12 characters): the account
  // check would be asked about the whole field, the lock-out table about its stored part.
  const std::array<std::array<const char*, 3>, 3> fullWidth = {
      {{"MEM", "1GRP", "TRD1"}, {"MEM1GRPTRD1X", "", ""}, {"", "", "MEM1GRPTRD1X"}}};
  for (const auto& [member, group, trader] : fullWidth) {
    path.Login(member, group, trader, "right", "10.0.0.1");
    EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT) << member << group << trader;
  }
  EXPECT_EQ(LogonChecks(), 0u);
  EXPECT_EQ(CountOf(kExch, "ME 1", "GRP", "TRD1", "10.0.0.1"), -1);
  EXPECT_EQ(CountOf(kExch, "ME;1", "GRP", "TRD1", "10.0.0.1"), -1);
  EXPECT_EQ(CountOf(kExch, "MEM1", "GRP", "TRD1", "10.0.0.1"), 1);
  EXPECT_TRUE(path.lockOuts.All().empty());
  // A line end in an identity is the client's word: the log line shows it escaped.
  path.Login("MEM1", "GRP", "T\r\nX", "right", "10.0.0.1");
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  const std::vector<std::string> rejections = Logged(10000970);
  ASSERT_FALSE(rejections.empty());
  EXPECT_EQ(rejections.back(),
            "Login rejected. Exch:Exch_5 Trader:MEM1GRPT\\x0D\\x0AX IP:10.0.0.1 [0]");

  // Expiry in 11 days and a password that never expires: no days, no warning.
  path.Login("MEM1", "GRP", "TRD2", "right", "10.0.0.1");
  EXPECT_EQ(path.NextReply().days, -1);
  path.Login("MEM1", "GRP", "TRD3", "right", "10.0.0.1");
  EXPECT_EQ(path.NextReply().days, -1);
  // Only the rejected login with the empty password was warned of its expiry.
  EXPECT_EQ(Logged(10000972),
            (std::vector<std::string>{"Password for Trader MEM1GRPTRD1 will expire in 10 days."}));

  // Names as the log lines show them: in UTF-8 as given, a C1 control (U+0085, next line)
  // escaped.
  path.Login("J\xC3\xB6", "GRP", "TRD1", "wrong", "10.0.0.1");
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  EXPECT_EQ(Logged(10000970).back(),
            "Login rejected. Exch:Exch_5 Trader:J\xC3\xB6GRPTRD1 IP:10.0.0.1 [0]");
  path.Login("M\xC2\x85", "GRP", "TRD1", "wrong", "10.0.0.1");
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  const std::vector<std::string> warned = Logged(10000972);
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[1], "Password for Trader J\xC3\xB6GRPTRD1 will expire in 10 days.");
  EXPECT_EQ(warned[2], "Password for Trader M\\xC2\\x85GRPTRD1 will expire in 10 days.");
  EXPECT_EQ(Logged(10000970).back(),
            "Login rejected. Exch:Exch_5 Trader:M\\xC2\\x85GRPTRD1 IP:10.0.0.1 [0]");
}

// Identities through the login path, checked and pre-authenticated: what a line of the
// locked-accounts file can hold logs in, a ',' included; ';', a blank or a control byte is
// rejected without an account check.
TEST_F(LoginPathTest, IdentitiesTheLockedAccountsFileCanHoldLogInAndLockOut) {
  if (!InChild()) return RunInOwnProcess(CurrentTest(), kAccounts);
  LoginPath path(m_env);
  ASSERT_TRUE(path.ready) << path.daemon.LogText();
  m_env.Set(kx_core_ns::kTrustedServersSetting, "10.9.9.9");
  const struct {
    const char *member, *trader;
    int32_t code;
  } cases[] = {{"MEM1", "TRD1", trn::KX_LOGIN_ACCEPT},
               {"M,1", "T,1", trn::KX_LOGIN_ACCEPT},
               {"M;1", "T1", trn::KX_LOGIN_REJECT},
               {"M 1", "T1", trn::KX_LOGIN_REJECT},
               {"M\x01", "T1", trn::KX_LOGIN_REJECT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(kx_log::EscapeControlBytes(std::string(c.member) + "/" + c.trader));
    path.Login(c.member, "GRP", c.trader, "right", "10.0.0.1");
    EXPECT_EQ(path.NextReply().code, c.code);
    path.Login(c.member, "GRP", c.trader, "", "10.0.0.1", kx_core_ns::KX_LOGIN_AUTH);
    EXPECT_EQ(path.NextReply().code, c.code);
  }
  EXPECT_EQ(LogonChecks(), 0u);  // the refused identities never reached PAM

  // Three wrong passwords lock the ',' account; its line of the file reads back after a restart.
  for (int i = 0; i < 3; ++i) {
    path.Login("M,1", "GRP", "T,1", "wrong", "10.0.0.1");
    EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return path.lockOuts.Count() == 2; }));
  // Saved before it was announced, with the places where the accounts logged in.
  EXPECT_EQ(kx_test::ReadText(m_env.m_dataDir + kx_core_ns::kLockedAccountsFileName),
            "5 Exch_5 M,1; GRP; T,1; 16777226 10.0.0.1\r\n"
            "logged-in 5 M,1GRPT,1 10.0.0.1\r\n"
            "logged-in 5 MEM1GRPTRD1 10.0.0.1\r\n");
  ClearLockedAccounts();
  ASSERT_EQ(kx_core_ns::LoadLockedAccounts(), 1);
  path.Login("M,1", "GRP", "T,1", "right", "10.0.0.1");
  EXPECT_EQ(path.NextReply().code, trn::KX_ACCOUNT_LOCKOUT);
}

TEST_F(LoginPathTest, ServerLoginTypesAreHonouredOnlyFromTrustedServers) {
  if (!InChild()) return RunInOwnProcess(CurrentTest(), kAccounts);
  LoginPath path(m_env);
  ASSERT_TRUE(path.ready) << path.daemon.LogText();
  ASSERT_TRUE(kx_core_ns::LockAccount(kExch, "MEM1", "GRP", "TRD1", inet_addr("10.0.0.1")));

  // Untrusted: a pre-authenticated login is an ordinary one, and the refusal is logged.
  path.Login("MEM1", "GRP", "TRD1", "wrong", "10.0.0.1", kx_core_ns::KX_LOGIN_AUTH);
  EXPECT_EQ(path.NextReply().code, trn::KX_ACCOUNT_LOCKOUT);
  m_env.Set(kx_core_ns::kCheckLoginsSetting, "use_login_type");
  path.Login("MEM1", "GRP", "TRD2", "wrong", "10.0.0.1", 0, kx_core_ns::KX_LOGIN_SRV);
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  EXPECT_EQ(Logged(10000975).size(), 2u);

  // Trusted: 1003 is accepted before the lock-out test and resets the count; 1002 is not.
  m_env.Set(kx_core_ns::kTrustedServersSetting, "10.9.9.9");
  path.Login("MEM1", "GRP", "TRD1", "wrong", "10.0.0.1", kx_core_ns::KX_LOGIN_SRV);
  EXPECT_EQ(path.NextReply().code, trn::KX_ACCOUNT_LOCKOUT);
  path.Login("MEM1", "GRP", "TRD1", "wrong", "10.0.0.1", kx_core_ns::KX_LOGIN_AUTH);
  const Seen accepted = path.NextReply();
  EXPECT_EQ(accepted.code, trn::KX_LOGIN_ACCEPT);
  EXPECT_EQ(accepted.days, -1);  // no expiry check for server logins
  EXPECT_EQ(CountOf(kExch, "MEM1", "GRP", "TRD1", "10.0.0.1"), -1);  // cleared
  EXPECT_EQ(Logged(10000969),
            (std::vector<std::string>{"Login pre-authenticated (accepted). Exch:Exch_5 "
                                      "Trader:MEM1GRPTRD1 IP:10.0.0.1 [1003]"}));
  // Mode "use_login_type": a trusted server's payload type needs no account check.
  path.Login("MEM1", "GRP", "TRD2", "wrong", "10.0.0.1", 0, kx_core_ns::KX_LOGIN_SRV);
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_ACCEPT);
  path.Login("MEM1", "GRP", "TRD2", "wrong", "10.0.0.1", 0, kx_core_ns::KX_LOGIN_API);
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  EXPECT_EQ(LogonChecks(), 2u);
}

TEST_F(LoginPathTest, ForwardedLoginsTakeTheRemoteVerdictOrAreRejectedAfterTheWait) {
  if (!InChild()) return RunInOwnProcess(CurrentTest());
  m_env.m_rate = 100;  // the 30 s wait lasts 300 ms
  m_env.Set(kx_core_ns::kCheckLoginsSetting, "never");
  kx_test::WriteText(m_env.m_configDir + kx_core_ns::kRelayConfigFileName,
                     "[Exch_5]\nWAN_Exchange = Exch_9\n");
  kx_core_ns::KXRelayConfig::LoadConfiguration();
  LoginPath path(m_env);
  ASSERT_TRUE(path.ready) << path.daemon.LogText();
  new kx_core_ns::ForwardedLoginListener(*path.server);  // lives as long as the process
  RemoteServer remote;
  remote.m_answered = "MEM1GRPTRD1";
  path.client->CreateListener(kx_core_ns::kForwardSubject, remote);

  // Two logins at once before any session exists: one session.
  path.Login("MEM1", "GRP", "TRD1", "pw1", "10.0.0.1");
  path.Login("MEM1", "GRP", "TRD2", "pw2", "10.0.0.1");
  std::vector<Seen> answers = {path.NextReply(), path.NextReply()};
  std::sort(answers.begin(), answers.end(),
            [](const Seen& a, const Seen& b) { return a.trader < b.trader; });
  EXPECT_EQ(answers[0].code, trn::KX_LOGIN_ACCEPT);
  EXPECT_EQ(answers[1].code, trn::KX_LOGIN_REJECT);
  for (const Seen& answer : answers) {
    EXPECT_EQ(answer.exchange, kExch);  // the client sees its own exchange
    EXPECT_EQ(answer.password, "");
  }
  EXPECT_EQ(Logged(10000964).size(), 1u);
  EXPECT_EQ(Logged(10000971),
            (std::vector<std::string>{"Login rejected by remote velmserv. Exch:Exch_5 "
                                      "Trader:MEM1GRPTRD2 IP:10.0.0.1 [301]"}));
  EXPECT_EQ(CountOf(kExch, "MEM1", "GRP", "TRD2", "10.0.0.1"), 1);
  EXPECT_EQ(kx_core_ns::ForwardedLoginsWaiting(), 0u);
  // The remote server got the request with the remote exchange and the password, on the
  // machine's local subject only.
  std::vector<Seen> received = remote.Received();
  ASSERT_EQ(received.size(), 2u);
  for (const Seen& r : received) {
    EXPECT_EQ(r.code, trn::KX_LOGIN_REQUEST);
    EXPECT_EQ(r.exchange, kRemoteExch);
    EXPECT_EQ(r.password, r.trader == "MEM1GRPTRD1" ? "pw1" : "pw2");
  }

  // The same login while one is waiting is rejected at once without being forwarded; one that
  // differs only in its login type is forwarded on its own.
  m_env.m_rate = 10;  // the wait lasts 3 s
  path.Login("MEM1", "GRP", "TRD3", "pw3", "10.0.0.1");
  path.Login("MEM1", "GRP", "TRD3", "pw3", "10.0.0.1");
  path.Login("MEM1", "GRP", "TRD3", "pw3", "10.0.0.1", 0, kx_core_ns::KX_LOGIN_API);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_REJECT);
  size_t forwarded = 0;
  for (const Seen& r : remote.Received()) forwarded += r.trader == "MEM1GRPTRD3" ? 1 : 0;
  EXPECT_EQ(forwarded, 2u);
  m_env.m_rate = 100;

  // After a daemon disconnect the next login makes a new session.
  EXPECT_EQ(kx_core_ns::DisconnectLoginSession(), 0);
  path.Login("MEM1", "GRP", "TRD1", "pw1", "10.0.0.1");
  EXPECT_EQ(path.NextReply().code, trn::KX_LOGIN_ACCEPT);
  EXPECT_EQ(Logged(10000964).size(), 2u);
  EXPECT_EQ(m_env.m_sessionsCreated.load(), 2);
}

TEST_F(LoginPathTest, NinetyNineLoginsInFlightLeaveTheNextUnansweredUntilASlotFrees) {
  if (!InChild()) return RunInOwnProcess(CurrentTest());
  m_env.Set(kx_core_ns::kCheckLoginsSetting, "never");  // each login waits for a verdict
  LoginPath path(m_env);
  ASSERT_TRUE(path.ready) << path.daemon.LogText();
  new kx_core_ns::ForwardedLoginListener(*path.server);
  for (int i = 0; i < 99; ++i) {
    const std::string trader = std::string("T") + std::to_string(i);
    path.Login("MEM1", "GRP", trader.c_str(), "pw", "10.0.0.1");
  }
  ASSERT_TRUE(WaitUntil([] { return kx_core_ns::ForwardedLoginsWaiting() == 99; }));
  // 200 more are dropped; their line passes in a burst and then once with a count, not 200 times.
  for (int i = 99; i < 299; ++i) {
    const std::string trader = std::string("T") + std::to_string(i);
    path.Login("MEM1", "GRP", trader.c_str(), "pw", "10.0.0.1");
  }
  ASSERT_TRUE(WaitLogged(10001177));
  EXPECT_EQ(Logged(10000940).size(), 99u);

  // Verdicts for the 99 free their slots; the dropped login never gets an answer.
  auto toRemoteAnswers = path.client->CreateSender(kx_core_ns::kForwardReplySubject);
  for (int i = 0; i < 99; ++i) {
    LoginReq login;
    std::strcpy(login.memberId, "MEM1");
    std::strcpy(login.groupId, "GRP");
    std::strcpy(login.traderId, ("T" + std::to_string(i)).c_str());
    login.cltAddress.s_addr = inet_addr("10.0.0.1");
    login.loginType = 1000;
    Reply verdict(&login);
    verdict.header.trnCode = trn::KX_LOGIN_REJECT;
    verdict.header.exchange = kExch;
    toRemoteAnswers.Send(verdict);
  }
  ASSERT_TRUE(WaitUntil([&] { return path.replies.Count() == 99; }));
  ASSERT_TRUE(WaitUntil([] { return kx_core_ns::RequestsInProgress() == 0; }));
  m_env.m_rate = 100;
  path.Login("MEM1", "GRP", "T1000", "pw", "10.0.0.1");
  ASSERT_TRUE(WaitUntil([&] { return path.replies.Count() == 100; }));
  EXPECT_EQ(path.replies.All().back().trader, "MEM1GRPT1000");
  // Answered after the 200 were taken in order: every overflow line they caused is logged.
  const std::vector<std::string> overflows = Logged(10001177);
  EXPECT_LE(overflows.size(), 51u);
  EXPECT_EQ(overflows.back(), "Limited AddRequest::overflow");
}

TEST_F(LoginPathTest, PeersGetTheLockedOutAccountsOfAnExchange) {
  if (!InChild()) return RunInOwnProcess(CurrentTest());
  LoginPath path(m_env);
  ASSERT_TRUE(path.ready) << path.daemon.LogText();
  ASSERT_TRUE(kx_core_ns::LockAccount(kExch, "MEM1", "GRP", "TRD1", inet_addr("10.0.0.1")));
  {
    kx_coreutils_ns::CriticalSectionLock lock(kx_core_ns::LoginServiceLock());
    kx_core_ns::LockedAccount* entry = nullptr;
    ASSERT_TRUE(kx_core_ns::FindLockedAccount(kRemoteExch, "M", "G", "T", 1, true, entry));
  }
  const std::string inbox = path.replyInbox.ToString();
  kx_core_ns::Header request;
  request.trnCode = trn::KX_ACCOUNT_REQUEST;
  request.requestId = static_cast<int32_t>(inet_addr("10.0.0.77"));
  for (int32_t exchange : {kExch, kRemoteExch, 42}) {
    request.exchange = exchange;
    EXPECT_EQ(kx_core_ns::ELHandleAccountRequest(*path.server, &request, inbox.c_str()), 1);
  }
  ASSERT_TRUE(WaitUntil([&] { return path.replies.Count() == 8; }));
  // A list that fits one message is sized by the exchange's entries, the locked-out ones first.
  std::vector<std::string> seen;
  for (const Seen& s : path.replies.All()) {
    seen.push_back(std::to_string(s.exchange) + ":" + std::to_string(s.code) + ":" +
                   std::to_string(s.elements) + "/" + std::to_string(s.size));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"5:18541:0/0", "5:18542:1/1", "5:18543:0/0",
                                            "9:18541:0/0", "9:18542:0/1", "9:18543:0/0",
                                            "42:18541:0/0", "42:18543:0/0"}));
  EXPECT_EQ(path.replies.All()[1].accounts,
            std::vector<std::string>{"MEM1/GRP/TRD1@" + std::to_string(inet_addr("10.0.0.1"))});
  EXPECT_EQ(path.replies.All()[2].connection, static_cast<int32_t>(inet_addr("192.168.7.21")));
  EXPECT_EQ(Logged(10000952).front(), "Sending locked out accounts. Exch:Exch_5 IP:10.0.0.77");

  // The request to a peer carries this server's address; invalid arguments send nothing.
  Recorder peer;
  path.client->CreateListener("KXTEST.PEER.INBOX", peer);
  EXPECT_EQ(kx_core_ns::ELRequestAccounts(*path.server, kExch, nullptr, path.replyInbox), 0);
  EXPECT_EQ(
      kx_core_ns::ELRequestAccounts(*path.server, kExch, "KXTEST.PEER.INBOX", path.replyInbox), 1);
  ASSERT_TRUE(WaitUntil([&] { return peer.Count() == 1; }));
  EXPECT_EQ(peer.All()[0].code, trn::KX_ACCOUNT_REQUEST);
  EXPECT_EQ(peer.All()[0].connection, static_cast<int32_t>(inet_addr("192.168.7.21")));

  // A list larger than one message carries goes in parts, its end after them: 1,301 lock-outs of
  // names as long as the fields allow.
  {
    kx_coreutils_ns::CriticalSectionLock lock(kx_core_ns::LoginServiceLock());
    for (int i = 0; i < 1300; ++i) {
      kx_core_ns::LockedAccount* entry = nullptr;
      const std::string trader = "TRADER" + std::to_string(10000 + i);
      ASSERT_TRUE(kx_core_ns::FindLockedAccount(kExch, "MEMBER12345", "GRP", trader.c_str(),
                                                inet_addr("10.255.255.255"), true, entry));
      entry->count = kx_core_ns::kLockOutCount;
    }
  }
  const size_t before = path.replies.Count();
  request.exchange = kExch;
  EXPECT_EQ(kx_core_ns::ELHandleAccountRequest(*path.server, &request, inbox.c_str()), 1);
  ASSERT_TRUE(WaitUntil([&] { return path.replies.Count() == before + 5; }))
      << path.replies.Count() - before;
  std::vector<std::string> parts;
  std::vector<std::string> carried;
  const std::vector<Seen> all = path.replies.All();
  for (size_t i = before; i < before + 5; ++i) {
    parts.push_back(std::to_string(all[i].code) + ":" + std::to_string(all[i].elements) + "/" +
                    std::to_string(all[i].size));
    carried.insert(carried.end(), all[i].accounts.begin(), all[i].accounts.end());
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"18541:0/0", "18542:500/500", "18542:500/500",
                                             "18542:301/301", "18543:0/0"}));
  // Together the parts carry every locked-out account of the exchange, each once.
  std::vector<std::string> locked{"MEM1/GRP/TRD1@" + std::to_string(inet_addr("10.0.0.1"))};
  for (int i = 0; i < 1300; ++i) {
    locked.push_back("MEMBER12345/GRP/TRADER" + std::to_string(10000 + i) + "@" +
                     std::to_string(static_cast<int32_t>(inet_addr("10.255.255.255"))));
  }
  std::sort(carried.begin(), carried.end());
  std::sort(locked.begin(), locked.end());
  EXPECT_EQ(carried, locked);

  // A login request without a reply inbox is refused and takes no slot.
  LoginReq login;
  Request loginRequest(&login);
  EXPECT_EQ(kx_core_ns::ELHandleLoginRequest(*path.server, &loginRequest, ""), 1);
  EXPECT_EQ(Logged(10000939),
            (std::vector<std::string>{"ELHandleLoginRequest: invalid parameters"}));
  EXPECT_EQ(kx_core_ns::RequestsInProgress(), 0u);
}

}  // namespace
