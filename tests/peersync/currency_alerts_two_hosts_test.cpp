// Two velmserv programs on the two hosts of the harness: when the second comes up, the first, with
// the lower currency-table count, asks it for its table and takes it, and the second's e-mail alert
// settings reach the first; the server holding the newer data keeps its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "products/currency_table.h"
#include "products/currency_table_environment.h"
#include "stream/object_stream.h"
#include "stream/protocol.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
using kx_core_ns::CCurrencyTable;
using kx_test::ReadText;
using kx_test::WaitUntil;
using kx_velmserv_test::TwoServers;

// The test process writes and reads tables in a server's data directory.
class FileEnvironment : public kx_core_ns::CurrencyTableEnvironment {
 public:
  std::string GetDatfileDir() override { return datfileDir; }
  std::string GetLogfileDir() override { return logs.Path().string() + "/"; }
  std::string GetEnvironmentName() override { return "TEST"; }
  std::string GetModuleName() override { return "velmserv"; }
  uint32_t GetLocalAddress() override { return 0x0100007f; }
  int64_t NowMs() override { return 0; }
  std::string datfileDir;
  kx_test::TempDir logs;
};

// Installs the environment for the test's span.
struct InstalledEnvironment {
  explicit InstalledEnvironment(FileEnvironment& environment) {
    kx_core_ns::SetCurrencyTableEnvironment(&environment);
  }
  ~InstalledEnvironment() { kx_core_ns::SetCurrencyTableEnvironment(nullptr); }
};

TEST(CurrencyAlertsTwoHosts, LowerCountTakesThePeersTableAndAlertsReachThePeer) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();

  // Host 1 holds a table of its own at count 7 and alert settings at count 3; host 0 starts on a
  // fresh data directory (the default table, count 1, and no alert file).
  FileEnvironment environment;
  environment.datfileDir = servers.Server(1).Data().string() + "/";
  const InstalledEnvironment installed(environment);
  {
    CCurrencyTable table;
    for (const char* name : {"USD", "EUR", "CHF"}) ASSERT_TRUE(table.AddCurrency(name));
    table.SetPrimary("EUR");
    ASSERT_TRUE(table.SetRate("EUR", "USD", 1.0875));
    ASSERT_TRUE(table.SetRate("USD", "CHF", 0.8812));
    table.m_iUpdCnt = 7;
    ASSERT_TRUE(table.Save());
  }
  const fs::path ownTable = servers.Server(0).Data() / "CurrencyTbl.dat";
  const fs::path peerTable = servers.Server(1).Data() / "CurrencyTbl.dat";
  const CCurrencyTable sent = kx_velmserv_test::ReadCurrencyTable(peerTable);
  ASSERT_EQ(sent.m_iUpdCnt, 7);
  const std::string alerts = "0\r\n3\r\n16777226l\r\nrisk-desk@example.com\r\nops@example.com\r\n";
  servers.Server(1).WriteDataFile("KXEmailAlert.dat", alerts);

  // Host 0 runs alone first; host 1 then comes up.
  ASSERT_TRUE(servers.Server(0).Start());
  ASSERT_TRUE(servers.Server(0).WaitReady()) << servers.AllText();
  ASSERT_TRUE(servers.Server(1).Start());
  ASSERT_TRUE(servers.Server(1).WaitReady()) << servers.AllText();
  const std::string first = servers.Hosts().At(0).m_address;

  // The currency table: asked for, sent, taken and saved.
  EXPECT_TRUE(
      servers.Server(1).WaitForLine("Sending currency table to " + first + " with version 7"))
      << servers.AllText();
  EXPECT_TRUE(
      servers.Server(0).WaitForLine("Received currency table from Velmserver with version 7"))
      << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] {
    return kx_velmserv_test::ReadCurrencyTable(ownTable).m_iUpdCnt == 7;
  })) << servers.AllText();
  const CCurrencyTable taken = kx_velmserv_test::ReadCurrencyTable(ownTable);
  EXPECT_EQ(taken.m_sPrimary, "EUR");
  EXPECT_EQ(taken.m_mapRows, sent.m_mapRows);

  // The alert settings: the file host 0 writes is host 1's, line for line.
  EXPECT_TRUE(servers.Server(0).WaitForLine("Email Alert File successfully updated [3]"))
      << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] {
    return ReadText(servers.Server(0).Data() / "KXEmailAlert.dat") == alerts;
  })) << servers.AllText();

  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
  // After both ended: the server holding the newer data kept it (host 0 may have answered its
  // request with count 0, before it took count 3).
  const CCurrencyTable kept = kx_velmserv_test::ReadCurrencyTable(peerTable);
  EXPECT_EQ(kept.m_iUpdCnt, 7);
  EXPECT_EQ(kept.m_mapRows, sent.m_mapRows);
  EXPECT_EQ(ReadText(servers.Server(1).Data() / "KXEmailAlert.dat"), alerts);
  const std::string peerText = servers.Server(1).AllText();
  EXPECT_EQ(peerText.find("Email Alert File successfully updated"), std::string::npos) << peerText;
  EXPECT_EQ(peerText.find("Received currency table"), std::string::npos) << peerText;
}

}  // namespace
