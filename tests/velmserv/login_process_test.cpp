// Exchange-trader logins through the velmserv program: the server checks accounts through PAM
// under pam_wrapper with pam_matrix, and a scripted client enciphers each password with the
// key-exchange parameters of the server's broadcast, as a real client does, and sends its login
// request to the server's inbox. Accepts, rejections, the lock-out after the third rejection and
// its publication, the locked-accounts file across a restart, and a second server on the other
// host of the two-host harness applying the lock-out it receives, keeping it across its restart
// and passing an unlock it is sent back to the first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "logins/locked_accounts.h"
#include "messages/crypto/test/dh_test_support.h"
#include "messages/crypto/use_enhanced_dh_param.h"
#include "messages/server/account.h"
#include "messages/server/dh_param.h"
#include "messages/server/email_alert.h"
#include "messages/server/login_req.h"
#include "stream/carriers.h"
#include "tests/velmserv/login_client.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/file_replacements.h"
#include "testsupport/pam_wrapper.h"
#include "testsupport/run_in_child.h"
#include "testsupport/sanitizer_build.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
using kx_test::WaitUntil;
using namespace kx_velmserv_test;

constexpr const char* kLockedAccounts = "KXLockedAccounts.dat";

// The settings of a server on the loopback address.
const std::map<std::string, std::string> kOnLoopback = {
    {"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", "127.0.0.1"}};

const std::vector<std::string> kAccounts = {"MEM1GRPTRD1:right", "MEM1GRPMGR1:right",
                                            "M,1GRPT,1:right"};

// The parameter file the servers make their key pairs from.
std::string TestGroup() { return kx_dh_test::Group1024(); }

// The client decodes the parameters in the form the server's configuration sets.
void ReadParametersAs(const ServerRun& server) {
  ::setenv("KX_REGISTRY_FILE", server.RegistryFile().c_str(), 1);
  kx_core_ns::ResetUseEnhancedDHParam();
}

// The server's locked-accounts file, and its lock-out lines alone (without the places where
// accounts logged in, which follow them).
std::string LockedAccountsFile(const ServerRun& server) {
  return kx_test::ReadText(server.Data() / kLockedAccounts);
}
std::string LockedAccountsText(const ServerRun& server) {
  const std::string text = LockedAccountsFile(server);
  const size_t places = text.find("logged-in ");
  return places == std::string::npos ? text : text.substr(0, places);
}

constexpr const char* kFirstLockOut = "0 EXCH0 MEM1; GRP; TRD1; 16777226 10.0.0.1\r\n";
constexpr const char* kSecondLockOut = "0 EXCH0 MEM1; GRP; TRD1; -939524086 10.0.0.200\r\n";

class VelmservLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_SKIP_UNDER_SANITIZERS("PAM opens pam_wrapper's preloaded modules with RTLD_DEEPBIND");
    pamEnvironment = kx_test::PamMatrixEnvironment(pamDir.Path(), kAccounts);
    if (pamEnvironment.empty()) GTEST_SKIP() << "pam_wrapper with pam_matrix is not installed";
  }
  // Prepares a server for logins: PAM under pam_wrapper, the test group's parameter file.
  void Prepare(ServerRun& server) const {
    for (const std::string& entry : pamEnvironment) server.AddEnvironment(entry);
    server.WriteDataFile("KXDHParam.dat", TestGroup());
  }

  // This process's messaging goes to the daemon stand-in.
  static void UseDaemon(const kx_test::KxmdStandIn& daemon) {
    ::setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon.Port()).c_str(), 1);
    ::setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
    ::setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
  }

  // A daemon, a server at kLocalAddress prepared for logins and started on a clock `clockRate`
  // times faster than the wall clock, and a login client of it that also listens to `listen` when
  // one is given.
  void StartLocalServer(const std::string& listen = "",
                        const std::map<std::string, std::string>& settings = {},
                        int clockRate = kClockRate) {
    daemon = std::make_unique<kx_test::KxmdStandIn>();
    ASSERT_TRUE(daemon->Started()) << daemon->LogText();
    UseDaemon(*daemon);
    std::map<std::string, std::string> all = settings;
    all.emplace("Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kLocalAddress);
    server = std::make_unique<ServerRun>(*daemon, daemon->ConfigPort(), all, Place{}, clockRate);
    Prepare(*server);
    ReadParametersAs(*server);
    client = std::make_unique<LoginClient>(Address(kLocalAddress));
    ASSERT_TRUE(client->Open());
    if (!listen.empty()) {
      ASSERT_TRUE(client->session.Listen(listen));
    }
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(client->WaitForServer(0, server->Pid())) << server->AllText();
  }

  static constexpr const char* kLocalAddress = "127.0.0.1";
  kx_test::TempDir pamDir;
  std::vector<std::string> pamEnvironment;
  std::unique_ptr<kx_test::KxmdStandIn> daemon;
  std::unique_ptr<ServerRun> server;
  std::unique_ptr<LoginClient> client;
};

TEST_F(VelmservLoginTest, ThreeWrongPasswordsLockTheAccountAndTheLockOutOutlivesARestart) {
  ASSERT_NO_FATAL_FAILURE(StartLocalServer());
  ServerRun& server = *this->server;
  LoginClient& client = *this->client;

  // The right password: accepted, the password not echoed; no expiry known for the account.
  client.Login("MEM1", "GRP", "TRD1", "right", "10.0.0.1");
  LoginAnswer reply = client.NextReply();
  EXPECT_EQ(reply.code, kAccept) << server.AllText();
  EXPECT_EQ(reply.trader, "MEM1GRPTRD1");
  EXPECT_EQ(reply.passwords, "");
  EXPECT_EQ(reply.days, -1);
  EXPECT_TRUE(server.WaitForLine("Login accepted. Exch:EXCH0 Trader:MEM1GRPTRD1 IP:10.0.0.1 [0]"))
      << server.AllText();

  // Three wrong ones are rejected; the third publishes the lock-out to the peers and the local
  // agent, without any password. Each carries a second enciphered block, which the server does
  // not decipher: it goes back out neither.
  for (int i = 1; i <= 3; ++i) {
    client.Login("MEM1", "GRP", "TRD1", "wrong", "10.0.0.1", "second enciphered block");
    const LoginAnswer rejected = client.NextReply();
    EXPECT_EQ(rejected.code, kReject) << i;
    EXPECT_EQ(rejected.blocks, 0u) << i;
    if (i < 3) {
      EXPECT_EQ(client.LockOuts(), 0u) << i;
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return client.LockOuts() == 2; })) << server.AllText();
  for (const char* subject : {kPeerSubject, kAgentSubject}) {
    const std::vector<LoginAnswer> published = client.On(subject);
    ASSERT_EQ(published.size(), 1u) << subject;
    EXPECT_EQ(published[0].code, kLockOut);
    EXPECT_EQ(published[0].trader, "MEM1GRPTRD1");
    EXPECT_EQ(published[0].passwords, "");
    EXPECT_EQ(published[0].blocks, 0u);
    EXPECT_EQ(published[0].client, Address("10.0.0.1"));
  }
  // The right password no longer helps from that address.
  EXPECT_EQ(client.Code("TRD1", "right", "10.0.0.1"), kLockOut);
  EXPECT_TRUE(server.WaitForLine(
      "Login rejected. Account is locked out. Exch:EXCH0 Trader:MEM1GRPTRD1 IP:10.0.0.1"));

  // Another client address counts apart, and an accept sets its count back: two rejections, an
  // accept, then it takes three more.
  EXPECT_EQ(client.Code("TRD1", "wrong", "10.0.0.200"), kReject);
  EXPECT_EQ(client.Code("TRD1", "wrong", "10.0.0.200"), kReject);
  EXPECT_EQ(client.Code("TRD1", "right", "10.0.0.200"), kAccept);
  EXPECT_EQ(client.Code("TRD1", "wrong", "10.0.0.200"), kReject);
  EXPECT_EQ(client.Code("TRD1", "wrong", "10.0.0.200"), kReject);
  EXPECT_EQ(client.LockOuts(), 2u);
  EXPECT_EQ(client.Code("TRD1", "wrong", "10.0.0.200"), kReject);
  ASSERT_TRUE(WaitUntil([&] { return client.LockOuts() == 4; })) << server.AllText();

  // Both lock-outs are in the server's file, the addresses printed as signed numbers, and then
  // the places where the account logged in, the latest first.
  EXPECT_TRUE(WaitUntil([&] {
    return LockedAccountsFile(server) == std::string(kFirstLockOut) + kSecondLockOut +
                                             "logged-in 0 MEM1GRPTRD1 10.0.0.200\r\n"
                                             "logged-in 0 MEM1GRPTRD1 10.0.0.1\r\n";
  })) << LockedAccountsFile(server);

  // After a restart the account is still locked from both addresses, and from no other.
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server.AllText();
  const size_t parameterSets = client.ParameterSets();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(client.WaitForServer(parameterSets, server.Pid())) << server.AllText();
  EXPECT_EQ(client.Code("TRD1", "right", "10.0.0.1"), kLockOut) << server.AllText();
  EXPECT_EQ(client.Code("TRD1", "right", "10.0.0.200"), kLockOut);
  EXPECT_EQ(client.Code("TRD1", "right", "10.0.0.2"), kAccept);
  // An administrative trader is counted like any other account.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Code("MGR1", "wrong", "10.0.0.9"), kReject) << i;
  EXPECT_EQ(client.Code("MGR1", "right", "10.0.0.9"), kLockOut);
  EXPECT_EQ(client.Code("MGR1", "right", "10.0.0.1"), kAccept);
  client.session.Close();
  const kx_test::ChildEnd second = server.Stop();
  EXPECT_TRUE(second.m_finished && !second.m_signalled && second.m_exitCode == 0)
      << server.AllText();
}

// The client on host 1, started by the two-host test below: it records the second server's
// parameters from its start on, tells the parent it listens, and once told to, logs in at that
// server with the right password from the locked-out address and from another one.
constexpr const char* kRoleDir = "KX_LOGIN_ROLE_DIR";
constexpr const char* kRoleServer = "KX_LOGIN_ROLE_SERVER";

// Starts `role` of this program on host 1 as a client of the second server, its files in
// `roleDir`.
pid_t SpawnClientOfTheSecondServer(TwoServers& servers, const char* role,
                                   const kx_test::TempDir& roleDir) {
  return servers.Hosts().SpawnSelf(
      1, role,
      {std::string(kRoleDir) + "=" + roleDir.Path().string(),
       std::string(kRoleServer) + "=" + servers.Hosts().At(1).m_address,
       "KXM_SMQ_REQUEST_PORT=" + std::to_string(servers.Daemon(1).Port()),
       "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests", "KXMAPI_LOG_TYPE=STDERR",
       "KX_REGISTRY_FILE=" + servers.Server(1).RegistryFile()},
      roleDir.File("stderr"));
}

// An administrator's unlock sent as soon as the third rejection is answered holds: the lock-out
// was announced before that answer, so its announcement, which the server receives too, cannot
// reach it after the unlock and lock the account again.
TEST_F(VelmservLoginTest, AnUnlockRightAfterTheThirdRejectionHolds) {
  const std::string echo = "KXQEL.TEST.UNLOCK.REPLY." + std::to_string(::getpid());
  ASSERT_NO_FATAL_FAILURE(StartLocalServer(echo));
  ServerRun& server = *this->server;
  LoginClient& client = *this->client;
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(client.Code("TRD1", "wrong", "10.0.0.1"), kReject) << round;
    const size_t echoed =
        client.session.subscriber.On(echo, kx_stream_ns::KX_ACCOUNT_UNLOCK).size();
    client.Unlock("TRD1", "10.0.0.1", Address(kLocalAddress), echo);
    ASSERT_TRUE(WaitUntil([&] {
      return client.session.subscriber.On(echo, kx_stream_ns::KX_ACCOUNT_UNLOCK).size() > echoed;
    })) << round;
    // Right passwords are not counted: the unlock applies at once or a moment later, never not.
    EXPECT_TRUE(WaitUntil([&] { return client.Code("TRD1", "right", "10.0.0.1") == kAccept; },
                          std::chrono::seconds(10)))
        << "round " << round << "\n"
        << server.AllText();
  }
}

// A peer coming up draws the server's request for its locked-out accounts, and answers with a
// list it built before it heard an unlock that the server applied and echoed meanwhile: the list
// locks the other place it names, but not the one the administrator was told is unlocked.
TEST_F(VelmservLoginTest, APeersListBuiltBeforeAnUnlockDoesNotUndoIt) {
  const std::string echo = "KXQEL.TEST.UNLOCK.REPLY." + std::to_string(::getpid());
  // The server clock at the wall clock's pace: the list is taken for 30 s after the request.
  ASSERT_NO_FATAL_FAILURE(StartLocalServer(echo, {}, 1));
  ServerRun& server = *this->server;
  LoginClient& client = *this->client;
  ASSERT_TRUE(server.WaitReady()) << server.AllText();  // peers' statuses are taken from then on
  const std::string peerInbox = "KXTEST.PEER.INBOX." + std::to_string(::getpid());
  ScriptedSession peer;
  ASSERT_TRUE(peer.Open({peerInbox}));
  const kx_stream_ns::QELmSubject inbox(peer.Session().GetService(), peerInbox);
  kx_stream_ns::QELmSender status = peer.Session().CreateSender("KXQEL.SrvSts.0");
  const auto requests = [&] {
    return peer.subscriber.On(peerInbox, kx_stream_ns::KX_ACCOUNT_REQUEST);
  };
  ASSERT_TRUE(WaitUntil([&] {
    kx_core_ns::Reply packet = RiskPeerStatus("127.0.0.9", 0);
    status.SendWithReply(inbox, packet);
    return WaitUntil([&] { return !requests().empty(); }, std::chrono::milliseconds(300));
  })) << server.AllText();
  const kx_stream_ns::QELmSubject replyTo = requests().front().replySubject;

  // Locked out at 10.0.0.1, then unlocked there, before the peer's answer comes.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.Code("TRD1", "wrong", "10.0.0.1"), kReject);
  ASSERT_EQ(client.Code("TRD1", "right", "10.0.0.1"), kLockOut);
  const size_t echoed = client.session.subscriber.On(echo, kx_stream_ns::KX_ACCOUNT_UNLOCK).size();
  client.Unlock("TRD1", "10.0.0.1", Address(kLocalAddress), echo);
  ASSERT_TRUE(WaitUntil([&] {
    return client.session.subscriber.On(echo, kx_stream_ns::KX_ACCOUNT_UNLOCK).size() > echoed;
  }));
  ASSERT_TRUE(WaitUntil([&] { return client.Code("TRD1", "right", "10.0.0.1") == kAccept; }))
      << server.AllText();

  // The peer's answer, built before the unlock: 10.0.0.1 and 10.0.0.2 locked out.
  kx_stream_ns::QELmSender answer = peer.Session().CreateSender(replyTo);
  kx_core_ns::Reply frame;
  frame.header.trnCode = kx_stream_ns::KX_ACCOUNT_BEGIN;
  answer.Send(frame);
  kx_core_ns::SAR_Account accounts(2);
  for (uint32_t i = 0; i < 2; ++i) {
    kx_core_ns::Account& account = accounts.GetArray()[i];
    std::strcpy(account.szMemberId, "MEM1");
    std::strcpy(account.szGroupId, "GRP");
    std::strcpy(account.szTraderId, "TRD1");
    account.iIPAddr = static_cast<int32_t>(Address(i == 0 ? "10.0.0.1" : "10.0.0.2"));
  }
  kx_core_ns::Reply list;
  list.header.trnCode = kx_stream_ns::KX_ACCOUNT_REPLY;
  list.header.nElements = 2;
  list.SetPayload(&accounts, false);
  answer.Send(list);
  frame.header.trnCode = kx_stream_ns::KX_ACCOUNT_END;
  answer.Send(frame);
  ASSERT_TRUE(WaitUntil([&] { return client.Code("TRD1", "right", "10.0.0.2") == kLockOut; }))
      << server.AllText();
  EXPECT_EQ(client.Code("TRD1", "right", "10.0.0.1"), kAccept) << server.AllText();
  EXPECT_TRUE(server.WaitForLine(
      "Skipped 1 locked out accounts of a peer's list at places unlocked here meanwhile"))
      << server.AllText();
  peer.Close();
}

// An unlock takes effect only from the administration addresses, whichever way it comes: one
// published straight on the peers' subject, where servers apply unlocks, is refused as the same
// request sent to a server's inbox is, and the lock-out stays until a listed address unlocks it.
TEST_F(VelmservLoginTest, AnUnlockFromOutsideTheAdministrationListIsRefusedOnEitherRoute) {
  const std::string echo = "KXQEL.TEST.UNLOCK.REPLY." + std::to_string(::getpid());
  ASSERT_NO_FATAL_FAILURE(StartLocalServer(
      echo, {{"Cofrax.Core.Velm.VelmServer.AdministrationAddresses", "10.9.9.9"}}));
  ServerRun& server = *this->server;
  LoginClient& client = *this->client;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.Code("TRD1", "wrong", "10.0.0.1"), kReject) << i;
  const char* refused = "Refused account unlock from 10.77.77.77";
  client.Unlock("TRD1", "10.0.0.1", Address("10.77.77.77"), echo);
  ASSERT_TRUE(server.WaitForLine(refused, 1)) << server.AllText();
  // Sent again until it is heard: it may come before the server listens on the peers' subject.
  ASSERT_TRUE(WaitUntil([&] {
    client.Unlock("TRD1", "10.0.0.1", Address("10.77.77.77"), echo, kPeerSubject);
    return server.WaitForLine(refused, 2, std::chrono::seconds(2));
  })) << server.AllText();
  EXPECT_EQ(client.Code("TRD1", "right", "10.0.0.1"), kLockOut) << server.AllText();

  client.Unlock("TRD1", "10.0.0.1", Address("10.9.9.9"), echo);
  EXPECT_TRUE(WaitUntil([&] { return client.Code("TRD1", "right", "10.0.0.1") == kAccept; },
                        std::chrono::seconds(10)))
      << server.AllText();
}

TEST(VelmservLoginRole, ClientOfTheSecondServer) {
  const char* dir = std::getenv(kRoleDir);
  const char* server = std::getenv(kRoleServer);
  if (dir == nullptr || server == nullptr) GTEST_SKIP() << "started by the two-host login test";
  const fs::path files(dir);
  LoginClient client(Address(server));
  ASSERT_TRUE(client.Open());
  kx_test::WriteText(files / "listening", "");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(files / "go"); }, std::chrono::seconds(120)));
  ASSERT_TRUE(client.WaitForServer(0));
  const std::string codes = std::to_string(client.Code("TRD1", "right", "10.0.0.1")) + " " +
                            std::to_string(client.Code("TRD1", "right", "10.0.0.2"));
  kx_test::WriteText(files / "codes.new", codes);
  fs::rename(files / "codes.new", files / "codes");
  client.session.Close();
}

// A stop while passwords are still being checked answers those logins before the server ends,
// and the server ends with status 0. Each check takes seconds (PAM runs a sleep), so that the
// stop meets every one of them under way.
TEST_F(VelmservLoginTest, AStopAnswersTheLoginsStillBeingChecked) {
  std::string exec;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/security", "/lib/x86_64-linux-gnu/security",
                          "/usr/lib/aarch64-linux-gnu/security", "/usr/lib64/security"}) {
    if (fs::exists(fs::path(dir) / "pam_exec.so")) exec = (fs::path(dir) / "pam_exec.so").string();
  }
  if (exec.empty()) GTEST_SKIP() << "pam_exec is not installed";
  kx_test::KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  UseDaemon(daemon);
  constexpr const char* kAddress = "127.0.0.1";
  // At twice the wall clock's pace the stop comes within a watchdog tick (3.5 s) of SIGTERM,
  // before any 5 s check ends, and may wait 15 s for them.
  ServerRun server(daemon, daemon.ConfigPort(),
                   {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kAddress}}, {}, 2);
  Prepare(server);
  {
    std::ofstream service(pamDir.Path() / "services" / "velmserv", std::ios::trunc);
    service << "auth required " << exec << " quiet /bin/sleep 5\n"
            << "account required " << exec << " quiet /bin/true\n";
  }
  ReadParametersAs(server);
  LoginClient client(Address(kAddress));
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(client.WaitForServer(0, server.Pid())) << server.AllText();

  constexpr size_t kLogins = 4;
  for (size_t i = 1; i <= kLogins; ++i)
    client.Login("MEM1", "GRP", ("TRD" + std::to_string(i)).c_str(), "right", "10.0.0.1");
  ASSERT_TRUE(server.WaitForLine("Login Thread created", kLogins)) << server.AllText();
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
      << kx_test::DescribeEnd(end) << "\n"
      << server.AllText();
  // Each login was decided, logged and answered before the server's last line.
  const std::string text = server.AllText();
  const std::string log = kx_test::FilesText(server.Logs(), "KX_");
  EXPECT_EQ(Occurrences(log, "Login accepted. Exch:EXCH0 Trader:MEM1GRPTRD"), kLogins) << text;
  EXPECT_LT(log.rfind("Login accepted"), log.find("VelmServ is exiting")) << text;
  EXPECT_TRUE(WaitUntil([&] { return client.Replies() == kLogins; }))
      << client.Replies() << " answers\n"
      << text;
}

TEST_F(VelmservLoginTest, TheSecondServerAppliesTheLockOutItReceives) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  for (int host = 0; host < 2; ++host) Prepare(servers.Server(host));

  // The client of the second server runs on its host, listening before the servers start.
  kx_test::TempDir roleDir;
  const pid_t role =
      SpawnClientOfTheSecondServer(servers, "VelmservLoginRole.ClientOfTheSecondServer", roleDir);
  ASSERT_GT(role, 0);
  ASSERT_TRUE(servers.BecomeClientOf(0));
  ReadParametersAs(servers.Server(0));
  LoginClient client(servers.ServerAddress(0));
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(roleDir.Path() / "listening"); }))
      << kx_test::ReadText(roleDir.File("stderr"));
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  // Traffic of the first server reaches the second.
  ASSERT_TRUE(
      servers.Server(1).WaitForLine(" on " + servers.Hosts().At(0).m_address + " is coming up"))
      << servers.AllText();
  ASSERT_TRUE(client.WaitForServer(0, servers.Server(0).Pid())) << servers.AllText();

  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(client.Code("TRD1", "wrong", "10.0.0.1"), kReject) << i << servers.AllText();
  ASSERT_TRUE(WaitUntil([&] { return client.LockOuts() == 2; })) << servers.AllText();

  // The second server takes the lock-out into its table and its file.
  EXPECT_TRUE(
      servers.Server(1).WaitForLine("Account lockout! Exch:EXCH0 Trader:MEM1GRPTRD1 IP:10.0.0.1"))
      << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] { return LockedAccountsText(servers.Server(1)) == kFirstLockOut; }))
      << LockedAccountsText(servers.Server(1));
  // And refuses the right password from that address, not from another.
  kx_test::WriteText(roleDir.Path() / "go", "");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(roleDir.Path() / "codes"); }))
      << kx_test::ReadText(roleDir.File("stderr")) << servers.AllText();
  EXPECT_EQ(kx_test::ReadText(roleDir.File("codes")), "18544 300")
      << kx_test::ReadText(roleDir.File("stderr"));
  const kx_test::ChildEnd roleEnd = kx_test::WaitChild(role, std::chrono::seconds(30));
  EXPECT_TRUE(roleEnd.m_finished && roleEnd.m_exitCode == 0)
      << kx_test::ReadText(roleDir.File("stderr"));
  client.session.Close();
  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
}

// A file the other process waits for, written whole before it appears.
void Publish(const fs::path& dir, const std::string& name, const std::string& text) {
  kx_test::WriteText(dir / (name + ".new"), text);
  fs::rename(dir / (name + ".new"), dir / name);
}

bool Appeared(const fs::path& dir, const char* name,
              std::chrono::milliseconds deadline = kx_test::kWaitDeadline) {
  return WaitUntil([&] { return fs::exists(dir / name); }, deadline);
}

// The client on host 1 of the unlock test below. When the parent is about to restart the second
// server it counts the parameter sets seen so far; when the server runs again (its pid in "go")
// it logs in there with the right password from the locked-out address and from another one,
// asks that server to unlock the account and waits for the request's echo; when told to check,
// it logs in once more from the unlocked address.
TEST(VelmservLoginRole, UnlockerAtTheSecondServer) {
  const char* dir = std::getenv(kRoleDir);
  const char* server = std::getenv(kRoleServer);
  if (dir == nullptr || server == nullptr) GTEST_SKIP() << "started by the two-host unlock test";
  const fs::path files(dir);
  const std::string replySubject = "KXQEL.TEST.UNLOCK.REPLY." + std::to_string(::getpid());
  LoginClient client(Address(server));
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(client.session.Listen(replySubject));
  Publish(files, "listening", "");
  constexpr std::chrono::seconds kPhase(120);
  ASSERT_TRUE(Appeared(files, "restart", kPhase));
  const size_t parameterSets = client.ParameterSets();
  Publish(files, "counted", "");
  ASSERT_TRUE(Appeared(files, "go", kPhase));
  ASSERT_TRUE(client.WaitForServer(parameterSets, std::stoi(kx_test::ReadText(files / "go"))));
  const std::string codes = std::to_string(client.Code("TRD1", "right", "10.0.0.1")) + " " +
                            std::to_string(client.Code("TRD1", "right", "10.0.0.2"));
  client.Unlock("TRD1", "10.0.0.1", Address(server), replySubject);
  const bool echoed = WaitUntil([&] {
    return !client.session.subscriber.On(replySubject, kx_stream_ns::KX_ACCOUNT_UNLOCK).empty();
  });
  Publish(files, "unlocked", codes + (echoed ? " echoed" : " not echoed"));
  ASSERT_TRUE(Appeared(files, "check", kPhase));
  Publish(files, "after", std::to_string(client.Code("TRD1", "right", "10.0.0.1")));
  client.session.Close();
}

TEST_F(VelmservLoginTest, TheLockOutOutlivesTheSecondServersRestartAndItsUnlockReachesTheFirst) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  for (int host = 0; host < 2; ++host) Prepare(servers.Server(host));
  ServerRun& first = servers.Server(0);
  ServerRun& second = servers.Server(1);

  kx_test::TempDir roleDir;
  const fs::path files = roleDir.Path();
  const pid_t role =
      SpawnClientOfTheSecondServer(servers, "VelmservLoginRole.UnlockerAtTheSecondServer", roleDir);
  ASSERT_GT(role, 0);
  const auto roleText = [&] { return kx_test::ReadText(roleDir.File("stderr")); };
  ASSERT_TRUE(servers.BecomeClientOf(0));
  ReadParametersAs(first);
  LoginClient client(servers.ServerAddress(0));
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(Appeared(files, "listening")) << roleText();
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  ASSERT_TRUE(client.WaitForServer(0, first.Pid())) << servers.AllText();

  // Three failures on the first server lock the account on both.
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(client.Code("TRD1", "wrong", "10.0.0.1"), kReject) << i << servers.AllText();
  ASSERT_TRUE(WaitUntil([&] { return LockedAccountsText(first) == kFirstLockOut; }))
      << LockedAccountsText(first);
  ASSERT_TRUE(WaitUntil([&] { return LockedAccountsText(second) == kFirstLockOut; }))
      << LockedAccountsText(second) << servers.AllText();

  // The second server stops and starts again on its own directories. Each server asks the other
  // for its locked accounts when it sees it come up; those lists are answered before the unlock,
  // so that no list in flight locks the account again behind it.
  Publish(files, "restart", "");
  ASSERT_TRUE(Appeared(files, "counted")) << roleText();
  const std::string listSentTo = "Sending locked out accounts. Exch:EXCH0 IP:";
  const std::string firstAddress = servers.Hosts().At(0).m_address;
  const std::string secondAddress = servers.Hosts().At(1).m_address;
  const size_t listsToSecond = Occurrences(first.AllText(), listSentTo + secondAddress);
  const size_t listsToFirst = Occurrences(second.AllText(), listSentTo + firstAddress);
  const kx_test::ChildEnd stopped = second.Stop();
  EXPECT_TRUE(stopped.m_finished && !stopped.m_signalled && stopped.m_exitCode == 0)
      << servers.AllText();
  EXPECT_EQ(LockedAccountsText(second), kFirstLockOut);
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.WaitReady(2)) << servers.AllText();
  EXPECT_TRUE(first.WaitForLine(listSentTo + secondAddress, listsToSecond + 1))
      << servers.AllText();
  EXPECT_TRUE(second.WaitForLine(listSentTo + firstAddress, listsToFirst + 1)) << servers.AllText();
  Publish(files, "go", std::to_string(second.Pid()));

  // After the restart the second server still refuses the right password from that address and
  // takes it from another; then the unlock sent to it is echoed to its sender.
  ASSERT_TRUE(Appeared(files, "unlocked")) << roleText() << servers.AllText();
  EXPECT_EQ(kx_test::ReadText(files / "unlocked"), "18544 300 echoed") << roleText();

  // Both servers drop the entry from their tables and files: each accepts the right password
  // from the address again.
  EXPECT_TRUE(WaitUntil([&] { return LockedAccountsText(second).empty(); }))
      << LockedAccountsText(second) << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] { return LockedAccountsText(first).empty(); }))
      << LockedAccountsText(first) << servers.AllText();
  EXPECT_EQ(client.Code("TRD1", "right", "10.0.0.1"), kAccept) << servers.AllText();
  Publish(files, "check", "");
  ASSERT_TRUE(Appeared(files, "after")) << roleText() << servers.AllText();
  EXPECT_EQ(kx_test::ReadText(files / "after"), std::to_string(kAccept)) << roleText();

  const kx_test::ChildEnd roleEnd = kx_test::WaitChild(role, std::chrono::seconds(30));
  EXPECT_TRUE(roleEnd.m_finished && roleEnd.m_exitCode == 0) << roleText();
  client.session.Close();
  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
}

// The subscriber decodes the alert settings: their class registers from its unit.
[[gnu::used]] const std::type_info* const kAlertClasses[] = {&typeid(kx_core_ns::EmailAlert)};

// The alert settings' messages as the administration clients receive them.
struct AlertSeen {
  int32_t code = 0, count = 0;
  std::vector<std::string> addresses;
  uint32_t smtp = 0;
};

TEST(VelmservAlertSettings, NewSettingsFromAnAdministrationClientReachEveryClient) {
  kx_test::KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  UseDaemon(daemon);
  constexpr const char* kAddress = "127.0.0.1";
  ServerRun server(daemon, daemon.ConfigPort(),
                   {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kAddress}});
  const std::string replySubject = "KXQEL.TEST.ALERT.REPLY." + std::to_string(::getpid());
  ScriptedSession session;
  std::mutex lock;
  std::vector<AlertSeen> alerts;
  session.subscriber.onMessage = [&](const kx_stream_ns::QELmSubject& subject,
                                     kx_stream_ns::Streamable* object) {
    auto* alert = dynamic_cast<kx_core_ns::EmailAlert*>(object);
    if (alert == nullptr || subject.ToString() != kAdminSubject) return;
    std::lock_guard<std::mutex> guard(lock);
    alerts.push_back({alert->trnCode, alert->trnNumber, alert->m_emailAlertAddrVec,
                      alert->m_smtpServerIP.s_addr});
  };
  ASSERT_TRUE(session.Open({kAdminSubject, replySubject}));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.AllText();
  ScriptedClient admin(session.Session());
  ASSERT_TRUE(ValidationAnswered(admin, session.subscriber, 41)) << server.AllText();

  // The administration client sends new settings naming this server, asking for an answer.
  kx_core_ns::EmailAlert settings;
  settings.trnNumber = 4;
  settings.m_ownIP = InAddr(Address(kAddress));
  kx_stream_ns::QELmSender toServer = session.Session().CreateSender("KXQEL.VQ.VS.1");
  const kx_stream_ns::QELmSubject reply(session.Session().GetService(), replySubject);
  for (int32_t code :
       {kx_stream_ns::KX_ALERT_BEGIN, kx_stream_ns::KX_ALERT_REPLY, kx_stream_ns::KX_ALERT_END}) {
    settings.trnCode = code;
    if (code == kx_stream_ns::KX_ALERT_REPLY) {
      settings.m_emailAlertAddrVec = {"risk@desk.example", "ops@desk.example"};
      settings.m_smtpServerIP = InAddr(Address("10.0.0.25"));
    }
    toServer.SendWithReply(reply, settings);
  }

  // The sender gets its accept; every administration client gets the new settings.
  EXPECT_TRUE(WaitUntil([&] {
    return !session.subscriber.On(replySubject, kx_stream_ns::KX_ALERT_ACCEPT).empty();
  })) << server.AllText();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return alerts.size() >= 3;
  })) << server.AllText();
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].code, kx_stream_ns::KX_ALERT_BEGIN);
  EXPECT_EQ(alerts[1].code, kx_stream_ns::KX_ALERT_REPLY);
  EXPECT_EQ(alerts[2].code, kx_stream_ns::KX_ALERT_END);
  for (const AlertSeen& alert : alerts) EXPECT_EQ(alert.count, 4);
  EXPECT_EQ(alerts[1].addresses, settings.m_emailAlertAddrVec);
  EXPECT_EQ(alerts[1].smtp, Address("10.0.0.25"));
  EXPECT_EQ(kx_test::ReadText(server.Data() / "KXEmailAlert.dat"),
            "0\r\n4\r\n" + std::to_string(Address("10.0.0.25")) +
                "l\r\nrisk@desk.example\r\nops@desk.example\r\n");
  session.Close();
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server.AllText();
}

// A lock-out of exchange 0 as a peer publishes it.
kx_core_ns::Reply PeerLockOut(const char* member, const char* group, const char* trader,
                              const char* client) {
  kx_connectivity_ns::LoginData login;
  std::strncpy(login.memberId, member, sizeof login.memberId - 1);
  std::strncpy(login.groupId, group, sizeof login.groupId - 1);
  std::strncpy(login.traderId, trader, sizeof login.traderId - 1);
  login.cltAddress = InAddr(Address(client));
  kx_core_ns::Reply lockOut;
  lockOut.header.trnCode = kLockOut;
  lockOut.header.exchange = 0;
  lockOut.SetPayload(&login, true);  // the envelope owns a copy
  return lockOut;
}

// Peers' lock-outs reach the file only for accounts the account check knows (here pam_matrix's
// MEM1GRPTRD1): one of an account it does not know stays in memory and is never written.
TEST_F(VelmservLoginTest,
       PeerLockOutsOfKnownAccountsWithUsableIdentitiesAreStoredAndReadBackAfterARestart) {
  kx_test::KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  UseDaemon(daemon);
  ServerRun server(daemon, daemon.ConfigPort(), kOnLoopback);
  Prepare(server);
  ScriptedSession peer;
  ASSERT_TRUE(peer.Open({kAdminSubject}));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.AllText();

  // Identities with a blank, a ';' or a line break (one forging a second lock-out), an account
  // unknown here, then a usable one; sent again until the usable one is stored, as the peer
  // listener may not be up.
  std::vector<kx_core_ns::Reply> lockOuts = {PeerLockOut("MEM 1", "GRP", "TRD1", "10.0.0.1"),
                                             PeerLockOut("A;B", "GRP", "TRD1", "10.0.0.1"),
                                             PeerLockOut("MEM1", "GRP", "T\n0 EXCH0", "10.0.0.1"),
                                             PeerLockOut("MEM1", "G\r\n", "TRD1", "10.0.0.1"),
                                             PeerLockOut("MEM1", "GRP", "GHOST", "10.0.0.1"),
                                             PeerLockOut("MEM1", "GRP", "TRD1", "10.0.0.1")};
  const auto stored = [&] { return LockedAccountsText(server) == kFirstLockOut; };
  ASSERT_TRUE(WaitUntil([&] {
    for (kx_core_ns::Reply& lockOut : lockOuts) peer.Send(kPeerSubject, lockOut);
    return WaitUntil(stored, std::chrono::seconds(2));
  })) << LockedAccountsText(server)
      << server.AllText();
  EXPECT_TRUE(server.WaitForLine("Refused a locked account of exchange 0: unusable identity", 4))
      << server.AllText();

  // The lock-out is read back at the next start, and the file stays as it was.
  peer.Close();
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server.AllText();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady(2)) << server.AllText();
  EXPECT_EQ(Occurrences(server.AllText(), "unusable lines of the account file"), 0u);
  EXPECT_EQ(LockedAccountsText(server), kFirstLockOut);
  const kx_test::ChildEnd second = server.Stop();
  EXPECT_TRUE(second.m_finished && !second.m_signalled && second.m_exitCode == 0)
      << server.AllText();
}

// A peer's unlock (or list) of exchange 0 naming the given traders of member PEER, group GRP.
kx_core_ns::Reply PeerAccounts(int32_t code, int from, int to) {
  kx_core_ns::SAR_Account accounts(static_cast<uint32_t>(to - from));
  for (int i = from; i < to; ++i) {
    kx_core_ns::Account& account = accounts.GetArray()[i - from];
    std::strcpy(account.szMemberId, "PEER");
    std::strcpy(account.szGroupId, "GRP");
    std::strcpy(account.szTraderId, ("P" + std::to_string(i)).c_str());
    account.iIPAddr = static_cast<int32_t>(Address("10.1.0.1"));
  }
  kx_core_ns::Reply message;
  message.header.trnCode = code;
  message.header.exchange = 0;
  message.header.nElements = to - from;
  message.SetPayload(&accounts, true);  // the envelope owns a copy
  return message;
}

// Made-up accounts from a client and a program posing as a peer fill the table's bounds: the
// peer's lock-outs, lists and unlocks of made-up accounts are applied off the receive loop in a
// few writes and never reach the file, a made-up account meets the same bound of places as a real
// one, and three wrong passwords of a real account still lock it out, before and after a restart.
TEST_F(VelmservLoginTest, MadeUpAccountsAndAPosingPeerFillingTheBoundsLeaveARealAccountsLockOut) {
  kx_test::KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  UseDaemon(daemon);
  ServerRun server(daemon, daemon.ConfigPort(), kOnLoopback);
  Prepare(server);
  ReadParametersAs(server);
  kx_test::FileReplacements writes(server.Data(), kLockedAccounts);
  ASSERT_TRUE(writes.Watching());
  LoginClient client(Address("127.0.0.1"));
  ASSERT_TRUE(client.Open());
  ScriptedSession peer;
  ASSERT_TRUE(peer.Open({kAdminSubject}));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(client.WaitForServer(0, server.Pid())) << server.AllText();
  const auto code = [&](const char* member, const char* trader, const char* password,
                        const char* address) {
    client.Login(member, "GRP", trader, password, address);
    return client.NextReply().code;
  };

  // A real account is locked out at one address.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(code("M,1", "T,1", "wrong", "10.0.0.1"), kReject) << i;
  EXPECT_EQ(code("M,1", "T,1", "right", "10.0.0.1"), kLockOut) << server.AllText();

  // Peer lock-outs of made-up accounts to the unknown accounts' bound, in steps (each one logged
  // as applied; the first sent again until it comes, as it may precede the peer listener), then
  // past it, ended by a real account's lock-out, sent again until it is applied: while the flood
  // fills the space of lock-outs waiting for their account check, further ones are dropped.
  const int bound = static_cast<int>(kx_core_ns::kMaxUnknownAccounts);
  const auto applied = [&](const std::string& trader) {
    return "Trader:PEERGRP" + trader + " IP:10.1.0.1";
  };
  const auto lockOut = [&](const std::string& trader) {
    kx_core_ns::Reply message = PeerLockOut("PEER", "GRP", trader.c_str(), "10.1.0.1");
    peer.Send(kPeerSubject, message);
  };
  const auto flood = [&](const char* prefix) {
    const auto trader = [&](int i) { return prefix + std::to_string(i); };
    ASSERT_TRUE(WaitUntil([&] {
      lockOut(trader(0));
      return server.WaitForLine(applied(trader(0)), 1, std::chrono::seconds(2));
    })) << server.AllText();
    for (int from = 1; from < bound + 500; from += 500) {
      const int to = std::min(from + 500, bound + 500);
      for (int i = from; i < to; ++i) lockOut(trader(i));
      if (to <= bound) {
        ASSERT_TRUE(server.WaitForLine(applied(trader(to - 1)))) << from;
      }
    }
    kx_core_ns::Reply real = PeerLockOut("MEM1", "GRP", "TRD1", "10.9.0.1");
    const size_t before = Occurrences(server.AllText(), "Trader:MEM1GRPTRD1 IP:10.9.0.1");
    ASSERT_TRUE(WaitUntil(
        [&] {
          peer.Send(kPeerSubject, real);
          return server.WaitForLine("Trader:MEM1GRPTRD1 IP:10.9.0.1", before + 1,
                                    std::chrono::seconds(2));
        },
        std::chrono::seconds(120)))
        << server.AllText();
  };
  flood("P");
  // Unlocks of other accounts, each a save off the receive loop.
  kx_core_ns::Reply unlock = PeerAccounts(kx_stream_ns::KX_ACCOUNT_UNLOCK, 100, 300);
  for (int i = 0; i < 200; ++i) peer.Send(kPeerSubject, unlock);
  // A made-up account's wrong passwords at as many addresses as an account has places: the next
  // address is answered as locked out, as a real account's would be.
  const size_t places = kx_core_ns::kMaxPlacesPerAccount;
  for (size_t i = 0; i < places; ++i) {
    const std::string address = "10.2.0." + std::to_string(i + 1);
    EXPECT_EQ(code("FAKE", "T1", "wrong", address.c_str()), kReject) << i;
  }
  EXPECT_EQ(code("FAKE", "T1", "wrong", "10.3.0.1"), kLockOut);

  // The real account: still locked out where it was, and locked out after three wrong passwords
  // at another address.
  EXPECT_EQ(code("M,1", "T,1", "right", "10.0.0.1"), kLockOut);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(code("M,1", "T,1", "wrong", "10.0.0.2"), kReject) << i;
  EXPECT_EQ(code("M,1", "T,1", "right", "10.0.0.2"), kLockOut) << server.AllText();
  const std::string ownLines =
      "0 EXCH0 M,1; GRP; T,1; 16777226 10.0.0.1\r\n"
      "0 EXCH0 MEM1; GRP; TRD1; 16779530 10.9.0.1\r\n"
      "0 EXCH0 M,1; GRP; T,1; 33554442 10.0.0.2\r\n";
  EXPECT_TRUE(WaitUntil([&] { return LockedAccountsText(server) == ownLines; }))
      << LockedAccountsText(server);
  EXPECT_LT(writes.Count(), 100u);

  // A restart keeps both lock-outs; a posing peer after it changes nothing of them.
  const kx_test::ChildEnd end1 = server.Stop();
  EXPECT_TRUE(end1.m_finished && !end1.m_signalled && end1.m_exitCode == 0) << server.AllText();
  EXPECT_EQ(LockedAccountsText(server), ownLines);
  const size_t parameterSets = client.ParameterSets();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(client.WaitForServer(parameterSets, server.Pid())) << server.AllText();
  flood("Q");
  for (const char* address : {"10.0.0.1", "10.0.0.2"})
    EXPECT_EQ(code("M,1", "T,1", "right", address), kLockOut) << address << server.AllText();
  peer.Close();
  client.session.Close();
  const kx_test::ChildEnd end2 = server.Stop();
  EXPECT_TRUE(end2.m_finished && !end2.m_signalled && end2.m_exitCode == 0) << server.AllText();
  EXPECT_EQ(LockedAccountsText(server), ownLines);
}

// One program sends lists of locked-out accounts, 20 a second of 500 made-up names, that this
// server never asked for: they lock nothing, not even the real account one of them names, and
// every login beside them is answered within seconds.
TEST_F(VelmservLoginTest, ListsNobodyAskedForLockNothingAndHoldNoLogin) {
  ASSERT_NO_FATAL_FAILURE(StartLocalServer());
  ScriptedSession flood;
  ASSERT_TRUE(flood.Open({"KXTEST.FLOOD"}));
  std::atomic<bool> stop{false};
  std::atomic<int> lists{0};
  std::thread sender([&] {
    kx_stream_ns::QELmSender toServer = flood.Session().CreateSender(client->Inbox());
    for (int n = 0; !stop; ++n) {
      kx_core_ns::Reply list = PeerAccounts(kx_stream_ns::KX_ACCOUNT_REPLY, n * 500, n * 500 + 500);
      auto* accounts = list.PayloadAs<kx_core_ns::SAR_Account>();
      kx_core_ns::Account& real = accounts->GetArray()[0];
      std::strcpy(real.szMemberId, "MEM1");
      std::strcpy(real.szTraderId, "TRD1");
      real.iIPAddr = static_cast<int32_t>(Address("10.0.0.5"));
      toServer.Send(list);
      ++lists;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the sender's pace
    }
  });
  // Past the lists that fill the peers' pending space.
  ASSERT_TRUE(WaitUntil([&] { return lists >= 60; }));
  for (int i = 0; i < 10; ++i) {
    const std::string address = "10.0.1." + std::to_string(i + 1);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(client->Code("TRD1", "right", address.c_str()), kAccept) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3)) << i;
  }
  EXPECT_EQ(client->Code("TRD1", "right", "10.0.0.5"), kAccept) << server->AllText();
  stop = true;
  sender.join();
  flood.Close();
  client->session.Close();
  const kx_test::ChildEnd end = server->Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server->AllText();
  EXPECT_EQ(LockedAccountsText(*server), "");
}

// Wrong passwords from made-up addresses at as many addresses as an account has places lock each
// out: the next new address is answered as locked out, while the address the trader logged in
// from before stays open to its right password, after a kill and a restart of the server too (the
// server forgot where the trader had logged in), and closes only after three wrong ones there. A
// kill at once after a login from a new place, before that place is written, leaves the earlier
// places open.
TEST_F(VelmservLoginTest, WrongPasswordsFromMadeUpAddressesLeaveOpenWhereTheTraderLoggedIn) {
  ASSERT_NO_FATAL_FAILURE(StartLocalServer());
  const auto lockOutEverywhereElse = [&](const char* trader, const char* prefix) {
    for (size_t i = 0; i < kx_core_ns::kMaxPlacesPerAccount; ++i) {
      const std::string address = prefix + std::to_string(i + 1);
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(client->Code(trader, "wrong", address.c_str()), kReject) << i << " " << k;
    }
  };
  EXPECT_EQ(client->Code("TRD1", "right", "10.0.0.1"), kAccept) << server->AllText();
  ASSERT_NO_FATAL_FAILURE(lockOutEverywhereElse("TRD1", "10.7.0."));
  EXPECT_EQ(client->Code("TRD1", "right", "10.7.1.1"), kLockOut);
  EXPECT_EQ(client->Code("TRD1", "right", "10.0.0.1"), kAccept) << server->AllText();
  EXPECT_EQ(client->Code("MGR1", "right", "10.0.0.5"), kAccept) << server->AllText();
  ASSERT_TRUE(WaitUntil([&] {
    return LockedAccountsFile(*server).ends_with(
        "logged-in 0 MEM1GRPMGR1 10.0.0.5\r\nlogged-in 0 MEM1GRPTRD1 10.0.0.1\r\n");
  })) << LockedAccountsFile(*server);
  EXPECT_EQ(client->Code("MGR1", "right", "10.0.0.6"), kAccept) << server->AllText();
  const kx_test::ChildEnd killed = server->Kill();
  EXPECT_TRUE(killed.m_signalled);
  const size_t parameterSets = client->ParameterSets();
  ASSERT_TRUE(server->Start());
  ASSERT_TRUE(client->WaitForServer(parameterSets, server->Pid())) << server->AllText();
  EXPECT_EQ(client->Code("TRD1", "right", "10.0.0.1"), kAccept) << server->AllText();
  EXPECT_EQ(client->Code("TRD1", "right", "10.7.1.1"), kLockOut);
  EXPECT_EQ(client->Code("TRD1", "right", "10.7.0.1"), kLockOut);
  ASSERT_NO_FATAL_FAILURE(lockOutEverywhereElse("MGR1", "10.6.0."));
  EXPECT_EQ(client->Code("MGR1", "right", "10.0.0.5"), kAccept) << server->AllText();
  for (int k = 0; k < 3; ++k) EXPECT_EQ(client->Code("TRD1", "wrong", "10.0.0.1"), kReject) << k;
  EXPECT_EQ(client->Code("TRD1", "right", "10.0.0.1"), kLockOut);
  client->session.Close();
  const kx_test::ChildEnd end = server->Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server->AllText();
}

// One client's wrong passwords, one at each of 64 made-up addresses of 313 real accounts (20,032
// logins), fill the known accounts' 20,000 places: the failures it sends past them are answered
// as locked out, as is a trader it never named at an address of its own (a count the server
// cannot keep fails closed); where that trader had logged in before, its right password is still
// accepted. The server's clock runs at the wall clock's pace, so that no count ages meanwhile.
TEST_F(VelmservLoginTest, OneClientFillingTheKnownAccountsLeavesOpenWhereATraderLoggedIn) {
  constexpr int kFillers = 313;
  std::vector<std::string> accounts = kAccounts;
  for (int i = 0; i < kFillers; ++i) accounts.push_back("MEM1GRPF" + std::to_string(i) + ":right");
  pamEnvironment = kx_test::PamMatrixEnvironment(pamDir.Path(), accounts);
  ASSERT_NO_FATAL_FAILURE(StartLocalServer("", {}, 1));
  EXPECT_EQ(client->Code("TRD1", "right", "10.0.0.1"), kAccept) << server->AllText();
  client->ReuseEncipheredPasswords();
  const size_t places = kx_core_ns::kMaxPlacesPerAccount;
  // One account's addresses at a time, all its answers awaited: the server decides 99 at once.
  std::map<int32_t, size_t> codes;
  for (int f = 0; f < kFillers; ++f) {
    const size_t before = client->Replies();
    const std::string trader = "F" + std::to_string(f);
    for (size_t i = 0; i < places; ++i) {
      const std::string address = "10.8." + std::to_string(i) + ".1";
      client->Login("MEM1", "GRP", trader.c_str(), "", address.c_str());
    }
    ASSERT_TRUE(WaitUntil([&] { return client->Replies() >= before + places; })) << f;
  }
  client->ForgetUnanswered();
  for (const LoginAnswer& answer : client->On(client->ReplySubject()))
    if (answer.trader.starts_with("MEM1GRPF")) ++codes[answer.code];
  const size_t sent = kFillers * places;
  // Logins decided at once as the last places went passed the place check before the table was
  // full: their wrong passwords are answered as such, uncounted.
  EXPECT_GE(codes[kReject], kx_core_ns::kMaxKnownAccounts) << server->AllText();
  EXPECT_LT(codes[kReject], kx_core_ns::kMaxKnownAccounts + places);
  EXPECT_EQ(codes[kReject] + codes[kLockOut], sent);
  EXPECT_EQ(client->Code("TRD1", "right", "10.0.0.2"), kLockOut);
  EXPECT_EQ(client->Code("TRD1", "right", "10.0.0.1"), kAccept) << server->AllText();
  client->session.Close();
  const kx_test::ChildEnd end = server->Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server->AllText();
}

// One program sends made-up names from fresh addresses at 60 a second, each refused about 2 s
// later, and account lists of 500 made-up lock-outs at 20 a second that this server never asked
// for: a trader logging in meanwhile with the right password, 12 times from fresh addresses, is
// answered each time before the refusal of the made-up name sent just before it (the fault held
// them behind the refusals' 2 s and more). The order, not a time, is checked: on a loaded machine
// both answers slow down alike, while a login held behind the refusals comes after them.
TEST_F(VelmservLoginTest, MadeUpLoginsAndUnaskedListsLeaveATradersLoginsAnsweredBeforeTheRefusals) {
  kx_test::TempDir delayedPam;
  pamEnvironment = kx_test::PamMatrixEnvironment(delayedPam.Path(), kAccounts, "velmserv", 2000000);
  kx_test::KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  UseDaemon(daemon);
  ServerRun server(daemon, daemon.ConfigPort(), kOnLoopback);
  Prepare(server);
  ReadParametersAs(server);
  LoginClient client(Address("127.0.0.1"));
  ASSERT_TRUE(client.Open());
  ScriptedSession peer;
  ASSERT_TRUE(peer.Open({}));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(client.WaitForServer(0, server.Pid())) << server.AllText();
  kx_stream_ns::QELmSender toInbox = peer.Session().CreateSender(client.Inbox());

  using Clock = std::chrono::steady_clock;
  const auto ownAddress = [](size_t i) { return "10.4.0." + std::to_string(i + 1); };
  // The joined trader of the made-up name sent just before each right login.
  std::vector<std::string> madeUpBefore;
  auto next = Clock::now();
  for (int tick = 0; tick < 360; ++tick) {  // six seconds at 60 a second
    const std::string member = "MU" + std::to_string(tick);
    const std::string address =
        "10.5." + std::to_string(tick / 200) + "." + std::to_string(tick % 200);
    client.Login(member.c_str(), "GRP", "TRD1", "guess", address.c_str());
    if (tick % 3 == 0) {
      kx_core_ns::Reply list =
          PeerAccounts(kx_stream_ns::KX_ACCOUNT_REPLY, tick * 500, tick * 500 + 500);
      toInbox.Send(list);
    }
    if (tick >= 120 && (tick - 120) % 20 == 0) {
      madeUpBefore.push_back(member + "GRPTRD1");
      client.Login("MEM1", "GRP", "TRD1", "right", ownAddress(madeUpBefore.size() - 1).c_str());
    }
    next += std::chrono::microseconds(1000000 / 60);
    std::this_thread::sleep_until(next);
  }
  ASSERT_EQ(madeUpBefore.size(), 12u);
  // Where each right login's answer, and the refusal sent just before it, stand in the order of
  // arrival (npos: not yet).
  std::vector<size_t> answered, refused;
  const auto placeAnswers = [&] {
    answered.assign(madeUpBefore.size(), std::string::npos);
    refused.assign(madeUpBefore.size(), std::string::npos);
    const std::vector<LoginAnswer> answers = client.On(client.ReplySubject());
    for (size_t at = 0; at < answers.size(); ++at) {
      for (size_t i = 0; i < madeUpBefore.size(); ++i) {
        if (answers[at].trader == "MEM1GRPTRD1" &&
            answers[at].client == Address(ownAddress(i).c_str()))
          answered[i] = std::min(answered[i], at);
        if (answers[at].trader == madeUpBefore[i]) refused[i] = std::min(refused[i], at);
      }
    }
    return std::count(answered.begin(), answered.end(), std::string::npos) == 0 &&
           std::count(refused.begin(), refused.end(), std::string::npos) == 0;
  };
  EXPECT_TRUE(WaitUntil(placeAnswers)) << server.AllText();
  for (size_t i = 0; i < madeUpBefore.size(); ++i) {
    EXPECT_NE(answered[i], std::string::npos) << i;
    EXPECT_LT(answered[i], refused[i]) << i;
  }
  peer.Close();
  client.session.Close();
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << server.AllText();
}

}  // namespace
