// The risk audit log: a scripted change against a golden file, appending periods, the dump
// lines, the file name and the failures to open and to write.
#include "risk/risk_audit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <string>

#include "risk/test/risk_fixture.h"
#include "risk/trader_entry_updates.h"
#include "testsupport/high_bytes.h"
#include "testsupport/temp_dir.h"

namespace kx_risk_test {
namespace {

class RiskAudit : public RiskTest {
 protected:
  std::filesystem::path AuditFile(const std::string& environment = "PROD") const {
    return m_dir.Path() / ("31_12_2024_Risk_Audit_" + environment + ".dat");
  }
  std::string AuditText() const { return kx_test::ReadText(AuditFile()); }
};

LCCreditLimit Credit(int32_t amount) {
  LCCreditLimit credit;
  credit.iCredit = amount;
  std::strcpy(credit.szCurrency, "EUR");
  credit.eTradingPermitted = LC_PERMITTED_YES;
  credit.eRiskCheck = LC_RISKCHECK_OFF;
  credit.stDate = KXDate{30, 12, 2024};
  credit.stTime = KXTime{7, 6, 5, 4};
  std::strcpy(credit.szWhoModified, "admin");
  credit.stIPAddress = Address("10.1.2.3");
  return credit;
}

TEST_F(RiskAudit, ScriptedChangeGivesTheGoldenFileAndASecondPeriodAppends) {
  ASSERT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), "admin", 0), 1);
  LCTraderInfo info = Trader("MEM", "GRP", "TRD", "B1,B2", "Alias");
  ASSERT_EQ(TLAddTrader(&info), 1);
  const char* key = "MEMGRPTRD";
  ASSERT_EQ(TLUpdateExchTrader(key, Account(kExchA, "XM", "XG", "X1")), 1);
  ASSERT_EQ(TLUpdateExchTrader(key, Account(kExchA, "YM", "YG", "Y1")), 1);
  ASSERT_EQ(TLRemoveExchTrader(key, kExchA), 1);
  LCProductLimit limit = Limit(kExchA, 1, "FDAX", 100, -1999);
  limit.iMaxOrdQty = 5;
  limit.stDate = KXDate{30, 12, 2024};
  limit.stTime = KXTime{0, 0, 30, 9};
  std::strcpy(limit.szWhoModified, "admin");
  limit.stIPAddress = Address("10.1.2.3");
  ASSERT_TRUE(TLUpdateProductLimit(key, limit));
  limit.iMaxPos = 200;
  limit.eTradeOut = LC_TRADEOUT_YES;
  limit.iTrdMargin = 999;
  ASSERT_TRUE(TLUpdateProductLimit(key, limit));
  ASSERT_EQ(TLRemoveProductLimit(key, limit.stProduct), 1);
  ASSERT_TRUE(TLSetCreditLimit(key, Credit(50000)));
  info.szBofAccount = "B1";
  ASSERT_EQ(TLAddTrader(&info), 1);
  RemoveTrader(key);
  ASSERT_EQ(TLCloseRiskAudit(), 1);
  EXPECT_FALSE(TLIsRiskAuditOpen());

  // Outside a period nothing is written.
  const LCTraderInfo quiet = Trader("Q", "Q", "Q");
  ASSERT_EQ(TLAddTrader(&quiet), 1);

  m_env.m_time = KXTime{0, 0, 0, 18};
  ASSERT_EQ(TLOpenRiskAudit(Address("10.9.8.7"), "ignored", kAuditFromPeer), 1);
  const LCTraderInfo peer = Trader("PEER", "G", "T1", "P1");
  ASSERT_EQ(TLAddTrader(&peer), 1);
  ASSERT_EQ(TLCloseRiskAudit(), 1);

  const std::string golden =
      kx_test::ReadText(std::filesystem::path(KX_RISK_TEST_DATA) / "risk_audit_golden.dat");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(AuditText(), golden);
  EXPECT_TRUE(Logged(10000881).empty());
}

TEST_F(RiskAudit, DumpLinesOfLimitsAndPositions) {
  ASSERT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), nullptr, 0), 1);
  LCProductLimit limit = Limit(kExchA, 3, "OGBL", 7, -1999);
  TLDumpProductLimit(limit);
  limit.iTrdMargin = 999;
  TLDumpProductLimit(limit);
  LCCreditLimit credit;
  TLDumpCreditLimit(credit);
  kx_core_ns::Position position;
  position.srs.prod.srs_exch_id = kExchB;
  position.srs.prod.prod_type = 1;
  std::strcpy(position.srs.prod.prod_chr, "FDAX");
  position.srs.exp = KXDate{15, 3, 2025};
  position.srs.strike = 12000;
  position.srs.callput = 'C';
  position.net_position = -4;
  position.avg_net_price = 12345;
  position.avg_precision = 0;
  TLDumpSodPosition(position);
  position.avg_precision = -100;
  TLDumpSodPosition(position);
  TLWriteAuditEntry(nullptr, nullptr, 99, "KEY");
  ASSERT_EQ(TLCloseRiskAudit(), 1);

  const auto lines = kx_log_test::CaptureStream::SplitLines(AuditText());
  const std::string unset = KXDate{}.ToString('.') + "-00:00:00.000";
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "31.12.2024-14:05:09.250 Risk Params updated by Velmora: 10.1.2.3 User: ");
  EXPECT_EQ(lines[3], "Exch_7 OGBL OPTION Margin:-1 TrdOut:No MaxQty:0 MaxPos:7 Time:" + unset +
                          " Who: IP:0.0.0.0");
  EXPECT_EQ(lines[4].substr(0, 24), "Exch_7 OGBL OPTION Margi");
  EXPECT_NE(lines[4].find(" Margin:0 "), std::string::npos);
  EXPECT_EQ(lines[5],
            "Credit:0 Curr: Trade:No IgnPL:No Risk:On Time:" + unset + " Who: IP:0.0.0.0");
  EXPECT_EQ(lines[6], "Exch_9 FDAX FUTURE Exp:3-2025 Strike:12000 Call/Put:C Pos:-4 Prc:0 Time:" +
                          unset + " Who: IP:0.0.0.0");
  EXPECT_NE(lines[7].find(" Prc:-123 "), std::string::npos);
  EXPECT_EQ(lines[8], " KEY");
  EXPECT_EQ(lines[9], std::string(78, '-'));
  EXPECT_EQ(lines[10], "");
}

// An entry torn by a full disk (no line end, or a CR without its LF) is closed before the next
// period's header.
TEST_F(RiskAudit, AfterATornEntryTheNextPeriodStartsOnAFreshLine) {
  for (const std::string torn : {"Added Trader: MEMG", "Added Trader: MEMG\r"}) {
    kx_test::WriteText(AuditFile(), torn);
    ASSERT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), "admin", 0), 1);
    ASSERT_EQ(TLCloseRiskAudit(), 1);
    const auto lines = kx_log_test::CaptureStream::SplitLines(AuditText());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Added Trader: MEMG");
    const std::string header =
        "31.12.2024-14:05:09.250 Risk Params updated by Velmora: 10.1.2.3 User: admin";
    EXPECT_EQ(lines[1], header);
  }
}

// A run killed between the creation of the day's file and its first write (here by the file
// size limit, at the header's write) leaves no audit file, only a temporary one that a start
// removes.
TEST_F(RiskAudit, ADayFileAppearsOnlyWithItsHeader) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    ::signal(SIGXFSZ, SIG_DFL);
    TLOpenRiskAudit(Address("10.1.2.3"), "admin", 0);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_FALSE(std::filesystem::exists(AuditFile()));

  ASSERT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), "admin", 0), 1);
  EXPECT_EQ(AuditText().rfind("31.12.2024-14:05:09.250 Risk Params updated by Velmora: 10.1.2.3 "
                              "User: admin\r\n***",
                              0),
            0u);
}

// Inside one period, an entry after one torn by a full disk starts on a line of its own.
TEST_F(RiskAudit, AnEntryAfterATornOneStartsOnAFreshLine) {
  ASSERT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), "admin", 0), 1);
  const uintmax_t size = std::filesystem::file_size(AuditFile());
  // The disk fills ten bytes into the next entry.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  const rlimit full{static_cast<rlim_t>(size + 10), old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  const LCTraderInfo first = Trader("M", "G", "T1");
  const bool added = TLAddTrader(&first) == 1;
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(added);
  const LCTraderInfo second = Trader("M", "G", "T2");
  ASSERT_EQ(TLAddTrader(&second), 1);
  ASSERT_EQ(TLCloseRiskAudit(), 1);
  const auto lines = kx_log_test::CaptureStream::SplitLines(AuditText());
  // The torn entry keeps its line; the next one (the credit limit of T2 first) has its own.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Set Credit"), 1) << AuditText();
  for (const char* line : {"Set Credit Limits for: MGT2", "Added Trader: MGT2"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << AuditText();
}

// Names and keys come from the wire: a line end in one of them must not write a line of its own.
TEST_F(RiskAudit, ControlBytesInReceivedNamesAndKeysAreEscapedNotWrittenAsLines) {
  ASSERT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), "eve\r\n31.12.2024-00:00 forged (claimed)", 0), 1);
  const LCTraderInfo info = Trader("MEM", "GRP", "TRD", "B1\nB2", "Al\x1B[2Jias");
  ASSERT_TRUE(TLWriteAuditEntry(&info, nullptr, kAuditAddedTrader, "MEM\nGRPTRD"));
  ASSERT_EQ(TLCloseRiskAudit(), 1);
  const auto lines = kx_log_test::CaptureStream::SplitLines(AuditText());
  ASSERT_GE(lines.size(), 6u) << AuditText();
  EXPECT_EQ(lines[0],
            "31.12.2024-14:05:09.250 Risk Params updated by Velmora: 10.1.2.3 User: "
            "eve\\x0D\\x0A31.12.2024-00:00 forged (claimed)");
  EXPECT_EQ(lines[1], std::string(78, '*'));
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "Added Trader: MEM\\x0AGRPTRD");
  EXPECT_EQ(lines[4], "Mbr:MEM Grp:GRP Trd:TRD Alias:Al\\x1B[2Jias Acc:B1\\x0AB2");
  EXPECT_EQ(lines[5], std::string(78, '-'));

  // Bytes from 0x80 on, alone or in UTF-8: C1 controls (NEL, CSI), the line separator and a
  // plain high byte, which viewers split lines at or terminals act on, are escaped the same way.
  for (const auto& c : kx_test::kHighBytes) {
    const std::string user = std::string("bo") + c.raw + "FORGED (claimed)";
    ASSERT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), user.c_str(), 0), 1);
    const std::string alias = std::string("Al") + c.raw + "2J";
    const LCTraderInfo forged = Trader("MEM", "GRP", "TRD", "B1", alias.c_str());
    const std::string key = std::string("MEM") + c.raw + "GRPTRD";
    ASSERT_TRUE(TLWriteAuditEntry(&forged, nullptr, kAuditAddedTrader, key.c_str()));
    ASSERT_EQ(TLCloseRiskAudit(), 1);
    const std::string text = AuditText();
    const auto all = kx_log_test::CaptureStream::SplitLines(text);
    for (const std::string& line :
         {"31.12.2024-14:05:09.250 Risk Params updated by Velmora: 10.1.2.3 User: bo" +
              std::string(c.shown) + "FORGED (claimed)",
          "Added Trader: MEM" + std::string(c.shown) + "GRPTRD",
          "Mbr:MEM Grp:GRP Trd:TRD Alias:Al" + std::string(c.shown) + "2J Acc:B1"})
      EXPECT_EQ(std::count(all.begin(), all.end(), line), 1) << c.shown << "\n" << text;
    EXPECT_FALSE(kx_test::HasHighByte(text)) << c.shown;
  }

  // A name in well-formed UTF-8 is written as given.
  ASSERT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), "J\xC3\xB6rg", 0), 1);
  const LCTraderInfo named = Trader("MEM", "GRP", "TRD", "B1", "Bj\xC3\xB6rn");
  ASSERT_TRUE(TLWriteAuditEntry(&named, nullptr, kAuditAddedTrader, "MEMGRPTRD"));
  ASSERT_EQ(TLCloseRiskAudit(), 1);
  const auto all = kx_log_test::CaptureStream::SplitLines(AuditText());
  for (const std::string line : {"31.12.2024-14:05:09.250 Risk Params updated by Velmora: 10.1.2.3 "
                                 "User: J\xC3\xB6rg",
                                 "Mbr:MEM Grp:GRP Trd:TRD Alias:Bj\xC3\xB6rn Acc:B1"})
    EXPECT_EQ(std::count(all.begin(), all.end(), line), 1) << line << "\n" << AuditText();
}

TEST_F(RiskAudit, FileNameWithoutEnvironmentAndFailureToOpen) {
  m_env.m_environment = "";
  ASSERT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), "a", 0), 1);
  ASSERT_EQ(TLCloseRiskAudit(), 1);
  EXPECT_TRUE(std::filesystem::exists(m_dir.Path() / "31_12_2024_Risk_Audit_.dat"));

  m_env.m_dir = (m_dir.Path() / "missing").string() + "/";
  EXPECT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), "a", 0), 0);
  EXPECT_FALSE(TLIsRiskAuditOpen());
  m_env.m_dir = "";
  EXPECT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), "a", 0), 0);
  EXPECT_EQ(Logged(10000881), std::vector<std::string>(2, "Could not open audit log for writing"));

  // The changes of a period whose file did not open are made without audit.
  const LCTraderInfo info = Trader("M", "G", "T");
  EXPECT_EQ(TLAddTrader(&info), 1);
}

TEST_F(RiskAudit, AFailedWriteIsLoggedOnceAndTheChangesGoOn) {
  ASSERT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), "admin", 0), 1);
  // The disk is full from the first entry on.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  const rlimit full{static_cast<rlim_t>(std::filesystem::file_size(AuditFile())), old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  int added = 0;
  for (const char* name : {"T1", "T2", "T3"}) {
    const LCTraderInfo info = Trader("M", "G", name);
    added += TLAddTrader(&info);
  }
  const int closed = TLCloseRiskAudit();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(added, 3);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(TLGetTraderCount(), 3);
  const auto errors = Logged(10000881);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Could not write audit log: ", 0), 0u) << errors[0];
}

// A FIFO or a device in the audit file's place is refused at once, with a line naming it: the
// period has no audit and its changes are made.
TEST_F(RiskAudit, AFifoOrDeviceInTheAuditFilesPlaceIsRefusedAndTheChangesGoOn) {
  for (const char* kind : {"fifo", "device"}) {
    std::filesystem::remove(AuditFile());
    if (std::string(kind) == "fifo")
      ASSERT_EQ(::mkfifo(AuditFile().c_str(), 0600), 0);
    else
      std::filesystem::create_symlink("/dev/full", AuditFile());
    const size_t seen = Logged(10000881).size();
    EXPECT_EQ(TLOpenRiskAudit(Address("10.1.2.3"), "admin", 0), 0) << kind;
    EXPECT_FALSE(TLIsRiskAuditOpen()) << kind;
    const auto lines = Logged(10000881);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + seen, lines.end()),
              (std::vector<std::string>{"Refused " + AuditFile().string() + ": not a regular file",
                                        "Could not open audit log for writing"}))
        << kind;
    const LCTraderInfo info = Trader("M", "G", kind);
    EXPECT_EQ(TLAddTrader(&info), 1) << kind;
  }
}

}  // namespace
}  // namespace kx_risk_test
