// Exchange-trader logins through the login service's whole path: the request parked in its slot,
// a login thread, the login session, the account check through PAM (pam_wrapper with
// pam_matrix) and the reply to the client's inbox, with 1 and 50 logins in flight; beside it the
// PAM check alone. The program runs itself again with pam_wrapper preloaded.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/bench_ratios.h"
#include "core/hooks/setting_seam.h"
#include "core/host/account_check.h"
#include "logins/login_environment.h"
#include "logins/login_request_queue.h"
#include "logins/login_session.h"
#include "messages/server/login_req.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_session.h"
#include "platform/shadow_database.h"
#include "stream/trn_code_values.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/pam_wrapper.h"

namespace {

using kx_stream_ns::QELmSession;
namespace fs = std::filesystem;

constexpr const char* kServerInbox = "KXBENCH.LOGIN.SERVER";
// Set only for the restarted process. Its presence tells main that the restart has happened, and
// its value is the folder that process has to remove.
constexpr const char* kPamDirVariable = "KX_LOGINS_BENCH_PAM_DIR";

// Hands the login service sessions opened with the same arguments as the benchmark's own server
// and client. Every setting is reported as absent and waits keep their real length.
class BenchEnvironment : public kx_core_ns::LoginEnvironment {
 public:
  std::shared_ptr<QELmSession> CreateSession() override {
    return std::make_shared<QELmSession>("", "10400", "ignored", 0);
  }
  std::string GetDatfileDir() override { return m_dataDir; }
  std::string GetConfigDir() override { return m_dataDir; }
  uint32_t GetLocalAddress() override { return inet_addr("127.0.0.1"); }
  bool GetSetting(const char*, std::string&) override { return false; }
  uint32_t RealMs(uint32_t ms) override { return ms; }
  std::string m_dataDir;
};

// Answers the PAM service name and leaves every other key unset. The name has to match the service
// file and the last field of the passdb line that RestartUnderPamWrapper writes.
bool ReadPamService(const char* key, std::string& out) {
  if (std::strcmp(key, kx_core_ns::kPamServiceSetting) != 0) return false;
  out = "velmserv";
  return true;
}

class ServerInbox : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession& session, const kx_stream_ns::QELmSubject&,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    auto* request = dynamic_cast<kx_core_ns::Request*>(object);
    // A message that is not a Request, or that carries no reply address, is dropped, because the
    // login service needs an inbox to answer to.
    if (request == nullptr || reply == nullptr) return;
    const std::string inbox = reply->GetSubject().ToString();
    kx_core_ns::ELHandleLoginRequest(session, request, inbox.c_str());
  }
};

class ReplyCounter : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(QELmSession&, const kx_stream_ns::QELmSubject&, kx_stream_ns::QELmSender*,
              kx_stream_ns::Streamable* object, const kx_stream_ns::QELmInbox&) override {
    auto* reply = dynamic_cast<kx_core_ns::Reply*>(object);
    if (reply == nullptr) return;
    // The refusal is counted before the reply is, so a thread that WaitFor has let through already
    // sees it in m_refused.
    if (reply->header.trnCode != kx_stream_ns::KX_LOGIN_ACCEPT) m_refused.fetch_add(1);
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_count;
    m_changed.notify_all();
  }
  // The count is a running total since the program began, not the replies of one batch. Returns
  // false if the total is not reached within 60 seconds.
  bool WaitFor(uint64_t count) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_count >= count; });
  }
  uint64_t Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_count;
  }
  std::atomic<uint64_t> m_refused{0};

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  uint64_t m_count = 0;
};

// The daemon stand-in, the library, a server session whose inbox hands logins to the login
// service, and a client session with its reply inbox; made once for the program.
struct LoginWorld {
  LoginWorld() {
    env.m_dataDir = dir.Path().string() + "/";
    kx_core_ns::SetLoginEnvironment(&env);
    kx_core_ns::SettingFunctions settings;
    settings.readString = &ReadPamService;
    kx_core_ns::SetSettingFunctions(settings);
    // The temporary stream closes at the end of this statement, so the row is on file before the
    // shadow source is made from it. The account name is the member, group and trader ids of Login
    // joined together.
    std::ofstream(dir.Path() / "shadow") << "MEM1GRPTRD1:$6$x:20000:0:99999:7:::\n";
    kx_core_ns::SetShadowSource(kx_platform_ns::MakeShadowFileSource(dir.File("shadow")));
    // An early return here or below leaves ready false, which BM_LoginPath reports as an error.
    // The settings and the shadow source are already in place by then, and BM_PamCheck needs
    // nothing more from this constructor.
    if (!daemon.Started()) return;
    ::setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon.Port()).c_str(), 1);
    ::setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-benchmarks", 1);
    kxm::KXMStartParams params;
    if (!kx_stream_ns::detail::QELmInit(library, &params)) return;
    server = std::make_unique<QELmSession>("", "10400", "ignored", 0);
    client = std::make_unique<QELmSession>("", "10400", "ignored", 0);
    // The listener and the reply inbox exist before the receive loops start, so the first login
    // finds both ends in place.
    server->CreateListener(kServerInbox, inbox);
    replyInbox = client->CreateInbox(replies).GetSubject();
    toServer = client->CreateSender(kServerInbox);
    // The threads hold plain pointers to the sessions and are never joined, so the sessions have
    // to live until the process ends.
    loops.emplace_back([s = server.get()] { QELmSession::Run(s); });
    loops.emplace_back([s = client.get()] { QELmSession::Run(s); });
    // Waits until both loops have published their thread ids, so that starting them is not timed
    // as part of the first login.
    while (server->GetReceiver()->ReceiveLoopThreadId() == 0 ||
           client->GetReceiver()->ReceiveLoopThreadId() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ready = true;
  }

  void Login(uint32_t client) {
    kx_core_ns::LoginReq login;
    std::strcpy(login.memberId, "MEM1");
    std::strcpy(login.groupId, "GRP");
    std::strcpy(login.traderId, "TRD1");
    std::strcpy(login.passwd, "right");
    login.cltAddress.s_addr = htonl(0x0A000000u + client);
    kx_core_ns::Request request(&login);
    request.header.trnCode = kx_stream_ns::KX_LOGIN_REQUEST;
    request.header.exchange = 5;
    // The reply inbox travels with the request; ServerInbox reads it back as the reply subject and
    // passes it to the login service.
    toServer.SendWithReply(replyInbox, request);
  }

  kx_test::TempDir dir;
  BenchEnvironment env;
  kx_test::KxmdStandIn daemon;
  kx_stream_ns::detail::QELmFiniHelper library;
  std::unique_ptr<QELmSession> server, client;
  ServerInbox inbox;
  ReplyCounter replies;
  kx_stream_ns::QELmSubject replyInbox;
  kx_stream_ns::QELmSender toServer;
  std::vector<std::thread> loops;
  bool ready = false;
};

LoginWorld& World() {
  static auto* world = new LoginWorld();  // lives until the program ends
  return *world;
}

void SetPerLogin(benchmark::State& state, int64_t logins) {
  state.SetItemsProcessed(logins);
  // A rate that is inverted gives seconds per login: 5000 logins in 1 second show as 0.0002. This
  // lets a batch of 50 be compared with a single PAM check.
  state.counters["per_login"] = benchmark::Counter(
      static_cast<double>(logins), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// `clients` logins sent at once, then all their replies awaited.
void BM_LoginPath(benchmark::State& state) {
  LoginWorld& world = World();
  if (!world.ready) {
    state.SkipWithError("the daemon stand-in or the messaging library did not start");
    return;
  }
  const auto clients = static_cast<uint32_t>(state.range(0));
  // Starts from the replies already counted, since the world is shared by all runs. After 150
  // earlier replies, a first batch of 50 waits for a total of 200.
  uint64_t expected = world.replies.Count();
  for (auto _ : state) {
    for (uint32_t c = 1; c <= clients; ++c) world.Login(c);
    expected += clients;
    if (!world.replies.WaitFor(expected)) {
      state.SkipWithError("replies did not come");
      return;
    }
  }
  // The refusal count is never reset, so one refused login also marks the later runs of this
  // benchmark as failed.
  if (world.replies.m_refused.load() != 0) state.SkipWithError("a login was refused");
  SetPerLogin(state, static_cast<int64_t>(state.iterations() * clients));
}

void BM_PamCheck(benchmark::State& state) {
  // Called for its side effects: it installs the PAM service name and the shadow source before the
  // first check.
  World();
  for (auto _ : state) {
    if (!kx_core_ns::SysValidateAccount("MEM1GRPTRD1", "right")) {
      state.SkipWithError("the PAM check failed");
      return;
    }
  }
  SetPerLogin(state, static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_LoginPath)->Arg(1)->Arg(50)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PamCheck)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Runs the program again with pam_wrapper preloaded and a PAM service of its own; false when
// pam_wrapper is missing.
bool RestartUnderPamWrapper(char** argv) {
  // The dynamic loader reads LD_PRELOAD only when a program starts, so the wrapper can take effect
  // only through a new exec of this binary.
  const std::string libDir = kx_test::FindPamWrapperDir();
  if (libDir.empty()) return false;
  char pattern[] = "/tmp/kx_logins_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  const fs::path dir = pattern;
  std::ofstream(dir / "passdb") << "MEM1GRPTRD1:right:velmserv\n";
  fs::create_directory(dir / "services");
  {
    // The inner block closes this file before execv, which runs no destructors and would lose text
    // still in the stream's buffer.
    std::ofstream service(dir / "services" / "velmserv");
    for (const char* type : {"auth", "account"}) {
      service << type << " required " << libDir
              << "/pam_wrapper/pam_matrix.so passdb=" << (dir / "passdb").string() << "\n";
    }
  }
  ::setenv("LD_PRELOAD", (libDir + "/libpam_wrapper.so").c_str(), 1);
  ::setenv("PAM_WRAPPER", "1", 1);
  ::setenv("PAM_WRAPPER_SERVICE_DIR", (dir / "services").c_str(), 1);
  ::setenv(kPamDirVariable, dir.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  // Reached only when execv fails, since on success it does not return. The folder is then removed
  // here instead of by the restarted process.
  fs::remove_all(dir);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kPamDirVariable) == nullptr) {
    if (!RestartUnderPamWrapper(argv)) {
      std::fprintf(stderr, "logins_bench: pam_wrapper with pam_matrix is not installed\n");
      return 1;
    }
  }
  const fs::path pamDir = std::getenv(kPamDirVariable);
  kx_bench::RatioOptions options;
  options.realTime = true;
  options.timeCounter = "per_login";
  options.repetitions = 5;
  // The names carry the argument and the real_time suffix that the registrations above produce.
  // Both batch sizes are set against the same PAM check, using the per_login counter as the time.
  const int rc = kx_bench::RunWithRatios(argc, argv,
                                         {{"BM_LoginPath/1/real_time", "BM_PamCheck/real_time"},
                                          {"BM_LoginPath/50/real_time", "BM_PamCheck/real_time"}},
                                         options);
  kx_core_ns::ShutdownLoginSession();
  std::error_code ec;
  // The error code overload does not throw, so a failed removal cannot change the exit status.
  fs::remove_all(pamDir, ec);
  // _exit skips the flushing of stdio buffers, so output still held there has to be written first.
  std::fflush(nullptr);
  ::_exit(rc);  // the sessions' loops keep running; the process ends without joining them
}
