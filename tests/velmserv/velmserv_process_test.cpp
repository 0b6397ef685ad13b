// The velmserv program against a daemon stand-in, each run with its own configuration, log and
// data directories and registry file, on a clock run ten times faster (KX_SERVER_CLOCK_RATE):
// start-up lines, the status request at each tick and the status broadcast a second later as a
// scripted subscriber sees them, the stop on SIGTERM, the proxy-mode refusal and its allowance,
// and the pause after the daemon restarts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "config/cofrax_files.h"
#include "config/test/cofrax_fixture.h"
#include "messages/crypto/use_enhanced_dh_param.h"
#include "messages/server/core_diag.h"
#include "messages/server/dh_param.h"
#include "messages/server/login_req.h"
#include "messages/server/status_pkt.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_session.h"
#include "messaging/startup/kx_init.h"
#include "platform/registry.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/trader_limit.h"
#include "risk/trd_limit_header.h"
#include "server/core_diag_responder.h"
#include "server/server_timers.h"
#include "stream/carriers.h"
#include "stream/header.h"
#include "stream/sar_array.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
using kx_test::KxmdStandIn;
using kx_test::WaitUntil;
using namespace kx_velmserv_test;

constexpr const char* kServerAddress = "127.0.0.1";

using kx_test::FilesText;

// A daemon configuration port that answers every query with one proxy daemon.
class ProxyConfigPort {
 public:
  ProxyConfigPort() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~ProxyConfigPort() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    ::close(m_fd);
  }
  uint16_t Port() const { return m_port; }

 private:
  void Serve() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char buffer[256];
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 5000) > 0 && ::recv(client, buffer, sizeof buffer, 0) > 0) {
        static constexpr char kAnswer[] = "NumberOfDaemons=1\n";
        (void)!::send(client, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class VelmservProcessTest : public ::testing::Test {
 protected:
  // Sends the login of M1/G1/`trader` whose enciphered password carries checksum 12345, which
  // matches no parameters of the server: the password reaches the login service empty.
  void SendUndecipherableLogin(kx_stream_ns::QELmSender& sender, const char* trader) {
    kx_connectivity_ns::LoginData login;
    std::strcpy(login.memberId, "M1");
    std::strcpy(login.groupId, "G1");
    std::snprintf(login.traderId, sizeof login.traderId, "%s", trader);
    std::strcpy(login.passwd, "left-in-clear");
    const auto le32 = [](uint32_t v) {
      return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                         static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    login.m_encryptedData.push_back(le32(12345) + le32(16) + std::string(16, '\x5a') + le32(8) +
                                    std::string(8, '\x11'));
    kx_core_ns::Request request;
    request.header.trnCode = 10250;
    request.header.exchange = 0;
    request.SetPayload(&login, false);
    sender.SendWithReply(kx_stream_ns::QELmSubject(session->GetService(), "KXQEL.TEST.LOGIN.REPLY"),
                         request);
  }
  // The server's inbox, as a status broadcast after the first `seen` names it.
  kx_stream_ns::QELmSubject ServerInbox(const ServerRun& server, size_t seen = 0) {
    kx_stream_ns::QELmSubject inbox;
    EXPECT_TRUE(WaitUntil([&] {
      const auto status = subscriber.On("KXQEL.SrvSts.0", 18005);
      if (status.size() <= seen || !status.back().replySubject.IsSet()) return false;
      inbox = status.back().replySubject;
      return true;
    })) << server.AllText();
    return inbox;
  }
  void SetUp() override {
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    ::setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon.Port()).c_str(), 1);
    ::setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
    ::setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
  }
  // The scripted subscriber: this process's own session on the three status subjects, on the
  // messaging service of the sample configuration, as the server's.
  void Subscribe(const std::vector<std::string>& more = {}) {
    kxm::KXMStartParams params;
    ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
    session = std::make_unique<kx_stream_ns::QELmSession>("", "7500", "ignored", 0);
    std::vector<std::string> subjects = {"_LOCAL.KXQEL.SrvSts", "KXQEL.SrvSts.>",
                                         "_LOCAL.KXQEL.SS.FB."};
    subjects.insert(subjects.end(), more.begin(), more.end());
    for (const std::string& subject : subjects)
      ASSERT_NE(session->CreateListener(subject, subscriber).Entry(), nullptr) << subject;
    loop = std::thread([s = session.get()] { kx_stream_ns::QELmSession::Run(s); });
    ASSERT_TRUE(WaitUntil([&] { return session->GetReceiver()->ReceiveLoopThreadId() != 0; }));
  }
  void TearDown() override {
    if (session) {
      subscriber.CloseAndWait(true);
      session->Stop();
      if (loop.joinable()) loop.join();
    }
  }

  KxmdStandIn daemon;
  kx_stream_ns::detail::QELmFiniHelper library;
  std::unique_ptr<kx_stream_ns::QELmSession> session;
  std::thread loop;
  Subscriber subscriber;
};

TEST_F(VelmservProcessTest, StartsBroadcastsItsStatusAfterEachTickAndStopsOnSigterm) {
  Subscribe();
  // No served exchange: the server stays "starting" (18) and broadcasts for exchange 0.
  ServerRun server(daemon, daemon.ConfigPort(),
                   {{"Cofrax.Core.Velm.VelmServer.ServedExchanges", ""}});
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(server.WaitForLine("Waiting 0 seconds for networking to initialize"));
  EXPECT_TRUE(server.WaitForLine("Process ID: " + std::to_string(server.Pid())));
  // The main log's writer may lag the console by a line or two.
  EXPECT_TRUE(WaitUntil([&] { return server.MainLog().find("Starting up") != std::string::npos; }))
      << server.AllText();
  const std::string main = server.MainLog();
  EXPECT_NE(main.find("Waiting 0 seconds for networking to initialize"), std::string::npos) << main;
  EXPECT_NE(main.find("Process ID: " + std::to_string(server.Pid())), std::string::npos) << main;
  EXPECT_NE(main.find("Starting up"), std::string::npos) << main;
  EXPECT_TRUE(server.WaitForLine("Ready to run, completing initialization")) << server.AllText();

  // Two status cycles: the request at the tick, the broadcast a second (of the clock) later.
  ASSERT_TRUE(WaitUntil([&] { return subscriber.On("KXQEL.SrvSts.0", 18005).size() >= 2; }))
      << server.AllText();
  const auto requests = subscriber.On("_LOCAL.KXQEL.SrvSts", 18000);
  const auto broadcasts = subscriber.On("KXQEL.SrvSts.0", 18005);
  ASSERT_GE(requests.size(), 2u);
  const Seen& status = broadcasts[0];
  EXPECT_EQ(status.exchange, 0);
  EXPECT_EQ(status.nElements, 1);
  EXPECT_EQ(status.trnNumber, 0);  // not serving: no configuration revision offered
  EXPECT_EQ(status.version, "VelmServVRMF=7.17.72.40");
  ASSERT_EQ(status.packets.size(), 1u);
  EXPECT_EQ(status.packets[0].status, 18);
  EXPECT_EQ(status.packets[0].serverCode, 7u);
  EXPECT_EQ(status.packets[0].pid, static_cast<uint32_t>(server.Pid()));
  EXPECT_EQ(status.packets[0].updateCounter, 1u);
  EXPECT_EQ(status.packets[0].seq, 1u);
  EXPECT_EQ(status.packets[0].statusFlags, 8u);
  // The broadcast follows its request (one clock second later; both are timed on arrival, where
  // a busy machine's delivery delays can take up any part of that second, so only the order is
  // checked).
  EXPECT_GE(broadcasts[0].at, requests[0].at);
  const auto feedback = subscriber.On("_LOCAL.KXQEL.SS.FB.", 18005);
  ASSERT_FALSE(feedback.empty());
  EXPECT_EQ(feedback[0].version, "VelmServVRMF=7.17.72.40");

  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
      << "signal " << end.m_signal << " exit " << end.m_exitCode << "\n"
      << server.AllText();
  const std::string text = server.AllText();
  EXPECT_NE(text.find("Login session shutdown"), std::string::npos) << text;
  EXPECT_NE(server.MainLog().find("VelmServ is exiting"), std::string::npos) << text;
  EXPECT_NE(FilesText(server.Logs(), "KX_").find("VelmServ is exiting"), std::string::npos);
}

TEST_F(VelmservProcessTest, ADaemonInProxyModeEndsTheStartUnlessAllowed) {
  ProxyConfigPort proxy;
  ASSERT_NE(proxy.Port(), 0);
  {
    ServerRun server(daemon, proxy.Port());
    ASSERT_TRUE(server.Start());
    const kx_test::ChildEnd end = server.Wait();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
        << kx_test::DescribeEnd(end) << "\n"
        << server.AllText();
    const std::string text = server.AllText();
    EXPECT_NE(text.find("KXM is configured for proxy mode."), std::string::npos) << text;
    EXPECT_NE(text.find("KXM is running in proxy mode, exiting Velmserv."), std::string::npos);
    EXPECT_EQ(text.find("Ready to run"), std::string::npos);
  }
  {
    ServerRun server(daemon, proxy.Port(),
                     {{"Cofrax.Core.Velm.VelmServer.AllowRemoteProxyDaemon", "true"}});
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.WaitForLine("Ready to run, completing initialization")) << server.AllText();
    EXPECT_EQ(server.AllText().find("exiting Velmserv"), std::string::npos);
    const kx_test::ChildEnd end = server.Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
        << "signal " << end.m_signal << " exit " << end.m_exitCode << "\n"
        << server.AllText();
  }
}

// The status requests and broadcasts pause from the disconnection until the start-up completes
// again, and then resume.
TEST_F(VelmservProcessTest, AfterADaemonRestartTheServerWaitsTheStartDelayAgain) {
  ServerRun server(daemon, daemon.ConfigPort());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLine("Ready to run, completing initialization")) << server.AllText();
  ASSERT_TRUE(daemon.Restart());
  ASSERT_NO_FATAL_FAILURE(Subscribe());
  EXPECT_TRUE(server.WaitForLine("Received DaemonDisconnected advisory, shutting down timers"))
      << server.AllText();
  ASSERT_TRUE(server.WaitForLine("Received DaemonConnected advisory, restarting WatchDog timer"))
      << server.AllText();
  ASSERT_TRUE(server.WaitForMainLogLine("Ready to run, completing initialization", 2))
      << server.AllText();
  // 15 s of the server's clock, which runs ten times faster than the wall clock, lie between
  // the reconnection and the second completion in the log's own times; the deadline is kept in
  // whole seconds, so up to one of them may already have passed at the reconnection.
  const std::string main = server.MainLog();
  const int64_t connected =
      LineTimeMs(main, "Received DaemonConnected advisory, restarting WatchDog timer", 1);
  const int64_t ready = LineTimeMs(main, "Ready to run, completing initialization", 2);
  ASSERT_GE(connected, 0) << main;
  ASSERT_GE(ready, 0) << main;
  EXPECT_GE(ready - connected, 14000 / kClockRate - 50) << main;
  // Nothing of the status cycle went out between the reconnection and the completion (the
  // watchdog ticks twice in that time); the broadcast then resumes. Receipt times are taken on
  // the log's clock, as milliseconds of the day.
  ASSERT_TRUE(WaitUntil([&] { return !subscriber.On("KXQEL.SrvSts.0", 18005).empty(); }))
      << server.AllText();
  const auto msOfDay = [](std::chrono::steady_clock::time_point at) {
    const auto wall = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - at);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() %
        1000;
    return ((static_cast<int64_t>(local.tm_hour) * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 +
           ms;
  };
  for (const auto& [subject, code] :
       {std::pair{"KXQEL.SrvSts.0", 18005}, std::pair{"_LOCAL.KXQEL.SrvSts", 18000}}) {
    for (const Seen& seen : subscriber.On(subject, code)) {
      int64_t at = msOfDay(seen.at);
      if (at < ready - 12 * 3600 * 1000) at += 24 * 3600 * 1000;  // received past midnight
      EXPECT_GE(at, ready) << subject << " " << code << " before the completion";
    }
  }
  const std::string text = server.AllText();
  EXPECT_NE(text.find("Login session disconnect (implied)"), std::string::npos) << text;
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
      << kx_test::DescribeEnd(end) << "\n"
      << server.AllText();
}

// The console line just before the first CRITICAL line; empty when there is none.
std::string LineBeforeCritical(const std::string& console) {
  const size_t critical = console.find("| CRITICAL ERROR |");
  if (critical == std::string::npos) return {};
  const size_t end = console.rfind('\n', critical);
  if (end == std::string::npos || end == 0) return {};
  const size_t begin = console.rfind('\n', end - 1);
  return console.substr(begin == std::string::npos ? 0 : begin + 1,
                        end - (begin == std::string::npos ? 0 : begin + 1));
}

// A damaged configuration or settings file ends the start with its one CRITICAL line and a
// non-zero status: the process exits cleanly, it does not crash. The line just before it names
// the damaged file, a configuration file with the parser's position.
TEST_F(VelmservProcessTest, ADamagedConfigurationOrSettingsFileEndsTheStartWithoutACrash) {
  std::mt19937 bytes(66);
  std::string random(3000, '\0');
  for (char& c : random) c = static_cast<char>(bytes());
  for (const char* file : {"config/cofrax.xml", "config/cofrax_local.xml", "registry.ini"}) {
    for (const char* damage : {"empty", "cut", "random"}) {
      ServerRun server(daemon, daemon.ConfigPort());
      const fs::path path = server.dir.Path() / file;
      const std::string whole = kx_test::ReadText(path);
      ASSERT_FALSE(whole.empty()) << file;
      const std::string text = std::string(damage) == "empty" ? ""
                               : std::string(damage) == "cut" ? whole.substr(0, whole.size() / 2)
                                                              : random;
      kx_test::WriteText(path, text);
      ASSERT_TRUE(server.Start());
      const kx_test::ChildEnd end = server.Wait();
      const std::string all = server.AllText();
      EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode != 0)
          << file << " " << damage << ": signal " << end.m_signal << " exit " << end.m_exitCode
          << "\n"
          << all;
      EXPECT_NE(all.find("CRITICAL"), std::string::npos) << file << " " << damage << "\n" << all;
      EXPECT_EQ(all.find("Ready to run"), std::string::npos) << file << " " << damage;
      const std::string before = LineBeforeCritical(kx_test::ReadText(server.dir.File("stderr")));
      EXPECT_NE(before.find(path.string()), std::string::npos) << file << " " << damage << "\n"
                                                               << all;
      if (path.extension() == ".xml") {
        EXPECT_TRUE(before.find(", line ") != std::string::npos &&
                    before.find(", column ") != std::string::npos)
            << file << " " << damage << "\n"
            << before;
      }
    }
  }
}

// A data folder the server cannot write is said at the start, not first when a change fails. As
// root, which any folder's mode lets write, the folder is mounted read-only for the server alone.
TEST_F(VelmservProcessTest, AReadOnlyDataFolderIsSaidAtTheStart) {
  ServerRun server(daemon, daemon.ConfigPort());
  const std::string line = "The data folder " + server.Data().string();
  const kx_test::ChildEnd run = kx_test::RunInChild([&] {
    const std::string data = server.Data().string();
    if (::geteuid() != 0) {
      fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
    } else if (::unshare(CLONE_NEWNS) != 0 ||
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
               ::mount(nullptr, data.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
                   0) {
      ::_exit(2);
    }
    if (!server.Start()) ::_exit(3);
    const bool said = server.WaitForLine(line);
    server.Stop();
    ::_exit(said ? 0 : 4);
  });
  fs::permissions(server.Data(), fs::perms::owner_all);
  EXPECT_TRUE(run.m_finished && run.m_exitCode == 0) << run.m_exitCode << "\n" << server.AllText();
  EXPECT_EQ(Occurrences(server.MainLog(), line), 1u) << server.AllText();
}

// The watchdog, which acts on a stop request, does not run while the daemon is away: a server
// whose daemon has gone still ends on SIGTERM, through the normal end of its loop, and shuts
// its login session down on the way.
TEST_F(VelmservProcessTest, AServerWhoseDaemonIsGoneStillStopsOnSigterm) {
  ServerRun server(daemon, daemon.ConfigPort());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLine("Ready to run, completing initialization")) << server.AllText();
  daemon.Kill();
  ASSERT_TRUE(server.WaitForLine("Received DaemonDisconnected advisory, shutting down timers"))
      << server.AllText();
  ::kill(server.Pid(), SIGTERM);
  const kx_test::ChildEnd end = server.Wait();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
      << "signal " << end.m_signal << " exit " << end.m_exitCode << "\n"
      << server.AllText();
  EXPECT_TRUE(server.WaitForLine("VelmServ is exiting")) << server.AllText();
  EXPECT_EQ(Occurrences(FilesText(server.Logs(), "KX_"), "Login session shutdown"), 1u)
      << server.AllText();
}

// A port of this host that refuses connections while the object lives: bound, never listened
// on, so that no other process (another test's daemon) can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      m_port = ntohs(address.sin_port);
  }
  ~RefusingPort() {
    if (m_fd >= 0) ::close(m_fd);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t Port() const { return m_port; }

 private:
  int m_fd;
  uint16_t m_port = 0;
};

// A server whose daemon is gone as it starts cannot start its messaging library: it ends with
// a line saying so and a failure status, not by abort with a crash report.
TEST_F(VelmservProcessTest, AServerWhoseDaemonIsGoneAtItsStartFailsWithAStatusNotACrash) {
  // Ports no daemon answers at (a killed daemon's could be taken by another test's).
  const RefusingPort requests, config;
  ASSERT_NE(requests.Port(), 0);
  ASSERT_NE(config.Port(), 0);
  ServerRun server(daemon, config.Port());
  server.AddEnvironment("KXM_SMQ_REQUEST_PORT=" + std::to_string(requests.Port()));
  ASSERT_TRUE(server.Start());
  const kx_test::ChildEnd end = server.Wait();
  const std::string all = server.AllText();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode != 0)
      << kx_test::DescribeEnd(end) << "\n"
      << all;
  EXPECT_NE(all.find("ended by an exception: KX::Context failed in KX::Init"), std::string::npos)
      << all;
  for (const auto& entry : fs::directory_iterator(server.Logs()))
    EXPECT_EQ(entry.path().filename().string().find("mdmp"), std::string::npos) << entry.path();
}

// A stop that comes while the messaging library still moves to the daemon's new pool (its
// receivers already told the daemon is back) ends with status 0: the library's reconnection does
// not go on while the process's statics are destroyed. The reconnection's last steps take up to
// about a second after that line, and a fast clock makes the watchdog act on the stop within
// 70 ms; a few rounds make sure one stop lands inside those steps.
TEST_F(VelmservProcessTest, AStopRightAfterTheDaemonCameBackEndsWithStatusZero) {
  ServerRun server(daemon, daemon.ConfigPort(), {}, {}, 100);
  constexpr const char* kReady = "Ready to run, completing initialization";
  constexpr const char* kConnected = "Received DaemonConnected advisory, restarting WatchDog timer";
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A round may have completed the start-up again before its stop: lines are counted from here.
    const std::string before = server.MainLog();
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitReady(Occurrences(before, kReady) + 1)) << server.AllText();
    ASSERT_TRUE(daemon.Restart());
    ASSERT_TRUE(server.WaitForMainLogLine(kConnected, Occurrences(before, kConnected) + 1))
        << server.AllText();
    const kx_test::ChildEnd end = server.Stop();
    ASSERT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
        << kx_test::DescribeEnd(end) << "\n"
        << server.AllText();
  }
}

// The daemon and the server on the files of etc/ as shipped, with only their folders set: the
// server finds the daemon on the ports those files name and completes its start-up. They run in
// a network namespace of their own, so that the fixed ports are theirs alone.
TEST(ShippedFiles, TheDaemonAndTheServerOnTheSampleFilesReachReadyToRun) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  kx_test::TwoHosts hosts;
  // Whatever still runs when the test ends (server first) is killed before the hosts go.
  struct Children {
    pid_t server = -1, kxmd = -1;
    static void End(pid_t& pid, int signal) {
      if (pid <= 0) return;
      ::kill(pid, signal);
      kx_test::WaitChild(pid, std::chrono::seconds(60));
      pid = -1;
    }
    ~Children() {
      End(server, SIGKILL);
      End(kxmd, SIGKILL);
    }
  } children;
  ASSERT_TRUE(hosts.Ready()) << hosts.Error();
  kx_test::TempDir dir;
  const fs::path etc = KX_ETC_DIR;
  for (const char* folder : {"config", "logs", "data", "locks"})
    fs::create_directories(dir.Path() / folder);
  fs::copy_file(etc / "cofrax.xml", dir.Path() / "config/cofrax.xml");
  fs::copy_file(etc / "cofrax.dtd", dir.Path() / "config/cofrax.dtd");
  std::string local = kx_test::ReadText(etc / "cofrax_local.xml");
  const size_t end = local.rfind("</config-values>");
  ASSERT_NE(end, std::string::npos);
  local.insert(end, cofrax_test::Value("Cofrax.Core.LogfileDir", dir.File("logs")) +
                        cofrax_test::Value("Cofrax.Core.DatfileDir", dir.File("data")) +
                        cofrax_test::Value("Cofrax.Core.Velm.ConfigDir", dir.File("config")));
  kx_test::WriteText(dir.Path() / "config/cofrax_local.xml", local);
  kx_test::WriteText(dir.Path() / "registry.ini",
                     "[Software\\Norvale\\Cofrax]\nFileLocation=sz:\"" + dir.File("config") +
                         "\"\n[Software\\Norvale\\services]\n");

  const pid_t kxmd = children.kxmd = hosts.Spawn(
      0,
      {kx_test::KxmdPath(), "NOSVC", "--config=" + (etc / "kxmd.cfg").string(),
       "--log-dir=" + dir.File("logs"), "--syslog=false", "--state-file=" + dir.File("kxmd.state")},
      {"KXM_SMQ_REQUEST_PORT", "NOTIFY_SOCKET"}, dir.File("kxmd.out"), dir.File("kxmd.err"));
  ASSERT_GT(kxmd, 0);
  ASSERT_TRUE(WaitUntil([&] {
    return kx_test::ReadText(dir.File("kxmd.state")).find("pool=") != std::string::npos;
  })) << kx_test::FilesText(dir.Path() / "logs", "kxmd");
  const pid_t server = children.server =
      hosts.Spawn(0, {KX_VELMSERV_PATH, "NOSVC"},
                  {"KX_REGISTRY_FILE=" + dir.File("registry.ini"),
                   "KX_LOCK_DIR=" + dir.File("locks"), "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests",
                   "KX_SERVER_CLOCK_RATE=" + std::to_string(kClockRate), "KXM_SMQ_REQUEST_PORT",
                   "NOTIFY_SOCKET"},
                  dir.File("server.out"), dir.File("server.err"));
  ASSERT_GT(server, 0);
  auto text = [&] {
    return FilesText(dir.Path() / "logs", "VELMSERVER_") + FilesText(dir.Path() / "logs", "KX_") +
           kx_test::ReadText(dir.File("server.err"));
  };
  EXPECT_TRUE(WaitUntil([&] {
    return text().find("Ready to run, completing initialization") != std::string::npos;
  })) << text();
  EXPECT_EQ(text().find("proxy mode"), std::string::npos) << text();
  ::kill(server, SIGTERM);
  const kx_test::ChildEnd serverEnd = kx_test::WaitChild(server, std::chrono::seconds(60));
  children.server = -1;
  EXPECT_TRUE(serverEnd.m_finished && !serverEnd.m_signalled && serverEnd.m_exitCode == 0)
      << text();
  Children::End(children.kxmd, SIGTERM);
}

// The command of scripts/run on a build folder holding this build's programs. The script gets
// a hang-up when the test ends, however it ends (an interrupted `make test` kills it), and then
// stops the server and the daemon as a closed terminal makes it do.
std::vector<std::string> SampleRunCommand(const kx_test::TempDir& build) {
  fs::create_symlink(KX_VELMSERV_PATH, build.Path() / "velmserv");
  fs::create_symlink(kx_test::KxmdPath(), build.Path() / "kxmd");
  return {"/usr/bin/setpriv", "--pdeathsig", "HUP",
          (fs::path(KX_ETC_DIR).parent_path() / "scripts/run").string(), build.Path().string()};
}

namespace {

// A process that has ended: gone, or a zombie that nobody waits for (the daemon of a killed
// script belongs to whoever adopts it).
bool ProcessEnded(pid_t pid) { return !kx_test::ProcessRuns(pid); }

// The server of the latest run: the process id its log gives; -1 before it has logged it.
pid_t ServerPid(const fs::path& logs) {
  const std::string text = FilesText(logs, "VELMSERVER_");
  const size_t at = text.rfind("Process ID: ");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(text.c_str() + at + 12));
}

pid_t StatePid(const fs::path& stateFile) {
  const std::string state = kx_test::ReadText(stateFile);
  const size_t pid = state.find("pid=");
  return pid == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(state.c_str() + pid + 4));
}

}  // namespace

// The sample run in a network namespace of its own (host 0 of the two hosts), on a build folder
// holding this build's programs; the run keeps its logs in the folder's "run/logs".
class SampleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_SKIP_UNLESS_TWO_HOSTS();
    ASSERT_TRUE(hosts.Ready()) << hosts.Error();
    command = SampleRunCommand(build);
  }
  // The server's clock runs fast; the daemon port and the notify socket of the test's own
  // environment are removed, so the run takes what the shipped files name.
  static std::vector<std::string> Environment() {
    return {"KX_SERVER_CLOCK_RATE=" + std::to_string(kClockRate), "KXM_SMQ_REQUEST_PORT",
            "NOTIFY_SOCKET"};
  }
  // Starts the run in a process group of its own, as a terminal's foreground job is, with its
  // output in `name`.out and `name`.err of the build folder.
  pid_t StartRun(const std::string& name) const {
    return kx_test::SpawnProgram(hosts.InHost(0, command), Environment(), build.File(name + ".out"),
                                 build.File(name + ".err"), true);
  }
  std::string ServerText() const { return FilesText(logs, "VELMSERVER_"); }
  // How many runs' servers have completed their start-up in this build folder.
  size_t ReadyRuns() const {
    return Occurrences(ServerText(), "Ready to run, completing initialization");
  }

  kx_test::TwoHosts hosts;
  kx_test::TempDir build;
  const fs::path logs = build.Path() / "run/logs";
  std::vector<std::string> command;
};

// The console shows each line once, the run's own files cause no error before the server is
// ready, and Ctrl-C stops both programs.
TEST_F(SampleRun, TheSampleRunShowsEachLineOnceAndStopsOnInterrupt) {
  pid_t run =
      hosts.Spawn(0, command, Environment(), build.File("console.out"), build.File("console.err"));
  ASSERT_GT(run, 0);
  const bool ready = WaitUntil([&] { return ReadyRuns() > 0; });
  // Ctrl-C again and again until the run ends, as an impatient user does: none after the first
  // cuts the stop short, both programs are still waited for.
  ::kill(run, SIGINT);
  WaitUntil([&] { return ProcessEnded(run) || (::kill(run, SIGINT), false); });
  const kx_test::ChildEnd end = kx_test::WaitChild(run, std::chrono::seconds(60));
  if (!end.m_finished) ::kill(run, SIGKILL);
  const std::string console = kx_test::ReadText(build.File("console.out"));
  ASSERT_TRUE(ready) << console << kx_test::ReadText(build.File("console.err"));
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
      << "signal " << end.m_signal << " exit " << end.m_exitCode << "\n"
      << kx_test::ReadText(build.File("console.err"));

  // Every line comes once, the server's last one too, which it writes to both of its logs.
  // Nothing is logged as an error before the server is ready (lines of the same day, so their
  // times compare as text; the two logs reach the console in either order).
  const size_t readyAt = console.find("Ready to run, completing initialization");
  ASSERT_NE(readyAt, std::string::npos) << console;
  const size_t readyLine = console.rfind('\n', readyAt) + 1;  // npos + 1 is the first line
  const std::string readyTime = console.substr(readyLine, 23);
  std::map<std::string, int> seen;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    ++seen[line];
    if (line.find("| ERROR |") != std::string::npos) {
      EXPECT_GE(line.substr(0, 23), readyTime) << line;
    }
  }
  for (const auto& [line, times] : seen) EXPECT_EQ(times, 1) << line;
  EXPECT_EQ(console.find("Unable to open the registry key"), std::string::npos) << console;
  EXPECT_NE(console.find("VelmServ is exiting"), std::string::npos) << console;
  // The daemon was stopped and waited for before the script ended.
  const std::string state = kx_test::ReadText(logs / "kxmd.state");
  const size_t pid = state.find("pid=");
  ASSERT_NE(pid, std::string::npos) << state;
  EXPECT_NE(::kill(std::atoi(state.c_str() + pid + 4), 0), 0);
}

// A program started as a terminal starts it: the session leader of a new pseudo-terminal, its
// output read off the terminal until it closes. Ctrl-C is typed into the terminal; closing the
// terminal hangs it up, as closing a terminal window does.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::vector<std::string> args = argv, env = environment;
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argp.push_back(nullptr);
    envp.push_back(nullptr);
    m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
    if (m_pid == 0) {
      ::execvpe(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    if (m_pid > 0) m_reader = std::thread([this] { Read(); });
  }
  ~TerminalRun() {
    if (m_pid > 0 && !m_ended) {
      ::kill(m_pid, SIGKILL);
      kx_test::WaitChild(m_pid, std::chrono::seconds(10));
    }
    Close();
  }
  pid_t Pid() const { return m_pid; }
  void Type(const std::string& keys) const {
    if (::write(m_master, keys.data(), keys.size()) < 0) std::perror("write");
  }
  // Stops reading and closes the terminal's master side, which hangs the terminal up.
  void Close() {
    if (m_reader.joinable()) {
      m_stop = true;
      m_reader.join();
    }
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
  }
  kx_test::ChildEnd Wait(std::chrono::seconds deadline) {
    const kx_test::ChildEnd end = kx_test::WaitChild(m_pid, deadline);
    m_ended = end.m_finished;
    return end;
  }
  std::string Output() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_output;
  }

 private:
  // The terminal's output is read all along: a terminal nobody reads holds up its writers.
  void Read() {
    char buffer[4096];
    while (!m_stop) {
      pollfd p{m_master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(m_master, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(m_lock);
      m_output.append(buffer, static_cast<size_t>(n));
    }
  }

  int m_master = -1;
  pid_t m_pid = -1;
  bool m_ended = false;
  std::atomic<bool> m_stop{false};
  std::thread m_reader;
  mutable std::mutex m_lock;
  std::string m_output;
};

// `make run` in a terminal, on a make file whose run recipe is the Makefile's: Ctrl-C ends it
// with the run's status (the server's, 0 after a clean stop), not as an interrupted make; and a
// terminal closed under it, where make leads the session and only make is hung up, stops the
// server and the daemon all the same.
TEST_F(SampleRun, TheSampleRunUnderMakeOnATerminalEndsWithItsStatusAndStopsWhenTheTerminalCloses) {
  kx_test::WriteText(build.File("Makefile"), "run:\n\t@" + command[3] + " " + command[4] + "\n");
  const char* path = std::getenv("PATH");
  const std::vector<std::string> environment{
      "KX_SERVER_CLOCK_RATE=" + std::to_string(kClockRate),
      "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"), "TERM=dumb"};
  const std::vector<std::string> make =
      hosts.InHost(0, {"make", "--no-print-directory", "-f", build.File("Makefile"), "run"});

  {
    TerminalRun run(make, environment);
    ASSERT_GT(run.Pid(), 0);
    const bool ready = WaitUntil([&] { return ReadyRuns() == 1; });
    run.Type("\x03");
    const kx_test::ChildEnd end = run.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(ready) << run.Output();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
        << "signal " << end.m_signal << " exit " << end.m_exitCode << "\n"
        << run.Output();
    EXPECT_NE(run.Output().find("VelmServ is exiting"), std::string::npos) << run.Output();
    EXPECT_TRUE(ProcessEnded(StatePid(logs / "kxmd.state")));
  }

  TerminalRun run(make, environment);
  ASSERT_GT(run.Pid(), 0);
  ASSERT_TRUE(WaitUntil([&] { return ReadyRuns() == 2; })) << run.Output();
  const pid_t daemon = StatePid(logs / "kxmd.state"), server = ServerPid(logs);
  ASSERT_GT(daemon, 0);
  ASSERT_GT(server, 0);
  run.Close();
  const bool ended = WaitUntil([&] { return ProcessEnded(server) && ProcessEnded(daemon); });
  if (!ended) {
    ::kill(server, SIGKILL);
    ::kill(daemon, SIGKILL);
  }
  EXPECT_TRUE(ended) << ServerText();
  EXPECT_TRUE(run.Wait(std::chrono::seconds(60)).m_finished);
}

// A closed terminal under scripts/run: the hang-up reaches the script and the server, which
// stops with its last lines, and the script is killed before it can stop the daemon, which
// stops by itself all the same. The next run starts a daemon of its own, and a run whose
// server fails at start fails with the server's status.
TEST_F(SampleRun, TheSampleRunLeavesNothingRunningWhenItsTerminalHangsUp) {
  const pid_t first = StartRun("first");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitUntil([&] { return ReadyRuns() == 1; }))
      << ServerText() << kx_test::ReadText(build.File("first.err"));
  const pid_t firstDaemon = StatePid(logs / "kxmd.state"), firstServer = ServerPid(logs);
  ASSERT_GT(firstDaemon, 0);
  ASSERT_GT(firstServer, 0);
  ::kill(-first, SIGHUP);
  ::kill(first, SIGKILL);
  kx_test::WaitChild(first, std::chrono::seconds(60));
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(firstDaemon); })) << FilesText(logs, "kxmd");
  EXPECT_TRUE(WaitUntil([&] { return Occurrences(ServerText(), "VelmServ is exiting") == 1; }))
      << ServerText();
  // The next run starts once the last program of this one has ended.
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(firstServer); }));

  const pid_t second = StartRun("second");
  ASSERT_GT(second, 0);
  const bool ready = WaitUntil([&] { return ReadyRuns() == 2; });
  const pid_t secondDaemon = StatePid(logs / "kxmd.state");
  ::kill(second, SIGINT);
  const kx_test::ChildEnd end = kx_test::WaitChild(second, std::chrono::seconds(60));
  ASSERT_TRUE(ready) << ServerText() << kx_test::ReadText(build.File("second.err"));
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << ServerText();
  EXPECT_GT(secondDaemon, 0);
  EXPECT_NE(secondDaemon, firstDaemon);
  EXPECT_TRUE(ProcessEnded(secondDaemon));

  // A server that cannot start: the run ends with its status and stops the daemon.
  fs::remove(build.Path() / "velmserv");
  fs::create_symlink("/bin/false", build.Path() / "velmserv");
  const pid_t failing = StartRun("failing");
  ASSERT_GT(failing, 0);
  const kx_test::ChildEnd failed = kx_test::WaitChild(failing, std::chrono::seconds(60));
  EXPECT_TRUE(failed.m_finished && !failed.m_signalled && failed.m_exitCode == 1)
      << kx_test::ReadText(build.File("failing.err"));
  const pid_t thirdDaemon = StatePid(logs / "kxmd.state");
  EXPECT_NE(thirdDaemon, secondDaemon);
  EXPECT_TRUE(thirdDaemon > 0 && ProcessEnded(thirdDaemon))
      << kx_test::ReadText(build.File("failing.err"));
}

// A run killed outright takes its server and its daemon with it; while they live, another run
// of the same folder refuses to start, and once they have ended the next one starts.
TEST_F(SampleRun, TheSampleRunKilledLeavesNothingRunningAndNoRunStartsBesideIt) {
  const pid_t first = StartRun("first");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitUntil([&] { return ReadyRuns() == 1; }))
      << ServerText() << kx_test::ReadText(build.File("first.err"));
  const pid_t server = ServerPid(logs), daemon = StatePid(logs / "kxmd.state");
  ASSERT_GT(server, 0);
  ASSERT_GT(daemon, 0);

  const kx_test::ChildEnd beside = kx_test::WaitChild(StartRun("beside"), std::chrono::seconds(60));
  EXPECT_TRUE(beside.m_finished && beside.m_exitCode == 1);
  EXPECT_NE(kx_test::ReadText(build.File("beside.err")).find("is still running"), std::string::npos)
      << kx_test::ReadText(build.File("beside.err"));
  EXPECT_FALSE(ProcessEnded(server));
  EXPECT_EQ(StatePid(logs / "kxmd.state"), daemon);

  ::kill(first, SIGKILL);
  kx_test::WaitChild(first, std::chrono::seconds(60));
  const bool ended = WaitUntil([&] { return ProcessEnded(server) && ProcessEnded(daemon); });
  if (!ended) {
    ::kill(server, SIGKILL);
    ::kill(daemon, SIGKILL);
  }
  EXPECT_TRUE(ended) << ServerText();

  const pid_t next = StartRun("next");
  ASSERT_GT(next, 0);
  const bool ready = WaitUntil([&] { return ReadyRuns() == 2; });
  ::kill(next, SIGINT);
  const kx_test::ChildEnd end = kx_test::WaitChild(next, std::chrono::seconds(60));
  EXPECT_TRUE(ready) << kx_test::ReadText(build.File("next.err"));
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0);
}

// A daemon that never gets ready fails the run, and is stopped.
TEST(ShippedFiles, TheSampleRunFailsWhenItsDaemonNeverGetsReady) {
  kx_test::TempDir build;
  std::vector<std::string> command = SampleRunCommand(build);
  const std::string fake = build.File("never-ready");
  kx_test::WriteText(fake,
                     "#!/bin/sh\necho $$ >\"" + build.File("fake.pid") + "\"\nexec sleep 600\n");
  fs::permissions(fake, fs::perms::owner_all);
  fs::remove(build.Path() / "kxmd");
  fs::create_symlink(fake, build.Path() / "kxmd");
  const pid_t run = kx_test::SpawnProgram(command, {"KX_RUN_DAEMON_WAIT_TENTHS=5"},
                                          build.File("run.out"), build.File("run.err"));
  ASSERT_GT(run, 0);
  const kx_test::ChildEnd end = kx_test::WaitChild(run, std::chrono::seconds(60));
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode != 0)
      << kx_test::ReadText(build.File("run.err"));
  EXPECT_NE(kx_test::ReadText(build.File("run.err")).find("did not get ready"), std::string::npos);
  const pid_t daemon =
      static_cast<pid_t>(std::atoi(kx_test::ReadText(build.File("fake.pid")).c_str()));
  EXPECT_GT(daemon, 0);
  EXPECT_TRUE(daemon > 0 && WaitUntil([&] { return ProcessEnded(daemon); }));
}

// A configuration that is not a regular file within the server's bound ends the run at once,
// before anything is copied: a link to a device would fill the disk, a FIFO hang the copy.
TEST(ShippedFiles, TheSampleRunRefusesAConfigurationThatIsNotARegularFile) {
  const fs::path etc = fs::path(KX_ETC_DIR);
  for (const char* kind : {"device", "fifo"}) {
    SCOPED_TRACE(kind);
    kx_test::TempDir tree;
    fs::create_directories(tree.Path() / "scripts");
    fs::create_directories(tree.Path() / "etc");
    fs::create_directories(tree.Path() / "build");
    fs::copy_file(etc.parent_path() / "scripts/run", tree.Path() / "scripts/run");
    for (const char* file : {"cofrax.dtd", "cofrax_local.xml"})
      fs::copy_file(etc / file, tree.Path() / "etc" / file);
    const fs::path xml = tree.Path() / "etc/cofrax.xml";
    if (std::string(kind) == "device") {
      fs::create_symlink("/dev/zero", xml);
    } else {
      ASSERT_EQ(::mkfifo(xml.c_str(), 0600), 0);
    }
    fs::create_symlink(KX_VELMSERV_PATH, tree.Path() / "build/velmserv");
    fs::create_symlink(kx_test::KxmdPath(), tree.Path() / "build/kxmd");
    const pid_t run = kx_test::SpawnProgram(
        {"/bin/bash", (tree.Path() / "scripts/run").string(), (tree.Path() / "build").string()}, {},
        tree.File("run.out"), tree.File("run.err"));
    ASSERT_GT(run, 0);
    const kx_test::ChildEnd end = kx_test::WaitChild(run, std::chrono::seconds(60));
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 1)
        << kx_test::DescribeEnd(end) << kx_test::ReadText(tree.File("run.err"));
    EXPECT_NE(kx_test::ReadText(tree.File("run.err")).find("is not a regular file"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(tree.Path() / "build/run/config/cofrax.xml"));
  }
}

// The subscriber decodes the key-exchange replies: their payload class registers from its unit.
[[gnu::used]] const std::type_info* const kDHParamClass = &typeid(kx_core_ns::DHParam);

TEST_F(VelmservProcessTest, AClientsLimitChangeIsAppliedForwardedAndValidatedOneClientAtATime) {
  ServerRun server(daemon, daemon.ConfigPort(),
                   {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerAddress}});
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLine("Ready to run, completing initialization")) << server.AllText();
  Subscribe({"KXQEL.VS.VQ.>", kLocalServers});
  ScriptedClient client(*session);
  using kx_deprecated_core_ns::LCExchTraderLimitList;
  using kx_deprecated_core_ns::LCProductLimitList;
  using kx_deprecated_core_ns::LCTraderLimit;
  const uint32_t first = Address("127.0.0.5");
  const uint32_t second = Address("127.0.0.6");
  const auto forwarded = [&](int32_t trnCode, uint32_t from) {
    return CountSeen(subscriber.On(kLocalServers, trnCode),
                     [&](const Seen& s) { return s.senderAddress == from; });
  };
  // The listeners exist once the administration subject answers.
  ASSERT_TRUE(WaitUntil([&] {
    client.Validate(1);
    return WaitUntil([&] { return !subscriber.On(kAdminSubject, 18386).empty(); },
                     std::chrono::milliseconds(500));
  })) << server.AllText();

  client.Start(first, "alice");
  client.Begin(first);
  // A second client is ignored while the first one's change runs.
  client.Start(second, "bob");
  client.Begin(second);
  client.Limit<LCTraderLimit>(18405, first);
  client.Limit<LCExchTraderLimitList>(18415, first);
  client.Limit<LCExchTraderLimitList>(18420, first);
  client.Limit<LCTraderLimit>(18435, first);
  client.Limit<LCProductLimitList>(18440, first);
  client.Limit<LCProductLimitList>(18445, first);
  client.Limit<LCTraderLimit>(18380, first, Address(kServerAddress));
  client.Validate(77);
  for (const int32_t code : {18375, 18405, 18415, 18420, 18435, 18440, 18445, 18380})
    EXPECT_TRUE(WaitUntil([&] { return forwarded(code, first) == 1; })) << code << "\n"
                                                                        << server.AllText();
  ASSERT_TRUE(WaitUntil([&] { return !subscriber.On(kAdminSubject, 18398).empty(); }))
      << server.AllText();
  EXPECT_EQ(forwarded(18375, second), 0u);
  // The status and the validation answer may follow the list of changed traders.
  ASSERT_TRUE(WaitUntil([&] { return !subscriber.On(kAdminSubject, 18385).empty(); }))
      << server.AllText();
  const auto status = subscriber.On(kAdminSubject, 18385);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(status[0].requestId), first);
  EXPECT_TRUE(WaitUntil([&] {
    return CountSeen(subscriber.On(kAdminSubject, 18386),
                     [](const Seen& s) { return s.requestId == 77; }) == 1u;
  })) << server.AllText();
  // The change is in the trader's risk file and in the traders list.
  EXPECT_TRUE(WaitUntil([&] {
    return fs::exists(server.Data() / "M1G1T1.rsk") &&
           FilesText(server.Data(), "KXTraders_").find("M1; G1; T1; ") != std::string::npos;
  })) << server.AllText();
  EXPECT_TRUE(server.WaitForLine("Received M1G1T1 LIMITS from Velmora 127.0.0.5"));

  // A change that never ends holds off other clients until its 30 s (of the server's clock)
  // have passed; then the second client's START is taken.
  client.Start(first, "alice");
  client.Begin(first);
  client.Start(second, "bob");
  client.Begin(second);
  ASSERT_TRUE(WaitUntil([&] { return forwarded(18375, first) == 2; })) << server.AllText();
  EXPECT_EQ(forwarded(18375, second), 0u);
  EXPECT_TRUE(WaitUntil([&] {
    client.Start(second, "bob");
    client.Begin(second);
    return WaitUntil([&] { return forwarded(18375, second) != 0; }, std::chrono::milliseconds(500));
  })) << server.AllText();
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
      << kx_test::DescribeEnd(end) << "\n"
      << server.AllText();
}

TEST_F(VelmservProcessTest, ALoginWithAWrongChecksumGetsFreshParametersAndAnEmptyPassword) {
  ServerRun server(daemon, daemon.ConfigPort());
  server.WriteDataFile("KXDHParam.dat",
                       kx_test::ReadText(fs::path(KX_MESSAGES_TEST_DATA) / "dh1024_params.hex"));
  // The subscriber reads the parameters in the form the server's configuration sets.
  ::setenv("KX_REGISTRY_FILE", server.dir.File("registry.ini").c_str(), 1);
  kx_core_ns::ResetUseEnhancedDHParam();
  Subscribe({"KXQEL.VS.VQ.>"});
  ASSERT_TRUE(server.Start());
  // Serving exchange 0 sends the parameters once; the broadcast names the server's inbox.
  ASSERT_TRUE(WaitUntil([&] { return !subscriber.On(kAdminSubject, 18551).empty(); }))
      << server.AllText();
  const kx_stream_ns::QELmSubject inbox = ServerInbox(server);
  ASSERT_TRUE(inbox.IsSet());
  const size_t before = subscriber.On(kAdminSubject, 18551).size();

  kx_stream_ns::QELmSender sender = session->CreateSender(inbox);
  SendUndecipherableLogin(sender, "T1");

  EXPECT_TRUE(WaitUntil([&] { return subscriber.On(kAdminSubject, 18551).size() > before; }))
      << server.AllText();
  // The password that did not decipher reaches the login service empty, which refuses it
  // without an account check.
  EXPECT_TRUE(server.WaitForLine("Login rejected. Exch:EXCH0 Trader:M1G1T1")) << server.AllText();
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
      << kx_test::DescribeEnd(end) << "\n"
      << server.AllText();
}

// A process for the next test that makes session after session, one listener each, until one is
// refused; it writes how many it made and the refusal, and holds them until the stop file appears.
TEST(SessionHogs, HogChild) {
  const char* ready = std::getenv("KX_HOG_READY");
  if (ready == nullptr) GTEST_SKIP() << "started by the test of a server beside such processes";
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  std::vector<std::unique_ptr<kx_stream_ns::QELmSession>> sessions;
  std::vector<std::unique_ptr<Subscriber>> listeners;
  std::string refusal;
  for (int n = 0; n < 256 && refusal.empty(); ++n) {
    try {
      sessions.push_back(std::make_unique<kx_stream_ns::QELmSession>("", "7500", "", 0));
      listeners.push_back(std::make_unique<Subscriber>());
      sessions.back()->CreateListener(
          "KXTEST.HOG." + std::to_string(::getpid()) + "." + std::to_string(n), *listeners.back());
    } catch (const kx_stream_ns::QELmException& e) {
      refusal = e.GetMessage();
    }
  }
  kx_test::WriteText(ready, std::to_string(sessions.size()) + " " + refusal);
  EXPECT_TRUE(
      WaitUntil([] { return fs::exists(std::getenv("KX_HOG_STOP")); }, kx_test::kChildDeadline));
  for (auto& listener : listeners) (void)listener->CloseAndWait(false);
}

// Seven processes that each make sessions until they are refused hold their shares of the pool's
// queue slots; beside them a new process still makes its first sessions, and a server starts,
// serves its status and takes a login (its login session is made then), as it does alone: the
// processes' shares took every slot, the next process's first session was refused and a server
// ended within seconds, unable to listen on its status subject.
TEST_F(VelmservProcessTest, AServerStartsAndTakesLoginsBesideSevenProcessesHoldingTheirShare) {
  constexpr int kHogs = 7;
  // The processes end on the stop file however the test ends.
  struct Hogs {
    kx_test::TempDir dir;
    std::vector<pid_t> pids;
    ~Hogs() {
      kx_test::WriteText(dir.File("stop"), "stop");
      for (size_t i = 0; i < pids.size(); ++i) {
        const kx_test::ChildEnd end = kx_test::WaitChild(pids[i]);
        EXPECT_TRUE(end.m_finished && end.m_exitCode == 0)
            << kx_test::DescribeEnd(end) << kx_test::ReadText(Err(i));
      }
    }
    std::string Err(size_t i) const { return dir.File("stderr" + std::to_string(i)); }
  } hogs;
  std::string made;
  for (int i = 0; i < kHogs; ++i) {
    const std::string ready = hogs.dir.File("ready" + std::to_string(i));
    hogs.pids.push_back(kx_test::SpawnSelf(
        "SessionHogs.HogChild",
        {"KX_HOG_READY=" + ready, "KX_HOG_STOP=" + hogs.dir.File("stop"), daemon.PortEnvironment(),
         "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests", "KXMAPI_LOG_TYPE=STDERR"},
        hogs.Err(i)));
    std::string text;
    ASSERT_TRUE(
        WaitUntil([&] { return fs::exists(ready) && !(text = kx_test::ReadText(ready)).empty(); },
                  kx_test::kChildDeadline))
        << kx_test::ReadText(hogs.Err(i));
    EXPECT_NE(text.find(' '), text.size() - 1) << "process " << i << " was not refused: " << text;
    made += " " + text.substr(0, text.find(' '));
  }
  SCOPED_TRACE("sessions made:" + made);
  ServerRun server(daemon, daemon.ConfigPort());
  server.WriteDataFile("KXDHParam.dat",
                       kx_test::ReadText(fs::path(KX_MESSAGES_TEST_DATA) / "dh1024_params.hex"));
  ::setenv("KX_REGISTRY_FILE", server.dir.File("registry.ini").c_str(), 1);
  kx_core_ns::ResetUseEnhancedDHParam();
  // This process starts its library and its first session beside them.
  try {
    Subscribe({"KXQEL.VS.VQ.>"});
  } catch (const kx_stream_ns::KXMException& e) {
    FAIL() << "a new process's first session: " << e.GetMessage();
  }
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(server.WaitReady()) << server.AllText();
  const kx_stream_ns::QELmSubject inbox = ServerInbox(server);
  ASSERT_TRUE(inbox.IsSet());
  kx_stream_ns::QELmSender sender = session->CreateSender(inbox);
  SendUndecipherableLogin(sender, "T1");
  EXPECT_TRUE(server.WaitForLine("Login rejected. Exch:EXCH0 Trader:M1G1T1")) << server.AllText();
  EXPECT_TRUE(server.WaitForLine("Creating a new Login session")) << server.AllText();
  EXPECT_EQ(server.AllText().find("Unable to generate a receive queue"), std::string::npos)
      << server.AllText();
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
      << kx_test::DescribeEnd(end) << "\n"
      << server.AllText();
}

// A stop while login threads are still deciding ends the server as cleanly as any stop: the
// threads' account checks and replies do not outlive what they use.
TEST_F(VelmservProcessTest, AStopDuringABurstOfEmptyPasswordLoginsEndsWithStatusZero) {
  Subscribe({"KXQEL.VS.VQ.>"});
  for (int round = 0; round < 3; ++round) {
    ServerRun server(daemon, daemon.ConfigPort());
    server.WriteDataFile("KXDHParam.dat",
                         kx_test::ReadText(fs::path(KX_MESSAGES_TEST_DATA) / "dh1024_params.hex"));
    // The subscriber reads the parameters in the form the server's configuration sets.
    ::setenv("KX_REGISTRY_FILE", server.dir.File("registry.ini").c_str(), 1);
    kx_core_ns::ResetUseEnhancedDHParam();
    const size_t served = subscriber.On(kAdminSubject, 18551).size();
    const size_t statuses = subscriber.On("KXQEL.SrvSts.0", 18005).size();
    ASSERT_TRUE(server.Start());
    // Logins are taken once the server serves its exchange, which sends its parameters.
    ASSERT_TRUE(WaitUntil([&] { return subscriber.On(kAdminSubject, 18551).size() > served; }))
        << server.AllText();
    const kx_stream_ns::QELmSubject inbox = ServerInbox(server, statuses);
    ASSERT_TRUE(inbox.IsSet());
    // Logins keep coming until the server has ended, so that the stop meets threads at every step.
    std::atomic<bool> stopped{false};
    std::thread logins([&] {
      kx_stream_ns::QELmSender sender = session->CreateSender(inbox);
      for (int i = 0; !stopped.load(); ++i) {
        SendUndecipherableLogin(sender, ("T" + std::to_string(i)).c_str());
        if (i % 30 == 29) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const bool started = server.WaitForLine("Login rejected. Exch:EXCH0 Trader:M1G1T");
    const kx_test::ChildEnd end = server.Stop();
    stopped = true;
    logins.join();
    ASSERT_TRUE(started) << server.AllText();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
        << "round " << round << ": " << kx_test::DescribeEnd(end) << "\n"
        << server.AllText();
  }
}

// The server raises no diagnostic request itself: a child starts the messaging core as the
// server does (the responder registered, the core started under the server's name) and asks.
TEST_F(VelmservProcessTest, ADiagnosticRequestIsPublishedOnlyWithKxDiagListenSet) {
  Subscribe({"KX_DIAG_LISTEN"});
  std::vector<std::string> texts;
  std::mutex lock;
  class DiagRecorder : public kx_stream_ns::NonSelfDeletingQELmCallback {
   public:
    explicit DiagRecorder(std::vector<std::string>& texts, std::mutex& lock)
        : m_texts(texts), m_lock(lock) {}
    void onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject&,
                kx_stream_ns::QELmSender*, kx_stream_ns::Streamable* object,
                const kx_stream_ns::QELmInbox&) override {
      if (auto* diag = dynamic_cast<kx_core_ns::CoreDiag*>(object)) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_texts.push_back(diag->msg);
      }
    }

   private:
    std::vector<std::string>& m_texts;
    std::mutex& m_lock;
  } recorder(texts, lock);
  ASSERT_NE(session->CreateListener("KX_DIAG_LISTEN", recorder).Entry(), nullptr);
  const auto seen = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return texts;
  };

  for (const bool set : {true, false}) {
    ServerRun config(daemon, daemon.ConfigPort());
    const kx_test::ChildEnd end = kx_test::RunInChild(
        [&] {
          ::setenv("KX_REGISTRY_FILE", config.dir.File("registry.ini").c_str(), 1);
          if (set) {
            ::setenv("KX_DIAG_LISTEN", "1", 1);
          } else {
            ::unsetenv("KX_DIAG_LISTEN");
          }
          kx_server_ns::RegisterCoreDiagResponder();
          const char* const exchangeIds[] = {""};
          if (!KX::Init("VELMSERVER", exchangeIds, 1)) std::_Exit(2);
          if (kx_server_ns::DiagnosticsHooks::Instance().Count() != (set ? 1u : 0u)) std::_Exit(3);
          kx_stream_ns::QELmSession child("", "7500", "ignored", 0);
          const std::string tag = set ? "set" : "unset";
          for (const auto& [kind, code] : {std::pair{1, 9}, {2, 10}, {1, 10}, {2, 9}}) {
            kx_server_ns::DiagEvent event{kind};
            kx_server_ns::DiagRequest request{
                code, &child, tag + " " + std::to_string(kind) + "/" + std::to_string(code)};
            kx_server_ns::DiagnosticsHooks::Instance().Invoke(event, request);
          }
          // The end marker goes out by hand, after the requests, on the same subject.
          kx_core_ns::CoreDiag done(tag + " done");
          kx_stream_ns::QELmSender sender = child.CreateSender("KX_DIAG_LISTEN");
          sender.Send(done);
          KX::Shutdown();
        },
        config.dir.File("child-stderr"));
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
        << "exit " << end.m_exitCode << " " << kx_test::ReadText(config.dir.File("child-stderr"));
    const std::string marker = std::string(set ? "set" : "unset") + " done";
    EXPECT_TRUE(WaitUntil([&] {
      const auto all = seen();
      return std::find(all.begin(), all.end(), marker) != all.end();
    }));
  }
  recorder.CloseAndWait(true);
  EXPECT_EQ(seen(), (std::vector<std::string>{"set 1/9", "set 2/10", "set done", "unset done"}));
}

// Every file the server reads from its data, configuration and log directories, replaced by a
// FIFO or by a 2 GiB sparse file: a start never waits on the FIFO nor takes the huge file in.
// A data or log file is refused with a line naming it and the server serves as without it (and
// stops on SIGTERM); a configuration or settings file ends the start with its CRITICAL line.
// The locked-accounts file is the one data file that is read up to its bound when huge: it is
// kept whole beside itself, with a line naming it, so that no later save loses what it holds.
enum class HugeFile {
  kRefused,
  kAppendedTo,  // written, never read: any size is taken
  kKeptAside,   // read up to its bound, kept whole as the name plus ".unread"
};

struct StoredFile {
  const char* label;
  // Under the server's directory ("" for the directory itself), or "modules": the modules'
  // configuration directory "Cofrax.Core.ConfigDir", a directory of the test's own.
  const char* folder;
  const char* name;
  bool configuration;  // the start ends without it
  HugeFile huge;
  std::map<std::string, std::string> settings;
};

const StoredFile kStoredFiles[] = {
    {"CurrencyTable", "data", "CurrencyTbl.dat", false, HugeFile::kRefused, {}},
    {"OlderCurrencyTable", "data", "KXCurrencyTbl.dat", false, HugeFile::kRefused, {}},
    {"KeyExchangeParameters", "data", "KXDHParam.dat", false, HugeFile::kRefused, {}},
    {"LockedAccounts", "data", "KXLockedAccounts.dat", false, HugeFile::kKeptAside, {}},
    {"EmailAlerts", "data", "KXEmailAlert.dat", false, HugeFile::kRefused, {}},
    {"RelayConfiguration",  // read when logins are forwarded
     "modules",
     "kx_relay.cfg",
     false,
     HugeFile::kRefused,
     {{"Cofrax.Core.Velm.VelmServer.Security.Check-Logins", "never"}}},
    {"HeartbeatLog",
     "logs",
     "HB.log",
     false,
     HugeFile::kAppendedTo,
     {{"Cofrax.Core.Velm.VelmServer.Debug.HB-Debug", "true"}}},
    {"MainConfiguration", "config", "cofrax.xml", true, HugeFile::kRefused, {}},
    {"LocalConfiguration", "config", "cofrax_local.xml", true, HugeFile::kRefused, {}},
    {"Settings", "", "registry.ini", true, HugeFile::kRefused, {}},
};

void PrintTo(const StoredFile& file, std::ostream* out) { *out << file.name; }

class StoredFileProcessTest
    : public VelmservProcessTest,
      public ::testing::WithParamInterface<std::tuple<StoredFile, bool /* fifo */>> {};

TEST_P(StoredFileProcessTest, AFifoOrAHugeFileInItsPlaceIsRefusedWithoutStoppingTheServer) {
  const auto& [file, fifo] = GetParam();
  Subscribe();
  kx_test::TempDir modules;
  std::map<std::string, std::string> settings = file.settings;
  const bool inModules = std::string(file.folder) == "modules";
  if (inModules) settings["Cofrax.Core.ConfigDir"] = modules.Path().string();
  ServerRun server(daemon, daemon.ConfigPort(), settings);
  const fs::path path = (inModules ? modules.Path() : server.dir.Path() / file.folder) / file.name;
  fs::remove(path);
  if (fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  } else {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
  }
  ASSERT_TRUE(server.Start());
  if (file.configuration) {
    const kx_test::ChildEnd end = server.Wait();
    const std::string all = server.AllText();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode != 0)
        << "signal " << end.m_signal << " exit " << end.m_exitCode << "\n"
        << all;
    EXPECT_NE(all.find("CRITICAL"), std::string::npos) << all;
    EXPECT_NE(all.find(path.string()), std::string::npos) << all;
    EXPECT_EQ(all.find("Ready to run"), std::string::npos) << all;
    return;
  }
  ASSERT_TRUE(server.WaitReady()) << server.AllText();
  // Serving: its status broadcasts go out.
  const uint32_t pid = static_cast<uint32_t>(server.Pid());
  EXPECT_TRUE(WaitUntil([&] {
    for (const Seen& seen : subscriber.All()) {
      if (seen.trnCode == 18005 && seen.subject.rfind("KXQEL.SrvSts.", 0) == 0 &&
          !seen.packets.empty() && seen.packets[0].pid == pid)
        return true;
    }
    return false;
  })) << server.AllText();
  if (file.huge == HugeFile::kAppendedTo && !fifo) {
    // A large log is appended to.
    EXPECT_TRUE(WaitUntil([&] { return fs::file_size(path) > (uintmax_t{2} << 30); }))
        << server.AllText();
  } else if (file.huge == HugeFile::kKeptAside && !fifo) {
    // The one line that names the file and where it is kept whole.
    const fs::path aside = path.string() + ".unread";
    EXPECT_TRUE(WaitUntil([&] {
      return server.AllText().find(path.string() + " is larger than") != std::string::npos;
    })) << server.AllText();
    EXPECT_NE(server.AllText().find("kept whole as " + aside.string()), std::string::npos)
        << server.AllText();
    std::error_code error;
    EXPECT_EQ(fs::file_size(aside, error), uintmax_t{2} << 30) << error.message();
  } else {
    // The one line that tells the refusal.
    EXPECT_TRUE(WaitUntil([&] {
      const std::string all = server.AllText();
      return all.find("Refused " + path.string()) != std::string::npos ||
             all.find("refused " + path.string()) != std::string::npos;
    })) << server.AllText();
  }
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
      << "signal " << end.m_signal << " exit " << end.m_exitCode << "\n"
      << server.AllText();
}

INSTANTIATE_TEST_SUITE_P(
    Files, StoredFileProcessTest,
    ::testing::Combine(::testing::ValuesIn(kStoredFiles), ::testing::Bool()),
    [](const ::testing::TestParamInfo<StoredFileProcessTest::ParamType>& info) {
      return std::string(std::get<0>(info.param).label) +
             (std::get<1>(info.param) ? "Fifo" : "Huge");
    });

}  // namespace

// A flood to the server (10,000 messages a second on a subject it listens to, routed nowhere)
// does not hold up its status broadcast: the cycle holds while the flood lasts, also when the
// flood makes the server's receiver drop data as a slow consumer (a small receive cache here, so
// that it does on any machine), which is no daemon restart for the server.
TEST_F(VelmservProcessTest, TheStatusBroadcastKeepsItsCycleWhileTheServerIsFlooded) {
  KxmdStandIn smallCache({"--ReceiverCacheSwitch=5", "--ReceiverSlowConsumerCutoff=32768"});
  ASSERT_TRUE(smallCache.Started()) << smallCache.LogText();
  ::setenv("KXM_SMQ_REQUEST_PORT", std::to_string(smallCache.Port()).c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Subscribe());
  // A clock five times faster than the wall clock: a 1.4 s cycle, long enough beside a loaded
  // machine's scheduling delays, flooded five cycles long.
  constexpr int clockRate = 5;
  ServerRun server(smallCache, smallCache.ConfigPort(),
                   {{"Cofrax.Core.Velm.VelmServer.ServedExchanges", ""}}, {}, clockRate);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil([&] { return subscriber.On("KXQEL.SrvSts.0", 18005).size() >= 2; }))
      << server.AllText();
  const auto cycle = std::chrono::milliseconds(kx_server_ns::WatchDog::kIntervalMs / clockRate);
  kx_stream_ns::QELmSender flood = session->CreateSender("_LOCAL.KXQEL.Server2VelmSrvr");
  kx_core_ns::Header noise;
  noise.trnCode = 18005;  // no route of that listener takes it
  // 100 messages every 10 ms.
  const int slices = static_cast<int>(5 * cycle / std::chrono::milliseconds(10));
  const auto begin = std::chrono::steady_clock::now();
  for (int slice = 0; slice < slices; ++slice) {
    for (int i = 0; i < 100; ++i) flood.Send(noise);
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * (slice + 1)));
  }
  const auto end = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const Seen& seen : subscriber.On("KXQEL.SrvSts.0", 18005))
    if (seen.at >= begin && seen.at <= end) times.push_back(seen.at);
  std::chrono::steady_clock::duration longest = times.empty() ? end - begin : times[0] - begin;
  for (size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
  if (!times.empty()) longest = std::max(longest, end - times.back());
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_LT(longest, 3 * cycle) << times.size() << " broadcasts in " << ms(end - begin)
                                << " ms; longest gap " << ms(longest) << " ms";
  const std::string text = server.AllText();
  EXPECT_EQ(text.find("Received DaemonDisconnected advisory"), std::string::npos) << text;
  const kx_test::ChildEnd stopped = server.Stop();
  EXPECT_TRUE(stopped.m_finished && !stopped.m_signalled && stopped.m_exitCode == 0)
      << server.AllText();
}
