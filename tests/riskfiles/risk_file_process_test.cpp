// Two processes on the kxmd stand-in: a sending process serves the risk-file requests of its
// peers from its data directory; the receiving one asks it, unpacks the archive, reloads its
// trader database and moves its orphans aside, ending with the sender's files and counter. A
// request from an address the sender does not know is denied.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/hooks/setting_seam.h"
#include "messages/server/data_stream_messages.h"
#include "messaging/api/qelm_callback.h"
#include "risk/trader_table.h"
#include "server/risk_file_transfer.h"
#include "server/server_state.h"
#include "server/test/risk_files_fixture.h"
#include "server/test/server_test_support.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"
#include "transfer/data_stream_receive.h"

namespace {

namespace fs = std::filesystem;
using kx_server_ns::ReceiveRiskFiles;
using kx_server_ns::RiskFileLock;
using kx_server_ns::SendRiskFiles;
using kx_server_test::CapturedLogs;
using kx_server_test::RiskDataDir;
using kx_test::WaitUntil;
using Names = std::vector<std::string>;

constexpr const char* kPeerAddress = "192.168.7.21";  // the fixed environment's own address
const Names kSenderTraders = {"ABC", "DEF", "GHI"};

std::string ServeSubject(pid_t parent) { return "KXTEST.RISK.SERVE." + std::to_string(parent); }

// No configuration store in these processes: every setting is missing.
bool NoSetting(const char*, int32_t&) { return false; }
bool NoTextSetting(const char*, std::string&) { return false; }

// Answers each set-up request of the risk-file type as the server's inbox listener does.
class RiskFileServer : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject&,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    auto* request = dynamic_cast<kx_datastream_ns::DataStreamSetupRequest*>(object);
    if (request && reply && request->GetXferType() == kx_server_ns::kRiskFileTransferType)
      (new SendRiskFiles)->Send(*request, reply->GetSubject());
  }
};

// Starts a receive from the peer on the receive-loop thread, as the server's peer handling does,
// for each message that reaches it; keeps the results.
class ReceiveStarter : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject&,
              kx_stream_ns::QELmSender*, kx_stream_ns::Streamable*,
              const kx_stream_ns::QELmInbox&) override {
    kx_server_ns::RiskFilePeer target;
    uint64_t archiveLimit = 0;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      target = peer;
      archiveLimit = limit;
    }
    const bool started = (new ReceiveRiskFiles(archiveLimit))->Request(target);
    std::lock_guard<std::mutex> lock(m_lock);
    m_results.push_back(started);
  }
  void Ask(kx_stream_ns::QELmSession& session, const std::string& subject,
           const kx_server_ns::RiskFilePeer& target,
           uint64_t archiveLimit = kx_server_ns::kMaxReceivedArchiveBytes) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      peer = target;
      limit = archiveLimit;
    }
    kx_datastream_ns::DataStreamSetupRequest any;
    session.CreateSender(subject).Send(any);
  }
  std::vector<bool> Results() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_results;
  }

 private:
  std::mutex m_lock;
  kx_server_ns::RiskFilePeer peer;
  uint64_t limit = 0;
  std::vector<bool> m_results;
};

// The messaging library on the daemon the environment names, its session installed as the
// server's with its receive loop on a thread.
class ChildMessaging {
 public:
  ChildMessaging() {
    kxm::KXMStartParams params;
    if (!kx_stream_ns::detail::QELmInit(m_library, &params)) return;
    auto& state = kx_server_ns::GetServerState();
    state.session = std::make_unique<kx_stream_ns::QELmSession>("", "10400", "ignored", 0);
    session = state.session.get();
    m_loop = std::thread([s = session] { kx_stream_ns::QELmSession::Run(s); });
    ready = WaitUntil([&] { return session->GetReceiver()->ReceiveLoopThreadId() != 0; });
  }
  ~ChildMessaging() {
    if (session) session->Stop();
    if (m_loop.joinable()) m_loop.join();
    kx_server_ns::ResetServerState();
  }
  kx_stream_ns::QELmSession* session = nullptr;
  bool ready = false;

 private:
  kx_stream_ns::detail::QELmFiniHelper m_library;
  std::thread m_loop;
};

// The sending process: serves until the stop file appears, then checks that every send ended
// and gave its lock back.
TEST(RiskFileSenderChild, Serve) {
  const char* root = std::getenv("KX_RISK_CHILD");
  if (root == nullptr) GTEST_SKIP() << "started by ARiskResyncBringsThePeersFilesAndCounter";
  kx_core_ns::SetSettingFunctions({&NoTextSetting, nullptr, &NoSetting});
  CapturedLogs::Instance();
  RiskDataDir data(fs::path(root) / "sender");
  data.Write(kSenderTraders, 9);
  kx_server_ns::SetRiskFilePeerCheck(
      [](uint32_t address) { return address == inet_addr(kPeerAddress); });
  ChildMessaging messaging;
  ASSERT_TRUE(messaging.ready);
  RiskFileServer server;
  ASSERT_NE(messaging.session->CreateListener(ServeSubject(getppid()), server).Entry(), nullptr);
  kx_test::WriteText(fs::path(root) / "ready", "ready");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(fs::path(root) / "stop"); }));
  EXPECT_TRUE(WaitUntil(
      [] { return SendRiskFiles::LiveCount() == 0 && RiskFileLock::Instance().Sends() == 0; }));
  EXPECT_TRUE(CapturedLogs::Instance().WaitFor("Risk file transfer complete to Velmserv on " +
                                               std::string(kPeerAddress)));
  EXPECT_TRUE(
      CapturedLogs::Instance().WaitFor("Denied risk files request from Velmserv on "
                                       "10.9.9.9"));
  server.CloseAndWait(true);
}

// Records the events of a hand-made receiving end.
class EventLog : public kx_datastream_ns::IDataStream {
 public:
  void OnEvent(uint32_t event, const char*, const char* detail) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_kinds.push_back(event);
    if (event == kx_datastream_ns::kStreamFailed) m_failure = detail;
  }
  std::vector<uint32_t> Kinds() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_kinds;
  }
  std::string Failure() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failure;
  }

 private:
  std::mutex m_lock;
  std::vector<uint32_t> m_kinds;
  std::string m_failure;
};

TEST(RiskFileTransfer, ARiskResyncBringsThePeersFilesAndCounter) {
  kx_core_ns::SetSettingFunctions({&NoTextSetting, nullptr, &NoSetting});
  kx_server_test::MessagingFixture messaging;
  ASSERT_TRUE(messaging.ready) << messaging.daemon.LogText();
  kx_test::TempDir root;
  const pid_t child = kx_test::SpawnSelf(
      "RiskFileSenderChild.Serve",
      {"KX_RISK_CHILD=" + root.Path().string(), messaging.daemon.PortEnvironment(),
       "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests", "KXMAPI_LOG_TYPE=STDERR"},
      root.File("child.err"));
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root.File("ready")); }))
      << kx_test::ReadText(root.File("child.err"));

  RiskDataDir data(root.Path() / "receiver");
  data.Write({"ABC", "XYZ"}, 2);
  CapturedLogs& logs = CapturedLogs::Instance();
  auto ended = [] {
    return ReceiveRiskFiles::LiveCount() == 0 && !RiskFileLock::Instance().Receiving();
  };
  ReceiveStarter starter;
  const std::string askSubject = "KXTEST.RISK.ASK." + std::to_string(getpid());
  ASSERT_NE(messaging.session->CreateListener(askSubject, starter).Entry(), nullptr);
  // A request that cannot be sent: the receiver lives on until its stream's last event, then
  // gives the lock back.
  starter.Ask(*messaging.session, askSubject, {inet_addr("127.0.0.1"), ""});
  ASSERT_TRUE(WaitUntil([&] { return starter.Results().size() == 1; }));
  EXPECT_FALSE(starter.Results()[0]);
  EXPECT_TRUE(WaitUntil(ended));
  EXPECT_TRUE(logs.WaitFor("Failed to send request for Risk files"));
  // A receive that failed leaves no archive, not even an empty one.
  const auto archives = [&] {
    Names names;
    for (const std::string& name : data.Names())
      if (name.rfind("Riskfiles_", 0) == 0) names.push_back(name);
    return names;
  };
  EXPECT_EQ(archives(), Names{});

  // An archive that grows past the receiver's limit is refused while it arrives: nothing of it
  // stays and the database is as it was.
  const std::string subject = ServeSubject(getpid());
  starter.Ask(*messaging.session, askSubject, {inet_addr("127.0.0.1"), subject, 9}, 100);
  ASSERT_TRUE(WaitUntil([&] { return starter.Results().size() == 2; }));
  EXPECT_TRUE(starter.Results()[1]);
  ASSERT_TRUE(WaitUntil(ended));
  EXPECT_TRUE(logs.WaitFor("Refused the risk files from RiskFiles_9.zip on " +
                           std::string(kPeerAddress) + ": the archive is larger than 100 bytes"));
  EXPECT_EQ(archives(), Names{});
  EXPECT_EQ(RiskDataDir::Keys(), (Names{"ABC", "XYZ"}));
  EXPECT_EQ(kx_deprecated_core_ns::TLGetUpdateCounter(), 2);

  starter.Ask(*messaging.session, askSubject, {inet_addr("127.0.0.1"), subject, 9});
  ASSERT_TRUE(WaitUntil([&] { return starter.Results().size() == 3; }));
  EXPECT_TRUE(starter.Results()[2]);
  ASSERT_TRUE(WaitUntil(ended));
  EXPECT_TRUE(logs.WaitFor("Sending risk files request to 127.0.0.1"));
  EXPECT_TRUE(logs.WaitFor("Starting risk file transfer from RiskFiles_9.zip on " +
                           std::string(kPeerAddress) + ", tmpfile = " + data.File("Riskfiles_")));
  EXPECT_TRUE(logs.WaitFor("Risk file transfer complete from RiskFiles_9.zip on "));
  EXPECT_TRUE(logs.WaitFor(" completed"));
  EXPECT_EQ(RiskDataDir::Keys(), kSenderTraders);
  EXPECT_EQ(kx_deprecated_core_ns::TLGetUpdateCounter(), 9);
  for (const std::string& key : kSenderTraders) {
    SCOPED_TRACE(key);
    EXPECT_EQ(kx_test::ReadText(data.File(key + ".rsk")),
              kx_test::ReadText(root.Path() / "sender" / (key + ".rsk")));
  }
  EXPECT_TRUE(fs::exists(data.File("OldRskFiles/XYZ.rsk")));
  EXPECT_FALSE(fs::exists(data.File("XYZ.rsk")));
  EXPECT_EQ(archives(), Names{});  // the archive goes once it is taken

  // A receiver the sender does not know is denied without a transfer.
  EventLog events;
  kx_datastream_ns::DataStreamReceive end;
  std::ostringstream sink;
  ASSERT_TRUE(end.Start(*messaging.session, sink, events));
  end.SetTimeout(30);
  kx_datastream_ns::DataStreamSetupRequest request;
  request.SetReceiverText("Velmserv on 10.9.9.9");
  request.SetXferType(kx_server_ns::kRiskFileTransferType);
  ASSERT_TRUE(end.SendRequest(subject, request));
  ASSERT_TRUE(WaitUntil([&] { return events.Kinds().size() == 3; }));
  EXPECT_EQ(events.Kinds(), (std::vector<uint32_t>{2, 3, 5}));
  EXPECT_EQ(events.Failure(), "Denied transfer request, denied");

  starter.CloseAndWait(true);
  kx_test::WriteText(root.File("stop"), "stop");
  const kx_test::ChildEnd childEnd = kx_test::WaitChild(child);
  EXPECT_TRUE(childEnd.m_finished && childEnd.m_exitCode == 0)
      << kx_test::ReadText(root.File("child.err"));
}

}  // namespace
