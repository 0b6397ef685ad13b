// The risk server never runs the client end of the limit protocol: through start-up and its
// completion, velmserv listens on its own subjects and inboxes only, none on which a client hears
// the server or sends to it, as the daemon stand-in's listener records show.
#include <gtest/gtest.h>
#include <signal.h>
#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "config/cofrax_files.h"
#include "config/test/cofrax_fixture.h"
#include "platform/registry.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
using kx_test::WaitUntil;

using cofrax_test::Value;

using kx_test::FilesText;

// The subjects of the daemon's "Listener <n> of pid <pid> on <subject>" records for the pid.
std::vector<std::string> ListenedSubjects(const std::string& daemonLog, pid_t pid) {
  const std::string marker = " of pid " + std::to_string(pid) + " on ";
  std::vector<std::string> subjects;
  std::istringstream lines(daemonLog);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(marker);
    if (line.find("Listener ") == std::string::npos || at == std::string::npos) continue;
    std::string subject = line.substr(at + marker.size());
    while (!subject.empty() && (subject.back() == '\r' || subject.back() == ' '))
      subject.pop_back();
    subjects.push_back(subject);
  }
  return subjects;
}

TEST(VelmservLimitClient, ServerSubscribesNoSubjectOfTheClientEnd) {
  // Severity 3 makes the daemon record every listener it registers.
  kx_test::KxmdStandIn daemon({"--log-severity=3"});
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  kx_test::TempDir dir;
  const fs::path config = dir.Path() / "config";
  const fs::path logs = dir.Path() / "logs";
  fs::create_directories(config);
  fs::create_directories(logs);
  fs::create_directories(dir.Path() / "data");
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.xml", config / "cofrax.xml");
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.dtd", config / "cofrax.dtd");
  kx_test::WriteText(
      config / "cofrax_local.xml",
      cofrax_test::LocalText(Value("Cofrax.Core.LogfileDir", logs.string()) +
                             Value("Cofrax.Core.DatfileDir", (dir.Path() / "data").string()) +
                             Value("Cofrax.Core.Velm.ConfigDir", config.string()) +
                             Value("Cofrax.Core.Velm.Environment", "uat") +
                             Value("Cofrax.Core.Messaging.Proximity-Specific.Local.Daemon-Port",
                                   std::to_string(daemon.ConfigPort()))));
  const std::string registry = dir.File("registry.ini");
  const char* before = std::getenv("KX_REGISTRY_FILE");
  const std::string previous = before != nullptr ? before : "";
  ::setenv("KX_REGISTRY_FILE", registry.c_str(), 1);
  kx_platform_ns::RegKey key;
  ASSERT_EQ(key.Create(kx_platform_ns::RegKey::LocalMachine(), BriskoNS::kCofraxRegistryKey,
                       kx_platform_ns::KEY_ALL_ACCESS),
            kx_platform_ns::ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(BriskoNS::kFileLocationValue, config.string()),
            kx_platform_ns::ERROR_SUCCESS);
  ::setenv("KX_REGISTRY_FILE", previous.c_str(), 1);

  // The clock runs 100 times faster, so the start-up completes 0.15 s after start.
  const pid_t pid = kx_test::SpawnProgram(
      {KX_VELMSERV_PATH, "NOSVC", "-SLEEP", "0"},
      {"KX_REGISTRY_FILE=" + registry, daemon.PortEnvironment(),
       "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests", "KXMAPI_LOG_TYPE=STDERR",
       "KXM_LOG_PATH=" + logs.string(), "KX_SERVER_CLOCK_RATE=100", "NOTIFY_SOCKET"},
      dir.File("stdout"), dir.File("stderr"));
  ASSERT_GT(pid, 0);
  // The completion logs its start, then makes the listeners; the last of the core's subject
  // listeners is the one on the local servers' subject.
  const bool completed = WaitUntil([&] {
    if (FilesText(logs, "VELMSERVER_").find("Ready to run, completing initialization") ==
        std::string::npos)
      return false;
    const std::vector<std::string> made = ListenedSubjects(daemon.LogText(), pid);
    return std::find(made.begin(), made.end(), "_LOCAL.KXQEL.Server2VelmSrvr") != made.end();
  });
  // Once it has ended, the daemon holds the record of every listener it ever made.
  ::kill(pid, SIGTERM);
  kx_test::WaitChild(pid, std::chrono::seconds(60));
  ASSERT_TRUE(completed) << FilesText(logs, "") << kx_test::ReadText(dir.File("stderr"));

  const std::vector<std::string> subjects = ListenedSubjects(daemon.LogText(), pid);
  ASSERT_FALSE(subjects.empty()) << daemon.LogText();
  // Only the server's own listeners: the four subject listeners, the product tables of the
  // exchanges on the peer subject, and inboxes. Anything else, such as the subjects on which a
  // client of the limit protocol hears the server ("KXQEL.VS.VQ.", "_LOCAL.KXQEL.VelmSrvr2Server")
  // or sends to it ("_LOCAL.KXQEL.Client2Velmora", "KXQEL.PS."), is the client end started.
  const auto own = [](const std::string& subject) {
    for (const char* exact : {"KXQEL.SrvSts.>", "KXQEL.VQ.VS.>", "_LOCAL.KXQEL.Server2VelmSrvr"})
      if (subject == exact) return true;
    return subject.rfind("KXQEL.VS.VS.", 0) == 0 || subject.rfind("_IB.", 0) == 0;
  };
  for (const std::string& subject : subjects) EXPECT_TRUE(own(subject)) << subject;
  for (const char* listener : {"KXQEL.SrvSts.>", "KXQEL.VQ.VS.>", "KXQEL.VS.VS.>"})
    EXPECT_NE(std::find(subjects.begin(), subjects.end(), listener), subjects.end()) << listener;
}

}  // namespace
