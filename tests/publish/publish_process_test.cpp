// Two processes through the kxmd stand-in: the probe publishes through the messaging library and
// the test receives as a scripted client. The first messages of a subject travel through the
// daemon's forwards, later ones directly (the daemon's forward count stops growing); 32768 data
// bytes are published and 32769 refused; a "_LOCAL." subject has only a local path; and with the
// daemon stopped, only the twelfth unresolved send blocks, and everything arrives in order once
// it runs again.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/daemon/scripted_client.h"
#include "tests/publish/blob.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

using kx_test::KxmdStandIn;
using kx_test::WaitUntil;
using kxm_publish_test::SeqOf;

class PublisherProcess {
 public:
  explicit PublisherProcess(const KxmdStandIn& daemon) {
    std::filesystem::create_directories(m_dir.Path() / "logs");
    const std::vector<std::string> argv = {KX_PUBLISH_PROBE, m_dir.Path().string()};
    const std::vector<std::string> environment = {
        daemon.PortEnvironment(), "KXMAPI_LOG_TYPE=STDERR",
        "KXM_LOG_PATH=" + (m_dir.Path() / "logs").string(),
        "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests"};
    m_pid = kx_test::SpawnProgram(argv, environment, m_dir.File("stdout"), m_dir.File("stderr"));
  }
  ~PublisherProcess() {
    if (m_pid > 0) {
      Touch("stop");
      kx_test::WaitChild(m_pid, std::chrono::seconds(30));
    }
  }
  std::string Text() const { return kx_test::ReadText(m_dir.File("stdout")); }
  // The rest of the first output line that starts with `prefix`, waited for.
  std::string Line(const std::string& prefix) const {
    std::string found;
    WaitUntil([&] {
      const std::string text = Text();
      const size_t at = text.find(prefix);
      if (at == std::string::npos) return false;
      found = text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
      return true;
    });
    return found;
  }
  void Touch(const char* name) const { kx_test::WriteText(m_dir.Path() / name, ""); }
  kx_test::ChildEnd Stop() {
    Touch("stop");
    const kx_test::ChildEnd end = kx_test::WaitChild(m_pid);
    m_pid = -1;
    return end;
  }

 private:
  kx_test::TempDir m_dir;
  pid_t m_pid = -1;
};

// The daemon's last reported forward count (-1 before its first report after `after` bytes).
long ForwardsLogged(const KxmdStandIn& daemon, size_t after = 0) {
  const std::string text = daemon.LogText();
  static const std::regex line("Subscription manager forwards: ([0-9]+)");
  long last = -1;
  for (std::sregex_iterator it(text.begin() + std::min(after, text.size()), text.end(), line), end;
       it != end; ++it)
    last = std::stol((*it)[1]);
  return last;
}

// Pops what has arrived on the scripted client's receive queue until `count` messages came.
std::vector<uint32_t> ReceiveSeqs(kxmd_test::ScriptedClient& client, size_t count) {
  std::vector<uint32_t> seqs;
  WaitUntil([&] {
    kx_smq_ns::sIPCMessagePtr message;
    while (client.Receive().Pop(message)) {
      seqs.push_back(SeqOf(message));
      message.Release();
    }
    return seqs.size() >= count;
  });
  return seqs;
}

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out;
  for (uint32_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

TEST(PublishTwoProcesses, ForwardsFirstThenDirectLimitsLocalSubjectsAndBlocking) {
  KxmdStandIn daemon({"--stats-interval-ms=50"});
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  kxmd_test::ScriptedClient receiver;
  ASSERT_TRUE(receiver.Connect(daemon.Port(), "receiver"));
  for (const char* subject : {"KX.Two.Feed", "_LOCAL.Two.Feed", "KX.Two.Burst"}) {
    kxm::message::cSubject s;
    s.Init(subject, 7, 1);
    ASSERT_TRUE(receiver.Listen(receiver.Destination(1), s, true).IsValid()) << subject;
  }

  PublisherProcess publisher(daemon);
  ASSERT_EQ(publisher.Line("PUB INIT "), "ok") << publisher.Text();
  // Held, the daemon resolves nothing: the first messages wait in its queue as forwards.
  ASSERT_TRUE(daemon.Hold());
  publisher.Touch("first");
  const std::string unresolved = publisher.Line("PUB FIRST unresolved=");
  daemon.Resume();
  EXPECT_EQ(unresolved, "5") << publisher.Text() << daemon.LogText();
  EXPECT_EQ(ReceiveSeqs(receiver, 5), Range(0, 4));
  ASSERT_TRUE(WaitUntil([&] { return ForwardsLogged(daemon) == 5; }))
      << "the first messages are forwarded: " << ForwardsLogged(daemon);

  publisher.Touch("second");
  EXPECT_EQ(publisher.Line("PUB SECOND direct="), "1") << publisher.Text();
  EXPECT_EQ(ReceiveSeqs(receiver, 5), Range(5, 9));
  // Reports written after the direct sends still count 5.
  const size_t mark = daemon.LogText().size();
  ASSERT_TRUE(WaitUntil([&] { return ForwardsLogged(daemon, mark) >= 0; }));
  EXPECT_EQ(ForwardsLogged(daemon, mark), 5) << "the forward count stopped growing";

  publisher.Touch("big");
  EXPECT_EQ(publisher.Line("PUB BIG "), "ok") << publisher.Text();
  const std::string over = publisher.Line("PUB OVER ");
  EXPECT_EQ(over.rfind("Send from QELMessaging:297 Failed; sendResult=4 msgSize=", 0), 0u) << over;
  EXPECT_NE(over.find(" subj=KX.Two.Feed"), std::string::npos) << over;
  {
    kx_smq_ns::sIPCMessagePtr big;
    ASSERT_TRUE(WaitUntil([&] { return receiver.Receive().Pop(big); }));
    EXPECT_EQ(SeqOf(big), 10u);
    EXPECT_EQ(kxm_publish_test::DataOf(big).size(), 32768u);
  }

  publisher.Touch("local");
  EXPECT_EQ(publisher.Line("PUB LOCAL "), "local=1 proxy=0 pgm=0") << publisher.Text();
  EXPECT_EQ(ReceiveSeqs(receiver, 1), std::vector<uint32_t>{20});

  // With the daemon held, nothing is resolved or forwarded: eleven sends pass, the twelfth
  // waits its second for the resolution, then is forwarded as well.
  ASSERT_TRUE(daemon.Hold());
  publisher.Touch("burst");
  const std::string burst = publisher.Line("PUB BURST ");
  daemon.Resume();
  EXPECT_EQ(burst, "blocked=1 unresolved=12") << publisher.Text() << daemon.LogText();
  EXPECT_EQ(ReceiveSeqs(receiver, 12), Range(30, 41));

  const kx_test::ChildEnd end = publisher.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << publisher.Text();
  EXPECT_NE(publisher.Text().find("PUB STOP"), std::string::npos);
}

}  // namespace
