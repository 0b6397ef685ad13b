// The messaging library in a process of its own against the kxmd stand-in: start-up and the
// handshake, a daemon restart followed to the new pool, shutdown with the pool's leak check, and
// start-ups that must fail.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

using kx_test::KxmdStandIn;

// One probe process: its control directory, log directory and standard output.
class Probe {
 public:
  // Builds the child's environment from the caller's entries and adds a default only where the
  // caller gave none, so a test can override the port, log type or leak settings.
  Probe(const KxmdStandIn& daemon, std::vector<std::string> args,
        std::vector<std::string> environment = {})
      : m_logs(m_dir.Path() / "logs") {
    // Created before the spawn because KXM_LOG_PATH points the child at it.
    std::filesystem::create_directories(m_logs);
    std::vector<std::string> argv = {KX_CLIENT_PROBE, m_dir.Path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    bool port = false;
    // rfind with position 0 is a prefix test; the "=" in the prefix makes the whole variable name
    // match, not just its beginning.
    for (const auto& e : environment) port = port || e.rfind("KXM_SMQ_REQUEST_PORT=", 0) == 0;
    if (!port) environment.push_back(daemon.PortEnvironment());
    bool logType = false;
    for (const auto& e : environment) logType = logType || e.rfind("KXMAPI_LOG_TYPE=", 0) == 0;
    if (!logType) environment.push_back("KXMAPI_LOG_TYPE=STDERR");
    environment.push_back("KXM_LOG_PATH=" + m_logs.string());
    // The library starts the daemon's service between attempts: a name no unit has.
    environment.push_back("KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests");
    // Where the caller gave no value, the entry added is the bare name, without "=".
    for (const char* name : {"KXM_SMQ_LEAK_TRACE", "KXM_SKIP_SMQ_LEAK_TRACE"}) {
      bool given = false;
      for (const auto& e : environment) given = given || e.rfind(std::string(name) + "=", 0) == 0;
      if (!given) environment.push_back(name);
    }
    m_pid = kx_test::SpawnProgram(argv, environment, Output(), m_dir.File("stderr"));
  }
  // Waits only if Stop was not called, for example after a failed ASSERT. It runs before m_dir is
  // destroyed, so the directory object outlives this wait.
  ~Probe() {
    if (m_pid > 0) kx_test::WaitChild(m_pid, std::chrono::seconds(1));
  }

  std::string Output() const { return m_dir.File("stdout"); }
  std::string Text() const { return kx_test::ReadText(Output()); }
  // Rereads the whole output on each poll, so text printed at any time since the start counts. The
  // probe flushes after each of its answers, which makes them visible while it is still running.
  bool Shows(const std::string& text) const {
    return kx_test::WaitUntil([&] { return Text().find(text) != std::string::npos; });
  }
  // The probe looks only at whether the file exists, so it can be empty. It deletes "ask" before
  // answering, but leaves "stop" in place.
  void Touch(const char* name) const { kx_test::WriteText(m_dir.Path() / name, ""); }
  // The probe polls for the file about every 10 ms, then shuts down and exits with 0, or with 1 if
  // start-up failed. Clearing m_pid keeps the destructor from waiting again for a process already
  // waited for.
  kx_test::ChildEnd Stop() {
    Touch("stop");
    const kx_test::ChildEnd end = kx_test::WaitChild(m_pid);
    m_pid = -1;
    return end;
  }
  pid_t Pid() const { return m_pid; }
  const std::filesystem::path& Logs() const { return m_logs; }

 private:
  // Must stay declared before m_logs, whose initializer uses its path.
  kx_test::TempDir m_dir;
  std::filesystem::path m_logs;
  pid_t m_pid = -1;
};

TEST(KxmLibraryProcess, StartsFollowsADaemonRestartAndReleasesItsPools) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  const std::string first = daemon.PoolName();
  Probe probe(daemon, {"--again"});
  ASSERT_TRUE(probe.Shows("PROBE INIT ok")) << probe.Text();
  EXPECT_TRUE(
      probe.Shows("SMQ Application successfully connected to the daemon! Pool Name: " + first));
  EXPECT_TRUE(probe.Shows("Successfully Connected to IPC Pool with name " + first));
  // Polled because the name is written by another process, the daemon, into its own log.
  EXPECT_TRUE(kx_test::WaitUntil([&] {
    return daemon.LogText().find("kxm_client_probe") != std::string::npos;
  })) << "the daemon heard the process name";

  ASSERT_TRUE(daemon.Restart());
  const std::string second = daemon.PoolName();
  // The later searches tell the pools apart by name alone; with equal names, lines from the first
  // connection would satisfy them.
  ASSERT_NE(second, first);
  EXPECT_TRUE(probe.Shows("SMQ Application disconnected from daemon on port "));
  EXPECT_TRUE(probe.Shows(". Reconnecting 1 times"));
  EXPECT_TRUE(
      probe.Shows("Application successfully reconnected to the daemon! Pool Name: " + second + "."))
      << probe.Text();
  EXPECT_TRUE(probe.Shows("Successfully Connected to IPC Pool with name " + second));
  EXPECT_TRUE(probe.Shows("SMQ Pool " + first + " successfully released"));
  // Asked only after the new pool is connected, since the probe answers with whichever pool it has
  // at that moment. "usable" means a message block could really be stamped from it.
  probe.Touch("ask");
  EXPECT_TRUE(probe.Shows("PROBE POOL " + second + " usable")) << "it runs on in the new pool";

  const kx_test::ChildEnd end = probe.Stop();
  EXPECT_TRUE(end.m_finished);
  EXPECT_EQ(end.m_exitCode, 0) << probe.Text();
  // The process has ended, so the output is complete: plain searches suffice, and the absence of a
  // leak line is conclusive.
  const std::string text = probe.Text();
  EXPECT_NE(text.find("Shutting down the KXM API."), std::string::npos);
  EXPECT_NE(text.find("SMQ Pool " + second + " successfully released"), std::string::npos) << text;
  // One search spans two lines to pin their order: the refusal is logged while InitializeKXM runs,
  // before the probe prints its result.
  EXPECT_NE(text.find("Calling InitializeKXM() after ShutdownKXM() has been called is not "
                      "allowed. Fix your code!\nPROBE AGAIN refused"),
            std::string::npos);
  EXPECT_EQ(text.find("resource leaks"), std::string::npos);
}

TEST(KxmLibraryProcess, AMessageHeldAtShutdownIsReportedAsALeak) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  const std::string pool = daemon.PoolName();
  struct Case {
    std::vector<std::string> environment;
    std::string line;  // empty: no leak-check line at all
    bool traceFile;
  };
  // Without variables the line carries the rerun hint and no file is written. With tracing on, the
  // line ends right after the pool name, which the "\r\n" pins down, and a trace file appears.
  // Skipping wins over tracing and silences both. The mixed-case values show that case does not
  // matter.
  const Case cases[] = {
      {{},
       "SMQ resource leaks detected with pool " + pool +
           ". Try rerunning with KXM_SMQ_LEAK_TRACE set to true.",
       false},
      {{"KXM_SMQ_LEAK_TRACE=tRuE"},
       "SMQ resource leaks detected with pool " + pool + ".\r\n",
       true},
      {{"KXM_SMQ_LEAK_TRACE=true", "KXM_SKIP_SMQ_LEAK_TRACE=True"}, "", false},
  };
  // One daemon serves all three probes without a restart, so the pool name read above holds for
  // every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.empty() ? "plain" : c.environment.back());
    Probe probe(daemon, {"--leak"}, c.environment);
    ASSERT_TRUE(probe.Shows("PROBE INIT ok")) << probe.Text();
    // Read before Stop, which resets it to -1; the trace file's name contains it.
    const pid_t pid = probe.Pid();
    const kx_test::ChildEnd end = probe.Stop();
    EXPECT_EQ(end.m_exitCode, 0);
    const std::string text = probe.Text();
    // An empty string is found in any text, so the silent case needs its own checks for absent
    // lines.
    if (c.line.empty()) {
      EXPECT_EQ(text.find("SMQ resource leaks"), std::string::npos) << text;
      EXPECT_EQ(text.find("successfully released"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
    std::vector<std::filesystem::path> traces;
    // The underscore after the pid keeps a file of process 123 from matching process 12.
    for (const auto& entry : std::filesystem::directory_iterator(probe.Logs()))
      if (entry.path().filename().string().rfind("kxm_smq_leak_trace_" + std::to_string(pid) + "_",
                                                 0) == 0)
        traces.push_back(entry.path());
    // Fatal on a mismatch, because traces[0] is read next.
    ASSERT_EQ(traces.size(), c.traceFile ? 1u : 0u);
    if (c.traceFile) {
      const std::string trace = kx_test::ReadText(traces[0]);
      // Position 0 makes this a check of the file's beginning; the number of leaks itself is left
      // open.
      EXPECT_EQ(trace.rfind("SMQ Pool Name:" + pool + "\n\nNumber of leaks: ", 0), 0u) << trace;
      EXPECT_NE(text.find("Dumped SMQ resource leaks trace to file " + traces[0].string()),
                std::string::npos);
    }
  }
}

TEST(KxmLibraryProcess, LogTypeNoneStartsWithoutALibraryLine) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  Probe probe(daemon, {}, {"KXMAPI_LOG_TYPE=nOnE"});
  ASSERT_TRUE(probe.Shows("PROBE INIT ok")) << probe.Text();
  EXPECT_EQ(probe.Stop().m_exitCode, 0);
  const std::string text = probe.Text();
  // The probe's own lines contain neither "KXM API" nor "daemon", so a hit could only come from
  // the library.
  EXPECT_EQ(text.find("KXM API"), std::string::npos) << text;
  EXPECT_EQ(text.find("daemon"), std::string::npos) << text;
}

TEST(KxmLibraryProcess, StartUpFailsWithoutADaemonAndOnAnotherMajorVersion) {
  {
    // A differing minor version, 2.5 against 2.0, is only logged and start-up succeeds. The block
    // ends this daemon before the next one is started.
    KxmdStandIn daemon({"--KXMNG_PROTOCOL_VERSION=2.5"});
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    Probe probe(daemon, {});
    ASSERT_TRUE(probe.Shows("PROBE INIT ok")) << probe.Text();
    EXPECT_TRUE(
        probe.Shows("Protocol minor version mismatch, daemon version 2.5, api version 2.0"));
    probe.Stop();
  }
  KxmdStandIn daemon({"--KXMNG_PROTOCOL_VERSION=3.1"});
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  Probe probe(daemon, {});
  ASSERT_TRUE(probe.Shows("PROBE INIT failed")) << probe.Text();
  // With start-up failed the probe never enters its wait loop, so it ends by itself and returns 1.
  EXPECT_EQ(probe.Stop().m_exitCode, 1);  // the log is complete once the process ended
  const std::string text = probe.Text();
  EXPECT_NE(text.find("Protocol major version mismatch, daemon version 3.1, api version 2.0"),
            std::string::npos);
  EXPECT_NE(text.find("Unable to connect to daemon!"), std::string::npos);

  // A port bound and never listened on refuses connections while this test holds it; the stopped
  // daemon's own port could be taken meanwhile by a daemon of a test running beside this one.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  // The zeroed port asks the system to choose a free one; getsockname then reads back which it
  // was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Giving the port here stops the constructor from adding the running daemon's port.
  Probe orphan(daemon, {}, {"KXM_SMQ_REQUEST_PORT=" + std::to_string(ntohs(address.sin_port))});
  ASSERT_TRUE(orphan.Shows("PROBE INIT failed")) << orphan.Text();
  // The probe has to finish before the socket is closed, since only the open socket keeps the port
  // from being taken by another process.
  orphan.Stop();
  ::close(held);
  EXPECT_NE(orphan.Text().find("Unable to connect to daemon!"), std::string::npos);
}

}  // namespace
