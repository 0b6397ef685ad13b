// The hostile fixture's pair: a seeded scenario against two real velmserv programs of one exchange
// on two hosts, each with its own kxmd, checked by one oracle against what each actor was told.
//
// Actors are rows of one table of moves (actor, move, weight, precondition); the seed alone picks
// the schedule. Administration clients at three addresses send change trains of one to three
// traders (each its START, records and END, the END naming no server) that reach both
// servers, then validate on the administration subject, where every server that is up answers;
// a planned change of an acknowledged trader may instead delete it. Validations also come at
// random points, and clients vanish mid-train. The machine sends SIGKILL or SIGTERM to either
// server or to either host's kxmd at any step, also while the other host is down or behind, and
// starts it again some steps later (host 0's daemon, which carries this process's messages, at
// once; this process's own session reconnects to the new one); a server may kill itself inside the
// commit of a change; the link between the hosts drops packets for some steps; either host's data
// folder fills and empties. This process also poses as a peer: status packets naming one server's
// address with a counter far ahead, 100 a second for some seconds, from an inbox nobody reads;
// and floods of status packets from made-up peers. The clients
// act as real ones do: a fault of the machine changes nothing of what they send.
//
// The invariants, numbered as each failure names them:
// 1 acknowledged means stored: a trader whose change a server answered success is on that
//   server's disk with exactly its train's content (or a later train's of that trader, or none
//   once a deletion of it was sent), a trader whose deletion it answered success is not in its
//   traders list (until a later train of that trader), and once the servers are in step the same
//   holds on the peer; the one loss accepted is one the server said at once, an ERROR line
//   naming the trader among the acknowledged changes a peer's files replace (a server that comes
//   back behind a peer that took other changes meanwhile cannot keep both);
// 2 not stored means not acknowledged: as many servers as answer success each hold every trader
//   of the client's trains ended since its last validation there, whole, and none of the traders
//   it deleted since, whether that server was up, down, killed, restarted or cut from its daemon
//   when they were sent; a deletion answered with an error is not taken as applied; a refused or
//   cut train is on no disk, and no disk holds part of a train (but for one that lost packets on
//   the link);
// 4 the servers keep serving: validations are answered within a deadline, and once the faults
//   end both advertise the same update counter with byte-equal traders lists and risk files
//   within a bound; the one divergence accepted is a fork that both servers said (an ERROR line
//   holding "at the same update count" on each), after which each keeps what it acknowledged;
// 5 nothing left behind: no temporary, set-aside or received files, no unpack folder, no unzip of
//   a killed server, a clean end on SIGTERM; once quiet, each server's descriptors back to the
//   lowest count its host has shown settled and its memory within 32 MiB of that start's figure;
//   each host's pool wholly free again once the clients have gone;
// 3 lock-outs reach the peer: three wrong passwords of a real account from one address on one
//   server lock it out there and, within the deadline, on the other (its right password refused
//   from that address), and an unlock sent to either server frees it on both.
//
// A server or daemon fault makes its host lag: it may have missed what was sent meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/host/host_address.h"
#include "messages/crypto/test/dh_test_support.h"
#include "messages/crypto/use_enhanced_dh_param.h"
#include "risk/trader_validation.h"
#include "stream/header.h"
#include "stream/trn_code_values.h"
#include "tests/hostile/hostile_support.h"
#include "tests/system/thread_stacks.h"
#include "tests/velmserv/login_client.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/pam_wrapper.h"
#include "testsupport/pool_counts.h"
#include "testsupport/run_in_child.h"
#include "testsupport/sanitizer_build.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

// A namespace of its own: a unity build may compile this file with the single-server scenario.
namespace kx_hostile_pair_test {
namespace {

namespace fs = std::filesystem;
namespace tl = kx_deprecated_core_ns;
using kx_core_ns::DottedText;
using kx_hostile_test::kAdminDotted;
using kx_hostile_test::RiskContent;
using kx_hostile_test::StoredTag;
using kx_hostile_test::TraderExpectation;
using kx_test::WaitUntil;
using namespace kx_velmserv_test;
using Clock = std::chrono::steady_clock;

// The servers' clocks: the 30 s change time-out takes 1 s, the 70 s before a fetch 2.3 s; under the
// sanitizers, whose servers run several times slower on a loaded machine, 3 s and 7 s, so that a
// peer's status cycle does not outrun the scaled peer time-out.
constexpr int kFastClock = kx_test::kSanitizerBuild ? 10 : 30;
// Steps of a seed: a quarter under the sanitizers, whose runs check memory along the seed's first
// moves and its ends, within CI's time there; the default build runs each seed whole (and `make
// soak` long fresh ones).
constexpr int kSteps = kx_test::kSanitizerBuild ? 15 : 60;
constexpr const char* kStatusSubject = "KXQEL.SrvSts.0";
constexpr const char* kRequests = "KXQEL.VQ.VS.1";
// The addressee of the clients' ENDs and deletions: none. A client that validates on the
// administration subject cannot tell which server answered, so it cannot wait for one server's
// answers as a server asks of a client it takes at its word after a time it heard nothing; each
// server then fails it there until its next change.
constexpr uint32_t kNoServerNamed = 0;
// What a loaded two-core machine answers within; the deadline of invariant 4.
constexpr auto kAnswerDeadline = std::chrono::seconds(15);
// Two servers in contact reach one counter and one set of files within this (a status cycle, a
// fetch after its wait, an unpack and a load, on a loaded machine).
constexpr auto kInStepBound = std::chrono::seconds(90);
// What a trader's acknowledgement is when it was a deletion: no train's tag.
constexpr const char* kDeleted = "deletion";
// What both servers of a fork say.
constexpr const char* kForkSaid = "at the same update count";
// What a server says of its acknowledged changes a peer's files replaced; the traders follow.
constexpr const char* kLossSaid = "replace changes acknowledged here at ";
constexpr const char* kUnlockEcho = "KXTEST.HOSTILE.PAIR.UNLOCKED";
constexpr const char* kNowhere = "KXTEST.HOSTILE.PAIR.NOBODY";
constexpr uint32_t kRiskFileStreamFlag = 8;

// The machine's draws that older seeds did not make (a kill inside a commit), seeded beside the
// scenario's seed.
constexpr uint64_t kMachineStream = 0xC0AA17;
// The deletions' own stream of draws, seeded from the scenario's seed: drawing them from the
// scenario's stream would change every seed's schedule.
constexpr uint64_t kDeletionStream = 0x5DE1E7E;

// One trader's change train, and what came of it on each host.
struct Train : kx_hostile_test::TrainTags {
  bool cut[2] = {false, false};  // the host's server or daemon was faulted while it was open
  bool lossy = false;            // part of it went while the link dropped packets
  std::string notes;             // what happened around it, for a failure message
  int sent = 0;                  // its messages sent
  bool unsent = false;           // its START could not be sent
  // A validation of its client that the host heard came after its START and before its END: the
  // host ended the change there, and the rest of the train belongs to no window of that host.
  bool cutByValidation[2] = {false, false};
  // It deletes its trader: one message in the place of its END, the train's other places empty.
  bool deletion = false;
};

struct AdminClient : kx_hostile_test::AdminClientBase<Train> {
  // END sent since the host's last validation, whatever the host went through meanwhile.
  std::vector<std::shared_ptr<Train>> window[2];
};

// How a process ended, for a failure message.
std::string HowItEnded(const kx_test::ChildEnd& end) {
  if (!end.m_finished) return " (still running at the deadline)";
  if (end.m_signalled) return " (signal " + std::to_string(end.m_signal) + ")";
  return " (exit status " + std::to_string(end.m_exitCode) + ")";
}

// The last `n` lines of a text.
std::string LastLines(const std::string& text, int n) {
  size_t at = text.size();
  while (n-- > 0 && at > 0) {
    const size_t line = text.rfind('\n', at - 1);
    at = line == std::string::npos ? 0 : line;
  }
  return text.substr(at);
}

class PairScenario : kx_hostile_test::ScenarioBase<AdminClient> {
 public:
  PairScenario(uint64_t seed, int steps)
      : ScenarioBase(seed, steps),
        m_servers({}, {}, kFastClock),
        m_deletions(seed ^ kDeletionStream),
        m_machine(seed ^ kMachineStream) {}
  ~PairScenario() {
    for (auto& login : m_logins)
      if (login) login->session.Close();
    m_session.Close();
  }

  void Run();

 private:
  using Move = kx_hostile_test::Move<PairScenario>;
  static const std::vector<Move> kMoves;

  void StartAll();
  // The oracle.
  void Violate(int invariant, const std::string& what, const std::string& about = "");
  void CheckDisk(bool inStep);
  void CheckSettledBounds();
  bool InStep();
  bool ForkSaid();
  // How many ERROR lines of the host's server said a loss of the trader's acknowledged change.
  size_t LossesSaid(int host, const std::string& key);
  // The tag of the train the host's server holds for the trader, "" when its traders list does
  // not name it: a deletion takes it off the list and leaves its risk file, which the server's
  // next start moves away.
  std::string Stored(int host, const std::string& key) {
    const fs::path& data = m_servers.Server(host).Data();
    return kx_hostile_test::ListedTraders(data).count(key) != 0 ? StoredTag(data, key) : "";
  }
  void WaitInStep(const char* why);
  void FinalChecks();

  // Administration clients.
  void PlanChange();
  void SendSome();
  void ValidateNow();
  void Vanish();
  bool SendTrainMessage(const Train& train, int index, uint32_t address);
  bool SendDeletion(const Train& train, uint32_t address);
  void ValidateEverywhere(AdminClient& client);
  void Answered(AdminClient& client, const std::vector<int>& answering,
                const std::vector<int>& mayHaveHeard, const std::vector<int32_t>& results);

  // The machine.
  bool AServerUp() { return !m_serverDown[0] || !m_serverDown[1]; }
  bool ADaemonUp() { return !m_daemonDown[0] || !m_daemonDown[1]; }
  // A server is down whose daemon runs.
  bool AServerStartable() {
    return (m_serverDown[0] && !m_daemonDown[0]) || (m_serverDown[1] && !m_daemonDown[1]);
  }
  bool ADaemonDown() { return m_daemonDown[0] || m_daemonDown[1]; }
  bool HostDown(int host) { return m_serverDown[host] || m_daemonDown[host]; }
  int DrawHost(bool (*eligible)(const PairScenario&, int));
  void KillServer();
  void StartServer();
  void StartServerOn(int host);
  void ArmCommitKill(int host);
  bool NoteOwnKills();
  void KillDaemon();
  void StartDaemon();
  void DaemonStarts(int host);
  void Faulted(int host, const std::string& what);
  bool ServerServing(int host, Clock::time_point since);
  bool LinkClean() { return !m_lossy; }
  bool LinkLossy() { return m_lossy; }
  void LoseOnLink();
  void CleanLink();
  bool LinkLoss(const std::string& rate);

  // Full data folders, a poser and made-up peers.
  bool ADiskNotFull() { return Fillable(0) || Fillable(1); }
  bool ADiskFull() { return m_diskFull[0] || m_diskFull[1]; }
  bool Fillable(int host) const {
    return m_disks[host] && m_disks[host]->Mounted() && !m_diskFull[host];
  }
  void FillDisk();
  void FreeDisk();
  void FreeDiskOn(int host);
  bool AnyServerUp() { return !HostDown(0) || !HostDown(1); }
  void Poser();
  void MadeUpPeers();
  bool SendStatus(const std::string& dotted, uint32_t counter);
  bool SendsAgain();

  // Logins.
  bool LoginsReady() { return m_pamReady && !HostDown(0) && !HostDown(1) && !m_lossy; }
  void LockOutAcross();
  int32_t LoginCode(int host, const char* password, const std::string& address);

  // The counter the host's server last advertised, from its own process (a poser names its
  // address too).
  int64_t Counter(int host) {
    int64_t counter = -1;
    for (const Seen& seen : m_session.subscriber.On(kStatusSubject, 18005))
      for (const auto& packet : seen.packets)
        if (packet.srvAddr.s_addr == m_servers.ServerAddress(host) && packet.status == 19 &&
            packet.pid == static_cast<uint32_t>(m_pids[host]))
          counter = packet.updateCounter;
    return counter;
  }
  pid_t m_pids[2] = {0, 0};  // each server's last process
  void Trace(const std::string& line) override;
  bool m_stacksShown = false;

  TwoServers m_servers;
  ScriptedSession m_session;
  std::unique_ptr<ScriptedClient> m_client;
  size_t m_ready[2] = {1, 1};  // start-ups each server is to have completed
  // The host may have missed what was sent since the pair was last in step.
  bool m_lagging[2] = {false, false};
  // At most one host is down at a time: its server or its daemon ended, not yet started again.
  bool m_serverDown[2] = {false, false};
  // The host's server runs armed to kill itself inside a commit.
  bool m_commitKillArmed[2] = {false, false};
  bool m_daemonDown[2] = {false, false};
  // Hosts that answered success for the trader's acknowledged train.
  std::map<std::string, std::set<int>> m_holders;
  // For each trader, the losses each host had said of it when it acknowledged its last train.
  std::map<std::string, std::map<int, size_t>> m_saidAtAck;
  // Tags of the trader's good trains whose END was sent: what a lagging host may hold.
  std::map<std::string, std::set<std::string>> m_ended;
  std::mt19937_64 m_deletions;
  std::mt19937_64 m_machine;
  // Host 0's end of the link drops packets: what host 1 hears from this process may lack some.
  bool m_lossy = false;
  // Traders of trains that went while the link dropped packets: host 1 may hold part of one.
  std::set<std::string> m_partialAllowed;
  // Both servers said a fork: from then on each keeps what it acknowledged, and they may differ.
  bool m_forked = false;
  // Each host's first settled figures, and each host's free pool before any client.
  size_t m_descriptorsSettled[2] = {0, 0};
  size_t m_residentSettled[2] = {0, 0};
  kx_test::PoolCounts m_poolAtStart[2];
  // A login client of each server, and the key-exchange broadcasts each had seen before its
  // server's last start.
  kx_test::TempDir m_pamDir;
  bool m_pamReady = false;
  std::unique_ptr<LoginClient> m_logins[2];
  size_t m_parameterSets[2] = {0, 0};
  int m_loginAddresses = 0;
  // Each server's data folder on a small file system of its own, and whether it is full.
  std::unique_ptr<SmallFilesystem> m_disks[2];
  bool m_diskFull[2] = {false, false};
  int m_madeUpPeers = 0;
};

// Each row: actor, move, weight, precondition, the move, and what it records for the oracle.
// clang-format off
const std::vector<PairScenario::Move> PairScenario::kMoves = {
    {"admin", "plan change", 10, &PairScenario::AnyIdleClient, &PairScenario::PlanChange,
     "its trains and their tags or its deletions, a validation with each server"},
    {"admin", "send", 40, &PairScenario::AnyQueuedClient, &PairScenario::SendSome,
     "trains started and ended; tags that may be stored; each host's window"},
    {"admin", "validate now", 3, &PairScenario::Always, &PairScenario::ValidateNow,
     "each server's answer: success checks its window on its disk"},
    {"admin", "vanish", 2, &PairScenario::AnyOpenTrain, &PairScenario::Vanish,
     "its unended trains cut: never on disk"},
    {"machine", "kill server", 2, &PairScenario::AServerUp, &PairScenario::KillServer,
     "open trains cut on that host; the host is down"},
    {"machine", "start server", 6, &PairScenario::AServerStartable, &PairScenario::StartServer,
     "the host lags until the pair is in step"},
    {"machine", "kill daemon", 2, &PairScenario::ADaemonUp, &PairScenario::KillDaemon,
     "open trains cut on that host; host 1 is down, host 0's daemon starts again at once"},
    {"machine", "start daemon", 6, &PairScenario::ADaemonDown, &PairScenario::StartDaemon,
     "the host lags until the pair is in step"},
    {"machine", "lossy link", 2, &PairScenario::LinkClean, &PairScenario::LoseOnLink,
     "trains sent meanwhile may be partly stored on host 1; its answers may be missing"},
    {"machine", "clean link", 4, &PairScenario::LinkLossy, &PairScenario::CleanLink,
     ""},
    {"machine", "fill disk", 2, &PairScenario::ADiskNotFull, &PairScenario::FillDisk,
     "trains ended while full are not stored there"},
    {"machine", "free disk", 3, &PairScenario::ADiskFull, &PairScenario::FreeDisk,
     ""},
    {"peer", "poser", 1, &PairScenario::AnyServerUp, &PairScenario::Poser,
     "changes may fail while it sends; its effects end within the time-outs"},
    {"peer", "made-up peers", 1, &PairScenario::AnyServerUp, &PairScenario::MadeUpPeers,
     "the servers keep serving, within their bounds"},
    {"login", "lock-out and unlock", 2, &PairScenario::LoginsReady, &PairScenario::LockOutAcross,
     "the account locked out there on both servers, then free on both"},
};
// clang-format on

// Each line carries the wall-clock time of the servers' and daemons' logs, to line the steps up
// with them.
void PairScenario::Trace(const std::string& line) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char at[16];
  std::strftime(at, sizeof at, "%H:%M:%S", &local);
  std::fprintf(stderr, "[pair seed %llu] %s.%03d step %d: %s\n",
               static_cast<unsigned long long>(m_seed), at, static_cast<int>(ms.count()), m_step,
               line.c_str());
}

void PairScenario::Violate(int invariant, const std::string& what, const std::string& about) {
  Broken(invariant, what);
  // Each server's lines about the trader, and those about peers, resyncs and fetches, the last
  // ones of each host (the end of a long run tells why), and each daemon's: a daemon replaced
  // may leave multicast between the hosts broken.
  static constexpr const char* kHints[] = {
      "Risk files",      "risk files", "timed out", "coming up",        "Daemon",
      "Installing",      "kept until", "Unzip",     "validated before", "Waiting 70",
      "Cancelling risk", "Refused",    "transfer"};
  constexpr size_t kShown = 120;
  const auto lastLines = [&](const std::string& text, const std::string& label,
                             bool (*keep)(const std::string&, const std::string&)) {
    std::istringstream in(text);
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!keep(line, about)) continue;
      lines.push_back(line);
      if (lines.size() > kShown) lines.pop_front();
    }
    for (const std::string& line : lines)
      std::fprintf(stderr, "    %s| %s\n", label.c_str(), line.c_str());
  };
  for (int host = 0; host < 2; ++host)
    lastLines(m_servers.Server(host).AllText(), std::to_string(host),
              [](const std::string& line, const std::string& trader) {
                bool hint = !trader.empty() && line.find(trader) != std::string::npos;
                for (const char* h : kHints) hint = hint || line.find(h) != std::string::npos;
                return hint;
              });
  for (int host = 0; host < 2; ++host)
    lastLines(m_servers.Daemon(host).LogText(), "kxmd " + std::to_string(host),
              [](const std::string& line, const std::string&) {
                // Not the periodic figures, but the receive counts (gaps, duplicates).
                for (const char* noise :
                     {"Resolved PGM stream", "Statistics of", "forwards:", "PGM streams resolved"})
                  if (line.find(noise) != std::string::npos) return false;
                return true;
              });
  // Where a server or daemon that stopped answering waits: its threads' stacks, once a run.
  if (invariant == 4 && !m_stacksShown) {
    m_stacksShown = true;
    for (int host = 0; host < 2; ++host)
      std::fprintf(stderr, "==== server on host %d%s==== daemon on host %d%s", host,
                   kx_system_test::ThreadStacks(m_servers.Server(host).Pid()).c_str(), host,
                   kx_system_test::ThreadStacks(m_servers.Daemon(host).Pid()).c_str());
  }
}

// ---- set-up ----

void PairScenario::StartAll() {
  ASSERT_TRUE(m_servers.Ready()) << m_servers.Error();
  for (int host = 0; host < 2; ++host)
    m_poolAtStart[host] = kx_test::CountPool(m_servers.Daemon(host).PoolName());
  ASSERT_TRUE(m_servers.BecomeClientOf(0));
  ASSERT_TRUE(m_session.Open({"KXQEL.SrvSts.>", "KXQEL.VS.VQ.>"}));
  for (int host = 0; host < 2; ++host)
    m_disks[host] = std::make_unique<SmallFilesystem>(m_servers.Server(host).Data());
  // Logins of a real account under pam_matrix (not under the sanitizers: PAM opens pam_wrapper's
  // preloaded modules with RTLD_DEEPBIND).
  const std::vector<std::string> pam =
      kx_test::PamMatrixEnvironment(m_pamDir.Path(), {"MEM1GRPTRD1:right"});
  m_pamReady = !pam.empty() && !kx_test::kSanitizerBuild;
  if (m_pamReady) {
    for (int host = 0; host < 2; ++host) {
      for (const std::string& entry : pam) m_servers.Server(host).AddEnvironment(entry);
      m_servers.Server(host).WriteDataFile("KXDHParam.dat", kx_dh_test::Group1024());
      m_logins[host] =
          std::make_unique<LoginClient>(m_servers.ServerAddress(host), "." + std::to_string(host));
      ASSERT_TRUE(m_logins[host]->Open());
      ASSERT_TRUE(m_logins[host]->session.Listen(kUnlockEcho));
    }
    ::setenv("KX_REGISTRY_FILE", m_servers.Server(0).RegistryFile().c_str(), 1);
    kx_core_ns::ResetUseEnhancedDHParam();
  }
  ArmCommitKill(0);
  ArmCommitKill(1);
  ASSERT_TRUE(m_servers.StartBoth()) << m_servers.AllText();
  for (int host = 0; host < 2; ++host) m_pids[host] = m_servers.Server(host).Pid();
  m_client = std::make_unique<ScriptedClient>(m_session.Session());
  for (int i = 0; i < 3; ++i) m_clients[i].address = Address(kAdminDotted[i]);
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(ServerServing(host, Clock::time_point{})) << m_servers.AllText();
  ASSERT_NO_FATAL_FAILURE(WaitInStep("the start"));
  for (int host = 0; host < 2; ++host) {
    m_descriptorsSettled[host] = kx_hostile_test::DescriptorsBeyondLogs(
        m_servers.Server(host).Pid(), m_servers.Server(host).Logs());
    m_residentSettled[host] = kx_test::ResidentKiB(m_servers.Server(host).Pid());
  }
}

// ---- the oracle ----

// A server that acknowledged a trader's train holds it (or a later train of that trader, or none
// once a deletion of it was sent); one that acknowledged its deletion holds none of it (or a later
// train). Its peer may lag behind it until the two are in step, and holds meanwhile any train of
// that trader that ended whole, or none.
void PairScenario::CheckDisk(bool inStep) {
  ++m_counts["disk checks"];
  for (auto& [key, expected] : m_traders) {
    bool broken = false;
    for (int host = 0; host < 2 && !broken; ++host) {
      const std::string tag = Stored(host, key);
      const bool holder = expected.acked && (inStep || m_holders[key].count(host) != 0);
      const bool deleted = expected.acked == kDeleted;
      const std::string where = " on host " + std::to_string(host);
      // A structured binding is not captured by a lambda in C++20.
      const std::string& trader = key;
      // A loss said since the acknowledgement by this server or one that acknowledged it (whose
      // files this one may have taken in step); the check may come just before the line does.
      const auto said = [&] {
        std::set<int> sayers = m_holders[trader];
        sayers.insert(host);
        return WaitUntil(
            [&] {
              for (const int h : sayers)
                if (LossesSaid(h, trader) > m_saidAtAck[trader][h]) return true;
              return false;
            },
            std::chrono::seconds(2));
      };
      if (tag.empty()) {
        if (holder && !deleted && !expected.absentAllowed) {
          if (said()) {
            ++m_counts["acknowledged changes lost and said"];
            Trace(key + " acknowledged as " + *expected.acked + " lost" + where + ", said");
          } else {
            Violate(1, key + " acknowledged as " + *expected.acked + " is not stored" + where, key);
          }
          broken = true;
        }
      } else if (tag[0] == '?') {
        // Part of a train that lost packets on the link is a later change of its trader.
        if (m_partialAllowed.count(key) != 0) continue;
        Violate(2, key + " is stored without the whole of its train (" + tag + ")" + where, key);
        broken = true;
      } else if ((holder ? expected.allowed : m_ended[key]).count(tag) == 0) {
        if (holder && m_ended[key].count(tag) != 0 && said()) {
          ++m_counts["acknowledged changes lost and said"];
          Trace(key + " acknowledged as " + *expected.acked + " replaced by " + tag + where +
                ", said");
        } else {
          Violate(holder ? 1 : 2,
                  key + " holds " + tag + where + ", which " +
                      (holder ? "undoes the acknowledged " + *expected.acked
                              : std::string("was refused, cut or never ended")),
                  key);
        }
        broken = true;
      }
      if (broken) {
        // Told once: from here on what the disks hold is the trader's state.
        expected.acked.reset();
        expected.absentAllowed = true;
        for (int h = 0; h < 2; ++h) {
          const std::string held = Stored(h, key);
          expected.allowed.insert(held);
          m_ended[key].insert(held);
        }
      }
    }
  }
}

// Invariant 5's bounds on each quiet server, against its host's first settled start.
void PairScenario::CheckSettledBounds() {
  ++m_counts["bound checks"];
  for (int host = 0; host < 2; ++host)
    for (const std::string& what : kx_hostile_test::ServerNotSettled(
             m_servers.Server(host).Pid(), m_servers.Server(host).Logs(),
             m_descriptorsSettled[host], m_residentSettled[host]))
      Violate(5, "the server on host " + std::to_string(host) + " " + what);
}

size_t PairScenario::LossesSaid(int host, const std::string& key) {
  std::istringstream log(m_servers.Server(host).MainLog());
  size_t said = 0;
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find(kLossSaid);
    const size_t list = line.find(": traders ", at == std::string::npos ? line.size() : at);
    if (line.find("ERROR") == std::string::npos || list == std::string::npos) continue;
    std::istringstream traders(line.substr(list + std::strlen(": traders ")));
    for (std::string name; std::getline(traders, name, ',');) {
      // The log's lines end in CR LF.
      if (name.starts_with(" ")) name.erase(0, 1);
      if (name.ends_with("\r")) name.pop_back();
      if (name == key) ++said;
    }
  }
  return said;
}

// Both servers logged an ERROR line saying a fork.
bool PairScenario::ForkSaid() {
  for (int host = 0; host < 2; ++host) {
    std::istringstream log(m_servers.Server(host).AllText());
    bool said = false;
    for (std::string line; !said && std::getline(log, line);)
      said = line.find("ERROR") != std::string::npos && line.find(kForkSaid) != std::string::npos;
    if (!said) return false;
  }
  return true;
}

bool PairScenario::InStep() {
  const int64_t counter = Counter(0);
  return counter >= 0 && counter == Counter(1) &&
         RiskContent(m_servers.Server(0).Data()) == RiskContent(m_servers.Server(1).Data());
}

// Invariant 4: servers in contact and without faults reach one counter and one set of files.
void PairScenario::WaitInStep(const char* why) {
  ++m_counts["in-step waits"];
  const auto start = Clock::now();
  const auto endedByItself = [&] {
    for (int host = 0; host < 2; ++host)
      if (!m_serverDown[host] && m_servers.Server(host).Ended()) return true;
    return false;
  };
  // A server that kills itself inside a commit of what it still had queued starts again, as its
  // supervisor would, and the wait goes on.
  bool inStep = false;
  for (int starts = 0; starts <= 2; ++starts) {
    inStep = WaitUntil([&] { return InStep() || endedByItself(); },
                       m_forked ? std::chrono::seconds(10) : kInStepBound) &&
             !endedByItself();
    if (!NoteOwnKills()) break;
    for (int host = 0; host < 2; ++host)
      if (m_serverDown[host] && !m_daemonDown[host]) {
        ASSERT_NO_FATAL_FAILURE(StartServerOn(host));
      }
  }
  if (!inStep) {
    // Two servers that each took changes while the other was down cannot be joined by counters:
    // once both said so, each keeps what it acknowledged and the two may stay apart.
    if (m_forked || ForkSaid()) {
      if (!m_forked) ++m_counts["forks said"];
      m_forked = true;
      Trace(std::string("before ") + why + " the servers stay apart after a fork both said");
      return;
    }
    // Each file that differs, with the train each host's copy holds.
    std::string differ, about;
    const auto a = RiskContent(m_servers.Server(0).Data()),
               b = RiskContent(m_servers.Server(1).Data());
    std::set<std::string> names;
    for (const auto* side : {&a, &b})
      for (const auto& [name, text] : *side)
        if (a.count(name) == 0 || b.count(name) == 0 || a.at(name) != b.at(name))
          names.insert(name);
    for (const std::string& name : names) {
      const std::string key = name.substr(0, name.find('.'));
      differ += " " + name;
      if (name.ends_with(".rsk")) {
        differ += " (" + Stored(0, key) + " and " + Stored(1, key) + ")";
        if (about.empty()) about = key;
        continue;
      }
      // The traders list: those that one host alone lists.
      const std::set<std::string> listed[2] = {
          kx_hostile_test::ListedTraders(m_servers.Server(0).Data()),
          kx_hostile_test::ListedTraders(m_servers.Server(1).Data())};
      for (int host = 0; host < 2; ++host)
        for (const std::string& trader : listed[host])
          if (listed[1 - host].count(trader) == 0) {
            differ += " (" + trader + " on host " + std::to_string(host) + " alone)";
            if (about.empty()) about = trader;
          }
    }
    Violate(4,
            std::string("before ") + why + " the servers stay apart: counters " +
                std::to_string(Counter(0)) + " and " + std::to_string(Counter(1)) +
                ", files that differ:" + differ,
            about);
    return;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  m_counts["in-step wait ms (longest)"] =
      std::max(m_counts["in-step wait ms (longest)"], static_cast<int>(took.count()));
  Trace(std::string("in step before ") + why + " at counter " + std::to_string(Counter(0)) +
        " with " + std::to_string(RiskContent(m_servers.Server(0).Data()).size()) +
        " files, after " + std::to_string(took.count()) + " ms");
  m_lagging[0] = m_lagging[1] = false;
  CheckDisk(true);
}

void PairScenario::FinalChecks() {
  Trace("quiet: faults end, unended trains are left to the servers' time-out");
  NoteOwnKills();
  if (m_lossy) CleanLink();
  for (int host = 0; host < 2; ++host)
    if (m_diskFull[host]) FreeDiskOn(host);
  while (ADaemonDown()) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
  }
  for (int host = 0; host < 2; ++host)
    if (m_serverDown[host]) {
      ASSERT_NO_FATAL_FAILURE(StartServerOn(host));
    }
  for (AdminClient& client : m_clients) {
    client.queue.clear();
    for (const auto& train : client.open) train->cut[0] = train->cut[1] = true;
    client.open.clear();
  }
  WaitInStep("the end");
  // Each client ends with a validation, which also closes the audit log its last START opened.
  for (AdminClient& client : m_clients) ValidateEverywhere(client);
  if (NoteOwnKills()) {
    for (int host = 0; host < 2; ++host)
      if (m_serverDown[host]) {
        ASSERT_NO_FATAL_FAILURE(StartServerOn(host));
      }
    WaitInStep("the end, after a server's own kill");
  }
  // Invariant 5 on both hosts: a received archive and its unpack folder go once the fetch under
  // way ends; nothing temporary or set aside stays; no unzip outlives its server.
  for (int host = 0; host < 2; ++host) {
    ServerRun& server = m_servers.Server(host);
    const auto received = [&] { return kx_hostile_test::ReceivedFiles(server.Data()); };
    if (!WaitUntil([&] { return received().empty(); }, std::chrono::seconds(60)))
      for (const std::string& name : received())
        Violate(5, "left in the data folder of host " + std::to_string(host) + ": " + name);
    if (!WaitUntil([&] { return PartialFiles(server.Data()).empty(); }, std::chrono::seconds(10)))
      for (const std::string& name : PartialFiles(server.Data()))
        Violate(5, "left in the data folder of host " + std::to_string(host) + ": " + name);
    ++m_counts["final checks"];
  }
  CheckSettledBounds();
  for (auto& login : m_logins)
    if (login) login->session.Close();
  m_session.Close();
  for (int host = 0; host < 2; ++host) {
    ServerRun& server = m_servers.Server(host);
    const kx_test::ChildEnd end = server.Stop();
    if (!end.m_finished || end.m_signalled || end.m_exitCode != 0)
      Violate(4, "the server on host " + std::to_string(host) + " did not stop cleanly on SIGTERM" +
                     HowItEnded(end) + "; its last lines:\n" + LastLines(server.AllText(), 40));
    if (!WaitUntil([&] { return kx_hostile_test::ProcessesNaming(server.Data().string()).empty(); },
                   std::chrono::seconds(5)))
      Violate(5, "an unzip of the server on host " + std::to_string(host) + " outlives it");
  }
  // Every client of both pools has gone. A daemon started again built a new pool of the same
  // size, whose free counts are those of the first.
  for (int host = 0; host < 2; ++host)
    for (const std::string& what :
         kx_hostile_test::PoolNotBack(m_servers.Daemon(host).PoolName(), m_poolAtStart[host]))
      Violate(5, "host " + std::to_string(host) + ": " + what);
}

// ---- administration clients ----

// A send refused by this process's messaging library (its daemon just replaced) is lost as a
// message on the wire is; false then.
bool PairScenario::SendTrainMessage(const Train& train, int index, uint32_t address) {
  try {
    kx_hostile_test::SendTrainMessage(*m_client, train, index, address, kNoServerNamed);
    return true;
  } catch (const std::exception& e) {
    Trace(std::string("a message of the train not sent: ") + e.what());
  } catch (...) {
    Trace("a message of the train not sent");
  }
  return false;
}

bool PairScenario::SendDeletion(const Train& train, uint32_t address) {
  ++m_counts["deletions"];
  try {
    kx_hostile_test::SendDeletion(*m_client, train.key, address, kNoServerNamed);
    return true;
  } catch (const std::exception& e) {
    Trace(std::string("the deletion not sent: ") + e.what());
  } catch (...) {
    Trace("the deletion not sent");
  }
  return false;
}

void PairScenario::PlanChange() {
  const int c = DrawClient([](const AdminClient& client) { return client.queue.empty(); });
  AdminClient& client = m_clients[c];
  const int traders = 1 + Below(3);
  std::string plan;
  for (int t = 0; t < traders; ++t) {
    auto train = std::make_shared<Train>();
    const std::string entry = DrawTrain(*train, c);
    // The server its END named before the clients named none: the draw stays, so that each seed
    // keeps its schedule.
    (void)Below(2);
    // A change of a trader whose last acknowledged change stored it deletes it one time in four.
    // The deletion keeps the train's places in the client's queue and its time open, so that the
    // moves' preconditions, and with them the schedule, stay those of the seed without deletions.
    const std::optional<std::string>& acked = m_traders[train->key].acked;
    train->deletion = acked && *acked != kDeleted && m_deletions() % 4 == 0;
    if (train->deletion) train->good = true;
    plan += train->deletion ? " " + train->key + " deleted" : entry;
    for (int i = 0; i < kx_hostile_test::kTrainMessages; ++i)
      client.queue.push_back([this, train, i, &client] {
        constexpr int kLast = kx_hostile_test::kTrainMessages - 1;
        if (i == 0) client.open.push_back(train);
        if (m_lossy && !train->lossy) {
          train->lossy = true;
          train->notes += "; part of it went over the congested link";
          m_partialAllowed.insert(train->key);
        }
        for (int host = 0; host < 2; ++host)
          if (HostDown(host) &&
              train->notes.find("down on host " + std::to_string(host)) == std::string::npos)
            train->notes += "; part of it went while down on host " + std::to_string(host);
        if (!train->deletion) {
          // A host that is down misses the message, and with it the train.
          for (int host = 0; host < 2; ++host)
            if (HostDown(host)) train->cut[host] = true;
          // A train whose START never left is one no server heard of.
          if (!SendTrainMessage(*train, i, client.address) && i == 0) train->unsent = true;
          train->sent = i + 1;
        } else if (i == kLast) {
          // Its one message: a host down as it goes misses it.
          for (int host = 0; host < 2; ++host) train->cut[host] = HostDown(host);
          if (!SendDeletion(*train, client.address)) train->unsent = true;
        }
        if (i == kLast) {
          const auto at = std::find(client.open.begin(), client.open.end(), train);
          if (at != client.open.end()) client.open.erase(at);
          // A host that missed part of it still owes the client its answer for it.
          for (int host = 0; host < 2; ++host)
            if (!train->cutByValidation[host] && !train->unsent)
              client.window[host].push_back(train);
          // Like a train ended, a deletion sent may be applied however it is answered.
          if (train->deletion) {
            m_traders[train->key].absentAllowed = true;
          } else if (train->good) {
            m_traders[train->key].allowed.insert(train->bof);
            m_ended[train->key].insert(train->bof);
          }
        }
      });
  }
  client.queue.push_back([this, &client] { ValidateEverywhere(client); });
  Trace("admin " + std::string(kAdminDotted[c]) + " plans" + plan + ", then validations");
}

// Mostly a client whose train is open goes on with it: three clients taking turns message by
// message would leave few trains that a server takes.
void PairScenario::SendSome() {
  std::vector<int> queued, open;
  for (int i = 0; i < 3; ++i) {
    if (!m_clients[i].queue.empty()) queued.push_back(i);
    if (!m_clients[i].open.empty() && !m_clients[i].queue.empty()) open.push_back(i);
  }
  if (!open.empty() && Chance(70)) queued = open;
  AdminClient& client =
      m_clients[queued[static_cast<size_t>(Below(static_cast<int>(queued.size())))]];
  const int n = 1 + Below(9);
  SendFrom(client, n);
}

// The client's validation as a client asks it, on the administration subject behind its trains:
// every server that is up answers it there, with the client's address as request id. A server
// that kills itself meanwhile may not answer, nor host 1 while the link drops packets: the
// windows of those stay, as they may never have heard the validation.
void PairScenario::ValidateEverywhere(AdminClient& client) {
  const auto id = static_cast<int32_t>(client.address);
  const auto answers = [&] {
    std::vector<int32_t> results;
    for (const Seen& seen : m_session.subscriber.On(kAdminSubject, 18386))
      if (seen.requestId == id) results.push_back(seen.trnNumber);
    return results;
  };
  std::vector<int> up;
  for (int host = 0; host < 2; ++host)
    if (!HostDown(host)) up.push_back(host);
  const bool lossy = m_lossy;
  for (AdminClient& other : m_clients)
    if (&other != &client)
      for (const auto& train : other.open)
        train->notes +=
            "; a validation of " + DottedText(client.address) + " came while it was open";
  const size_t before = answers().size();
  // A validation that could not be sent was heard by no server: the windows stay.
  try {
    m_client->Validate(id);
  } catch (const std::exception& e) {
    Trace(std::string("validation not sent: ") + e.what());
    return;
  } catch (...) {
    Trace("validation not sent");
    return;
  }
  ++m_counts["validations"];
  // The hosts whose answer may be missing, and how many answers are due from the others.
  const auto mayMiss = [&] {
    std::set<int> hosts;
    for (const int host : up)
      if (m_servers.Server(host).Ended() || (lossy && host == 1)) hosts.insert(host);
    return hosts;
  };
  WaitUntil([&] { return answers().size() >= before + up.size() - mayMiss().size(); },
            kAnswerDeadline);
  // An answer of host 1 over a lossy link, or of a server before it killed itself, comes late.
  if (answers().size() < before + up.size() && !mayMiss().empty())
    WaitUntil([&] { return answers().size() >= before + up.size(); }, std::chrono::seconds(3));
  const std::set<int> missing = mayMiss();
  NoteOwnKills();
  const std::vector<int32_t> all = answers();
  const size_t got = all.size() - before;
  if (got < up.size() - missing.size())
    Violate(4, "the validation of " + DottedText(client.address) + " is answered by " +
                   std::to_string(got) + " of " + std::to_string(up.size()) + " servers");
  std::vector<int> answering;
  for (const int host : up)
    if (got >= up.size() || missing.count(host) == 0) answering.push_back(host);
  Answered(client, answering, up,
           std::vector<int32_t>(all.begin() + static_cast<long>(before), all.end()));
}

// The answers do not name their servers: as many servers as answered success must each hold the
// whole of the client's trains since its last validation there, and none of the traders it
// deleted since. Where that tells which servers answered success, their disks must keep what they
// acknowledged; a deletion answered with an error is not acknowledged anywhere.
void PairScenario::Answered(AdminClient& client, const std::vector<int>& up,
                            const std::vector<int>& mayHaveHeard,
                            const std::vector<int32_t>& results) {
  // `up`: the servers that heard the validation; `mayHaveHeard`: those and the ones whose answer
  // may be missing.
  const std::string who = DottedText(client.address);
  std::string text;
  for (const int32_t result : results) text += " " + std::to_string(result);
  Trace("admin " + who + " validation answered" + text);
  const auto successes = static_cast<size_t>(
      std::count(results.begin(), results.end(), static_cast<int32_t>(tl::LC_SUCCESS)));
  m_counts["validations answered success"] += static_cast<int>(successes);
  // The last train of each trader in the host's window decides what its disk must hold.
  std::vector<int> whole;
  std::string why;
  for (const int host : up) {
    std::map<std::string, std::shared_ptr<Train>> last;
    bool held = true;
    // A train open past its BEGIN is not stored whole.
    for (const auto& train : client.open)
      if (train->sent > 1 && !train->cutByValidation[host]) {
        held = false;
        why += "; its train " + train->bof + " of " + train->key + " was open past its BEGIN" +
               train->notes;
      }
    for (const auto& train : client.window[host]) {
      if (!train->good) {
        held = false;
        why += "; host " + std::to_string(host) + " had the refused train " + train->bof +
               train->notes;
      }
      last[train->key] = train;
    }
    for (const auto& [key, train] : last) {
      const std::string tag = Stored(host, key);
      if (train->deletion ? !tag.empty() : train->good && tag != train->bof) {
        held = false;
        why += "; " + key + " on host " + std::to_string(host) + " holds '" + tag + "'" +
               (train->deletion ? " after its deletion" : ", not its train " + train->bof) +
               train->notes;
      }
    }
    if (held) whole.push_back(host);
  }
  if (successes > whole.size())
    Violate(2,
            std::to_string(successes) + " servers answered the validation of " + who +
                " with success, but " + std::to_string(whole.size()) +
                " hold the whole of its trains" + why,
            client.window[up.empty() ? 0 : up[0]].empty()
                ? ""
                : client.window[up.empty() ? 0 : up[0]].back()->key);
  else if (successes > 0 && successes == whole.size())
    for (const int host : whole)
      for (const auto& train : client.window[host]) {
        if (!train->good || Stored(host, train->key) != (train->deletion ? "" : train->bof))
          continue;
        const std::string acked = train->deletion ? kDeleted : train->bof;
        if (train->deletion) ++m_counts["deletions acknowledged"];
        TraderExpectation& expected = m_traders[train->key];
        m_partialAllowed.erase(train->key);
        if (expected.acked != acked) m_holders[train->key].clear();
        m_holders[train->key].insert(host);
        m_saidAtAck[train->key][host] = LossesSaid(host, train->key);
        expected.acked = acked;
        expected.allowed.clear();
        if (!train->deletion) expected.allowed.insert(train->bof);
        expected.absentAllowed = train->deletion;
      }
  // Only the validation a server heard clears the client's window there, and ends its open change.
  // A server whose answer may be missing may have heard it too, and then answers for what came
  // after it only, once it has told the client (its answer lost on the way or not): its window
  // goes as well.
  for (const int host : mayHaveHeard) client.window[host].clear();
  for (const int host : up)
    for (const auto& train : client.open)
      if (train->sent > 0) train->cutByValidation[host] = true;
}

void PairScenario::ValidateNow() {
  AdminClient& client = DrawValidating();
  ValidateEverywhere(client);
}

// A client at the same address starts afresh; what the vanished one sent stays in the windows of
// that address until its next validation there.
void PairScenario::Vanish() { DrawVanishing(); }

// ---- the machine ----

// The host's server forgot, or may have missed, every open change: trains not ended are cut
// there, and it lags behind its peer. The clients know nothing of it: their windows stay.
void PairScenario::Faulted(int host, const std::string& what) {
  const std::string note = "; " + what + " on host " + std::to_string(host) + " after its START";
  for (AdminClient& client : m_clients) {
    for (const auto& train : client.open) {
      train->cut[host] = true;
      train->notes += note;
    }
    for (const auto& train : client.window[host]) train->notes += note;
  }
  m_lagging[host] = true;
}

// The server completed a start-up since `since` and broadcasts its status with its inbox where
// this process hears it.
bool PairScenario::ServerServing(int host, Clock::time_point since) {
  ServerRun& server = m_servers.Server(host);
  if (!server.WaitReady(m_ready[host])) return false;
  const uint32_t address = m_servers.ServerAddress(host);
  return WaitUntil(
      [&] {
        for (const Seen& status : m_session.subscriber.On(kStatusSubject, 18005))
          if (status.at > since && status.replySubject.IsSet() && !status.packets.empty() &&
              status.packets[0].srvAddr.s_addr == address &&
              status.packets[0].pid == static_cast<uint32_t>(server.Pid()))
            return true;
        return false;
      },
      std::chrono::seconds(60));
}

// One of the hosts for which `eligible` holds, by one draw; one of them must hold.
int PairScenario::DrawHost(bool (*eligible)(const PairScenario&, int)) {
  std::vector<int> hosts;
  for (int host = 0; host < 2; ++host)
    if (eligible(*this, host)) hosts.push_back(host);
  return hosts[static_cast<size_t>(Below(static_cast<int>(hosts.size())))];
}

// The host's next start runs the test build of the server, which kills itself inside its n-th
// commit of a change when the machine's draw says so.
void PairScenario::ArmCommitKill(int host) {
#ifdef KX_VELMSERV_TEST_PATH
  ServerRun& server = m_servers.Server(host);
  server.UseProgram(KX_VELMSERV_TEST_PATH);
  std::string at;
  if (m_machine() % 100 < 30) at = "#" + std::to_string(1 + m_machine() % 4);
  server.AddEnvironment("KX_TEST_KILL_BEFORE_LIST_COMMIT=" + at);
  m_commitKillArmed[host] = !at.empty();
  if (!at.empty())
    Trace("the server on host " + std::to_string(host) + " will kill itself inside its commit " +
          at);
#else
  (void)host;
#endif
}

// A server that killed itself inside a commit is down until a move starts it; true when one had.
bool PairScenario::NoteOwnKills() {
  bool any = false;
  for (int host = 0; host < 2; ++host) {
    ServerRun& server = m_servers.Server(host);
    if (m_serverDown[host] || !server.Ended()) continue;
    const kx_test::ChildEnd end = server.Wait();
    Trace("the server on host " + std::to_string(host) + " ended by itself" + HowItEnded(end));
    ++m_counts["kills inside a commit"];
    if (!end.m_signalled || end.m_signal != SIGKILL)
      Violate(4, "the server on host " + std::to_string(host) + " ended" + HowItEnded(end) +
                     "; its last lines:\n" + LastLines(server.AllText(), 40));
    if (!WaitUntil([&] { return kx_hostile_test::ProcessesNaming(server.Data().string()).empty(); },
                   std::chrono::seconds(5)))
      Violate(5, "an unzip of the server on host " + std::to_string(host) + " outlives it");
    Faulted(host, "the server's kill inside a commit");
    m_serverDown[host] = true;
    any = true;
  }
  return any;
}

void PairScenario::KillServer() {
  const int host = DrawHost([](const PairScenario& s, int h) { return !s.m_serverDown[h]; });
  const bool kill = Chance(60);
  Trace(std::string(kill ? "SIGKILL" : "SIGTERM") + " of the server on host " +
        std::to_string(host));
  ++m_counts[kill ? "server SIGKILLs" : "server SIGTERMs"];
  ServerRun& server = m_servers.Server(host);
  const auto since = Clock::now();
  const kx_test::ChildEnd end = kill ? server.Kill() : server.Stop();
  // A stop that met the server's own armed kill inside a commit, well before the stop's wait ran
  // out, ended by that kill.
  const bool ownKill = !kill && m_commitKillArmed[host] && end.m_signalled &&
                       end.m_signal == SIGKILL && Clock::now() - since < std::chrono::seconds(30);
  if (ownKill) {
    Trace("the server on host " + std::to_string(host) + " killed itself inside a commit as it " +
          "stopped");
    ++m_counts["kills inside a commit"];
  } else if (!kill && (!end.m_finished || end.m_signalled || end.m_exitCode != 0)) {
    Violate(4, "the server on host " + std::to_string(host) + " did not stop cleanly on SIGTERM" +
                   HowItEnded(end) + "; its last lines:\n" + LastLines(server.AllText(), 40));
  }
  if (!WaitUntil([&] { return kx_hostile_test::ProcessesNaming(server.Data().string()).empty(); },
                 std::chrono::seconds(5)))
    Violate(5, "an unzip of the server on host " + std::to_string(host) + " outlives it");
  Faulted(host, ownKill ? "the server's kill inside a commit"
                : kill  ? "a SIGKILL of the server"
                        : "a SIGTERM of the server");
  m_serverDown[host] = true;
}

void PairScenario::StartServer() {
  StartServerOn(DrawHost(
      [](const PairScenario& s, int h) { return s.m_serverDown[h] && !s.m_daemonDown[h]; }));
}

void PairScenario::StartServerOn(int host) {
  Trace("the server on host " + std::to_string(host) + " starts again");
  const auto since = Clock::now();
  ServerRun& server = m_servers.Server(host);
  ArmCommitKill(host);
  if (m_pamReady) {
    m_parameterSets[host] = m_logins[host]->ParameterSets();
    // A login the ended server had not answered (it killed itself meanwhile) is never answered.
    m_logins[host]->ForgetUnanswered();
  }
  // One start-up more than the earlier runs completed: a run that killed itself while its daemon
  // was replaced never completed the start-up its reconnection was counted for.
  m_ready[host] = server.StartUps() + 1;
  ASSERT_TRUE(server.Start());
  m_pids[host] = server.Pid();
  m_serverDown[host] = false;
  ASSERT_TRUE(ServerServing(host, since))
      << m_servers.AllText() << kx_system_test::ThreadStacks(server.Pid())
      << m_servers.Daemon(host).LogText()
      << kx_system_test::ThreadStacks(m_servers.Daemon(host).Pid());
}

void PairScenario::KillDaemon() {
  const int host = DrawHost([](const PairScenario& s, int h) { return !s.m_daemonDown[h]; });
  const bool kill = Chance(60);
  Trace(std::string(kill ? "SIGKILL" : "SIGTERM") + " of kxmd on host " + std::to_string(host));
  ++m_counts[kill ? "kxmd SIGKILLs" : "kxmd SIGTERMs"];
  kx_test::KxmdStandIn& daemon = m_servers.Daemon(host);
  const kx_test::ChildEnd end = kill ? daemon.Kill() : daemon.Stop();
  if (!kill && (!end.m_finished || end.m_signalled || end.m_exitCode != 0))
    Violate(4, "kxmd on host " + std::to_string(host) + " did not stop cleanly on SIGTERM" +
                   HowItEnded(end));
  Faulted(host, "an end of kxmd");
  if (host == 0) Faulted(1, "an end of kxmd on host 0");
  m_daemonDown[host] = true;
  // This process sends nothing while its own daemon is away: that one starts again at once.
  if (host == 0) DaemonStarts(0);
}

void PairScenario::StartDaemon() {
  DaemonStarts(DrawHost([](const PairScenario& s, int h) { return s.m_daemonDown[h]; }));
}

// A new daemon on the old one's ports: its server, if up, completes its start-up once more with
// it, and the broadcasts of the servers that are up reach this process again (through its own
// reconnection when the host is its own).
void PairScenario::DaemonStarts(int host) {
  Trace("kxmd on host " + std::to_string(host) + " starts again on its ports");
  const auto since = Clock::now();
  ASSERT_TRUE(m_servers.StartDaemonAgain(host)) << m_servers.Daemon(host).LogText();
  m_daemonDown[host] = false;
  // This process's messaging library reconnects to its own host's new daemon: its sends are
  // refused until then.
  if (host == 0 && !WaitUntil([&] { return SendsAgain(); }, std::chrono::seconds(60)))
    Violate(4, "this process cannot send through host 0's new kxmd");
  if (!m_serverDown[host]) ++m_ready[host];
  NoteOwnKills();
  for (int h = 0; h < 2; ++h) {
    if (HostDown(h)) continue;
    ASSERT_TRUE(ServerServing(h, since))
        << "host " << h << "\n"
        << m_servers.AllText() << kx_system_test::ThreadStacks(m_servers.Server(h).Pid())
        << "kxmd on host 0:\n"
        << m_servers.Daemon(0).LogText() << "kxmd on host 1:\n"
        << m_servers.Daemon(1).LogText();
  }
}

// Host 0's end of the link is congested: a token bucket of a low rate and a small queue on its veth
// end drops what a burst sends beyond them, so this process's trains and host 0's status and files
// reach host 1 with gaps, which nothing repairs. An empty rate takes the bucket away.
bool PairScenario::LinkLoss(const std::string& rate) {
  std::vector<std::string> argv{"/sbin/tc", "qdisc"};
  const std::string& link = m_servers.Hosts().At(0).m_interface;
  if (rate.empty())
    argv.insert(argv.end(), {"del", "dev", link, "root"});
  else
    argv.insert(argv.end(), {"replace", "dev", link, "root", "tbf", "rate", rate, "burst", "2000",
                             "limit", "3000"});
  std::string output;
  const int status = kx_test::TwoHosts::RunCommand(m_servers.Hosts().InHost(0, argv), &output);
  if (status != 0) Trace("tc failed (" + std::to_string(status) + "): " + output);
  return status == 0;
}

void PairScenario::LoseOnLink() {
  const std::string rate = std::to_string(32 << Below(4)) + "kbit";
  Trace("the link from host 0 is congested at " + rate);
  ++m_counts["lossy links"];
  m_lossy = LinkLoss(rate);
  if (m_lossy) m_lagging[1] = true;
}

void PairScenario::CleanLink() {
  Trace("the link drops nothing again");
  LinkLoss("");
  m_lossy = false;
}

// ---- full data folders, a poser and made-up peers ----

void PairScenario::FillDisk() {
  const int host = DrawHost([](const PairScenario& s, int h) { return s.Fillable(h); });
  Trace("the data folder of host " + std::to_string(host) + " fills");
  m_diskFull[host] = m_disks[host]->Fill();
}

void PairScenario::FreeDisk() {
  FreeDiskOn(DrawHost([](const PairScenario& s, int h) { return s.m_diskFull[h]; }));
}

void PairScenario::FreeDiskOn(int host) {
  Trace("the data folder of host " + std::to_string(host) + " has space again");
  m_disks[host]->Free();
  m_diskFull[host] = false;
}

// A status packet of a risk server at `dotted` that sends risk files, with `counter`, whose inbox
// nobody reads; false when this process's library refused it.
bool PairScenario::SendStatus(const std::string& dotted, uint32_t counter) {
  kx_core_ns::Reply packet = RiskPeerStatus(dotted.c_str(), counter, kRiskFileStreamFlag);
  try {
    m_session.Session()
        .CreateSender(kStatusSubject)
        .SendWithReply(kx_stream_ns::QELmSubject(m_session.Session().GetService(), kNowhere),
                       packet);
    return true;
  } catch (...) {
    ++m_counts["sends refused"];
  }
  return false;
}

// This process's library takes a message again: one to a subject nobody reads.
bool PairScenario::SendsAgain() {
  kx_core_ns::Reply packet = RiskPeerStatus("10.0.9.9", 0);
  try {
    m_session.Send(kNowhere, packet);
    return true;
  } catch (...) {
    return false;
  }
}

// For two to five seconds, 100 status packets a second naming one server's address with a counter
// a thousand ahead: while it sends, the other server may fail changes, never answer success
// falsely; once it stops, its effects end within the peers' time-outs.
void PairScenario::Poser() {
  const int host = Below(2);
  const int packets = 200 + Below(300);
  const std::string dotted = DottedText(m_servers.ServerAddress(host));
  const auto counter = static_cast<uint32_t>(std::max<int64_t>(Counter(host), 0) + 1000);
  Trace("a poser names host " + std::to_string(host) + "'s address " + dotted + " at counter " +
        std::to_string(counter) + ", " + std::to_string(packets) + " packets");
  ++m_counts["posers"];
  for (int i = 0; i < packets; ++i) {
    SendStatus(dotted, counter);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int h = 0; h < 2; ++h) m_lagging[h] = true;
}

// Status packets of thousands of made-up peers as fast as they go.
void PairScenario::MadeUpPeers() {
  const int n = 1000 + Below(4000);
  Trace("status packets of " + std::to_string(n) + " made-up peers");
  ++m_counts["made-up peer floods"];
  for (int i = 0; i < n; ++i) {
    const int id = m_madeUpPeers++;
    SendStatus("10.8." + std::to_string(id / 250 % 250) + "." + std::to_string(id % 250 + 1),
               static_cast<uint32_t>(1 + Below(1000)));
  }
}

// ---- logins ----

// The answer of the server on `host` to a login of MEM1GRPTRD1 from `address` (0 when none came).
int32_t PairScenario::LoginCode(int host, const char* password, const std::string& address) {
  ++m_counts["logins"];
  try {
    return m_logins[host]->Code("TRD1", password, address.c_str(),
                                [&] { return m_servers.Server(host).Ended(); });
  } catch (const std::exception& e) {
    Trace(std::string("login not sent: ") + e.what());
  } catch (...) {
    Trace("login not sent");
  }
  return 0;
}

// Three wrong passwords from a fresh address on one server; the right one is then refused from
// there on both servers, each within the deadline; an unlock sent to either server frees it on
// both.
void PairScenario::LockOutAcross() {
  const int host = Below(2);
  const int unlockAt = Below(2);
  const std::string address = "10.0.2." + std::to_string(++m_loginAddresses % 250 + 1);
  const std::string account = "TRD1@" + address;
  Trace("login " + account + " fails three times on host " + std::to_string(host) +
        ", then an unlock on host " + std::to_string(unlockAt));
  // The clients learn each server's inbox and key from its broadcasts since its last start.
  for (int h = 0; h < 2; ++h)
    if (!m_logins[h]->WaitForServer(m_parameterSets[h], m_servers.Server(h).Pid())) {
      Violate(4, "the server on host " + std::to_string(h) + " broadcasts no key or inbox");
      return;
    }
  for (int i = 0; i < 3; ++i)
    if (LoginCode(host, "wrong", address) == 0) {
      if (!NoteOwnKills())
        Violate(4, "a login on host " + std::to_string(host) + " is not answered");
      return;
    }
  // The right password refused from that address, at once on that server, within the deadline on
  // the other.
  const auto refusedOn = [&](int h, std::chrono::seconds deadline) {
    int32_t code = 0;
    const auto until = Clock::now() + deadline;
    do {
      code = LoginCode(h, "right", address);
      if (code == kLockOut) return true;
      if (code == 0) break;
    } while (Clock::now() < until);
    if (!NoteOwnKills())
      Violate(3,
              account + " failed three times on host " + std::to_string(host) +
                  ", yet its right password is answered " + std::to_string(code) + " on host " +
                  std::to_string(h),
              "TRD1");
    return false;
  };
  if (!refusedOn(host, std::chrono::seconds(0)) || !refusedOn(1 - host, kAnswerDeadline)) return;
  ++m_counts["lock-outs across"];
  const auto echoes = [&] {
    return CountSeen(m_logins[unlockAt]->session.subscriber.All(),
                     [](const Seen& s) { return s.subject == kUnlockEcho; });
  };
  const size_t echoed = echoes();
  try {
    m_logins[unlockAt]->Unlock("TRD1", address.c_str(), Address(kAdminDotted[0]), kUnlockEcho);
  } catch (const std::exception& e) {
    Trace(std::string("unlock not sent: ") + e.what());
    return;
  } catch (...) {
    Trace("unlock not sent");
    return;
  }
  if (!WaitUntil([&] { return echoes() > echoed; }, kAnswerDeadline)) {
    if (!NoteOwnKills())
      Violate(4, "the unlock on host " + std::to_string(unlockAt) + " is not answered");
    return;
  }
  // Accepted again on both servers, within the deadline on the other.
  for (const int h : {unlockAt, 1 - unlockAt}) {
    int32_t code = 0;
    const auto until = Clock::now() + kAnswerDeadline;
    do {
      code = LoginCode(h, "right", address);
    } while (code == kLockOut && Clock::now() < until);
    if (code != kAccept && !NoteOwnKills())
      Violate(3,
              account + " was unlocked on host " + std::to_string(unlockAt) +
                  ", yet its right password is answered " + std::to_string(code) + " on host " +
                  std::to_string(h),
              "TRD1");
  }
}

void PairScenario::Run() {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  if (!RunSteps(*this, kMoves, [this] {
        NoteOwnKills();
        CheckDisk(false);
      }))
    return;
  FinalChecks();
  kx_hostile_test::ReportEnd("pair ", m_seed, m_steps, m_counts, m_brokenInvariants);
}

class PairScenarioTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(PairScenarioTest, Run) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  PairScenario scenario(GetParam(), kx_hostile_test::StepsFromEnvironment(kSteps));
  scenario.Run();
}

// The fixed seeds: each one that ever found a fault stays here, with what it found. Three found
// faults of this fixture: 3 two servers that each took a client's change of an account hold risk
// files equal but for the stamp of that change, which each server takes from its own clock (the
// pair's files are compared without it); 768158226 and 3788556981 a validation sent to a server's
// inbox that overtook the client's train on the administration subject and was answered success
// before the train came (validations go behind the trains, as a client sends them). 1269491386
// found host 1's status broadcasts no longer reaching host 0 after a SIGTERM and a new start of
// host 1's kxmd, and the pair apart for good (counters 5 and 3): the timer fault below.
// 2826867310 found velmserv ending with SIGSEGV on SIGTERM (step 39) after its daemon was replaced,
// in about one run of four: the stop came while the messaging library still moved to the new
// daemon's pool, and that reconnection ran on under the exit's static destructors.
// 1358794266, 2133713619 and 2798664283 found a server started again while its peer still held a
// client's change open: another client's train, taken by one and refused by the other, left two
// different sets of files at one counter, or the peer's stale files at a higher counter undoing an
// acknowledged change (once steered away by having each client validate at each start; now a
// fork both servers must say).
// 1269491386 and 2826867310 also found a server whose daemon was replaced going on without its
// timers (no status broadcast, the pair apart for good, a SIGTERM never acted on): the task of a
// timer moved to the new pool while its callback ran kept that run counted for good.
// 768158226 also found a server started again right after two quick kills waiting for good for
// its daemon's answer: the daemon's release of the killed server waited for good on a reference
// the server was reading when it was killed (a claim now waits at most 2 s).
// With deletions, 2133713619 found this fixture taking what a deletion leaves by design for a
// trader still held: the trader's risk file (moved away at the server's next start) and the dated
// copy of the traders list; 1882146004 two servers listing the same traders in different orders
// (the list follows table slots, which a deletion frees for a later trader).
// 1982284241 and 3876582320 found a deletion the server refused (another client's change was
// open) or could not store answered success at its client's next validation.
// Under the sanitizers 2133713619 (1 of 2) found a fault of this fixture: the server on host 0
// killed itself inside a commit while host 0's kxmd was replaced, after the fixture had counted
// the start-up it would complete with the new daemon, so its next start waited 60 s for one
// start-up more than it could make (each start now expects one more than the earlier runs made).
// 1634291686 failed once in a soak when the server binary was relinked while it restarted the
// server; under the sanitizers it then found "before the end the servers stay apart: counters 4
// and 4, files that differ: HC1T2.rsk (BOv000005 and BOv000006)": each server refused one of a
// client's two changes of a trader for its full folder and took the other while both stayed up,
// and neither compared its files with the other's, so neither said so.
// 2928860434 found this fixture taking a stop that met the server's own armed kill inside a
// commit for a server that did not stop cleanly.
// 3354530387 found a change whose START came while the peer was down stored and acknowledged
// after the peer came back ahead, and replaced by the peer's files at the next fetch.
// 2877429527 found "HC2T3 acknowledged as BOv000007 is not stored on host 0" (step 60): host 0
// acknowledged two changes host 1 could not store, killed itself, and came back behind host 1,
// which had taken another change meanwhile; its install of host 1's files undid them and said
// nothing, as what it had acknowledged was known only until its restart. 4175187629 found the
// same after a SIGTERM: "HC0T2 acknowledged as BOv000009 is not stored on host 1" (step 50).
// 378057785, 2603238286, 3130426603 and 1662530506 failed the same way in the same soak (a change
// acknowledged before a restart, replaced or removed by the peer's files without a word).
// 2603238286 later found, once in a full run, velmserv ending with SIGSEGV on SIGTERM (step 42)
// after its "VelmServ is exiting": the messaging library, kept up by the listeners and module
// sessions still held, fired a timer while the exit destroyed the statics it uses.
// 1636845674 found a server that never published its status again once its daemon was killed
// while the server waited on it (5 of 7): the watchdog tick queued meanwhile armed the status
// broadcast on the connection that was gone, which then counted as pending for good. With that
// mended it still failed under load on invariant 5 (2 of 5): the server kept the killed daemon's
// pool mapped, 2 descriptors and its pages, for good: the subscription that timed out while the
// daemon was away put its subscriber on the receiver's termination timer just before the
// reconnection, and that timer, cancelled with the old queues, kept its task in the old pool.
// Seeds that failed until the servers failed their answers closed after a start, a daemon's
// reconnection and a lost packet, and took no change while behind a peer; each with the line it
// failed with on the tree before those mends.
// Reconnection: 1135481424 "2 servers answered the validation of 10.0.0.12 with success, but 1
// hold the whole of its trains; HC1T5 on host 1 holds '', not its train BOv000011; part of it went
// while down on host 1" (step 54, host 1's kxmd replaced); 370845443 "... HC0T1 on host 1 holds '',
// not its train BOv000010; part of it went while down on host 1; an end of kxmd on host 0 on host
// 1 after its START" (step 45).
// Restart: 710540297 "1 servers answered the validation of 10.0.0.13 with success, but 0 hold the
// whole of its trains; HC2T1 on host 0 holds '', ... a SIGKILL of the server on host 0 after its
// START" (step 19); 3108426574 "2 servers answered the validation of 10.0.0.12 with success, but
// 1 hold the whole of its trains; HC1T1 on host 1 holds '', not its train BOv000014; a validation
// of 10.0.0.11 came while it was open; a SIGKILL of the server on host 1 after its START" (the
// end). Lost packet: 28590387 "1 servers answered the validation of 10.0.0.11 with success, but 0
// hold the whole of its trains; HC0T3 on host 0 holds '', not its train BOv000011; part of it went
// over the congested link; HC0T1 on host 1 holds '', not its train BOv000008; part of it went over
// the congested link" (step 49). Acknowledged changes lost: 4253877221 "HC1T2 acknowledged as
// BOv000013 is not stored on host 0" (the end); 874032406 "HC0T1 acknowledged as BOv000001 is not
// stored on host 0" (the end). A fork neither server said, found with the answers, the daemon's
// drop notice and the lock-out table mended: 1866211431 "before the end the servers stay apart:
// counters 3 and 3, files that differ: HC0T2.rsk (BOv000004 and BOv000011) HC2T1.rsk (BOv000013
// and ) KXTraders_UAT.dat (HC2T1 on host 0 alone)".
// 2035136515 and 1416418005 found this fixture's login client of host 0 waiting for good for the
// key of its server's new start: the one broadcast of it came while the client's own session
// reconnected to host 0's new kxmd, and the client never asked the server for it, as a client
// does; 2035136515 then found a login the server had killed itself before answering taken for
// unanswered still, so that each later answer was taken for the one before it.
INSTANTIATE_TEST_SUITE_P(
    Pair, PairScenarioTest,
    ::testing::Values(3, 768158226, 1269491386, 1358794266, 2133713619, 2798664283, 2826867310,
                      3788556981, 1882146004, 1982284241, 3876582320, 1634291686, 1135481424,
                      370845443, 710540297, 3108426574, 28590387, 4253877221, 874032406, 1866211431,
                      2928860434, 3354530387, 2877429527, 4175187629, 1636845674, 378057785,
                      2603238286, 3130426603, 1662530506, 2035136515, 1416418005),
    [](const ::testing::TestParamInfo<uint64_t>& info) {
      return "seed_" + std::to_string(info.param);
    });

// A seed of the soak run (HOSTILE_SEED).
TEST(PairSoak, DISABLED_SeedFromEnvironment) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  const std::optional<uint64_t> seed = kx_hostile_test::SeedFromEnvironment();
  if (!seed) GTEST_SKIP() << "HOSTILE_SEED is not set";
  PairScenario scenario(*seed, kx_hostile_test::StepsFromEnvironment(kSteps));
  scenario.Run();
}

}  // namespace
}  // namespace kx_hostile_pair_test
