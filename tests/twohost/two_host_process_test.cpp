// Two hosts through the application API: a listener on host 2 receives the objects a sender on
// host 1 publishes over PGM multicast, its reply reaches host 1's inbox, the sender's stream
// turns to direct sending (the daemon stops forwarding), and tshark on host 2 sees ODATA packets
// with rising sequence numbers and good checksums.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messaging/api/qelm_advisory_callback.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_opaque.h"
#include "messaging/api/qelm_session.h"
#include "messaging/client/publisher.h"
#include "testsupport/gcc_false_warnings.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text_note.h"
#include "testsupport/tshark_capture.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace {

using kx_stream_ns::QELmOpaque;
using kx_stream_ns::QELmSession;
using kx_stream_ns::Streamable;
using kx_test::Note;
using kx_test::ReadText;
using kx_test::SplitText;
using kx_test::TwoHosts;
using kx_test::WaitUntil;

constexpr const char* kSubject = "KXTEST.TWOHOST.NOTES";
constexpr int kNotes = 20;  // sent once the stream is direct

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Records "Note:<text>" or "Opaque:<bytes>", replying "pong" when asked; with a file, also
// writes what it saw there, one line each.
class Recorder : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  explicit Recorder(std::string file = "") : m_file(std::move(file)) {}
  void onData(QELmSession&, const kx_stream_ns::QELmSubject&, kx_stream_ns::QELmSender* reply,
              Streamable* object, const kx_stream_ns::QELmInbox&) override {
    const std::string seen = kx_test::SeenAndAnswered(object, reply);
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(seen);
    if (!m_file.empty()) {
      std::string text;
      for (const auto& line : m_seen) text += line + "\n";
      kx_test::WriteText(m_file + ".new", text);
      std::filesystem::rename(m_file + ".new", m_file);
    }
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }

 private:
  std::string m_file;
  std::mutex m_lock;
  std::vector<std::string> m_seen;
};

// Host 2: listens until the test writes "stop".
void Listen(const std::string& dir) {
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  QELmSession session("", "10400", "", 0);
  Recorder listener(dir + "/seen");
  session.CreateListener(kSubject, listener);
  std::thread loop([&] { QELmSession::Run(&session); });
  EXPECT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  kx_test::WriteText(dir + "/listening", "1");
  EXPECT_TRUE(
      WaitUntil([&] { return std::filesystem::exists(dir + "/stop"); }, std::chrono::seconds(240)));
  EXPECT_TRUE(listener.CloseAndWait(true));
  session.Stop();
  loop.join();
}

// Host 1: sends until the stream is direct, then kNotes more and one asking for a reply, and
// waits for the reply on its inbox.
void Send(const std::string& dir) {
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  QELmSession session("", "10400", "", 0);
  Recorder inbox;
  const auto inboxHandle = session.CreateInbox(inbox);
  auto sender = session.CreateSender(kSubject);
  std::thread loop([&] { QELmSession::Run(&session); });
  EXPECT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));

  const kxm::client::PublisherRef publisher = sender.Publisher();
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(publisher->HasPGMPath()) << "the subject's service is not local";
  EXPECT_FALSE(publisher->PGMPath()->IsDirect()) << "direct before the stream was resolved";
  // Forwarded through the daemon until its answer is there and every forward taken over.
  int warm = 0;
  const bool direct = WaitUntil([&] {
    Note note("warm " + std::to_string(warm++));
    sender.Send(note);
    return publisher->PGMPath()->IsDirect();
  });
  ASSERT_TRUE(direct) << "still forwarding after " << warm << " messages";
  kx_test::WriteText(dir + "/warm", std::to_string(warm));
  for (int i = 0; i < kNotes; ++i) {
    KX_GCC_FALSE_RESTRICT_BEGIN
    Note note("n" + std::to_string(i));
    KX_GCC_FALSE_WARNING_END
    sender.Send(note);
  }
  Note ask("ask");
  sender.SendWithReply(inboxHandle.GetSubject(), ask);
  EXPECT_TRUE(WaitUntil([&] { return !inbox.Seen().empty(); }));
  EXPECT_EQ(inbox.Seen(), (std::vector<std::string>{"Opaque:pong"}));
  EXPECT_TRUE(inbox.CloseAndWait(true));
  session.Stop();
  loop.join();
}

constexpr const char* kLossySubject = "KXTEST.TWOHOST.LOSSY";
constexpr int kFlood = 3000;  // messages of 900 bytes, more than the lossy link passes

// Counts the drop notices (code 3) its session is given.
class DropCounter : public CoreMessaging::AdvisoryHandler {
 public:
  using AdvisoryHandler::AdvisoryHandler;
  void OnAdvisory(QELmSession&, int32_t code, std::string) override {
    if (code == kDataDropped) ++drops;
  }
  std::atomic<int> drops{0};
};

// Host 2 of the lossy test: counts the flood's messages and its drop notices, writes "ended"
// once the sender's end message is there, and "<messages> <notices>" to "result" at "stop".
void ListenLossy(const std::string& dir) {
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  QELmSession session("", "10400", "", 0);
  DropCounter notices(session);
  Recorder listener;
  session.CreateListener(kLossySubject, listener);
  std::thread loop([&] { QELmSession::Run(&session); });
  EXPECT_TRUE(WaitUntil([&] { return session.GetReceiver()->ReceiveLoopThreadId() != 0; }));
  kx_test::WriteText(dir + "/listening", "1");
  const auto flood = [&] {
    int n = 0;
    for (const auto& seen : listener.Seen()) n += seen.rfind("Note:flood", 0) == 0 ? 1 : 0;
    return n;
  };
  const auto ended = [&] {
    for (const auto& seen : listener.Seen())
      if (seen == "Note:end") return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(ended, std::chrono::seconds(240)));
  kx_test::WriteText(dir + "/ended", "1");
  EXPECT_TRUE(
      WaitUntil([&] { return std::filesystem::exists(dir + "/stop"); }, std::chrono::seconds(240)));
  kx_test::WriteText(dir + "/result",
                     std::to_string(flood()) + " " + std::to_string(notices.drops.load()));
  EXPECT_TRUE(listener.CloseAndWait(true));
  session.Stop();
  loop.join();
}

// Host 1 of the lossy test: the flood at once, then an end message now and then until it is
// there, so that the losses are followed by a message that arrives.
void SendLossy(const std::string& dir) {
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  QELmSession session("", "10400", "", 0);
  auto sender = session.CreateSender(kLossySubject);
  const std::string filler(900, 'x');
  for (int i = 0; i < kFlood; ++i) {
    Note note("flood " + std::to_string(i) + filler);
    sender.Send(note);
  }
  EXPECT_TRUE(WaitUntil([&] {
    Note end("end");
    sender.Send(end);
    return std::filesystem::exists(dir + "/ended");
  }));
}

TEST(TwoHostChild, Role) {
  const std::string role = Env("KX_TWOHOST_ROLE");
  if (role.empty()) GTEST_SKIP() << "started by the TwoHostProcess test";
  const std::string dir = Env("KX_TWOHOST_DIR");
  if (role == "listen") Listen(dir);
  if (role == "send") Send(dir);
  if (role == "listen-lossy") ListenLossy(dir);
  if (role == "send-lossy") SendLossy(dir);
}

// The forwarded count of the daemon's last statistics line, -1 when none was written yet.
long LastForwardCount(const std::string& log) {
  const std::string key = "; forwarded ";
  const size_t at = log.rfind(key);
  return at == std::string::npos ? -1 : std::stol(log.substr(at + key.size()));
}

TEST(TwoHostProcess, ObjectsCrossToTheOtherHostTheReplyComesBackAndTheStreamTurnsDirect) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  const std::string tshark = kx_test::FindTshark();
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/deps.d/pgm.txt)";
  TwoHosts hosts;
  ASSERT_TRUE(hosts.Ready()) << hosts.Error();
  kx_test::TempDir dir;
  std::unique_ptr<kx_test::KxmdStandIn> daemons[2];
  for (int host = 0; host < 2; ++host) {
    // Service 10400 leaves the host; its publishers may send by themselves once resolved.
    daemons[host] = hosts.StartKxmd(
        host,
        {"--LocalServices=10400:false", "--DisableDirectSendApi=false", "--stats-interval-ms=100"});
    ASSERT_TRUE(daemons[host]->Started()) << daemons[host]->LogText();
  }

  const pid_t capture = hosts.Spawn(
      1,
      kx_test::TsharkPgmCommand(
          tshark, hosts.At(1).m_interface, hosts.Group(),
          {"pgm.hdr.type", "pgm.hdr.cksum.status", "pgm.hdr.gsi", "pgm.hdr.sport", "pgm.spm.sqn"}),
      {}, dir.File("capture"), dir.File("capture.err"));
  ASSERT_GT(capture, 0);
  // The same packets whole, kept beside the test when it fails, to read the bytes of a bad frame.
  const pid_t frames =
      hosts.Spawn(1,
                  {(std::filesystem::path(tshark).parent_path() / "dumpcap").string(), "-i",
                   hosts.At(1).m_interface, "-f", "ip proto 113 and dst host " + hosts.Group(),
                   "-w", dir.File("capture.pcap")},
                  {}, dir.File("frames.out"), dir.File("frames.err"));
  ASSERT_GT(frames, 0);
  ASSERT_TRUE(WaitUntil([&] {
    return ReadText(dir.File("capture.err")).find("Capturing on") != std::string::npos &&
           ReadText(dir.File("frames.err")).find("Capturing on") != std::string::npos;
  })) << ReadText(dir.File("capture.err"))
      << ReadText(dir.File("frames.err"));

  auto environment = [&](int host, const std::string& role) {
    return std::vector<std::string>{
        "KX_TWOHOST_ROLE=" + role, "KX_TWOHOST_DIR=" + dir.Path().string(),
        daemons[host]->PortEnvironment(), "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests",
        "KXMAPI_LOG_TYPE=STDERR"};
  };
  const pid_t listener =
      hosts.SpawnSelf(1, "TwoHostChild.Role", environment(1, "listen"), dir.File("listener.err"));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.File("listening")); }))
      << ReadText(dir.File("listener.err"));
  const kx_test::ChildEnd sent =
      hosts.RunSelf(0, "TwoHostChild.Role", environment(0, "send"), dir.File("sender.err"));
  EXPECT_TRUE(sent.m_finished && sent.m_exitCode == 0)
      << ReadText(dir.File("sender.err")) << daemons[0]->LogText() << daemons[1]->LogText();
  const int warm = std::atoi(ReadText(dir.File("warm")).c_str());

  // Every object, in order; the one asking for a reply got it.
  std::vector<std::string> expected;
  for (int i = 0; i < warm; ++i) expected.push_back("Note:warm " + std::to_string(i));
  for (int i = 0; i < kNotes; ++i) expected.push_back("Note:n" + std::to_string(i));
  expected.push_back("Note:ask +reply");
  EXPECT_TRUE(WaitUntil([&] { return SplitText(ReadText(dir.File("seen")), '\n') == expected; }))
      << ReadText(dir.File("seen")) << daemons[1]->LogText();
  kx_test::WriteText(dir.File("stop"), "1");
  const kx_test::ChildEnd listened = kx_test::WaitChild(listener);
  EXPECT_TRUE(listened.m_finished && listened.m_exitCode == 0)
      << ReadText(dir.File("listener.err"));

  // Host 1's daemon forwarded only what was sent before the switch (none when the stream was
  // resolved before the first send): its count, written after the sender ended, stays there.
  const auto statsLines = [&] {
    const std::string log = daemons[0]->LogText();
    size_t n = 0;
    for (size_t at = log.find("; forwarded "); at != std::string::npos;
         at = log.find("; forwarded ", at + 1))
      ++n;
    return n;
  };
  const size_t before = statsLines();
  ASSERT_TRUE(WaitUntil([&] { return statsLines() >= before + 2; })) << daemons[0]->LogText();
  const long forwarded = LastForwardCount(daemons[0]->LogText());
  ASSERT_GE(forwarded, 0) << daemons[0]->LogText();
  EXPECT_LT(forwarded, warm) << daemons[0]->LogText();

  // tshark on host 2: ODATA of host 1's stream (and of the reply's) with good checksums and
  // sequence numbers rising within each stream.
  const size_t total = expected.size();
  std::map<std::string, std::vector<unsigned long>> streams;
  auto parse = [&] {
    streams.clear();
    size_t odata = 0;
    for (const auto& line : SplitText(ReadText(dir.File("capture")), '\n')) {
      const auto fields = SplitText(line, '|');
      if (fields.size() != 5 || std::stoul(fields[0], nullptr, 0) != 4) continue;
      ++odata;
      EXPECT_TRUE(kx_test::TsharkChecksumGood(fields[1])) << line;
      streams[fields[2] + ":" + fields[3]].push_back(std::stoul(fields[4], nullptr, 0));
    }
    return odata;
  };
  EXPECT_TRUE(WaitUntil([&] { return parse() >= total + 1; })) << ReadText(dir.File("capture"));
  ::kill(capture, SIGTERM);
  kx_test::WaitChild(capture, std::chrono::seconds(30));
  ::kill(frames, SIGTERM);
  kx_test::WaitChild(frames, std::chrono::seconds(30));
  parse();
  EXPECT_GE(streams.size(), 2u) << ReadText(dir.File("capture"));
  size_t packets = 0;
  for (const auto& [stream, sequences] : streams) {
    packets += sequences.size();
    for (size_t i = 1; i < sequences.size(); ++i)
      EXPECT_GT(sequences[i], sequences[i - 1]) << "stream " << stream << " packet " << i;
  }
  EXPECT_GE(packets, total + 1);
  if (HasFailure()) {
    const auto kept = std::filesystem::current_path() /
                      ("twohost-capture-" + std::to_string(::getpid()) + ".pcap");
    std::error_code ignored;
    std::filesystem::copy_file(dir.File("capture.pcap"), kept, ignored);
    ADD_FAILURE() << "capture kept in " << kept.string();
  }
}

// A token bucket on host 1's end of the pair loses much of a flood of messages: the listener on
// host 2 is told of the losses by drop notices (code 3), at most one for each message lost.
TEST(TwoHostProcess, MessagesLostOnALossyLinkReachTheListenerAsDropNotices) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoHosts hosts;
  ASSERT_TRUE(hosts.Ready()) << hosts.Error();
  kx_test::TempDir dir;
  std::unique_ptr<kx_test::KxmdStandIn> daemons[2];
  for (int host = 0; host < 2; ++host) {
    daemons[host] = hosts.StartKxmd(host, {"--LocalServices=10400:false"});
    ASSERT_TRUE(daemons[host]->Started()) << daemons[host]->LogText();
  }
  std::string output;
  ASSERT_EQ(TwoHosts::RunCommand(
                hosts.InHost(0, {"tc", "qdisc", "add", "dev", hosts.At(0).m_interface, "root",
                                 "tbf", "rate", "2mbit", "burst", "8kb", "limit", "16kb"}),
                &output),
            0)
      << output;
  auto environment = [&](int host, const std::string& role) {
    return std::vector<std::string>{
        "KX_TWOHOST_ROLE=" + role, "KX_TWOHOST_DIR=" + dir.Path().string(),
        daemons[host]->PortEnvironment(), "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests",
        "KXMAPI_LOG_TYPE=STDERR"};
  };
  const pid_t listener = hosts.SpawnSelf(1, "TwoHostChild.Role", environment(1, "listen-lossy"),
                                         dir.File("listener.err"));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.File("listening")); }))
      << ReadText(dir.File("listener.err"));
  const kx_test::ChildEnd sent =
      hosts.RunSelf(0, "TwoHostChild.Role", environment(0, "send-lossy"), dir.File("sender.err"));
  EXPECT_TRUE(sent.m_finished && sent.m_exitCode == 0)
      << ReadText(dir.File("sender.err")) << daemons[1]->LogText();
  kx_test::WriteText(dir.File("stop"), "1");
  const kx_test::ChildEnd listened = kx_test::WaitChild(listener);
  EXPECT_TRUE(listened.m_finished && listened.m_exitCode == 0)
      << ReadText(dir.File("listener.err"));
  int received = -1, notices = -1;
  std::istringstream(ReadText(dir.File("result"))) >> received >> notices;
  ASSERT_GE(received, 0) << ReadText(dir.File("listener.err"));
  ASSERT_LT(received, kFlood) << "the link lost nothing";
  EXPECT_GE(notices, 1) << kFlood - received << " messages lost\n" << daemons[1]->LogText();
  EXPECT_LE(notices, kFlood - received);
}

}  // namespace
