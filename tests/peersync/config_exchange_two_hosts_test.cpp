// Two velmserv programs on the two hosts of the harness exchanging the main configuration file:
// the server with the lower revision waits, fetches the peer's file, installs it (keeping the old
// one), reloads and tells the local administration processes; a malformed file, or one no newer
// than its own, installs nothing; an update nobody asked for is refused; either switch that turns
// the exchange off keeps every file where it is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "server/server_state.h"
#include "stream/carriers.h"
#include "stream/header.h"
#include "stream/trn_code_values.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
using kx_test::ReadText;
using kx_test::WaitUntil;
using kx_velmserv_test::ConfigWithRevision;
using kx_velmserv_test::kClockRate;
using kx_velmserv_test::LineTimeMs;
using kx_velmserv_test::ScriptedSession;
using kx_velmserv_test::TwoServers;

constexpr const char* kGuiSubject = "_LOCAL.KXQEL.Velmora2GUI";
constexpr const char* kClientSubject = "_LOCAL.KXQEL.Velmora2Client";

// Gives the server on `host` the sample file at `revision`; returns its text.
std::string SetRevision(TwoServers& servers, int host, int revision) {
  const fs::path file = servers.Server(host).Config() / "cofrax.xml";
  const std::string text = ConfigWithRevision(ReadText(file), revision);
  kx_test::WriteText(file, text);
  return text;
}

std::string ConfigFile(TwoServers& servers, int host, const std::string& suffix = "") {
  return ReadText(servers.Server(host).Config() / ("cofrax.xml" + suffix));
}

bool Exists(TwoServers& servers, int host, const std::string& name) {
  return fs::exists(servers.Server(host).Config() / name);
}

void StopBoth(TwoServers& servers) {
  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
}

// Host 1's file at revision 5, host 0's the sample's at 1, and a session on host 0 listening to
// the administration processes' subjects (local to host 0's daemon) and the status broadcasts
// before any server starts, so that no announcement is missed.
class ConfigFromNewerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_SKIP_UNLESS_TWO_HOSTS();
    ASSERT_TRUE(servers.Ready()) << servers.Error();
    older = ConfigFile(servers, 0);
    newer = SetRevision(servers, 1, 5);
    ASSERT_NE(older, newer);
    ASSERT_TRUE(servers.BecomeClientOf(0));
    ASSERT_TRUE(session.Open({kGuiSubject, kClientSubject, "KXQEL.SrvSts.>"}));
  }

  TwoServers servers;
  ScriptedSession session;
  std::string older;
  std::string newer;
};

TEST_F(ConfigFromNewerPeer, LowerRevisionFetchesInstallsReloadsAndAnnounces) {
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();

  const std::string first = servers.Hosts().At(0).m_address;
  const std::string second = servers.Hosts().At(1).m_address;
  EXPECT_TRUE(servers.Server(0).WaitForLine(
      "Waiting 30 seconds before requesting cofrax, my_count = 1, , remote_count = 5 ipaddr = " +
      second))
      << servers.AllText();
  EXPECT_TRUE(servers.Server(0).WaitForLine("Requesting Cofrax file 5 from Velmserver " + second +
                                            " ( replacing 1 )"))
      << servers.AllText();
  EXPECT_TRUE(servers.Server(1).WaitForLine(
      "Handling request for Cofrax file ( Revision 5 ) from " + first))
      << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] { return ConfigFile(servers, 0) == newer; })) << servers.AllText();
  EXPECT_TRUE(ConfigFile(servers, 0, ".bak") == older) << "the backup is not the old file";
  EXPECT_FALSE(Exists(servers, 0, "cofrax.xml_tmp"));

  // Both administration subjects hear of the new file.
  for (const char* subject : {kGuiSubject, kClientSubject})
    EXPECT_TRUE(WaitUntil([&] {
      return !session.subscriber.On(subject, kx_stream_ns::KX_EXCHCFG_UPDATED).empty();
    })) << subject
        << "\n"
        << servers.AllText();
  // The reloaded configuration shows in the server's status: its revision is the peer's now.
  const uint32_t address = servers.ServerAddress(0);
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& seen : session.subscriber.On("KXQEL.SrvSts.0", 18005))
      for (const auto& packet : seen.packets)
        if (packet.srvAddr.s_addr == address && seen.trnNumber == 5) return true;
    return false;
  })) << servers.AllText();

  // The request waited the 30 s of the server clock after the wait began.
  const std::string text = servers.Server(0).AllText();
  const int64_t waiting = LineTimeMs(text, "Waiting 30 seconds before requesting cofrax", 1);
  const int64_t requesting = LineTimeMs(text, "Requesting Cofrax file 5", 1);
  ASSERT_GE(waiting, 0) << text;
  ASSERT_GE(requesting, 0) << text;
  EXPECT_GE(requesting - waiting, 30000 / kClockRate - 50) << text;
  // The server with the newer file never asks for the older one.
  EXPECT_EQ(servers.Server(1).AllText().find("Requesting Cofrax file"), std::string::npos);
  EXPECT_TRUE(ConfigFile(servers, 1) == newer) << "the newer file changed";
  session.Close();
  StopBoth(servers);
}

// A file the peer serves in place of the one its status announced, and what the receiving server
// logs when it refuses it.
struct ServedFile {
  const char* name;
  std::string (*make)(const std::string& announced);
  const char* refusal;
};
void PrintTo(const ServedFile& file, std::ostream* out) { *out << file.name; }

const ServedFile kRefusedFiles[] = {
    {"Malformed",
     [](const std::string& announced) {
       return announced.substr(0, announced.rfind("</config-values>"));
     },
     "Updated Cofrax file failed. XMLHelp exception: "},
    {"NotNewer", [](const std::string& announced) { return ConfigWithRevision(announced, 1); },
     "Received Cofrax file revision 1 is not above the local revision 1; not installed."},
};

class RefusedConfigFile : public ConfigFromNewerPeer,
                          public ::testing::WithParamInterface<ServedFile> {};

TEST_P(RefusedConfigFile, InstallsNothing) {
  // Host 1 runs on revision 5 and goes on announcing it, but serves another file.
  ASSERT_TRUE(servers.Server(1).Start());
  ASSERT_TRUE(servers.Server(1).WaitReady()) << servers.AllText();
  kx_test::WriteText(servers.Server(1).Config() / "cofrax.xml", GetParam().make(newer));
  ASSERT_TRUE(servers.Server(0).Start());
  ASSERT_TRUE(servers.Server(0).WaitReady()) << servers.AllText();

  const std::string second = servers.Hosts().At(1).m_address;
  EXPECT_TRUE(servers.Server(0).WaitForLine("Requesting Cofrax file 5 from Velmserver " + second))
      << servers.AllText();
  EXPECT_TRUE(servers.Server(0).WaitForLine(GetParam().refusal)) << servers.AllText();
  EXPECT_TRUE(ConfigFile(servers, 0) == older) << "the file was replaced";
  EXPECT_FALSE(Exists(servers, 0, "cofrax.xml.bak"));
  // Nothing is announced, and the server goes on reporting its own revision.
  const uint32_t address = servers.ServerAddress(0);
  const size_t before = session.subscriber.On("KXQEL.SrvSts.0", 18005).size();
  EXPECT_TRUE(WaitUntil(
      [&] { return session.subscriber.On("KXQEL.SrvSts.0", 18005).size() > before + 1; }));
  session.Close();
  StopBoth(servers);
  for (const char* subject : {kGuiSubject, kClientSubject})
    EXPECT_TRUE(session.subscriber.On(subject, kx_stream_ns::KX_EXCHCFG_UPDATED).empty())
        << subject;
  for (const auto& seen : session.subscriber.On("KXQEL.SrvSts.0", 18005))
    for (const auto& packet : seen.packets) {
      if (packet.srvAddr.s_addr == address && packet.status == kx_server_ns::kStatusServing) {
        EXPECT_EQ(seen.trnNumber, 1);
      }
    }
}

INSTANTIATE_TEST_SUITE_P(ConfigFromNewerPeer, RefusedConfigFile, ::testing::ValuesIn(kRefusedFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// A switch that stops the exchange, set on both servers, and the revision host 1 (at 5) announces
// with it.
struct Switch {
  const char* name;
  const char* key;
  int32_t announced;
};
void PrintTo(const Switch& value, std::ostream* out) { *out << value.name; }

const Switch kSwitches[] = {
    {"NoReceive", "Cofrax.Core.Velmora.DisableCofraxReceive", 5},
    {"NoSend", "Cofrax.Core.Velmora.DisableCofraxSend", 1},
};

class SwitchedOffExchange : public ::testing::TestWithParam<Switch> {};

TEST_P(SwitchedOffExchange, NothingIsFetched) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers(std::map<std::string, std::string>{{GetParam().key, "true"}});
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  const std::string older = ConfigFile(servers, 0);
  SetRevision(servers, 1, 5);
  ASSERT_TRUE(servers.BecomeClientOf(0));
  ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>"}));
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  const uint32_t second = servers.ServerAddress(1);
  ASSERT_TRUE(
      servers.Server(0).WaitForLine(" on " + servers.Hosts().At(1).m_address + " is coming up"))
      << servers.AllText();
  // Host 1's statuses as a serving server go on past the 30 s (server clock) a fetch would wait.
  const auto seenUp = std::chrono::steady_clock::now();
  const auto waitPassed = seenUp + std::chrono::milliseconds(50000 / kClockRate);
  std::vector<int32_t> announced;
  EXPECT_TRUE(WaitUntil([&] {
    announced.clear();
    bool passed = false;
    for (const auto& seen : session.subscriber.On("KXQEL.SrvSts.0", 18005))
      for (const auto& packet : seen.packets)
        if (packet.srvAddr.s_addr == second && packet.status == kx_server_ns::kStatusServing) {
          announced.push_back(seen.trnNumber);
          passed = passed || seen.at > waitPassed;
        }
    return passed;
  })) << servers.AllText();
  session.Close();
  StopBoth(servers);
  for (const int32_t revision : announced) EXPECT_EQ(revision, GetParam().announced);
  const std::string text = servers.Server(0).AllText();
  EXPECT_EQ(text.find("Requesting Cofrax file"), std::string::npos) << text;
  EXPECT_TRUE(ConfigFile(servers, 0) == older) << "the file was replaced";
}

INSTANTIATE_TEST_SUITE_P(ConfigExchangeTwoHosts, SwitchedOffExchange,
                         ::testing::ValuesIn(kSwitches),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigExchangeTwoHosts, UnsolicitedUpdateIsRefused) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  const std::string original = ConfigFile(servers, 0);
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  // A client on host 1 learns host 0's inbox from its status broadcasts and offers it a file,
  // exactly as a peer answering a request would, though host 0 asked for none.
  ASSERT_TRUE(servers.BecomeClientOf(1));
  ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>"}));
  const uint32_t first = servers.ServerAddress(0);
  std::string inbox;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& seen : session.subscriber.On("KXQEL.SrvSts.0", 18005))
      for (const auto& packet : seen.packets)
        if (packet.srvAddr.s_addr == first && seen.replySubject.IsSet()) {
          inbox = seen.replySubject.ToString();
          return true;
        }
    return false;
  })) << servers.AllText();
  kx_core_ns::Reply update;
  update.header.trnCode = kx_stream_ns::KX_UPDATE_EXCHCFG;
  update.header.nElements = static_cast<int32_t>(first);
  session.Send(inbox, update);

  EXPECT_TRUE(servers.Server(0).WaitForLine("Refused Cofrax file update from "))
      << servers.AllText();
  EXPECT_NE(servers.Server(0).AllText().find("; no request for it is outstanding."),
            std::string::npos);
  EXPECT_TRUE(ConfigFile(servers, 0) == original) << "the file was replaced";
  EXPECT_FALSE(Exists(servers, 0, "cofrax.xml_tmp"));
  session.Close();
  StopBoth(servers);
}

}  // namespace
