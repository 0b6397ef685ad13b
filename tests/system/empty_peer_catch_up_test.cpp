// A second velmserv program started on an empty data directory, after the first has taken a
// trader's limit change and holds locked accounts, e-mail alert settings, key-exchange
// parameters, a currency table of its own and a newer configuration file: once the second has
// caught up, its files are the first's, byte for byte (the currency table, which records its
// writer, compared decoded). The locked-out account is one that neither machine's account check
// knows: a server writes only lock-outs of accounts its own check knows (or that its own file
// held), so the second keeps the first's lock-out in memory and its file holds none of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "messages/crypto/test/dh_test_support.h"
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
using namespace kx_velmserv_test;

// The test process writes and reads currency tables in a server's data directory.
class TableFiles : public kx_core_ns::CurrencyTableEnvironment {
 public:
  explicit TableFiles(const fs::path& dir) : m_dir(dir.string() + "/") {
    kx_core_ns::SetCurrencyTableEnvironment(this);
  }
  ~TableFiles() override { kx_core_ns::SetCurrencyTableEnvironment(nullptr); }
  std::string GetDatfileDir() override { return m_dir; }
  std::string GetLogfileDir() override { return m_logs.Path().string() + "/"; }
  std::string GetEnvironmentName() override { return "TEST"; }
  std::string GetModuleName() override { return "velmserv"; }
  uint32_t GetLocalAddress() override { return 0x0100007f; }
  int64_t NowMs() override { return 0; }

 private:
  std::string m_dir;
  kx_test::TempDir m_logs;
};

constexpr const char* kLockOut = "0 EXCH0 MEM1; GRP; TRD1; 16777226 10.0.0.1\r\n";

std::string Listing(const fs::path& dir) {
  std::string text = dir.string() + ":";
  for (const auto& entry : fs::directory_iterator(dir)) {
    text += ' ';
    text += entry.path().filename().string();
  }
  return text + "\n";
}

TEST(EmptyPeerCatchUpTest, TheLaterServerEndsWithTheFirstServersFiles) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  ServerRun& a = servers.Server(0);
  ServerRun& b = servers.Server(1);

  // The first server's directories; the second's data directory stays empty.
  const fs::path config = a.Config() / "cofrax.xml";
  kx_test::WriteText(config, ConfigWithRevision(ReadText(config), 5));
  kx_test::WriteText(a.Config() / "KXProdTbl_EXCH0_UAT.dat",
                     "3\r\n5\r\n3\r\n1\r\nT1; 2\r\n100 1\r\n200 2\r\n0 EXCH0; 2\r\n"
                     "FGBL; 1 10 1000 2 256 1 1 1 1 100 EUR; T1; Bund; German|Bund|future;\r\n"
                     "ZB; 2 0 5 0 32 1 1 15 1 32 USD; None; ZB; T-Bond;\r\n");
  a.WriteDataFile("KXDHParam.dat", kx_dh_test::Group1024());
  a.WriteDataFile("KXLockedAccounts.dat", kLockOut);
  a.WriteDataFile("KXEmailAlert.dat",
                  "0\r\n3\r\n16777226l\r\nrisk-desk@example.com\r\nops@example.com\r\n");
  {
    const TableFiles files(a.Data());
    CCurrencyTable table;
    for (const char* name : {"USD", "EUR", "CHF"}) ASSERT_TRUE(table.AddCurrency(name));
    table.SetPrimary("EUR");
    ASSERT_TRUE(table.SetRate("EUR", "USD", 1.0875));
    ASSERT_TRUE(table.SetRate("USD", "CHF", 0.8812));
    table.m_iUpdCnt = 7;
    ASSERT_TRUE(table.Save());
  }
  ASSERT_TRUE(fs::is_empty(b.Data()));

  // The first server takes a trader's change from an administration client.
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(a.WaitReady()) << servers.AllText();
  ASSERT_TRUE(servers.BecomeClientOf(0));
  ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>", "KXQEL.VS.VQ.>"}));
  ScriptedClient client(session.Session());
  ASSERT_TRUE(ValidationAnswered(client, session.subscriber, 1)) << servers.AllText();
  const uint32_t first = servers.ServerAddress(0);
  const uint32_t second = servers.ServerAddress(1);
  ASSERT_TRUE(WaitUntil([&] { return AdvertisedRiskCounter(session.subscriber, first) >= 0; }))
      << servers.AllText();
  const int64_t before = AdvertisedRiskCounter(session.subscriber, first);
  const uint32_t admin = Address("10.9.9.5");
  client.Start(admin, "alice");
  client.Begin(admin);
  client.ChangeRecords(admin, first);
  ASSERT_TRUE(WaitUntil([&] {
    return fs::exists(a.Data() / "M1G1T1.rsk") &&
           ReadText(a.Data() / "KXTraders_UAT.dat").find("M1; G1; T1; ") != std::string::npos &&
           AdvertisedRiskCounter(session.subscriber, first) > before;
  })) << servers.AllText();
  const int64_t counter = AdvertisedRiskCounter(session.subscriber, first);

  // The second comes up empty and catches up: the configuration after its 30 s wait, the risk
  // files after its 70 s (of its clock), the rest as soon as it sees the first.
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.WaitReady()) << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] {
    return AdvertisedRiskCounter(session.subscriber, second) == counter;
  })) << servers.AllText();

  struct File {
    fs::path (ServerRun::*dir)() const;
    const char* name;
  };
  const File kReplicated[] = {
      {&ServerRun::Config, "cofrax.xml"},         {&ServerRun::Config, "KXProdTbl_EXCH0_UAT.dat"},
      {&ServerRun::Data, "M1G1T1.rsk"},           {&ServerRun::Data, "KXTraders_UAT.dat"},
      {&ServerRun::Data, "KXLockedAccounts.dat"}, {&ServerRun::Data, "KXEmailAlert.dat"},
      {&ServerRun::Data, "KXDHParam.dat"},
  };
  for (const File& file : kReplicated) {
    const fs::path own = (a.*file.dir)() / file.name;
    const fs::path copy = (b.*file.dir)() / file.name;
    const bool unknownLockOut = std::string(file.name) == "KXLockedAccounts.dat";
    EXPECT_TRUE(WaitUntil([&] {
      return fs::exists(copy) && ReadText(copy) == (unknownLockOut ? "" : ReadText(own));
    })) << file.name
        << "\n"
        << Listing(b.Data()) << servers.AllText();
  }
  EXPECT_TRUE(WaitUntil([&] {
    return kx_velmserv_test::ReadCurrencyTable(b.Data() / "CurrencyTbl.dat").m_iUpdCnt == 7;
  })) << servers.AllText();
  const CCurrencyTable own = kx_velmserv_test::ReadCurrencyTable(a.Data() / "CurrencyTbl.dat");
  const CCurrencyTable copy = kx_velmserv_test::ReadCurrencyTable(b.Data() / "CurrencyTbl.dat");
  EXPECT_EQ(copy.m_sPrimary, own.m_sPrimary);
  EXPECT_EQ(copy.m_mapRows, own.m_mapRows);

  session.Close();
  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
  // Nothing the first held was replaced by the empty second.
  EXPECT_EQ(kx_velmserv_test::ReadCurrencyTable(a.Data() / "CurrencyTbl.dat").m_iUpdCnt, 7);
  EXPECT_EQ(ReadText(a.Data() / "KXDHParam.dat"), kx_dh_test::Group1024());
  EXPECT_EQ(ReadText(a.Data() / "KXLockedAccounts.dat"), kLockOut);
}

}  // namespace
