// The hostile fixture's pair: a seeded scenario against two real velmserv programs of one exchange
// on two hosts, each with its own kxmd, checked by one oracle against what each actor was told.
//
// Actors are rows of one table of moves (actor, move, weight, precondition); the seed alone picks
// the schedule. Administration clients at three addresses send change trains of one to three
// traders (each its START, records and END, the END naming either server) that reach both
// servers, then validate on the administration subject, where every server that is up answers;
// a planned change of an acknowledged trader may instead delete it. Validations also come at
// random points, and clients vanish mid-train. The machine sends SIGKILL or SIGTERM to either
// server or to either host's kxmd and starts it again some steps later (host 0's daemon, which
// carries this process's messages, at once; this process's own session reconnects to the new
// one).
//
// The invariants, numbered as each failure names them:
// 1 acknowledged means stored: a trader whose change a server answered success is on that
//   server's disk with exactly its train's content (or a later train's of that trader, or none
//   once a deletion of it was sent), a trader whose deletion it answered success is not in its
//   traders list (until a later train of that trader), and once the servers are in step the same
//   holds on the peer;
// 2 not stored means not acknowledged: as many servers as answer success each hold every trader
//   of the client's trains ended since its last validation there, whole, and none of the traders
//   it deleted since; a deletion answered with an error is not taken as applied; a refused or cut
//   train is on no disk, and no disk holds part of a train;
// 4 the servers keep serving: validations are answered within a deadline, and once the faults
//   end both advertise the same update counter with byte-equal traders lists and risk files
//   within a bound;
// 5 nothing left behind: no temporary, set-aside or received files, no unpack folder, no unzip of
//   a killed server, a clean end on SIGTERM, each server's descriptors and memory within a bound
//   after each start and at the end, and each host's pool free again once the clients have gone.
//
// A server or daemon fault makes its host lag: it may have missed what was sent meanwhile. The
// other host's server or daemon is faulted only once the pair is back in step, since two servers
// that each missed what the other stored at one counter are a fork that no resynchronisation by
// counters can join.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include <vector>

#include "core/host/host_address.h"
#include "risk/trader_validation.h"
#include "stream/header.h"
#include "stream/trn_code_values.h"
#include "tests/hostile/hostile_support.h"
#include "tests/system/thread_stacks.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/pool_counts.h"
#include "testsupport/run_in_child.h"
#include "testsupport/sanitizer_build.h"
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

// The servers' clocks: the 30 s change time-out takes 1 s, the 70 s before a fetch 2.3 s.
constexpr int kFastClock = 30;
constexpr const char* kStatusSubject = "KXQEL.SrvSts.0";
constexpr const char* kRequests = "KXQEL.VQ.VS.1";
// What a loaded two-core machine answers within; the deadline of invariant 4.
constexpr auto kAnswerDeadline = std::chrono::seconds(15);
// Two servers in contact reach one counter and one set of files within this (a status cycle, a
// fetch after its wait, an unpack and a load, on a loaded machine).
constexpr auto kInStepBound = std::chrono::seconds(90);
// What a trader's acknowledgement is when it was a deletion: no train's tag.
constexpr const char* kDeleted = "deletion";
// The deletions' own stream of draws, seeded from the scenario's seed: drawing them from the
// scenario's stream would change every seed's schedule.
constexpr uint64_t kDeletionStream = 0x5DE1E7E;

// One trader's change train, and what came of it on each host.
struct Train : kx_hostile_test::TrainTags {
  int named = 0;                 // the host its END names
  bool cut[2] = {false, false};  // the host's server or daemon was faulted while it was open
  // It deletes its trader: one message in the place of its END, the train's other places empty.
  bool deletion = false;
};

struct AdminClient : kx_hostile_test::AdminClientBase<Train> {
  std::vector<std::shared_ptr<Train>> window[2];  // END sent since the host's last validation
  // It vanished with a train open: a server may hold that change open until its time-out.
  bool leftOpen = false;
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
        m_deletions(seed ^ kDeletionStream) {}
  ~PairScenario() { m_session.Close(); }

  void Run();

 private:
  using Move = kx_hostile_test::Move<PairScenario>;
  static const std::vector<Move> kMoves;

  void StartAll();
  // The oracle.
  void Violate(int invariant, const std::string& what, const std::string& about = "");
  void CheckDisk(bool inStep);
  void CheckBounds();
  bool InStep();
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
  void SendTrainMessage(const Train& train, int index, uint32_t address);
  void SendDeletion(const Train& train, uint32_t address);
  void ValidateEverywhere(AdminClient& client);
  void Answered(AdminClient& client, const std::vector<int>& up,
                const std::vector<int32_t>& results);

  // The machine.
  bool AllUp() { return !HostDown(0) && !HostDown(1); }
  bool AServerDown() { return m_serverDown[0] || m_serverDown[1]; }
  bool ADaemonDown() { return m_daemonDown[0] || m_daemonDown[1]; }
  bool HostDown(int host) { return m_serverDown[host] || m_daemonDown[host]; }
  int FaultedHost(const char* what);
  void KillServer();
  void StartServer();
  void KillDaemon();
  void StartDaemon();
  void DaemonStarts(int host);
  void Faulted(int host);
  void SettleOpenChanges();
  bool ServerServing(int host, Clock::time_point since);

  int64_t Counter(int host) {
    return AdvertisedRiskCounter(m_session.subscriber, m_servers.ServerAddress(host));
  }
  void Trace(const std::string& line) override;
  bool m_stacksShown = false;

  TwoServers m_servers;
  ScriptedSession m_session;
  std::unique_ptr<ScriptedClient> m_client;
  size_t m_ready[2] = {1, 1};  // start-ups each server completed
  // The host may have missed what was sent since the pair was last in step.
  bool m_lagging[2] = {false, false};
  // At most one host is down at a time: its server or its daemon ended, not yet started again.
  bool m_serverDown[2] = {false, false};
  bool m_daemonDown[2] = {false, false};
  // Hosts that answered success for the trader's acknowledged train.
  std::map<std::string, std::set<int>> m_holders;
  // Tags of the trader's good trains whose END was sent: what a lagging host may hold.
  std::map<std::string, std::set<std::string>> m_ended;
  std::mt19937_64 m_deletions;
  // Each server's descriptors after its last start, and each host's free pool before any client.
  size_t m_descriptorsAtStart[2] = {0, 0};
  kx_test::PoolCounts m_poolAtStart[2];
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
    {"machine", "kill server", 2, &PairScenario::AllUp, &PairScenario::KillServer,
     "open trains cut on that host, its windows forgotten; the host is down"},
    {"machine", "start server", 6, &PairScenario::AServerDown, &PairScenario::StartServer,
     "the host lags until the pair is in step"},
    {"machine", "kill daemon", 2, &PairScenario::AllUp, &PairScenario::KillDaemon,
     "open trains cut on that host, its windows forgotten; host 1 is down, host 0's daemon "
     "starts again at once"},
    {"machine", "start daemon", 6, &PairScenario::ADaemonDown, &PairScenario::StartDaemon,
     "the host lags until the pair is in step"},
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
  ASSERT_TRUE(m_servers.StartBoth()) << m_servers.AllText();
  m_client = std::make_unique<ScriptedClient>(m_session.Session());
  for (int i = 0; i < 3; ++i) m_clients[i].address = Address(kAdminDotted[i]);
  for (int host = 0; host < 2; ++host) {
    ASSERT_TRUE(ServerServing(host, Clock::time_point{})) << m_servers.AllText();
    m_descriptorsAtStart[host] = kx_test::OpenDescriptors(m_servers.Server(host).Pid());
  }
  ASSERT_NO_FATAL_FAILURE(WaitInStep("the start"));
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
      if (tag.empty()) {
        if (holder && !deleted && !expected.absentAllowed) {
          Violate(1, key + " acknowledged as " + *expected.acked + " is not stored" + where, key);
          broken = true;
        }
      } else if (tag[0] == '?') {
        Violate(2, key + " is stored without the whole of its train (" + tag + ")" + where, key);
        broken = true;
      } else if ((holder ? expected.allowed : m_ended[key]).count(tag) == 0) {
        Violate(holder ? 1 : 2,
                key + " holds " + tag + where + ", which " +
                    (holder ? "undoes the acknowledged " + *expected.acked
                            : std::string("was refused, cut or never ended")),
                key);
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

// Invariant 5's bounds on each server that runs, against its descriptors after its last start.
void PairScenario::CheckBounds() {
  ++m_counts["bound checks"];
  for (int host = 0; host < 2; ++host) {
    if (m_serverDown[host]) continue;
    for (const std::string& what : kx_hostile_test::ServerOverBounds(m_servers.Server(host).Pid(),
                                                                     m_descriptorsAtStart[host]))
      Violate(5, "the server on host " + std::to_string(host) + " " + what);
  }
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
  if (!WaitUntil([&] { return InStep(); }, kInStepBound)) {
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
  if (AServerDown()) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
  if (ADaemonDown()) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
  }
  for (AdminClient& client : m_clients) {
    client.queue.clear();
    for (const auto& train : client.open) train->cut[0] = train->cut[1] = true;
    client.open.clear();
  }
  WaitInStep("the end");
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
  CheckBounds();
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

void PairScenario::SendTrainMessage(const Train& train, int index, uint32_t address) {
  try {
    kx_hostile_test::SendTrainMessage(*m_client, train, index, address,
                                      m_servers.ServerAddress(train.named));
  } catch (const std::exception& e) {
    Trace(std::string("a message of the train not sent: ") + e.what());
  }
}

void PairScenario::SendDeletion(const Train& train, uint32_t address) {
  ++m_counts["deletions"];
  try {
    kx_hostile_test::SendDeletion(*m_client, train.key, address,
                                  m_servers.ServerAddress(train.named));
  } catch (const std::exception& e) {
    Trace(std::string("the deletion not sent: ") + e.what());
  }
}

void PairScenario::PlanChange() {
  const int c = DrawClient([](const AdminClient& client) { return client.queue.empty(); });
  AdminClient& client = m_clients[c];
  const int traders = 1 + Below(3);
  std::string plan;
  for (int t = 0; t < traders; ++t) {
    auto train = std::make_shared<Train>();
    const std::string entry = DrawTrain(*train, c);
    // The server its END names: a draw after the train's own.
    train->named = Below(2);
    // A change of a trader whose last acknowledged change stored it deletes it one time in four.
    // The deletion keeps the train's places in the client's queue and its time open, so that the
    // moves' preconditions, and with them the schedule, stay those of the seed without deletions.
    const std::optional<std::string>& acked = m_traders[train->key].acked;
    train->deletion = acked && *acked != kDeleted && m_deletions() % 4 == 0;
    if (train->deletion) train->good = true;
    plan += (train->deletion ? " " + train->key + " deleted" : entry) + "@" +
            std::to_string(train->named);
    for (int i = 0; i < kx_hostile_test::kTrainMessages; ++i)
      client.queue.push_back([this, train, i, &client] {
        constexpr int kLast = kx_hostile_test::kTrainMessages - 1;
        if (i == 0) client.open.push_back(train);
        if (!train->deletion) {
          // A host that is down misses the message, and with it the train.
          for (int host = 0; host < 2; ++host)
            if (HostDown(host)) train->cut[host] = true;
          SendTrainMessage(*train, i, client.address);
        } else if (i == kLast) {
          // Its one message: a host down as it goes misses it.
          for (int host = 0; host < 2; ++host) train->cut[host] = HostDown(host);
          SendDeletion(*train, client.address);
        }
        if (i == kLast) {
          const auto at = std::find(client.open.begin(), client.open.end(), train);
          if (at != client.open.end()) client.open.erase(at);
          for (int host = 0; host < 2; ++host)
            if (!train->cut[host]) client.window[host].push_back(train);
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
// every server that is up answers it there, with the client's address as request id.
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
  // Its validation ends the change it holds open on every server that is up.
  if (up.size() == 2) client.leftOpen = false;
  const size_t before = answers().size();
  try {
    m_client->Validate(id);
  } catch (const std::exception& e) {
    Trace(std::string("validation not sent: ") + e.what());
  }
  ++m_counts["validations"];
  if (!WaitUntil([&] { return answers().size() >= before + up.size(); }, kAnswerDeadline))
    Violate(4, "the validation of " + DottedText(client.address) + " is answered by " +
                   std::to_string(answers().size() - before) + " of " + std::to_string(up.size()) +
                   " servers");
  const std::vector<int32_t> all = answers();
  Answered(client, up, std::vector<int32_t>(all.begin() + static_cast<long>(before), all.end()));
}

// The answers do not name their servers: as many servers as answered success must each hold the
// whole of the client's trains since its last validation there, and none of the traders it
// deleted since. Where that tells which servers answered success, their disks must keep what they
// acknowledged; a deletion answered with an error is not acknowledged anywhere.
void PairScenario::Answered(AdminClient& client, const std::vector<int>& up,
                            const std::vector<int32_t>& results) {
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
    for (const auto& train : client.window[host]) {
      if (!train->good) {
        held = false;
        why += "; host " + std::to_string(host) + " had the refused train " + train->bof;
      }
      last[train->key] = train;
    }
    for (const auto& [key, train] : last) {
      const std::string tag = Stored(host, key);
      if (train->deletion ? !tag.empty() : train->good && tag != train->bof) {
        held = false;
        why += "; " + key + " on host " + std::to_string(host) + " holds '" + tag + "'" +
               (train->deletion ? " after its deletion" : ", not its train " + train->bof);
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
        if (expected.acked != acked) m_holders[train->key].clear();
        m_holders[train->key].insert(host);
        expected.acked = acked;
        expected.allowed.clear();
        if (!train->deletion) expected.allowed.insert(train->bof);
        expected.absentAllowed = train->deletion;
      }
  for (auto& window : client.window) window.clear();
}

void PairScenario::ValidateNow() {
  AdminClient& client = DrawValidating();
  ValidateEverywhere(client);
}

void PairScenario::Vanish() {
  AdminClient& client = DrawVanishing();
  client.leftOpen = true;
  for (auto& window : client.window) window.clear();
}

// ---- the machine ----

// The host's server forgot, or may have missed, every open change: trains not ended are cut
// there, the windows of its validations start afresh, and it lags behind its peer.
void PairScenario::Faulted(int host) {
  for (AdminClient& client : m_clients) {
    for (const auto& train : client.open) train->cut[host] = true;
    client.window[host].clear();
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

// The host whose server or daemon the move ends. The other host's server is the one a lagging
// host catches up from: it is faulted only once the pair is in step again.
int PairScenario::FaultedHost(const char* what) {
  const int host = Below(2);
  // Host 0's daemon carries this process's messages to both servers: either may miss some.
  if (m_lagging[1 - host] || (std::string(what) == "kxmd" && host == 0 && m_lagging[0]))
    WaitInStep((std::string("a fault of ") + what + " on host " + std::to_string(host)).c_str());
  return host;
}

void PairScenario::KillServer() {
  const int host = FaultedHost("velmserv");
  const bool kill = Chance(60);
  Trace(std::string(kill ? "SIGKILL" : "SIGTERM") + " of the server on host " +
        std::to_string(host));
  ++m_counts[kill ? "server SIGKILLs" : "server SIGTERMs"];
  ServerRun& server = m_servers.Server(host);
  const kx_test::ChildEnd end = kill ? server.Kill() : server.Stop();
  if (!kill && (!end.m_finished || end.m_signalled || end.m_exitCode != 0))
    Violate(4, "the server on host " + std::to_string(host) + " did not stop cleanly on SIGTERM" +
                   HowItEnded(end) + "; its last lines:\n" + LastLines(server.AllText(), 40));
  if (!WaitUntil([&] { return kx_hostile_test::ProcessesNaming(server.Data().string()).empty(); },
                 std::chrono::seconds(5)))
    Violate(5, "an unzip of the server on host " + std::to_string(host) + " outlives it");
  Faulted(host);
  m_serverDown[host] = true;
}

void PairScenario::StartServer() {
  const int host = m_serverDown[0] ? 0 : 1;
  Trace("the server on host " + std::to_string(host) + " starts again");
  const auto since = Clock::now();
  ServerRun& server = m_servers.Server(host);
  ASSERT_TRUE(server.Start());
  ++m_ready[host];
  m_serverDown[host] = false;
  ASSERT_TRUE(ServerServing(host, since))
      << m_servers.AllText() << kx_system_test::ThreadStacks(server.Pid())
      << m_servers.Daemon(host).LogText()
      << kx_system_test::ThreadStacks(m_servers.Daemon(host).Pid());
  m_descriptorsAtStart[host] = kx_test::OpenDescriptors(server.Pid());
  CheckBounds();
  SettleOpenChanges();
}

void PairScenario::KillDaemon() {
  const int host = FaultedHost("kxmd");
  const bool kill = Chance(60);
  Trace(std::string(kill ? "SIGKILL" : "SIGTERM") + " of kxmd on host " + std::to_string(host));
  ++m_counts[kill ? "kxmd SIGKILLs" : "kxmd SIGTERMs"];
  kx_test::KxmdStandIn& daemon = m_servers.Daemon(host);
  const kx_test::ChildEnd end = kill ? daemon.Kill() : daemon.Stop();
  if (!kill && (!end.m_finished || end.m_signalled || end.m_exitCode != 0))
    Violate(4, "kxmd on host " + std::to_string(host) + " did not stop cleanly on SIGTERM" +
                   HowItEnded(end));
  Faulted(host);
  if (host == 0) Faulted(1);
  m_daemonDown[host] = true;
  // This process sends nothing while its own daemon is away: that one starts again at once.
  if (host == 0) DaemonStarts(0);
}

void PairScenario::StartDaemon() { DaemonStarts(m_daemonDown[0] ? 0 : 1); }

// A new daemon on the old one's ports: its server completes its start-up once more with it, and
// both servers' broadcasts reach this process again (through its own reconnection when the host
// is its own).
void PairScenario::DaemonStarts(int host) {
  Trace("kxmd on host " + std::to_string(host) + " starts again on its ports");
  const auto since = Clock::now();
  ASSERT_TRUE(m_servers.StartDaemonAgain(host)) << m_servers.Daemon(host).LogText();
  m_daemonDown[host] = false;
  ++m_ready[host];
  for (int h = 0; h < 2; ++h)
    ASSERT_TRUE(ServerServing(h, since))
        << "host " << h << "\n"
        << m_servers.AllText() << kx_system_test::ThreadStacks(m_servers.Server(h).Pid());
  CheckBounds();
  SettleOpenChanges();
}

// A host back from a fault holds no client's change, while its peer may still hold the change
// that was open at the fault or started while the host was down. A server takes one client's
// change at a time: a later START from another client would be taken by the host back from the
// fault and refused by its peer, and the two would store different trains at one update counter,
// a fork that no resynchronisation by counters joins. So before any new train, each client whose
// change a server may hold gives up its open trains (cut everywhere: never stored) and validates,
// which ends its change on every server; its answers are checked as any other. Bound: one
// validation per such client at each start of a server or daemon.
void PairScenario::SettleOpenChanges() {
  for (AdminClient& client : m_clients) {
    if (client.open.empty() && !client.leftOpen) continue;
    Trace("admin " + DottedText(client.address) + " gives up its open trains and validates");
    for (const auto& train : client.open) train->cut[0] = train->cut[1] = true;
    client.open.clear();
    client.queue.clear();
    ValidateEverywhere(client);
  }
}

void PairScenario::Run() {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  if (!RunSteps(*this, kMoves, [this] { CheckDisk(false); })) return;
  FinalChecks();
  kx_hostile_test::ReportEnd("pair ", m_seed, m_steps, m_counts, m_brokenInvariants);
}

class PairScenarioTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(PairScenarioTest, Run) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  PairScenario scenario(GetParam(), kx_hostile_test::StepsFromEnvironment(60));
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
// acknowledged change (each client that may hold a change open now validates at each start).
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
// 1634291686 failed once in a soak when the server binary was relinked while it restarted the
// server; it passes on the built tree and stays as a regression.
INSTANTIATE_TEST_SUITE_P(Pair, PairScenarioTest,
                         ::testing::Values(3, 768158226, 1269491386, 1358794266, 2133713619,
                                           2798664283, 2826867310, 3788556981, 1882146004,
                                           1982284241, 3876582320, 1634291686),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return "seed_" + std::to_string(info.param);
                         });

// A seed of the soak run (HOSTILE_SEED).
TEST(PairSoak, DISABLED_SeedFromEnvironment) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  const std::optional<uint64_t> seed = kx_hostile_test::SeedFromEnvironment();
  if (!seed) GTEST_SKIP() << "HOSTILE_SEED is not set";
  PairScenario scenario(*seed, kx_hostile_test::StepsFromEnvironment(60));
  scenario.Run();
}

}  // namespace
}  // namespace kx_hostile_pair_test
