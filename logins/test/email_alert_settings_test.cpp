// The e-mail alert settings: the file's round trip as text, its address lines and faults, a
// file that cannot be written, and received settings applied by their update count.
#include "logins/email_alert_settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "logins/test/login_test_support.h"
#include "stream/trn_code_values.h"

namespace kx_login_test {
namespace {

using kx_core_ns::EmailAlert;

class EmailAlertSettings : public LoginTest {
 protected:
  // The settings are the process's: each test starts from none, whatever ran before it.
  void SetUp() override {
    LoginTest::SetUp();
    kx_core_ns::ClearEmailAlertAddresses();
    kx_core_ns::SetEmailAlertUpdateCount(0);
  }
  std::string File() const { return m_dir.File("KXEmailAlert.dat"); }
  void WriteFile(const std::string& text) const { kx_test::WriteText(File(), text); }
};

TEST_F(EmailAlertSettings, FileReadsAndIsWrittenBackAsTheSameLinesWithCrLf) {
  WriteFile("0\n7\n16777226l\na@example.com\r\nb@example.com  \n");
  EXPECT_EQ(kx_core_ns::ReadEmailAlertFile(), 1);
  EXPECT_EQ(kx_core_ns::GetEmailAlertUpdateCount(), 7);
  EXPECT_EQ(kx_core_ns::GetEmailAlertSmtpServer(), 16777226u);
  const std::vector<std::string> both = {"a@example.com", "b@example.com"};
  EXPECT_EQ(kx_core_ns::GetEmailAlertAddresses(), both);

  EXPECT_EQ(kx_core_ns::WriteEmailAlertFile(), 1);
  EXPECT_EQ(kx_test::ReadText(File()), "0\r\n7\r\n16777226l\r\na@example.com\r\nb@example.com\r\n");
  EXPECT_EQ(Logged(10000949),
            (std::vector<std::string>{"Email Alert File successfully updated [7]"}));

  // Read again (a daemon reconnection): each address once.
  EXPECT_EQ(kx_core_ns::ReadEmailAlertFile(), 1);
  EXPECT_EQ(kx_core_ns::GetEmailAlertAddresses(), both);
}

TEST_F(EmailAlertSettings, AddressLinesOfOneCharacterAreSkippedAndOver320StopTheReading) {
  const std::string longest(320, 'x');
  WriteFile("0\n3\n1l\na\n\n" + longest + "\n  \nok@x\n" + std::string(321, 'y') + "\nlate@x\n");
  EXPECT_EQ(kx_core_ns::ReadEmailAlertFile(), 0);
  EXPECT_EQ(Logged(10000947),
            (std::vector<std::string>{"The email alert file was corrupt or had an unexpected "
                                      "format: email address too long; 320 characters is the "
                                      "maximum defined in the standard"}));
  EXPECT_EQ(kx_core_ns::GetEmailAlertAddresses(), (std::vector<std::string>{longest, "ok@x"}));
  EXPECT_EQ(kx_core_ns::GetEmailAlertUpdateCount(), 3);
}

TEST_F(EmailAlertSettings, MissingFileOrLeadingLinesAreReportedAndKeepWhatWasRead) {
  struct Case {
    const char* text;  // null: no file
    unsigned id;
    int32_t count;
  };
  const Case cases[] = {
      {nullptr, 10000943, 0},
      {"", 10000944, 0},
      {"0\n", 10000945, 0},
      {"0\n9\n", 10000946, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.text) WriteFile(c.text);
    const size_t before = Logged(c.id).size();
    EXPECT_EQ(kx_core_ns::ReadEmailAlertFile(), 0);
    EXPECT_EQ(Logged(c.id).size(), before + 1);
    EXPECT_EQ(kx_core_ns::GetEmailAlertUpdateCount(), c.count);
    EXPECT_TRUE(kx_core_ns::GetEmailAlertAddresses().empty());
  }
  // A FIFO in the file's place is refused at once, as a file that cannot be opened.
  std::remove(File().c_str());
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  EXPECT_EQ(kx_core_ns::ReadEmailAlertFile(), 0);
  EXPECT_EQ(Logged(10000943).size(), 2u);
}

// Addresses that would take the file past what its reader takes are not written: the old file
// stays.
TEST_F(EmailAlertSettings, AListPastTheFileBoundIsNotWritten) {
  WriteFile("0\n1\n1l\nold@x\n");
  EmailAlert alert;
  alert.m_emailAlertAddrVec.assign(
      kx_core_ns::kMaxEmailAlertFileBytes / kx_core_ns::kMaxEmailAlertAddressLength + 1,
      std::string(kx_core_ns::kMaxEmailAlertAddressLength, 'a'));
  kx_core_ns::SetEmailAlertAddresses(&alert);
  EXPECT_EQ(kx_core_ns::WriteEmailAlertFile(), 0);
  EXPECT_EQ(kx_test::ReadText(File()), "0\n1\n1l\nold@x\n");
  EXPECT_EQ(Logged(10000948).size(), 1u);
}

TEST_F(EmailAlertSettings, FileThatCannotBeWrittenIsReportedAndTheSettingsStay) {
  kx_core_ns::SetEmailAlertUpdateCount(4);
  m_env.m_dataDir = m_dir.File("absent") + "/";
  EXPECT_EQ(kx_core_ns::WriteEmailAlertFile(), 0);
  EXPECT_EQ(Logged(10000948),
            (std::vector<std::string>{"Could not open email alert file for writing"}));
  EXPECT_EQ(kx_core_ns::GetEmailAlertUpdateCount(), 4);
}

EmailAlert Alert(int32_t code, int32_t number, std::vector<std::string> addresses = {}) {
  EmailAlert alert;
  alert.trnCode = code;
  alert.trnNumber = number;
  alert.m_emailAlertAddrVec = std::move(addresses);
  alert.m_smtpServerIP.s_addr = htonl(0x0A000001);
  return alert;
}

TEST_F(EmailAlertSettings, ReceivedSettingsApplyFromTheLocalCountUpAndRefuseLineBreaks) {
  WriteFile("0\n5\n0l\nold@x\n");
  ASSERT_EQ(kx_core_ns::ReadEmailAlertFile(), 1);

  // Older settings are ignored at every step.
  EXPECT_FALSE(kx_core_ns::ELApplyEmailAlert(Alert(kx_stream_ns::KX_ALERT_BEGIN, 4)));
  EXPECT_FALSE(kx_core_ns::ELApplyEmailAlert(Alert(kx_stream_ns::KX_ALERT_REPLY, 4, {"new@x"})));
  EXPECT_FALSE(kx_core_ns::ELApplyEmailAlert(Alert(kx_stream_ns::KX_ALERT_END, 4)));
  EXPECT_EQ(kx_core_ns::GetEmailAlertAddresses(), (std::vector<std::string>{"old@x"}));

  // Equal ones are taken; an address that would add a line of its own is refused.
  EXPECT_TRUE(kx_core_ns::ELApplyEmailAlert(Alert(kx_stream_ns::KX_ALERT_BEGIN, 5)));
  EXPECT_TRUE(kx_core_ns::GetEmailAlertAddresses().empty());
  EXPECT_TRUE(kx_core_ns::ELApplyEmailAlert(
      Alert(kx_stream_ns::KX_ALERT_REPLY, 5, {"new@x", "evil@x\r\n999", "tab\t@x"})));
  EXPECT_EQ(Logged(10000955).size(), 2u);
  EXPECT_TRUE(kx_core_ns::ELApplyEmailAlert(Alert(kx_stream_ns::KX_ALERT_END, 6)));
  EXPECT_EQ(kx_core_ns::GetEmailAlertUpdateCount(), 6);
  EXPECT_EQ(kx_test::ReadText(File()), "0\r\n6\r\n16777226l\r\nnew@x\r\n");
}

}  // namespace
}  // namespace kx_login_test
