// Two velmserv programs on the two hosts of the harness, host 0's trader risk data newer than
// host 1's: host 1 waits its 70 s (server clock), fetches host 0's risk files by data stream,
// unpacks them, reloads its database, moves its orphan aside and publishes host 0's counter. With
// an `unzip` first on host 1's PATH that unpacks and then fails or hangs, host 1's database and
// files stay as they were.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "risk/trader_validation.h"
#include "server/server_state.h"
#include "server/test/risk_files_fixture.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
using kx_server_test::RiskDataDir;
using kx_test::ReadText;
using kx_test::WaitUntil;
using kx_velmserv_test::TwoServers;
using Names = std::vector<std::string>;

constexpr int32_t kSenderCounter = 9;
constexpr int32_t kReceiverCounter = 2;
const Names kSenderTraders = {"ABC", "DEF", "GHI"};
const Names kReceiverTraders = {"ABC", "XYZ"};
// The traders lists that travel are those of the "PROD" and "SIM" environments.
const std::map<std::string, std::string> kSettings = {{"Cofrax.Core.Velm.Environment", "PROD"}};

// Writes the traders, their risk files and the traders list into a server's data directory.
void WriteRiskData(const fs::path& data, const Names& traders, int32_t counter) {
  RiskDataDir dir(data);
  dir.Write(traders, counter);
}

// The risk-data update counter of the newest status packet a server published; -1 before any.
int64_t PublishedCounter(kx_velmserv_test::Subscriber& subscriber, uint32_t address) {
  int64_t counter = -1;
  for (const auto& seen : subscriber.On("KXQEL.SrvSts.0", 18005))
    for (const auto& packet : seen.packets)
      if (packet.srvAddr.s_addr == address && packet.status == kx_server_ns::kStatusServing)
        counter = packet.updateCounter;
  return counter;
}

// The risk files and traders lists of a data directory with their contents, and its folders.
std::map<std::string, std::string> RiskDataOf(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".rsk") || name.starts_with("KXTraders_"))
      files[name] = ReadText(entry.path());
    else if (entry.is_directory())
      files[name] = "(folder)";
  }
  return files;
}

class TwoServersRiskFilesTest : public ::testing::Test {
 protected:
  explicit TwoServersRiskFilesTest(int clockRate = kx_velmserv_test::kClockRate)
      : servers{kSettings, {}, clockRate} {}
  void SetUp() override {
    KX_SKIP_UNLESS_TWO_HOSTS();
    ASSERT_TRUE(servers.Ready()) << servers.Error();
    WriteRiskData(Sender().Data(), kSenderTraders, kSenderCounter);
    WriteRiskData(Receiver().Data(), kReceiverTraders, kReceiverCounter);
  }
  kx_velmserv_test::ServerRun& Sender() { return servers.Server(0); }
  kx_velmserv_test::ServerRun& Receiver() { return servers.Server(1); }
  std::string SenderAddress() const { return servers.Hosts().At(0).m_address; }
  void StopBoth() {
    for (int host = 0; host < 2; ++host) {
      const kx_test::ChildEnd end = servers.Server(host).Stop();
      EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
    }
  }

  TwoServers servers;
};

TEST_F(TwoServersRiskFilesTest, TheOlderPeerFetchesTheRiskFilesByDataStream) {
  ASSERT_TRUE(servers.BecomeClientOf(1));
  kx_velmserv_test::ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>"}));
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  kx_velmserv_test::ServerRun& receiver = Receiver();
  EXPECT_TRUE(
      receiver.WaitForLine("Waiting 70 seconds before requesting all trader risk, my_count "
                           "= 2, remote_count = 9 ipaddr = " +
                           SenderAddress()))
      << servers.AllText();
  EXPECT_TRUE(receiver.WaitForLine("Requesting risk files (via datastream) from VS " +
                                   SenderAddress() + " with update count 9, my count = 2"))
      << servers.AllText();
  EXPECT_TRUE(receiver.WaitForLine("Risk file transfer complete from RiskFiles_9.zip on " +
                                   SenderAddress()))
      << servers.AllText();
  EXPECT_TRUE(receiver.WaitForLine("Unzip of ")) << servers.AllText();
  EXPECT_TRUE(receiver.WaitForLine("Moving orphaned .rsk files completed.")) << servers.AllText();

  const uint32_t b = servers.ServerAddress(1);
  EXPECT_TRUE(WaitUntil([&] { return PublishedCounter(session.subscriber, b) == kSenderCounter; }))
      << servers.AllText();
  for (const std::string& key : kSenderTraders) {
    SCOPED_TRACE(key);
    EXPECT_EQ(ReadText(receiver.Data() / (key + ".rsk")),
              ReadText(Sender().Data() / (key + ".rsk")));
  }
  EXPECT_TRUE(fs::exists(receiver.Data() / "OldRskFiles" / "XYZ.rsk"));
  EXPECT_FALSE(fs::exists(receiver.Data() / "XYZ.rsk"));
  EXPECT_EQ(ReadText(receiver.Data() / "KXTraders_PROD.dat"),
            ReadText(Sender().Data() / "KXTraders_PROD.dat"));
  session.Close();
  StopBoth();
}

// A client sends a change every 100 ms to both servers while host 1 is behind host 0: host 1
// takes none of them (its validations fail) until it has fetched host 0's risk files, so that the
// fetch is installed rather than dropped as older than a change of its own; once level it takes
// changes again. The peer counts as down after 30 s of silence, and a transfer gives up after
// seconds without data or an ACK; on the server clock of the other tests these pass in a second or
// two, which a flooded peer on a loaded machine reaches: the clock runs only twice as fast here (on
// two loaded cores under the sanitizers, at four times, every transfer of four minutes timed out).
// Even so a transfer can time out and is tried again after the next 70 s: the waits for an install
// allow for a few such tries.
constexpr std::chrono::milliseconds kFetchesDeadline{240000};
class ServerBehindItsPeer : public TwoServersRiskFilesTest {
 protected:
  ServerBehindItsPeer() : TwoServersRiskFilesTest(2) {}
};

TEST_F(ServerBehindItsPeer, TakesNoChangeUntilItHasFetched) {
  using kx_velmserv_test::Occurrences;
  ASSERT_TRUE(servers.BecomeClientOf(1));
  kx_velmserv_test::ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>", "KXQEL.VS.VQ.>"}));
  kx_velmserv_test::ScriptedClient client(session.Session());
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  kx_velmserv_test::ServerRun& receiver = Receiver();
  ASSERT_TRUE(receiver.WaitForLine("Waiting 70 seconds before requesting all trader risk"))
      << servers.AllText();

  const uint32_t admin = kx_velmserv_test::Address("10.9.9.5");
  const uint32_t a = servers.ServerAddress(0);
  const uint32_t b = servers.ServerAddress(1);
  const std::string installed = ".zip completed";
  int sent = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        client.Change(admin, b, "F" + std::to_string(sent));
        client.Validate(1000 + sent++);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client's pace
        return Occurrences(receiver.MainLog(), installed) != 0;
      },
      kFetchesDeadline))
      << servers.AllText();
  const std::string log = receiver.MainLog();
  const std::string behind = log.substr(0, log.find(installed));
  EXPECT_EQ(Occurrences(behind, "LIMITS from Velmora"), 0u) << log;
  EXPECT_EQ(Occurrences(log, "not loaded: changes were stored here"), 0u) << log;
  EXPECT_NE(Occurrences(behind, "Limit change from Velmora 10.9.9.5 refused: VS " +
                                    SenderAddress() + " has update count "),
            0u)
      << log;
  EXPECT_GT(
      kx_velmserv_test::CountSeen(session.subscriber.On(kx_velmserv_test::kAdminSubject, 18386),
                                  [](const kx_velmserv_test::Seen& seen) {
                                    return seen.trnNumber == kx_deprecated_core_ns::LC_ERROR;
                                  }),
      0u);

  // Level with host 0 once the changes stop, host 1 stores the next one.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const int64_t counter = PublishedCounter(session.subscriber, b);
        return counter > kSenderCounter && counter == PublishedCounter(session.subscriber, a);
      },
      kFetchesDeadline))
      << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] {
    client.Change(admin, b, "Z");
    return receiver.WaitForLine("Received M1G1Z LIMITS from Velmora", 1,
                                std::chrono::milliseconds(500));
  })) << servers.AllText();
  session.Close();
  StopBoth();
}

// Host 1's `unzip` unpacks the archive and then hangs (first run) or fails (later runs): neither
// run changes host 1's database or files, and the resync is tried again.
TEST_F(TwoServersRiskFilesTest, AnUnzipThatHangsOrFailsLeavesTheDatabaseAsItWas) {
  const std::map<std::string, std::string> before = RiskDataOf(Receiver().Data());
  kx_test::TempDir programs;
  const char* path = std::getenv("PATH");
  const std::string realPath = path != nullptr ? path : "/usr/bin:/bin";
  const std::string calls = programs.File("calls");
  // Listings ("-Z") go to the real program; each unpacking run is counted.
  kx_test::WriteText(programs.File("unzip"),
                     "#!/bin/sh\n"
                     "case \"$1\" in -Z*) PATH='" +
                         realPath +
                         "' exec unzip \"$@\" ;; esac\n"
                         "echo run >> '" +
                         calls +
                         "'\n"
                         "PATH='" +
                         realPath +
                         "' unzip \"$@\" >/dev/null 2>&1\n"
                         "[ \"$(wc -l < '" +
                         calls +
                         "')\" -eq 1 ] && exec sleep 60\n"
                         "exit 1\n");
  ASSERT_EQ(::chmod(programs.File("unzip").c_str(), 0755), 0);
  Receiver().AddEnvironment("PATH=" + programs.Path().string() + ":" + realPath);

  ASSERT_TRUE(servers.BecomeClientOf(1));
  kx_velmserv_test::ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>"}));
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  kx_velmserv_test::ServerRun& receiver = Receiver();
  EXPECT_TRUE(receiver.WaitForLine("Waiting up to 25 seconds for the unzip of "))
      << servers.AllText();
  EXPECT_TRUE(receiver.WaitForLine("Timed out unzipping ")) << servers.AllText();
  EXPECT_TRUE(receiver.WaitForLine(", status 1")) << servers.AllText();
  EXPECT_EQ(kx_velmserv_test::Occurrences(receiver.MainLog(), ".zip completed"), 0u)
      << servers.AllText();
  // Both runs went through the fake program.
  EXPECT_GE(kx_velmserv_test::Occurrences(ReadText(calls), "run"), 2u);
  EXPECT_EQ(PublishedCounter(session.subscriber, servers.ServerAddress(1)), kReceiverCounter)
      << servers.AllText();
  session.Close();
  // The resync is tried again and again: the files are compared once the server has ended, with
  // no run under way; an unpack folder left behind would show among them.
  StopBoth();
  EXPECT_EQ(RiskDataOf(receiver.Data()), before);
}

}  // namespace
