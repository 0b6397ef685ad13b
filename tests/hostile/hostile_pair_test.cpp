// The hostile fixture's pair: a seeded scenario against two real velmserv programs of one exchange
// on two hosts, each with its own kxmd, checked by one oracle against what each actor was told.
//
// Actors are rows of one table of moves (actor, move, weight, precondition); the seed alone picks
// the schedule. Administration clients at three addresses send change trains of one to three
// traders (each its START, records and END, the END naming no server, or one for the steady
// client and the quiet phase, which validate at once) on the administration subject, where both
// servers take them, each client naming a reply subject of its own; then each validates with every
// server that is up through that server's inbox, one server at a time, so that each answer comes
// to the client's reply subject from the server asked; a planned change of an acknowledged trader
// may instead delete it. Validations also come at random points, and clients vanish mid-train.
// Each client's first validation comes before the first step. The machine sends SIGKILL or
// SIGTERM to either server or to either host's kxmd at any step, also while the other host is
// down or behind, and starts it again some steps later (host 0's daemon, which carries this
// process's messages, at once; this process's own session reconnects to the new one);
// a server may kill itself inside the commit of a change; the link between the hosts drops packets
// for some steps; either host's data folder fills and empties. This process also poses as a peer:
// status packets naming one server's address with a counter far ahead, 100 a second for some
// seconds, from an inbox nobody reads; and floods of status packets from made-up peers. A second
// process on host 0, with a session of its own, sends changes and validations as a second user of
// one client's id and reply subject. The clients act as real ones do: a fault of the machine
// changes nothing of what they send.
//
// The invariants, numbered as each failure names them:
// 1 acknowledged means stored: a trader whose change a server answered success is on that
//   server's disk with exactly its train's content (or a later train's of that trader, or none
//   once a deletion of it was sent), a trader whose deletion it answered success is not in its
//   traders list (until a later train of that trader), and once the servers are in step the same
//   holds on the peer. The one loss accepted is one the resync by counters cannot avoid, said at
//   once by the server that acknowledged the change: it took the change while it could not know of
//   a peer ahead (that peer down or cut off, or not heard since its start), and an ERROR line of
//   that server written after the acknowledgement, no later than the check that first sees the
//   loss, names the trader among the acknowledged changes a peer's files replace, at an update
//   count no lower than the one the acknowledgement left. A server never acknowledges a change
//   whose END it took while it plainly knew of a live peer with a higher update count (that peer's
//   status packets heard in the status periods before the END): the fetch from that peer undoes
//   it, and its loss breaks invariant 1 said or not;
// 2 not stored means not acknowledged: a server that answers success holds every trader of the
//   client's trains ended since its last validation there, whole, and none of the traders it
//   deleted since, whether that server was up, down, killed, restarted or cut from its daemon
//   when they were sent; a deletion answered with an error is not taken as applied; a refused or
//   cut train is on no disk, and no disk holds part of a train (but for one that lost packets on
//   the link); of two users of one client id and reply subject, neither is answered success while
//   a refused change of either stands (until a validation told it and its user began a new
//   change);
// 4 the servers keep serving: validations are answered within a deadline; once the faults end
//   both advertise the same update counter with equal traders lists and risk files within a
//   bound, but for the traders of a fork that both servers said (an ERROR line on each naming the
//   trader "at the same update count" N, the same N on both) once both stand at N or above, which
//   each keeps as it acknowledged them; and then each client's fresh change is answered success by
//   both servers;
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
#include <cctype>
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
// The addressee of the drawn clients' ENDs and deletions: none. They do not wait for one server's
// answers before their next START, as a server asks of a client it takes at its word after a time
// it heard nothing; each server then fails such a client there until its next change. The steady
// client and the quiet phase's changes name one server and validate before anything else.
constexpr uint32_t kNoServerNamed = 0;
// How long a client that named a server waits for its answer to an END or deletion before it
// validates.
constexpr auto kAwaitedAnswerWait = std::chrono::milliseconds(2500);
// What a loaded two-core machine answers within; the deadline of invariant 4.
constexpr auto kAnswerDeadline = std::chrono::seconds(15);
// Two servers in contact reach one counter and one set of files within this (a status cycle, a
// fetch after its wait, an unpack and a load, on a loaded machine).
constexpr auto kInStepBound = std::chrono::seconds(90);
// What a trader's acknowledgement is when it was a deletion: no train's tag.
constexpr const char* kDeleted = "deletion";
// What both servers of a fork say, the count and the traders following.
constexpr const char* kForkSaid = "differs from this server's at the same update count ";
// What a server says of its acknowledged changes a peer's files replaced, its own count and the
// traders following.
constexpr const char* kLossSaid = "replace changes acknowledged here at ";
// The steady client's own stream of draws, its address and its group, and how often it acts
// after a step: its draws leave the schedule of the other actors as the seed had it.
constexpr uint64_t kSteadyStream = 0x57EAD2;
constexpr const char* kSteadyDotted = "10.0.0.14";
constexpr int kSteadyGroup = 3;
constexpr int kSteadyPercent = 20;
// Where each client's validations are answered: this and its number, then a generation.
constexpr const char* kClientReplies = "KXTEST.HOSTILE.PAIR.CLIENT.";
// A server's status period in its own seconds (its watchdog's tick), and wall time for server
// seconds at the servers' clock.
constexpr int kStatusPeriod = 7;
constexpr std::chrono::milliseconds ServerTime(int seconds) {
  return std::chrono::milliseconds(seconds * 1000 / kFastClock);
}
// A change is plainly taken behind a live peer when the peer's last status packet in these status
// periods before its END advertised a higher count (see PeerAheadKnown); a peer that stopped is
// down to its peers after kPeerTimeOutSeconds; a flood of made-up peers puts a peer's coming-up
// off for kFloodDelaySeconds.
constexpr int kAheadHeardPeriods = 2;
constexpr auto kHandlingLag = std::chrono::milliseconds(150);
constexpr int kPeerTimeOutSeconds = 30;
constexpr int kFloodDelaySeconds = 60;
// How long an answer of host 1 is waited for while the link drops packets: the validation may
// never have reached it.
constexpr auto kLossyAnswerWait = std::chrono::seconds(5);
// At the quiet end each client's fresh changes must be answered success by each server before
// it refused kQuietRounds of them, and by both within kQuietAttempts (see RefusalsEnd).
constexpr int kQuietRounds = 3;
constexpr int kQuietAttempts = 8;
// Status periods, past the servers' 30 s time-outs, before a refused fresh change is sent again.
constexpr int kQuietWaitPeriods = 5;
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
  int named = -1;                // the host its END or deletion names, -1 none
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
  // When its END (or its deletion) went.
  Clock::time_point endAt{};
  // A validation of the host whose answer did not come may have taken it: a later answer there
  // says nothing of it.
  bool unsure[2] = {false, false};
  // A deletion: the host's traders list named its trader as it went.
  bool held[2] = {true, true};
};

struct AdminClient : kx_hostile_test::AdminClientBase<Train> {
  // Its number: 0 to 2 for the drawn clients, kSteadyGroup for the steady one; its traders are
  // those of group C<number>.
  int number = 0;
  // END sent since the host's last validation, whatever the host went through meanwhile.
  std::vector<std::shared_ptr<Train>> window[2];
  // The generation of its reply subject. A validation whose answer did not come may still be
  // answered late, where it would pass for the answer of the next one: the client takes a new
  // reply subject at its next START (as a client whose answer went astray opens a new inbox), and
  // the changes it sent under the old one are validated by nobody.
  int replies = 0;
  bool answerLost = false;
  // Each host's answer to its last validation there (-1: none came).
  int32_t lastAnswer[2] = {-1, -1};
  // A refused change of one of the two users of its id and reply subject (this process's and the
  // second user's) stands on the host: 1 until a validation of the id there was answered (or its
  // answer lost), 2 from then until that user begins a new change. The server tells two users of
  // one id each other's failures: no validation of the id is answered success while it stands.
  int refusedStanding[2] = {0, 0};
};

// The user name of the second user of a client id and reply subject; every other train's START
// names "alice".
constexpr const char* kSecondUserName = "bob";
// The command folder's variable of the second user's process.
constexpr const char* kSecondUserDirVariable = "KX_PAIR_SECOND_USER_DIR";

// The second user of a drawn client's id and reply subject: this test program again, in a process
// of its own on host 0 with a session of its own, doing what the files of its folder say: file
// "<n>" holds the n-th command, and it writes "<n>.done" once that command went, with the number
// of messages it sent (see PairSecondUser.Role). Started at its first command, told to quit at the
// scenario's end, so that host 0's pool is wholly free again.
class SecondUser {
 public:
  ~SecondUser() {
    if (m_pid > 0) (void)kx_test::WaitChild(m_pid, std::chrono::seconds(0));
  }
  bool Running() const { return m_pid > 0; }
  bool Start(TwoServers& servers) {
    m_pid = servers.Hosts().SpawnSelf(
        0, "PairSecondUser.Role",
        {std::string(kSecondUserDirVariable) + "=" + m_dir.Path().string(),
         servers.Daemon(0).PortEnvironment(), "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests",
         "KXMAPI_LOG_TYPE=STDERR"},
        m_dir.File("stderr"));
    if (m_pid <= 0) return false;
    if (WaitUntil([&] { return fs::exists(m_dir.File("ready")) || !kx_test::ProcessRuns(m_pid); },
                  std::chrono::seconds(60)) &&
        fs::exists(m_dir.File("ready")))
      return true;
    Stop();
    return false;
  }
  // Writes the command and waits for it to go: the messages it sent, -1 when it did not answer.
  int Do(const std::string& command) {
    const std::string name = std::to_string(++m_commands);
    kx_test::WriteText(m_dir.File(name + ".new"), command);
    fs::rename(m_dir.File(name + ".new"), m_dir.File(name));
    const std::string done = m_dir.File(name + ".done");
    if (!WaitUntil([&] { return fs::exists(done) || !kx_test::ProcessRuns(m_pid); },
                   std::chrono::seconds(90)) ||
        !fs::exists(done))
      return -1;
    return std::atoi(kx_test::ReadText(done).c_str());
  }
  // Asks it to close its session and end; true when it ended so.
  bool Stop() {
    if (m_pid <= 0) return true;
    if (kx_test::ProcessRuns(m_pid)) (void)Do("quit");
    const kx_test::ChildEnd end = kx_test::WaitChild(m_pid, std::chrono::seconds(30));
    m_pid = -1;
    return end.m_finished && !end.m_signalled && end.m_exitCode == 0;
  }
  std::string Errors() const { return kx_test::ReadText(m_dir.File("stderr")); }

 private:
  kx_test::TempDir m_dir;
  pid_t m_pid = -1;
  int m_commands = 0;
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
  // The versions of the table of moves: 1 the one the first fixed seeds found their faults with,
  // 2 its rows and the moves after them, 3 the rows of 2 and the moves after those (see Moves).
  static constexpr int kNewestMoves = 3;

  PairScenario(uint64_t seed, int steps, int moves)
      : ScenarioBase(seed, steps),
        m_servers({}, {}, kFastClock),
        m_deletions(seed ^ kDeletionStream),
        m_machine(seed ^ kMachineStream),
        m_steadyDraws(seed ^ kSteadyStream),
        m_moves(moves) {}
  ~PairScenario() {
    for (auto& login : m_logins)
      if (login) login->session.Close();
    m_session.Close();
  }

  void Run();

 private:
  using Move = kx_hostile_test::Move<PairScenario>;
  static const std::vector<Move> kMoves;
  static const std::vector<Move> kMoves2;
  static const std::vector<Move> kMoves3;
  // The table of this run's version: a seed draws its moves from the table it was run with.
  const std::vector<Move>& Moves() const {
    return m_moves == 1 ? kMoves : m_moves == 2 ? kMoves2 : kMoves3;
  }

  void StartAll();
  // The oracle.
  void Violate(int invariant, const std::string& what, const std::string& about = "");
  void CheckDisk(bool inStep);
  void JudgeLoss(const std::string& key, int host, const std::string& what);
  bool LossSaid(const std::string& key, const std::set<int>& sayers);
  // Whether the host plainly knew of a live peer ahead when it took a change's END, and why (not).
  struct PeerAhead {
    bool plain = false;
    std::string why;
  };
  PeerAhead PeerAheadKnown(int host, const std::string& key, Clock::time_point storedAt);
  // The update count of the peer's files the host's server had installed when it took the END of
  // the trader's change last, -1 when it had installed none since it last asked for some.
  int64_t InstalledBeforeEnd(int host, const std::string& key);
  void Acknowledged(int host, const Train& train);
  void JudgeAcknowledgements();
  void CheckSettledBounds();
  // The traders both servers named in a fork, by the update count both lines name.
  using Forks = std::map<int64_t, std::set<std::string>>;
  Forks SaidForks();
  // The traders of the forks said at `count` or below, or at any count when `count` is -1.
  static std::set<std::string> Forked(const Forks& forks, int64_t count);
  // The host's risk data as the in-step check compares it: its counter, its listed traders and
  // their risk files but for the traders of `forked`.
  std::map<std::string, std::string> ComparedContent(int host, const std::set<std::string>& forked);
  // Both servers at one counter and one set of files, but for the traders of a fork both said at
  // that counter or below: later changes that both servers take move both counters on and leave
  // the forked traders as each kept them, while a fork said only at a higher count excuses
  // nothing yet.
  bool InStep(const Forks& forks);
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
  // The whole train sent by the second user of the client's id and reply subject; false when it
  // sent none of it.
  bool SendBySecondUser(AdminClient& client, Train& train);
  uint32_t Addressee(const Train& train) {
    return train.named < 0 ? kNoServerNamed : m_servers.ServerAddress(train.named);
  }
  std::string ReplySubject(const AdminClient& client) const {
    return kClientReplies + std::to_string(client.number) + "." + std::to_string(client.replies);
  }
  void ToReplySubject(const AdminClient& client) {
    m_client->ReplyTo(
        kx_stream_ns::QELmSubject(m_session.Session().GetService(), ReplySubject(client)));
  }
  kx_stream_ns::QELmSubject Inbox(int host);
  void BeginTrain(AdminClient& client, const std::shared_ptr<Train>& train);
  void NoteTrainMessage(Train& train);
  void EndTrain(AdminClient& client, const std::shared_ptr<Train>& train);
  std::shared_ptr<Train> SendWholeChange(AdminClient& client, const std::string& trader,
                                         const std::string& tag, bool nameServer = true,
                                         const std::function<void(int, bool)>& around = nullptr,
                                         bool good = true, bool bySecondUser = false);
  // A whole change of a new trader of the client, naming its server, validated at once with each
  // server that is up; `around` as for SendWholeChange.
  std::shared_ptr<Train> FreshChange(AdminClient& client,
                                     const std::function<void(int, bool)>& around = nullptr);
  std::shared_ptr<Train> SendWholeDeletion(AdminClient& client, const std::string& key, int named);
  // The client's traders whose last acknowledged change stored them.
  std::vector<std::string> HeldTraders(const AdminClient& client);
  // The drawn clients with nothing planned or open for which `holds` is true.
  std::vector<int> IdleClients(bool (PairScenario::*holds)(const AdminClient&));
  bool HasTraders(const AdminClient& client) { return !client.keys.empty(); }
  bool AnyClient(const AdminClient&) { return true; }
  // The drawn clients that name host 0 in their changes (those of even number), idle.
  std::vector<int> IdleHostZeroClients();
  // Both servers up, the link clean and neither data folder full: each server takes changes.
  bool BothTakeChanges() { return BothUpCleanLink() && !ADiskFull(); }
  bool AnAckedLossReachable() { return BothTakeChanges() && !IdleHostZeroClients().empty(); }
  void AckedWhilePeerDownThenBehind();
  void LoseWholeMessage();
  bool ASecondUserPossible() {
    return BothTakeChanges() && !IdleClients(&PairScenario::AnyClient).empty();
  }
  void SecondUserOfAnId();
  // A whole change of a new trader of the client ("<prefix><n>"), naming no server, by this
  // process's user or the second user of its id; good or with records of another trader. It
  // returns once each server that is up logged what came of it.
  std::shared_ptr<Train> SendAsUser(AdminClient& client, const std::string& prefix, bool good,
                                    bool bySecondUser);
  // The update count of the traders list on the host's disk, -1 when it names none.
  int64_t ListCounter(int host);
  bool ADeletionWhilePeerDown();
  void DeleteWhilePeerDown();
  bool ACaseTwin() { return AnyServerUp() && !IdleClients(&PairScenario::HasTraders).empty(); }
  void ChangeCaseTwin();
  bool BothUpCleanLink() { return !HostDown(0) && !HostDown(1) && !m_lossy; }
  void LoseHeadOrTail();
  void CutHostOneAround(bool before);
  void FloodStreams();
  void SteadyFreshChange(const std::function<void(int, bool)>& around = nullptr);
  // Whether a drawn client may name its server in a fresh change, as a client that waits for that
  // server's answers: it validates first, and names it only once each server has answered for
  // every change it sent (a server that was down at its last validation has not).
  bool ValidatedEverywhere(AdminClient& client) {
    if (!client.window[0].empty() || !client.window[1].empty()) ValidateEverywhere(client);
    return client.window[0].empty() && client.window[1].empty();
  }
  // The tag of the next train that is not drawn.
  std::string NextTag() {
    char tag[16];
    std::snprintf(tag, sizeof tag, "%06d", ++m_trainTag);
    return tag;
  }
  void SteadyChange();
  // Whether the client may send a START or deletion naming its server: that server answered what
  // it sent before, or a validation there since did.
  bool MayBegin(AdminClient& client);
  // The validations go from this process, or from the second user of the client's id.
  void ValidateEverywhere(AdminClient& client, bool bySecondUser = false);
  void ValidateWith(AdminClient& client, int host, bool bySecondUser = false);
  void Answered(AdminClient& client, int host, int32_t result);
  void RefusalsEnd();
  // Waits until each server that is up has broadcast `periods` status packets more: its clock has
  // gone that many status periods on.
  void WaitStatusPeriods(int periods);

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
  void KillServerOn(int host, bool kill);
  void StartServer();
  void StartArmedAtStep();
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
  bool LinkLoss(const std::string& rate, const char* burst = "2000", const char* limit = "3000");
  // What host `from`'s server broadcasts may not reach the other host from now (`on`), or no
  // longer for one cause: a daemon ended on either host, or host 0's end of the link congested.
  // The causes are counted, so that two overlapping ones keep it silent until both end.
  void Silence(int from, bool on);
  void SilenceBoth(bool on) {
    Silence(0, on);
    Silence(1, on);
  }
  bool SilentDuring(int from, Clock::time_point begin, Clock::time_point end) const;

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
    const uint32_t address = m_servers.ServerAddress(host);
    m_session.subscriber.Each(kStatusSubject, 18005, [&](const Seen& seen) {
      for (const auto& packet : seen.packets)
        if (packet.srvAddr.s_addr == address && packet.status == 19 &&
            packet.pid == static_cast<uint32_t>(m_pids[host]))
          counter = packet.updateCounter;
    });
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
  // The host's server runs armed to kill itself inside a commit (or at a file step).
  bool m_commitKillArmed[2] = {false, false};
  // The step of its record of acknowledged changes or of an install at which the host's next
  // start is to kill itself ("<step>#<n>"), and the one its running server is armed at.
  std::string m_stepKillNext[2], m_stepKillArmed[2];
  bool m_daemonDown[2] = {false, false};
  // Hosts that answered success for the trader's acknowledged train.
  std::map<std::string, std::set<int>> m_holders;
  // What each of those knew when it acknowledged it: how many of its lines had said a loss, the
  // update count of its traders list, and when the change's END went.
  struct Acknowledgement {
    size_t linesSaid = 0;
    int64_t counter = -1;
    Clock::time_point endAt{};
    // A deletion of a trader the host did not hold: a later install of a peer's files that hold
    // it undoes it unsaid, as the README states (a server notes no deletion of a trader it does
    // not hold, so that made-up deletions cannot fill its record).
    bool unheld = false;
  };
  std::map<std::string, std::map<int, Acknowledgement>> m_acks;
  // Acknowledgements whose END is to be judged once the host's next status is in: a change taken
  // while a live peer ahead was plainly known is one the next fetch undoes.
  struct Unjudged {
    std::string key, acked;
    int host = 0;
    Clock::time_point endAt{};
  };
  std::vector<Unjudged> m_unjudged;
  // The process ids of each host's servers, the ENDs and deletions the clients sent, the floods of
  // made-up peers, and the spans in which what one host's server broadcast might not reach the
  // other: each host's status packets are told from a poser's by these, and a peer ahead is
  // plainly known to a server only away from them.
  std::set<uint32_t> m_serverPids[2];
  std::vector<Clock::time_point> m_endsSent;
  std::vector<Clock::time_point> m_madeUpFloods;
  int m_silenceCauses[2] = {0, 0};
  Clock::time_point m_silentSince[2];
  std::vector<std::pair<Clock::time_point, Clock::time_point>> m_silences[2];
  // The quiet end: no server is armed to kill itself any more.
  bool m_quiet = false;
  // Tags of the trader's good trains whose END was sent: what a lagging host may hold.
  std::map<std::string, std::set<std::string>> m_ended;
  std::mt19937_64 m_deletions;
  std::mt19937_64 m_machine;
  // The steady client, its draws and the tags of its trains (from 900001, apart from the drawn
  // clients' tags).
  AdminClient m_steady;
  std::mt19937_64 m_steadyDraws;
  int m_steadyTag = 900000;
  // Host 0's end of the link drops packets: what host 1 hears from this process may lack some.
  bool m_lossy = false;
  // Host 0's end of the link drops everything around one message of a train.
  bool m_linkCut = false;
  // Traders of trains that went while the link dropped packets: host 1 may hold part of one.
  std::set<std::string> m_partialAllowed;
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
  // The version of the table of moves the run draws from.
  int m_moves = PairScenario::kNewestMoves;
  SecondUser m_secondUser;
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

// The first table's rows, whose draws the seeds found with it replay, and the moves after them.
const std::vector<PairScenario::Move> PairScenario::kMoves2 = [] {
  std::vector<Move> moves = kMoves;
  moves.insert(moves.end(), {
    {"machine", "start armed at a file step", 3, &PairScenario::AServerStartable,
     &PairScenario::StartArmedAtStep,
     "a kill at a step of the record of acknowledged changes or of an install: a loss only when "
     "said by the server that acknowledged it, in time"},
    {"admin", "delete while the peer is down", 2, &PairScenario::ADeletionWhilePeerDown,
     &PairScenario::DeleteWhilePeerDown,
     "a deletion acknowledged by one server alone stays once the peer is back, or its undoing is "
     "said by that server"},
    {"admin", "change a trader differing only in case", 2, &PairScenario::ACaseTwin,
     &PairScenario::ChangeCaseTwin,
     "two traders of one client whose keys differ only in case: each holds its own change"},
    {"machine", "lose a change's head or tail", 2, &PairScenario::BothUpCleanLink,
     &PairScenario::LoseHeadOrTail,
     "host 1 lost the START or the END of a whole change and answers no success for it"},
    {"peer", "made-up PGM streams", 1, &PairScenario::BothUpCleanLink,
     &PairScenario::FloodStreams,
     "a change sent under a flood of made-up streams: each server's answer true to its disk"},
  });
  return moves;
}();

// The second table's rows, whose draws its seeds replay, and the moves after them.
const std::vector<PairScenario::Move> PairScenario::kMoves3 = [] {
  std::vector<Move> moves = kMoves2;
  moves.insert(moves.end(), {
    {"machine", "acknowledged while the peer is down, then killed and back behind", 3,
     &PairScenario::AnAckedLossReachable, &PairScenario::AckedWhilePeerDownThenBehind,
     "a change and a deletion acknowledged by one server alone, lost at its install after a "
     "SIGKILL and the peer's changes: said by that server, in time"},
    {"machine", "lose a whole small message", 3, &PairScenario::BothTakeChanges,
     &PairScenario::LoseWholeMessage,
     "host 1 lost a whole deletion or change between whole messages and answers no success"},
    {"admin", "a second user of one id", 2, &PairScenario::ASecondUserPossible,
     &PairScenario::SecondUserOfAnId,
     "no success to either user of one id while the other's refused change stands"},
  });
  return moves;
}();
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
      "Cancelling risk", "Refused",    "transfer",  "refused",          "not stored"};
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
  ASSERT_TRUE(
      m_session.Open({"KXQEL.SrvSts.>", "KXQEL.VS.VQ.>", std::string(kClientReplies) + ">"}));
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
  for (int host = 0; host < 2; ++host) {
    m_pids[host] = m_servers.Server(host).Pid();
    m_serverPids[host].insert(static_cast<uint32_t>(m_pids[host]));
  }
  m_client = std::make_unique<ScriptedClient>(m_session.Session());
  for (int i = 0; i < 3; ++i) {
    m_clients[i].address = Address(kAdminDotted[i]);
    m_clients[i].number = i;
  }
  m_steady.address = Address(kSteadyDotted);
  m_steady.number = kSteadyGroup;
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(ServerServing(host, Clock::time_point{})) << m_servers.AllText();
  ASSERT_NO_FATAL_FAILURE(WaitInStep("the start"));
  // Each client's first validation: a server answers a client it has not heard since its start
  // with an error once.
  for (AdminClient& client : m_clients) ValidateEverywhere(client);
  ValidateEverywhere(m_steady);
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
// that trader that ended whole, or none; so does each server for a trader of a fork both said.
void PairScenario::CheckDisk(bool inStep) {
  ++m_counts["disk checks"];
  JudgeAcknowledgements();
  const std::set<std::string> forked = Forked(SaidForks(), -1);
  for (auto& [key, expected] : m_traders) {
    bool broken = false;
    for (int host = 0; host < 2 && !broken; ++host) {
      const std::string tag = Stored(host, key);
      const bool holder =
          expected.acked && ((inStep && forked.count(key) == 0) || m_holders[key].count(host) != 0);
      const bool deleted = expected.acked == kDeleted;
      const std::string where = " on host " + std::to_string(host);
      if (tag.empty()) {
        if (holder && !deleted && !expected.absentAllowed) {
          JudgeLoss(key, host,
                    key + " acknowledged as " + *expected.acked + " is not stored" + where);
          broken = true;
        }
      } else if (tag[0] == '?') {
        // Part of a train that lost packets on the link is a later change of its trader.
        if (m_partialAllowed.count(key) != 0) continue;
        Violate(2, key + " is stored without the whole of its train (" + tag + ")" + where, key);
        broken = true;
      } else if ((holder ? expected.allowed : m_ended[key]).count(tag) == 0) {
        if (holder && m_ended[key].count(tag) != 0)
          JudgeLoss(key, host,
                    key + " acknowledged as " + *expected.acked + " is replaced by " + tag + where);
        else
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
        m_holders[key].clear();
        m_acks[key].clear();
        for (int h = 0; h < 2; ++h) {
          const std::string held = Stored(h, key);
          expected.allowed.insert(held);
          m_ended[key].insert(held);
        }
      }
    }
  }
}

// An acknowledged change of the trader is gone from the host. A server that took the change while
// it plainly knew a live peer ahead should have refused it, and losing it then breaks invariant 1
// whatever is said; else the loss is accepted when said by the server that acknowledged it (the
// host itself if it did, else one that did and whose files the host took in step).
void PairScenario::JudgeLoss(const std::string& key, int host, const std::string& what) {
  const std::set<int> sayers =
      m_holders[key].count(host) != 0 ? std::set<int>{host} : m_holders[key];
  const bool said = LossSaid(key, sayers);
  std::string why;
  for (const int sayer : sayers) {
    const PeerAhead ahead = PeerAheadKnown(sayer, key, m_acks[key][sayer].endAt);
    if (!ahead.plain) {
      why += "; host " + std::to_string(sayer) + " took it as " + ahead.why;
      continue;
    }
    Violate(1,
            what + ", which host " + std::to_string(sayer) + " took while " + ahead.why +
                (said ? " (the loss was said)" : " (and the loss was not said)"),
            key);
    return;
  }
  if (said) {
    ++m_counts["acknowledged changes lost and said"];
    Trace(what + ", said" + why);
    return;
  }
  if (std::all_of(sayers.begin(), sayers.end(),
                  [&](int sayer) { return m_acks[key][sayer].unheld; })) {
    ++m_counts["deletions of traders not held undone unsaid"];
    Trace(what + ", a deletion of a trader its server did not hold");
    return;
  }
  Violate(1, what + ", and no server that acknowledged it said so since" + why, key);
}

namespace {

// The server's ERROR lines that say acknowledged changes were lost: this server's update count
// they name ("acknowledged here at M") and the traders named, in the order written.
struct LossLine {
  int64_t own = -1;
  std::set<std::string> traders;
};

// The traders of a line's ": traders A, B and 3 more" (the log's lines end in CR LF).
std::set<std::string> NamedTraders(const std::string& line, size_t from) {
  static constexpr const char* kTraders = ": traders ";
  std::set<std::string> names;
  const size_t list = line.find(kTraders, from);
  if (list == std::string::npos) return names;
  std::string text = line.substr(list + std::strlen(kTraders));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  const size_t more = text.rfind(" and ");
  if (more != std::string::npos && text.ends_with(" more")) text.erase(more);
  std::istringstream in(text);
  for (std::string name; std::getline(in, name, ',');) {
    if (name.starts_with(" ")) name.erase(0, 1);
    if (!name.empty()) names.insert(name);
  }
  return names;
}

std::vector<LossLine> LossLines(const std::string& log) {
  std::vector<LossLine> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(kLossSaid);
    if (at == std::string::npos || line.find("ERROR") == std::string::npos) continue;
    LossLine loss;
    loss.own = std::strtoll(line.c_str() + at + std::strlen(kLossSaid), nullptr, 10);
    loss.traders = NamedTraders(line, at);
    lines.push_back(std::move(loss));
  }
  return lines;
}

// The ERROR lines of a fork in a server's text, by the update count they name.
std::map<int64_t, std::set<std::string>> ForkLines(const std::string& text) {
  std::map<int64_t, std::set<std::string>> forks;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(kForkSaid);
    if (at == std::string::npos || line.find("ERROR") == std::string::npos) continue;
    const int64_t count = std::strtoll(line.c_str() + at + std::strlen(kForkSaid), nullptr, 10);
    forks[count].merge(NamedTraders(line, at));
  }
  return forks;
}

}  // namespace

// One of `sayers` said the loss of the trader's change it acknowledged: an ERROR line of its main
// log written after its acknowledgement names the trader, at an update count no lower than its
// traders list had then. The check that sees the loss may come just before the line does.
bool PairScenario::LossSaid(const std::string& key, const std::set<int>& sayers) {
  return WaitUntil(
      [&] {
        for (const int sayer : sayers) {
          const Acknowledgement& ack = m_acks[key][sayer];
          const std::vector<LossLine> lines = LossLines(m_servers.Server(sayer).MainLog());
          for (size_t i = ack.linesSaid; i < lines.size(); ++i)
            if (lines[i].traders.count(key) != 0 && lines[i].own >= ack.counter) return true;
        }
        return false;
      },
      std::chrono::seconds(2));
}

// Whether the change whose END went to the host at `storedAt` should plainly have been refused
// there, and why (not). It is plain when the peer's last status packet in the status periods
// before the END but its last half period advertised a higher update count than the host can have
// held as the END came (its last status's count and one for each change sent since): a status
// this process had heard before it sent the END reached the host before the END, by the same
// daemon. Besides, the host was serving (one process) from before then, and heard that process of
// the peer in two status packets since, for longer than the peers' time-out (an inbox of an
// earlier process of the peer stays the host's source for that long); the host took no peer's
// files about then (its next status shows no more than the changes sent); nothing cut the way
// between the hosts meanwhile and no made-up peers put the peer's coming-up off; and the host
// never refused an archive (a source refused at a count is no peer ahead to it).
PairScenario::PeerAhead PairScenario::PeerAheadKnown(int host, const std::string& key,
                                                     Clock::time_point storedAt) {
  const int peer = 1 - host;
  // The status must have come a status period and the server's lag on a loaded machine before
  // the END was sent: the END and the peer's status travel on streams of their own, and the server
  // may handle the END before a status that reached this process a moment earlier.
  const Clock::time_point to = storedAt - ServerTime(kStatusPeriod) - kHandlingLag;
  const Clock::time_point from = to - ServerTime(kAheadHeardPeriods * kStatusPeriod);
  if (storedAt == Clock::time_point{}) return {false, "its END went before the steps"};
  if (SilentDuring(peer, from, storedAt))
    return {false, "the way from its peer was cut (a kxmd ended, or the link dropped packets)"};
  for (const Clock::time_point flood : m_madeUpFloods)
    if (flood <= storedAt && flood + ServerTime(kFloodDelaySeconds) >= from)
      return {false, "made-up peers came up just before"};
  if (m_servers.Server(host).MainLog().find("Refused the risk files archive") != std::string::npos)
    return {false, "it had refused an archive"};
  // Each host's serving status packets, by the processes the fixture started there.
  struct Status {
    Clock::time_point at;
    int64_t counter;
    uint32_t pid;
  };
  std::vector<Status> statuses[2];
  const uint32_t addresses[2] = {m_servers.ServerAddress(0), m_servers.ServerAddress(1)};
  m_session.subscriber.Each(kStatusSubject, 18005, [&](const Seen& seen) {
    for (const auto& packet : seen.packets)
      for (int h = 0; h < 2; ++h)
        if (packet.srvAddr.s_addr == addresses[h] && packet.status == 19 &&
            m_serverPids[h].count(packet.pid) != 0)
          statuses[h].push_back({seen.at, packet.updateCounter, packet.pid});
  });
  const auto changesSent = [&](Clock::time_point after, Clock::time_point before) {
    return static_cast<int64_t>(
        std::count_if(m_endsSent.begin(), m_endsSent.end(),
                      [&](Clock::time_point end) { return end > after && end < before; }));
  };
  // The host: serving since `serving` (its process's first status), its last status before the
  // END and its next one.
  const Status* last = nullptr;
  const Status* next = nullptr;
  Clock::time_point serving{};
  for (const Status& status : statuses[host]) {
    if (status.at > storedAt) {
      next = &status;
      break;
    }
    if (last == nullptr || status.pid != last->pid) serving = status.at;
    last = &status;
  }
  if (last == nullptr || serving > from) return {false, "it had not served long"};
  const int64_t own = last->counter + changesSent(last->at, storedAt);
  if (next == nullptr || next->pid != last->pid ||
      next->counter > own + 1 + changesSent(storedAt, next->at))
    return {false, "it may have taken a peer's files about then"};
  // The peer's process heard last before `to`, how long and how often since the host serves.
  const Status* ahead = nullptr;
  for (const Status& status : statuses[peer])
    if (status.at >= from && status.at <= to) ahead = &status;
  if (ahead == nullptr) return {false, "its peer was not heard just before"};
  size_t heard = 0;
  Clock::time_point since = storedAt;
  for (const Status& status : statuses[peer])
    if (status.pid == ahead->pid && status.at <= to) {
      since = std::min(since, status.at);
      if (status.at >= serving) ++heard;
    }
  if (heard < 2) return {false, "it had not heard its peer for a status period"};
  if (since > storedAt - ServerTime(kPeerTimeOutSeconds + kStatusPeriod))
    return {false, "its peer had started again lately"};
  if (ahead->counter <= own)
    return {false, "its peer advertised " + std::to_string(ahead->counter) + ", it held up to " +
                       std::to_string(own)};
  // An install completes between two status packets: the server's log tells whether it took the
  // END after the peer's files of that count were in place.
  if (const int64_t installed = InstalledBeforeEnd(host, key); installed >= ahead->counter)
    return {false, "it had installed its peer's files of update count " +
                       std::to_string(installed) + " just before"};
  return {
      true,
      "its peer on host " + std::to_string(peer) + " advertised update count " +
          std::to_string(ahead->counter) + ", above the " + std::to_string(own) +
          " it held at most, in a status packet heard " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(storedAt - ahead->at).count()) +
          " ms before the END"};
}

// The host answered success for the train: what it acknowledged, and what it knew then.
void PairScenario::Acknowledged(int host, const Train& train) {
  const std::string acked = train.deletion ? kDeleted : train.bof;
  if (train.deletion) ++m_counts["deletions acknowledged"];
  TraderExpectation& expected = m_traders[train.key];
  m_partialAllowed.erase(train.key);
  if (expected.acked != acked) {
    m_holders[train.key].clear();
    m_acks[train.key].clear();
  }
  m_holders[train.key].insert(host);
  m_acks[train.key][host] = {LossLines(m_servers.Server(host).MainLog()).size(), ListCounter(host),
                             train.endAt, train.deletion && !train.held[host]};
  m_unjudged.push_back({train.key, acked, host, train.endAt});
  expected.acked = acked;
  expected.allowed.clear();
  if (!train.deletion) expected.allowed.insert(train.bof);
  expected.absentAllowed = train.deletion;
}

int64_t PairScenario::ListCounter(int host) {
  std::istringstream list(kx_test::ReadText(m_servers.Server(host).Data() / "KXTraders_UAT.dat"));
  std::string line;
  if (std::getline(list, line) && std::getline(list, line))
    return std::strtoll(line.c_str(), nullptr, 10);
  return -1;
}

// A server that acknowledged a change whose END it took while it plainly knew a live peer ahead
// should have refused it: the fetch from that peer undoes it (invariant 1, before the loss). Judged
// once the host's next status after the END is surely in.
int64_t PairScenario::InstalledBeforeEnd(int host, const std::string& key) {
  static constexpr const char* kRequested = "Requesting risk files";
  static constexpr const char* kCount = "with update count ";
  const std::string taken = "Received " + key + " LIMITS from";
  int64_t requested = -1, installed = -1, atEnd = -1;
  std::istringstream log(m_servers.Server(host).MainLog());
  for (std::string line; std::getline(log, line);) {
    if (const size_t at = line.find(kRequested); at != std::string::npos) {
      const size_t count = line.find(kCount, at);
      requested = count == std::string::npos
                      ? -1
                      : std::strtoll(line.c_str() + count + std::strlen(kCount), nullptr, 10);
      installed = -1;
    } else if (line.find("Unzip of ") != std::string::npos &&
               line.find(" completed") != std::string::npos) {
      installed = requested;
    } else if (line.find(taken) != std::string::npos) {
      atEnd = installed;
    }
  }
  return atEnd;
}

void PairScenario::JudgeAcknowledgements() {
  const Clock::time_point judgeable = Clock::now() - ServerTime(3 * kStatusPeriod);
  std::erase_if(m_unjudged, [&](const Unjudged& ack) {
    if (ack.endAt > judgeable) return false;
    // Both servers take each change: a peer ahead that holds this one too undoes nothing of it.
    const std::string peerHolds = Stored(1 - ack.host, ack.key);
    if (ack.acked == kDeleted ? peerHolds.empty() : peerHolds == ack.acked) return true;
    const PeerAhead ahead = PeerAheadKnown(ack.host, ack.key, ack.endAt);
    if (ahead.plain)
      Violate(1,
              "host " + std::to_string(ack.host) + " acknowledged " + ack.key + " as " + ack.acked +
                  ", whose END it took while " + ahead.why + ": the fetch from that peer undoes it",
              ack.key);
    return true;
  });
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

PairScenario::Forks PairScenario::SaidForks() {
  const auto forks0 = ForkLines(m_servers.Server(0).AllText());
  const auto forks1 = ForkLines(m_servers.Server(1).AllText());
  Forks forks;
  for (const auto& [count, traders] : forks0) {
    const auto other = forks1.find(count);
    if (other == forks1.end()) continue;
    for (const std::string& trader : traders)
      if (other->second.count(trader) != 0) forks[count].insert(trader);
  }
  return forks;
}

std::set<std::string> PairScenario::Forked(const Forks& forks, int64_t count) {
  std::set<std::string> forked;
  for (const auto& [at, traders] : forks)
    if (count < 0 || at <= count) forked.insert(traders.begin(), traders.end());
  return forked;
}

std::map<std::string, std::string> PairScenario::ComparedContent(
    int host, const std::set<std::string>& forked) {
  std::map<std::string, std::string> content = RiskContent(m_servers.Server(host).Data());
  for (auto at = content.begin(); at != content.end();) {
    const std::string& name = at->first;
    if (name.ends_with(".rsk") && forked.count(name.substr(0, name.size() - 4)) != 0) {
      at = content.erase(at);
      continue;
    }
    if (!name.ends_with(".rsk") && !forked.empty()) {
      // The list without the forked traders' lines and its count of traders.
      std::istringstream in(at->second);
      std::string kept, line;
      for (int i = 0; std::getline(in, line); ++i) {
        std::string key;
        for (const char c : line)
          if (c != ';' && c != ' ' && c != '\r') key += c;
        if (i == 2 || (i > 2 && forked.count(key) != 0)) continue;
        kept += line + "\n";
      }
      at->second = kept;
    }
    ++at;
  }
  return content;
}

bool PairScenario::InStep(const Forks& forks) {
  const int64_t counter = Counter(0);
  if (counter < 0 || counter != Counter(1)) return false;
  const std::set<std::string> forked = Forked(forks, counter);
  return ComparedContent(0, forked) == ComparedContent(1, forked);
}

// Invariant 4: servers in contact and without faults reach one counter and one set of files, but
// for the traders of a fork both said.
void PairScenario::WaitInStep(const char* why) {
  ++m_counts["in-step waits"];
  const auto start = Clock::now();
  const auto endedByItself = [&] {
    for (int host = 0; host < 2; ++host)
      if (!m_serverDown[host] && m_servers.Server(host).Ended()) return true;
    return false;
  };
  // The fork lines are read again, at most twice a second, while the files differ.
  Forks forks = SaidForks();
  Clock::time_point forksRead = Clock::now();
  const auto inStep = [&] {
    if (InStep(forks)) return true;
    if (Clock::now() - forksRead < std::chrono::milliseconds(500)) return false;
    forksRead = Clock::now();
    Forks now = SaidForks();
    if (now == forks) return false;
    forks = std::move(now);
    return InStep(forks);
  };
  // A server that kills itself inside a commit of what it still had queued starts again, as its
  // supervisor would, and the wait goes on.
  bool reached = false;
  for (int starts = 0; starts <= 2; ++starts) {
    reached =
        WaitUntil([&] { return endedByItself() || inStep(); }, kInStepBound) && !endedByItself();
    if (!NoteOwnKills()) break;
    for (int host = 0; host < 2; ++host)
      if (m_serverDown[host] && !m_daemonDown[host]) {
        ASSERT_NO_FATAL_FAILURE(StartServerOn(host));
      }
  }
  const std::set<std::string> forked = Forked(forks, Counter(0));
  if (!reached) {
    // Each file that differs, with the train each host's copy holds.
    std::string differ, about;
    const auto a = ComparedContent(0, forked), b = ComparedContent(1, forked);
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
          if (listed[1 - host].count(trader) == 0 && forked.count(trader) == 0) {
            differ += " (" + trader + " on host " + std::to_string(host) + " alone)";
            if (about.empty()) about = trader;
          }
    }
    std::string forkText;
    for (const std::string& trader : forked) forkText += " " + trader;
    Violate(4,
            std::string("before ") + why + " the servers stay apart: counters " +
                std::to_string(Counter(0)) + " and " + std::to_string(Counter(1)) +
                ", files that differ:" + differ +
                (forkText.empty() ? std::string(", and neither server said a fork")
                                  : ", beside the traders of a fork both said:" + forkText),
            about);
    return;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  m_counts["in-step wait ms (longest)"] =
      std::max(m_counts["in-step wait ms (longest)"], static_cast<int>(took.count()));
  std::string forkText;
  for (const std::string& trader : forked) forkText += " " + trader;
  if (!forked.empty()) m_counts["traders of forks said"] = static_cast<int>(forked.size());
  Trace(
      std::string("in step before ") + why + " at counter " + std::to_string(Counter(0)) +
      " with " + std::to_string(RiskContent(m_servers.Server(0).Data()).size()) + " files, after " +
      std::to_string(took.count()) + " ms" +
      (forkText.empty() ? std::string() : ", but for the traders of a fork both said:" + forkText));
  m_lagging[0] = m_lagging[1] = false;
  CheckDisk(true);
}

void PairScenario::FinalChecks() {
  Trace("quiet: faults end, unended trains are left to the servers' time-out");
  m_quiet = true;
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
  ValidateEverywhere(m_steady);
  if (NoteOwnKills()) {
    for (int host = 0; host < 2; ++host)
      if (m_serverDown[host]) {
        ASSERT_NO_FATAL_FAILURE(StartServerOn(host));
      }
    WaitInStep("the end, after a server's own kill");
  }
  RefusalsEnd();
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
  if (m_secondUser.Running() && !m_secondUser.Stop())
    ADD_FAILURE() << "the second user's process did not end cleanly: " << m_secondUser.Errors();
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

// Refusals end once the faults have: each client sends a fresh change of a trader no earlier train
// named, whole, and validates it with both servers, until each server has answered one of them
// with success. Two servers take each change, and the one slower to take its END may by then have
// heard the other advertise the count of this very change: it refuses it, as a change behind a
// peer ahead, and takes the peer's files (the README tells clients to look at both answers). Such
// a refusal, or a server's own kill inside the commit, is a cause that passes: the change is sent
// again once the pair is in step. A change refused for any other cause is sent again once the
// servers' time-outs have passed (messages dropped a moment before fail every change for that
// long). A server's refusal of kQuietRounds fresh changes of a client, or a pair that refuses
// kQuietAttempts of them, breaks invariant 4.
void PairScenario::RefusalsEnd() {
  struct Owed {
    bool answered[2] = {false, false};
    int refused[2] = {0, 0};
  };
  // Under the sanitizers, whose servers answer a validation in seconds on a loaded machine, two
  // clients send fresh changes, one naming each server; the default build has every client send.
  std::map<int, Owed> owed = {{0, {}}, {kSteadyGroup, {}}};
  if (!kx_test::kSanitizerBuild) owed.insert({{1, {}}, {2, {}}});
  const auto raced = [&](int host) {
    return kx_velmserv_test::Occurrences(m_servers.Server(host).MainLog(),
                                         "a peer came up with newer risk data while it ran");
  };
  for (int attempt = 0; !owed.empty() && attempt < kQuietAttempts; ++attempt) {
    for (auto& [c, state] : owed) {
      if (state.refused[0] + state.refused[1] != 0) WaitStatusPeriods(kQuietWaitPeriods);
      WaitInStep("a fresh change");
      AdminClient& client = c == kSteadyGroup ? m_steady : m_clients[c];
      const size_t races[2] = {raced(0), raced(1)};
      if (!SendWholeChange(client, "Q" + std::to_string(++client.trainsPlanned), NextTag()))
        continue;
      client.lastAnswer[0] = client.lastAnswer[1] = -1;
      ValidateEverywhere(client);
      for (int host = 0; host < 2; ++host) {
        const int32_t answer = client.lastAnswer[host];
        if (answer == tl::LC_SUCCESS) {
          state.answered[host] = true;
        } else if (answer != -1 && raced(host) > races[host]) {
          ++m_counts["fresh changes refused behind the same change"];
        } else if (answer != -1 && !state.answered[host]) {
          ++state.refused[host];
        }
      }
      // A server that killed itself inside the commit starts again unarmed, and each client's
      // first validation after it, which a start answers with an error, comes before its change.
      NoteOwnKills();
      if (m_serverDown[0] || m_serverDown[1]) {
        for (int host = 0; host < 2; ++host)
          if (m_serverDown[host]) {
            ASSERT_NO_FATAL_FAILURE(StartServerOn(host));
          }
        WaitInStep("the fresh changes, after a server's own kill");
        for (AdminClient& other : m_clients) ValidateEverywhere(other);
        ValidateEverywhere(m_steady);
      }
    }
    for (auto at = owed.begin(); at != owed.end();) {
      const Owed& state = at->second;
      const AdminClient& client = at->first == kSteadyGroup ? m_steady : m_clients[at->first];
      for (int host = 0; host < 2; ++host)
        if (!state.answered[host] && state.refused[host] >= kQuietRounds)
          Violate(4, "refusals do not end: host " + std::to_string(host) + " answered " +
                         std::to_string(state.refused[host]) + " fresh changes of " +
                         DottedText(client.address) +
                         " with an error once the faults had ended, the last " +
                         std::to_string(client.lastAnswer[host]));
      const bool done = (state.answered[0] || state.refused[0] >= kQuietRounds) &&
                        (state.answered[1] || state.refused[1] >= kQuietRounds);
      at = done ? owed.erase(at) : std::next(at);
    }
  }
  for (const auto& [c, state] : owed)
    Violate(4, "refusals do not end: " + std::to_string(kQuietAttempts) + " fresh changes of " +
                   DottedText((c == kSteadyGroup ? m_steady : m_clients[c]).address) +
                   " once the faults had ended were not each answered success by both servers");
  WaitInStep("the end of the fresh changes");
}

void PairScenario::WaitStatusPeriods(int periods) {
  const auto heard = [&](int host) {
    const uint32_t address = m_servers.ServerAddress(host);
    const auto pid = static_cast<uint32_t>(m_servers.Server(host).Pid());
    size_t count = 0;
    m_session.subscriber.Each(kStatusSubject, 18005, [&](const Seen& seen) {
      count += !seen.packets.empty() && seen.packets[0].srvAddr.s_addr == address &&
               seen.packets[0].pid == pid;
    });
    return count;
  };
  size_t before[2] = {heard(0), heard(1)};
  for (int host = 0; host < 2; ++host)
    if (!HostDown(host))
      WaitUntil([&] { return heard(host) >= before[host] + static_cast<size_t>(periods); },
                kAnswerDeadline);
}

// ---- administration clients ----

// The train goes from the second user's process under its user name, naming no server; what the
// process sent is the train's count of messages sent.
bool PairScenario::SendBySecondUser(AdminClient& client, Train& train) {
  NoteTrainMessage(train);
  for (int host = 0; host < 2; ++host)
    if (HostDown(host)) train.cut[host] = true;
  const int sent =
      m_secondUser.Do("train " + std::to_string(client.address) + " " + ReplySubject(client) + " " +
                      train.member + " " + train.group + " " + train.trader + " " + train.bof +
                      " " + train.account + " " + (train.good ? "1" : "0"));
  train.sent = std::max(sent, 0);
  return train.sent > 0;
}

// A send refused by this process's messaging library (its daemon just replaced) is lost as a
// message on the wire is; false then.
bool PairScenario::SendTrainMessage(const Train& train, int index, uint32_t address) {
  try {
    kx_hostile_test::SendTrainMessage(*m_client, train, index, address, Addressee(train));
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
    kx_hostile_test::SendDeletion(*m_client, train.key, address, Addressee(train));
    return true;
  } catch (const std::exception& e) {
    Trace(std::string("the deletion not sent: ") + e.what());
  } catch (...) {
    Trace("the deletion not sent");
  }
  return false;
}

// The client begins a train: a client whose answer went astray takes a new reply subject first.
void PairScenario::BeginTrain(AdminClient& client, const std::shared_ptr<Train>& train) {
  client.open.push_back(train);
  if (!client.answerLost) return;
  // A new reply subject: the changes sent under the old one are answered to nobody, and a
  // refusal of the other user of the old id and reply subject is not this new id's.
  ++client.replies;
  client.answerLost = false;
  for (auto& window : client.window) window.clear();
  for (int& standing : client.refusedStanding) standing = 0;
  Trace("admin " + DottedText(client.address) + " takes the reply subject " + ReplySubject(client));
}

// What the machine does to a message of the train as it goes.
void PairScenario::NoteTrainMessage(Train& train) {
  if ((m_lossy || m_linkCut) && !train.lossy) {
    train.lossy = true;
    train.notes += "; part of it went over the congested link";
    m_partialAllowed.insert(train.key);
  }
  for (int host = 0; host < 2; ++host)
    if (HostDown(host) &&
        train.notes.find("down on host " + std::to_string(host)) == std::string::npos)
      train.notes += "; part of it went while down on host " + std::to_string(host);
}

// The train's END (or deletion) went: each host owes the client its answer for it.
void PairScenario::EndTrain(AdminClient& client, const std::shared_ptr<Train>& train) {
  train->endAt = Clock::now();
  m_endsSent.push_back(train->endAt);
  const auto at = std::find(client.open.begin(), client.open.end(), train);
  if (at != client.open.end()) client.open.erase(at);
  // A host that missed part of it still owes the client its answer for it.
  for (int host = 0; host < 2; ++host)
    if (!train->cutByValidation[host] && !train->unsent) client.window[host].push_back(train);
  // Like a train ended, a deletion sent may be applied however it is answered.
  if (train->deletion) {
    m_traders[train->key].absentAllowed = true;
  } else if (train->good) {
    m_traders[train->key].allowed.insert(train->bof);
    m_ended[train->key].insert(train->bof);
  }
}

// A whole change of the client's trader `trader` (of the client's group), tagged `tag`, sent at
// once on the administration subject, its END naming host 0 or 1 by the client's number, or no
// server unless `nameServer` (a drawn client mid-run, which may have changes not yet validated
// with a server that was down: a client that names a server validates before its first such
// change); `around`, if given, is called before and after each message goes, with its index.
std::shared_ptr<Train> PairScenario::SendWholeChange(AdminClient& client, const std::string& trader,
                                                     const std::string& tag, bool nameServer,
                                                     const std::function<void(int, bool)>& around,
                                                     bool good, bool bySecondUser) {
  if (nameServer && !MayBegin(client)) return nullptr;
  auto train = std::make_shared<Train>();
  train->member = "H";
  train->group = "C" + std::to_string(client.number);
  train->trader = trader;
  train->key = train->member + train->group + train->trader;
  train->bof = "BOv" + tag;
  train->account = "A" + tag;
  train->named = nameServer ? client.number % 2 : -1;
  train->good = good;
  if (std::find(client.keys.begin(), client.keys.end(), train->key) == client.keys.end())
    client.keys.push_back(train->key);
  m_traders.try_emplace(train->key);
  Trace("admin " + DottedText(client.address) + (bySecondUser ? "'s second user" : "") + " sends " +
        train->key + (good ? "" : "(other trader's records)") + "=" + train->bof + "@" +
        std::to_string(train->named) + " whole, then validations");
  BeginTrain(client, train);
  if (bySecondUser) {
    if (!SendBySecondUser(client, *train)) train->unsent = true;
    if (train->sent < kx_hostile_test::kTrainMessages) {
      // Cut: open until a validation of the id ends it there.
      Trace("the second user sent " + std::to_string(train->sent) + " of its messages");
      return nullptr;
    }
    EndTrain(client, train);
    return train;
  }
  ToReplySubject(client);
  for (int i = 0; i < kx_hostile_test::kTrainMessages; ++i) {
    if (around) around(i, true);
    NoteTrainMessage(*train);
    for (int host = 0; host < 2; ++host)
      if (HostDown(host)) train->cut[host] = true;
    if (nameServer && i == kx_hostile_test::kTrainMessages - 1)
      client.awaited.Sent(kx_hostile_test::ServerAnswersFor(m_session.subscriber, client.address));
    if (!SendTrainMessage(*train, i, client.address) && i == 0) train->unsent = true;
    train->sent = i + 1;
    if (around) around(i, false);
  }
  EndTrain(client, train);
  return train;
}

// A client that names a server in its END or deletion waits for that server's answer (a trader's
// status, a deletion's copy) before its next START or deletion, as the server asks of a client it
// takes at its word after a time it heard nothing, and validates when none comes; false when no
// validation there was answered either, and the change waits.
bool PairScenario::MayBegin(AdminClient& client) {
  const int host = client.number % 2;
  const auto clear = [&] {
    return client.awaited.Clear(
        [&] { return kx_hostile_test::ServerAnswersFor(m_session.subscriber, client.address); },
        HostDown(host) ? std::chrono::milliseconds(0) : kAwaitedAnswerWait);
  };
  if (clear()) return true;
  ValidateEverywhere(client);
  if (clear()) return true;
  Trace("admin " + DottedText(client.address) + " puts off its change: host " +
        std::to_string(host) + " answered nothing it sent before");
  return false;
}

// The steady client changes one of its own traders, a new one or (one time in three) one it
// changed before, or (one time in five) deletes one whose last acknowledged change stored it, and
// validates at once with each server.
// A deletion of the client's trader `key`, its one message sent at once, naming host `named` (-1
// none); nullptr when a client naming its server must put it off (see MayBegin).
std::shared_ptr<Train> PairScenario::SendWholeDeletion(AdminClient& client, const std::string& key,
                                                       int named) {
  if (named >= 0 && !MayBegin(client)) return nullptr;
  auto train = std::make_shared<Train>();
  train->key = key;
  train->deletion = true;
  train->named = named;
  Trace("admin " + DottedText(client.address) + " deletes " + train->key + ", then validations");
  BeginTrain(client, train);
  ToReplySubject(client);
  NoteTrainMessage(*train);
  for (int host = 0; host < 2; ++host) train->cut[host] = HostDown(host);
  if (named >= 0)
    client.awaited.Sent(kx_hostile_test::ServerAnswersFor(m_session.subscriber, client.address));
  for (int host = 0; host < 2; ++host) train->held[host] = !Stored(host, key).empty();
  if (!SendDeletion(*train, client.address)) train->unsent = true;
  EndTrain(client, train);
  return train;
}

std::vector<std::string> PairScenario::HeldTraders(const AdminClient& client) {
  std::vector<std::string> held;
  for (const std::string& key : client.keys)
    if (m_traders[key].acked && *m_traders[key].acked != kDeleted) held.push_back(key);
  return held;
}

std::vector<int> PairScenario::IdleClients(bool (PairScenario::*holds)(const AdminClient&)) {
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i)
    if (m_clients[i].queue.empty() && m_clients[i].open.empty() && (this->*holds)(m_clients[i]))
      idle.push_back(i);
  return idle;
}

// Both hosts up, and the steady client holds a trader.
bool PairScenario::ADeletionWhilePeerDown() {
  return !HostDown(0) && !HostDown(1) && !HeldTraders(m_steady).empty();
}

// The steady client deletes a trader it holds while one server is down, validates with the other,
// and the server that was down starts again (or, half the time, the deleting server goes down first
// and comes back behind): the deletion that server alone acknowledged must stay once the peer's
// files meet it, or its undoing be said by that server.
void PairScenario::DeleteWhilePeerDown() {
  AdminClient& client = m_steady;
  const std::vector<std::string> held = HeldTraders(client);
  const std::string& key = held[static_cast<size_t>(Below(static_cast<int>(held.size())))];
  const int down = Below(2);
  Trace("admin " + DottedText(client.address) + " deletes " + key + " while the server on host " +
        std::to_string(down) + " is down");
  ++m_counts["deletions while the peer is down"];
  KillServerOn(down, Chance(60));
  if (SendWholeDeletion(client, key, client.number % 2)) ValidateEverywhere(client);
  if (Chance(50)) {
    StartServerOn(down);
    return;
  }
  // The deleting server goes down in turn, and the peer, back first, takes two changes: the
  // deleting server comes back behind a peer whose files bring the trader back, and its install
  // must say the deletion it undoes.
  const int deleter = 1 - down;
  Trace("the server on host " + std::to_string(deleter) + " goes down before its peer is back");
  KillServerOn(deleter, Chance(60));
  StartServerOn(down);
  if (::testing::Test::HasFatalFailure()) return;
  SteadyFreshChange();
  SteadyFreshChange();
  StartServerOn(deleter);
}

// A key's trader written in the other case: "T1" and "t1" are two traders.
std::string OtherCase(std::string trader) {
  for (char& c : trader)
    c = static_cast<char>(std::isupper(static_cast<unsigned char>(c))
                              ? std::tolower(static_cast<unsigned char>(c))
                              : std::toupper(static_cast<unsigned char>(c)));
  return trader;
}

// A client changes the trader whose key differs only in case from one it changed before, whole,
// and validates at once: each of the two holds its own change on both servers, also through the
// installs of each other's files.
void PairScenario::ChangeCaseTwin() {
  const std::vector<int> idle = IdleClients(&PairScenario::HasTraders);
  AdminClient& client = m_clients[idle[static_cast<size_t>(Below(static_cast<int>(idle.size())))]];
  const std::string& key =
      client.keys[static_cast<size_t>(Below(static_cast<int>(client.keys.size())))];
  ++m_counts["changes of a trader differing only in case"];
  if (SendWholeChange(client, OtherCase(key.substr(3)), NextTag(), ValidatedEverywhere(client)))
    ValidateEverywhere(client);
}

// Host 0's end of the link drops everything around the first or the last message of a client's
// whole change (its START or its END), so that host 1 loses whole datagrams at the head or the
// tail of the change while all before and after reach it; then the client validates with both
// servers, with host 1 from this host through its inbox. Host 1 must not answer success for a
// change it lost so.
void PairScenario::LoseHeadOrTail() {
  const bool head = Chance(50);
  const int lost = head ? 0 : kx_hostile_test::kTrainMessages - 1;
  Trace(std::string("the link from host 0 drops everything around the ") +
        (head ? "START" : "END") + " of the next change");
  ++m_counts[head ? "changes whose START host 1 lost" : "changes whose END host 1 lost"];
  SteadyFreshChange([&](int index, bool before) {
    if (index == lost) CutHostOneAround(before);
  });
}

// The steady client, whose changes the servers answer success when nothing went wrong, sends a
// change of a new trader of its own, whole, naming its server, and validates at once with each
// server that is up.
void PairScenario::SteadyFreshChange(const std::function<void(int, bool)>& around) {
  FreshChange(m_steady, around);
}

// The steady client's traders are "S<n>", tagged from 900001; a drawn client's "T<n>", tagged as
// its drawn trains are.
std::shared_ptr<Train> PairScenario::FreshChange(AdminClient& client,
                                                 const std::function<void(int, bool)>& around) {
  const bool steady = &client == &m_steady;
  const std::string trader = (steady ? "S" : "T") + std::to_string(++client.trainsPlanned);
  const std::string tag = steady ? std::to_string(++m_steadyTag) : NextTag();
  std::shared_ptr<Train> train = SendWholeChange(client, trader, tag, true, around);
  if (train) ValidateEverywhere(client);
  return train;
}

// Host 0's end of the link drops every packet from before a message (once everything sent before
// it has left this host, so that no earlier datagram is lost) until the message has left: a
// token bucket whose burst no datagram fits in, so that host 0 sees no fault of its own link.
void PairScenario::CutHostOneAround(bool before) {
  const auto left = [&] {
    return WaitUntil([&] { return LeftHost(m_session, kRequests); }, std::chrono::seconds(5));
  };
  if (before) {
    if (!left()) Trace("what went before the cut had not left host 0");
    Silence(0, true);
    m_linkCut = LinkLoss("8bit", "64", "1");
    if (m_linkCut) m_lagging[1] = true;
    return;
  }
  if (!left()) Trace("the message had not left host 0 when the link passed packets again");
  if (m_linkCut) LinkLoss("");
  m_linkCut = false;
  Silence(0, false);
}

// This process floods the group from host 0 with thousands of made-up PGM streams of one small
// packet each, as one program on the host can, and the steady client sends a whole change and
// validates at once with both servers: the daemons may forget the streams they knew, and every
// answer stays true to its server's disk.
void PairScenario::FloodStreams() {
  const int streams = 1000 * (1 + Below(5));
  Trace("this process floods the group with " + std::to_string(streams) + " made-up PGM streams");
  ++m_counts["floods of made-up PGM streams"];
  Silence(0, true);
  m_lagging[1] = true;
  if (!FloodMadeUpStreams(m_servers.Hosts(), 0, streams))
    Trace("the flood stopped early: a packet could not be sent");
  SteadyFreshChange();
  Silence(0, false);
}

std::vector<int> PairScenario::IdleHostZeroClients() {
  std::vector<int> idle;
  for (const int c : IdleClients(&PairScenario::AnyClient))
    if (m_clients[c].number % 2 == 0) idle.push_back(c);
  return idle;
}

// One server acknowledges a change of a new trader and the deletion of a trader both servers took
// while its peer is down; it is SIGKILLed; the peer comes back alone and takes changes until it
// advertises a higher update count; the acknowledging server comes back behind it and installs the
// peer's files, which lack the new trader and bring the deleted one back. Only its record of
// acknowledged changes, read again at its start, lets it say the two losses (the oracle requires
// it, by that server, in time). The client of each server names it: a drawn client host 0, the
// steady client host 1.
void PairScenario::AckedWhilePeerDownThenBehind() {
  const std::vector<int> even = IdleHostZeroClients();
  AdminClient* named[2] = {
      &m_clients[even[static_cast<size_t>(Below(static_cast<int>(even.size())))]], &m_steady};
  const int acker = Below(2);
  const int peer = 1 - acker;
  AdminClient& client = *named[acker];
  Trace("the server on host " + std::to_string(acker) + " acknowledges changes of " +
        DottedText(client.address) +
        " while its peer is down, then it is killed and comes back "
        "behind");
  ++m_counts["changes acknowledged while the peer was down, then lost at an install"];
  if (!ValidatedEverywhere(client)) return;
  const std::shared_ptr<Train> both = FreshChange(client);
  if (!both || HostDown(acker) || HostDown(peer)) return;
  KillServerOn(peer, Chance(60));
  FreshChange(client);
  if (!HostDown(acker) && SendWholeDeletion(client, both->key, acker)) ValidateEverywhere(client);
  // The acknowledging server's update count, from its disk once it is gone.
  if (!m_serverDown[acker]) KillServerOn(acker, true);
  const int64_t behind = ListCounter(acker);
  StartServerOn(peer);
  if (::testing::Test::HasFatalFailure()) return;
  for (int i = 0; i < 6 && Counter(peer) <= behind; ++i) {
    if (m_serverDown[peer]) StartServerOn(peer);
    if (::testing::Test::HasFatalFailure()) return;
    FreshChange(*named[peer]);
    WaitUntil([&] { return Counter(peer) > behind; }, ServerTime(2 * kStatusPeriod));
  }
  Trace("the server on host " + std::to_string(peer) + " advertises update count " +
        std::to_string(Counter(peer)) + ", its peer's disk holds " + std::to_string(behind));
  if (m_serverDown[peer]) StartServerOn(peer);
  if (::testing::Test::HasFatalFailure()) return;
  StartServerOn(acker);
}

// Host 0's end of the link drops everything around one whole small message between whole ones:
// the steady client's deletion of a trader it holds, or every message of its change of a new
// trader; then it validates with both servers. Host 1's daemon sees the gap at the next packet of
// that stream or its announced edge, and the server must answer no success for what it lost.
// Whole changes host 1 hears go first, until it answers one success (at most three): what an
// earlier loss left there (a change in progress, a gap not seen yet, a failure not yet ended by a
// new change), which would fail the client anyway, ends with them.
void PairScenario::LoseWholeMessage() {
  const bool deletion = Chance(50);
  Trace(std::string("the link from host 0 is to drop everything around the steady client's ") +
        (deletion ? "deletion" : "whole change") + " after the next");
  for (int i = 0; i < 3 && (i == 0 || m_steady.lastAnswer[1] != tl::LC_SUCCESS); ++i)
    FreshChange(m_steady);
  const std::vector<std::string> held = HeldTraders(m_steady);
  if (!deletion || held.empty()) {
    ++m_counts["changes host 1 lost whole"];
    constexpr int kLast = kx_hostile_test::kTrainMessages - 1;
    SteadyFreshChange([&](int index, bool before) {
      if ((index == 0 && before) || (index == kLast && !before)) CutHostOneAround(before);
    });
    return;
  }
  ++m_counts["deletions host 1 lost whole"];
  const std::string& key = held[static_cast<size_t>(Below(static_cast<int>(held.size())))];
  // It may validate before it deletes: that goes before the cut.
  if (!MayBegin(m_steady)) return;
  CutHostOneAround(true);
  const std::shared_ptr<Train> train = SendWholeDeletion(m_steady, key, m_steady.number % 2);
  CutHostOneAround(false);
  if (train) ValidateEverywhere(m_steady);
}

// Each server that is up took the END, or refused the START, before the other user's messages
// (or its validation) come from the other process and overtake this one's.
std::shared_ptr<Train> PairScenario::SendAsUser(AdminClient& client, const std::string& prefix,
                                                bool good, bool bySecondUser) {
  size_t seen[2];
  for (int host = 0; host < 2; ++host) seen[host] = m_servers.Server(host).MainLog().size();
  std::shared_ptr<Train> train =
      SendWholeChange(client, prefix + std::to_string(++client.trainsPlanned), NextTag(), false,
                      nullptr, good, bySecondUser);
  if (!train) return train;
  const std::string from = "from Velmora " + DottedText(client.address);
  const std::string taken[] = {"Received " + train->key + " LIMITS " + from,
                               "Limits " + from + " not stored",
                               "Limit change " + from + " refused"};
  const auto tookIt = [&](int host) {
    if (HostDown(host) || m_servers.Server(host).Ended()) return true;
    const std::string log = m_servers.Server(host).MainLog();
    for (const std::string& line : taken)
      if (log.find(line, seen[host]) != std::string::npos) return true;
    return false;
  };
  if (!WaitUntil([&] { return tookIt(0) && tookIt(1); }, kAwaitedAnswerWait))
    Trace("a server has not logged what came of the change yet");
  return train;
}

// One of the two users of a drawn client's id and reply subject (this process's or the second
// user's, a process of its own) sends a change the server refuses (its records name another
// trader); the other user may send a change of its own, whole; one of them validates with both
// servers; the other user may change another trader and one of them validate again. Neither may
// be told success while the refusal stands: until a validation told it and the user whose change
// it was began a new change (the other user's changes do not end it). Then that user sends a new
// change and one of them validates.
void PairScenario::SecondUserOfAnId() {
  const std::vector<int> idle = IdleClients(&PairScenario::AnyClient);
  AdminClient& client = m_clients[idle[static_cast<size_t>(Below(static_cast<int>(idle.size())))]];
  const bool secondRefused = Chance(50);
  Trace("the " + std::string(secondRefused ? "second" : "first") + " user of " +
        DottedText(client.address) + "'s id and reply subject sends a refused change");
  ++m_counts["refused changes of one of two users of one id"];
  if (!m_secondUser.Running() && !m_secondUser.Start(m_servers)) {
    ADD_FAILURE() << "the second user's process did not start: " << m_secondUser.Errors();
    return;
  }
  if (!ValidatedEverywhere(client)) return;
  // A whole change of a new trader of the client by one user, naming no server; false when a
  // server is down or it was not sent whole.
  const auto send = [&](bool bySecondUser, bool good) {
    if (HostDown(0) || HostDown(1)) return false;
    if (good && bySecondUser == secondRefused)
      for (int& standing : client.refusedStanding)
        if (standing == 2) standing = 0;
    const std::shared_ptr<Train> train = SendAsUser(client, "T", good, bySecondUser);
    if (!train) return false;
    if (!good && !train->unsent)
      for (int& standing : client.refusedStanding) standing = 1;
    return true;
  };
  [&] {
    if (!send(secondRefused, false)) return;
    if (Chance(50) && !send(!secondRefused, true)) return;
    ValidateEverywhere(client, Chance(50));
    if (Chance(50)) {
      if (!send(!secondRefused, true)) return;
      ValidateEverywhere(client, Chance(50));
    }
    if (!send(secondRefused, true)) return;
    ValidateEverywhere(client, Chance(50));
  }();
  // The client leaves the id to the second user, which sends no more, and takes a new reply
  // subject at its next START, as after a lost answer: a time either server heard nothing (a
  // start, a drop) from now on would leave the second user's state failing the id's validations
  // until it began a new change, as the README says of a user that stops.
  client.answerLost = true;
}

void PairScenario::SteadyChange() {
  const std::vector<std::string> held = HeldTraders(m_steady);
  if (!held.empty() && m_steadyDraws() % 5 == 0) {
    const std::string key = held[m_steadyDraws() % held.size()];
    if (!SendWholeDeletion(m_steady, key, m_steady.number % 2)) return;
    ++m_counts["steady deletions"];
    ValidateEverywhere(m_steady);
    return;
  }
  const std::string trader = m_steady.NextSteadyTrader(m_steadyDraws);
  if (!SendWholeChange(m_steady, trader, std::to_string(++m_steadyTag))) return;
  ++m_counts["steady changes"];
  ValidateEverywhere(m_steady);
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
        if (i == 0) BeginTrain(client, train);
        ToReplySubject(client);
        NoteTrainMessage(*train);
        if (!train->deletion) {
          // A host that is down misses the message, and with it the train.
          for (int host = 0; host < 2; ++host)
            if (HostDown(host)) train->cut[host] = true;
          // A train whose START never left is one no server heard of.
          if (!SendTrainMessage(*train, i, client.address) && i == 0) train->unsent = true;
          train->sent = i + 1;
        } else if (i == kLast) {
          // Its one message: a host down as it goes misses it.
          for (int host = 0; host < 2; ++host) {
            train->cut[host] = HostDown(host);
            train->held[host] = !Stored(host, train->key).empty();
          }
          if (!SendDeletion(*train, client.address)) train->unsent = true;
        }
        if (i == kLast) EndTrain(client, train);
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

// The server's inbox, from its latest status broadcast of its running process.
kx_stream_ns::QELmSubject PairScenario::Inbox(int host) {
  kx_stream_ns::QELmSubject inbox;
  const uint32_t address = m_servers.ServerAddress(host);
  const auto pid = static_cast<uint32_t>(m_servers.Server(host).Pid());
  m_session.subscriber.Each(kStatusSubject, 18005, [&](const Seen& status) {
    if (status.replySubject.IsSet() && !status.packets.empty() &&
        status.packets[0].srvAddr.s_addr == address && status.packets[0].pid == pid)
      inbox = status.replySubject;
  });
  return inbox;
}

// The client validates with each server that is up, host 0 first: host 1's answer may be the one
// missing, and a late answer then comes after every other of this validation.
void PairScenario::ValidateEverywhere(AdminClient& client, bool bySecondUser) {
  for (AdminClient& other : m_clients)
    if (&other != &client)
      for (const auto& train : other.open)
        train->notes +=
            "; a validation of " + DottedText(client.address) + " came while it was open";
  for (int host = 0; host < 2; ++host)
    if (!HostDown(host)) ValidateWith(client, host, bySecondUser);
}

// The validation goes to the server's inbox naming the client's reply subject, where that server
// alone answers it. A server that kills itself meanwhile may not answer, nor host 1 while the link
// drops packets; a validation whose answer did not come may have been heard or not, so the
// client's window there stays, and says nothing at a later answer (see Train::unsure).
void PairScenario::ValidateWith(AdminClient& client, int host, bool bySecondUser) {
  const std::string reply = ReplySubject(client);
  const auto answers = [&] { return m_session.subscriber.On(reply, 18386); };
  const kx_stream_ns::QELmSubject inbox = Inbox(host);
  const size_t before = answers().size();
  kx_core_ns::Header validation;
  validation.trnCode = kx_stream_ns::KX_TRDLIMIT_VALIDATION;
  validation.connectionId = static_cast<int32_t>(client.address);
  validation.nElements = 1;
  // A validation that could not be sent was heard by no server: the window stays.
  if (bySecondUser) {
    if (m_secondUser.Do("validate " + std::to_string(client.address) + " " + reply + " " +
                        inbox.ToString()) != 1) {
      Trace("validation with host " + std::to_string(host) + " not sent by the second user");
      return;
    }
  } else
    try {
      m_session.Session().CreateSender(inbox).SendWithReply(
          kx_stream_ns::QELmSubject(m_session.Session().GetService(), reply), validation);
    } catch (const std::exception& e) {
      Trace("validation with host " + std::to_string(host) + " not sent: " + e.what());
      return;
    } catch (...) {
      Trace("validation with host " + std::to_string(host) + " not sent");
      return;
    }
  ++m_counts["validations"];
  const bool lossy = m_lossy && host == 1;
  WaitUntil([&] { return answers().size() > before || m_servers.Server(host).Ended(); },
            lossy ? kLossyAnswerWait : kAnswerDeadline);
  const bool ended = m_servers.Server(host).Ended();
  NoteOwnKills();
  const std::vector<Seen> all = answers();
  if (all.size() == before) {
    if (!ended && !lossy)
      Violate(4, "the validation of " + DottedText(client.address) + " with host " +
                     std::to_string(host) + " is not answered");
    else
      Trace("admin " + DottedText(client.address) + " has no answer from host " +
            std::to_string(host));
    client.answerLost = true;
    for (const auto& train : client.window[host]) train->unsure[host] = true;
    // It may have been heard and answered, and so have told the id a refused change.
    if (client.refusedStanding[host] == 1) client.refusedStanding[host] = 2;
    return;
  }
  Answered(client, host, all[before].trnNumber);
}

// The host answered the client's validation: on success it holds the whole of the client's trains
// since its last validation there, and none of the traders it deleted since, and its disk must
// keep what it acknowledged.
void PairScenario::Answered(AdminClient& client, int host, int32_t result) {
  const std::string who = DottedText(client.address) + " with host " + std::to_string(host);
  Trace("admin " + who + " validation answered " + std::to_string(result));
  client.lastAnswer[host] = result;
  // The server the client names answered for everything it sent before.
  if (host == client.number % 2) client.awaited.Validated();
  if (result == tl::LC_SUCCESS) {
    ++m_counts["validations answered success"];
    std::string why, about;
    // A train open past its BEGIN is not stored whole.
    for (const auto& train : client.open)
      if (train->sent > 1 && !train->cutByValidation[host]) {
        why += "; its train " + train->bof + " of " + train->key + " was open past its BEGIN" +
               train->notes;
        about = train->key;
      }
    // The last train of each trader in the window decides what the disk must hold.
    std::map<std::string, std::shared_ptr<Train>> last;
    if (client.refusedStanding[host] != 0) {
      why += client.refusedStanding[host] == 1
                 ? "; the refused change of the other user of its id was not told yet"
                 : "; the user of its id whose change was refused has not begun a new change "
                   "since it was told";
    }
    for (const auto& train : client.window[host]) {
      if (!train->good && !train->unsure[host]) {
        why += "; it had the refused train " + train->bof + " of " + train->key + train->notes;
        about = train->key;
      }
      last[train->key] = train;
    }
    std::vector<std::shared_ptr<Train>> held;
    for (const auto& [key, train] : last) {
      if (train->unsure[host] || !train->good) continue;
      const std::string tag = Stored(host, key);
      if (train->deletion ? tag.empty() : tag == train->bof) {
        held.push_back(train);
        continue;
      }
      why += "; " + key + " holds '" + tag + "'" +
             (train->deletion ? " after its deletion" : ", not its train " + train->bof) +
             train->notes;
      about = key;
    }
    if (!why.empty())
      Violate(2,
              "host " + std::to_string(host) + " answered the validation of " +
                  DottedText(client.address) + " with success, but" + why.substr(1),
              about);
    else
      for (const auto& train : held) Acknowledged(host, *train);
  }
  // The validation the server heard clears the client's window there, and ends its open change;
  // one that was not answered success told the id a refused change of either user.
  if (result != tl::LC_SUCCESS && client.refusedStanding[host] == 1)
    client.refusedStanding[host] = 2;
  client.window[host].clear();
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
        const auto pid = static_cast<uint32_t>(server.Pid());
        bool heard = false;
        m_session.subscriber.Each(kStatusSubject, 18005, [&](const Seen& status) {
          heard = heard ||
                  (status.at > since && status.replySubject.IsSet() && !status.packets.empty() &&
                   status.packets[0].srvAddr.s_addr == address && status.packets[0].pid == pid);
        });
        return heard;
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
  if (!m_quiet && m_machine() % 100 < 30) at = "#" + std::to_string(1 + m_machine() % 4);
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
    const std::string& step = m_stepKillArmed[host];
    Trace("the server on host " + std::to_string(host) + " ended by itself" + HowItEnded(end) +
          (step.empty() ? "" : ", armed at the file step " + step));
    ++m_counts[step.empty() ? "kills inside a commit" : "own kills armed at a file step"];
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
  KillServerOn(host, kill);
}

void PairScenario::KillServerOn(int host, bool kill) {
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

// The steps of the record of acknowledged changes and of an install at which the test build of the
// server kills itself when armed, and how many of each a run of it reaches at most in a seed.
struct FileStep {
  const char* name;
  int most;
};
constexpr FileStep kFileSteps[] = {{"note", 4},    {"noted", 4},    {"taken back", 1},
                                   {"said", 1},    {"forget", 2},   {"forgot", 2},
                                   {"install", 2}, {"installed", 2}};

// A server that is down starts armed to kill itself at the n-th of a drawn step of its record of
// acknowledged changes or of an install, as a kill of the machine would fall there.
void PairScenario::StartArmedAtStep() {
  const int host = DrawHost(
      [](const PairScenario& s, int h) { return s.m_serverDown[h] && !s.m_daemonDown[h]; });
  const FileStep& step = kFileSteps[Below(static_cast<int>(std::size(kFileSteps)))];
  m_stepKillNext[host] = std::string(step.name) + "#" + std::to_string(1 + Below(step.most));
  StartServerOn(host);
}

void PairScenario::StartServerOn(int host) {
  Trace("the server on host " + std::to_string(host) + " starts again");
  const auto since = Clock::now();
  ServerRun& server = m_servers.Server(host);
  ArmCommitKill(host);
  // Armed at a file step for this start alone, and never in the quiet end.
  m_stepKillArmed[host] = m_quiet ? "" : m_stepKillNext[host];
  m_stepKillNext[host].clear();
  server.AddEnvironment("KX_TEST_KILL_AT_STEP=" + m_stepKillArmed[host]);
  if (!m_stepKillArmed[host].empty()) {
    m_commitKillArmed[host] = true;
    Trace("the server on host " + std::to_string(host) + " will kill itself at the file step " +
          m_stepKillArmed[host]);
  }
  if (m_pamReady) {
    m_parameterSets[host] = m_logins[host]->ParameterSets();
    // A login the ended server had not answered (it killed itself meanwhile) is never answered.
    m_logins[host]->ForgetUnanswered();
  }
  // One start-up more than the earlier runs completed: a run that killed itself while its daemon
  // was replaced never completed the start-up its reconnection was counted for.
  m_ready[host] = server.StartUps() + 1;
  ASSERT_TRUE(server.Start());
  // A server started again has forgotten each client's failures.
  for (AdminClient& client : m_clients) client.refusedStanding[host] = 0;
  m_pids[host] = server.Pid();
  m_serverPids[host].insert(static_cast<uint32_t>(m_pids[host]));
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
  SilenceBoth(true);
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
  SilenceBoth(false);
}

// Host 0's end of the link is congested: a token bucket of a low rate and a small queue on its veth
// end drops what a burst sends beyond them, so this process's trains and host 0's status and files
// reach host 1 with gaps, which nothing repairs. An empty rate takes the bucket away.
bool PairScenario::LinkLoss(const std::string& rate, const char* burst, const char* limit) {
  std::vector<std::string> argv{"/sbin/tc", "qdisc"};
  const std::string& link = m_servers.Hosts().At(0).m_interface;
  if (rate.empty())
    argv.insert(argv.end(), {"del", "dev", link, "root"});
  else
    argv.insert(argv.end(), {"replace", "dev", link, "root", "tbf", "rate", rate, "burst", burst,
                             "limit", limit});
  std::string output;
  const int status = kx_test::TwoHosts::RunCommand(m_servers.Hosts().InHost(0, argv), &output);
  if (status != 0) Trace("tc failed (" + std::to_string(status) + "): " + output);
  return status == 0;
}

void PairScenario::LoseOnLink() {
  const std::string rate = std::to_string(32 << Below(4)) + "kbit";
  Trace("the link from host 0 is congested at " + rate);
  ++m_counts["lossy links"];
  // Host 0's status packets may not reach host 1 from the first dropped one; a failed tc may have
  // set the bucket as well.
  Silence(0, true);
  m_lossy = LinkLoss(rate);
  if (m_lossy) m_lagging[1] = true;
  if (!m_lossy) Silence(0, false);
}

void PairScenario::CleanLink() {
  Trace("the link drops nothing again");
  LinkLoss("");
  m_lossy = false;
  Silence(0, false);
}

void PairScenario::Silence(int from, bool on) {
  if (on && m_silenceCauses[from]++ == 0) m_silentSince[from] = Clock::now();
  if (!on && m_silenceCauses[from] > 0 && --m_silenceCauses[from] == 0)
    m_silences[from].emplace_back(m_silentSince[from], Clock::now());
}

bool PairScenario::SilentDuring(int from, Clock::time_point begin, Clock::time_point end) const {
  if (m_silenceCauses[from] > 0 && m_silentSince[from] <= end) return true;
  for (const auto& [since, until] : m_silences[from])
    if (since <= end && until >= begin) return true;
  return false;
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
  m_madeUpFloods.push_back(Clock::now());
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
    return m_logins[unlockAt]->session.subscriber.Count(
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
  ASSERT_TRUE(m_moves >= 1 && m_moves <= kNewestMoves) << "no table of moves " << m_moves;
  ASSERT_NO_FATAL_FAILURE(StartAll());
  if (!RunSteps(*this, Moves(), [this] {
        NoteOwnKills();
        if (static_cast<int>(m_steadyDraws() % 100) < kSteadyPercent) SteadyChange();
        CheckDisk(false);
      }))
    return;
  FinalChecks();
  kx_hostile_test::ReportEnd("pair ", m_seed, m_steps, m_counts, m_brokenInvariants, m_moves);
}

// A fixed seed and the version of the table of moves it replays.
struct PairSeed {
  uint64_t seed = 0;
  int moves = 1;
};

void PrintTo(const PairSeed& seed, std::ostream* out) {
  *out << "HOSTILE_MOVES=" << seed.moves << " HOSTILE_SEED=" << seed.seed;
}

std::vector<PairSeed> SeedsOfTable(int moves, std::initializer_list<uint64_t> seeds) {
  std::vector<PairSeed> fixed;
  for (const uint64_t seed : seeds) fixed.push_back({seed, moves});
  return fixed;
}

std::string SeedName(const ::testing::TestParamInfo<PairSeed>& info) {
  return "seed_" + std::to_string(info.param.seed);
}

class PairScenarioTest : public ::testing::TestWithParam<PairSeed> {};

TEST_P(PairScenarioTest, Run) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  PairScenario scenario(GetParam().seed, kx_hostile_test::StepsFromEnvironment(kSteps),
                        GetParam().moves);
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
    ::testing::ValuesIn(SeedsOfTable(
        1, {3,          768158226,  1269491386, 1358794266, 2133713619, 2798664283, 2826867310,
            3788556981, 1882146004, 1982284241, 3876582320, 1634291686, 1135481424, 370845443,
            710540297,  3108426574, 28590387,   4253877221, 874032406,  1866211431, 2928860434,
            3354530387, 2877429527, 4175187629, 1636845674, 378057785,  2603238286, 3130426603,
            1662530506, 2035136515, 1416418005})),
    SeedName);

// Seeds of the second table, which reach its moves: 3515589570 kills armed at the steps of the
// record of acknowledged changes and of an install (two of them reached) and a flood of made-up
// streams; 3875966901 changes of traders differing only in case, deletions acknowledged while the
// peer was down (twice with the deleting server coming back behind its peer) and a START or END
// lost on the link.
INSTANTIATE_TEST_SUITE_P(PairMoves2, PairScenarioTest,
                         ::testing::ValuesIn(SeedsOfTable(2, {3515589570, 3875966901})), SeedName);

// A seed of the third table, which reaches its moves: 1001 changes and deletions acknowledged by
// one server while its peer was down, that server killed and back behind (with the record of
// acknowledged changes kept in memory only, an unsaid loss), deletions host 1 lost whole on the
// link (with the daemon's loss not told to its listeners, a success for a lost deletion) and
// refused changes of one of two users of one id. 3427009550 found this fixture holding a refusal
// of the second user of an id against the client after it had taken a new reply subject, and so a
// new id: "host 1 answered the validation of 10.0.0.12 with success, but the user of its id whose
// change was refused has not begun a new change since it was told" (the end).
INSTANTIATE_TEST_SUITE_P(PairMoves3, PairScenarioTest,
                         ::testing::ValuesIn(SeedsOfTable(3, {1001, 3427009550})), SeedName);

// The second user of a client id and reply subject in a pair scenario (SecondUser), in a process
// of its own with its own session on host 0's daemon: each command file of its folder in turn,
// "train <address> <reply> <member> <group> <trader> <bof> <account> <good>", "validate <address>
// <reply> <inbox>" or "quit"; it writes "<n>.done" with the number of messages it sent. Before
// each command it waits until its library takes a message, as after host 0's daemon was replaced.
TEST(PairSecondUser, Role) {
  const char* dir = std::getenv(kSecondUserDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "started by a pair scenario";
  const fs::path files(dir);
  ScriptedSession session;
  ASSERT_TRUE(session.Open({}));
  ScriptedClient client(session.Session());
  kx_test::WriteText(files / "ready", "1");
  for (int n = 1;; ++n) {
    const fs::path command = files / std::to_string(n);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(command); }, std::chrono::hours(1)));
    std::istringstream in(kx_test::ReadText(command));
    std::string what, reply;
    uint32_t address = 0;
    in >> what >> address >> reply;
    if (what == "quit") break;
    (void)WaitUntil(
        [&] {
          kx_core_ns::Reply packet = RiskPeerStatus("10.0.9.9", 0);
          try {
            session.Send(kNowhere, packet);
            return true;
          } catch (...) {
            return false;
          }
        },
        std::chrono::seconds(60));
    const kx_stream_ns::QELmSubject replies(session.Session().GetService(), reply);
    int sent = 0;
    try {
      if (what == "train") {
        kx_hostile_test::TrainTags train;
        int good = 1;
        in >> train.member >> train.group >> train.trader >> train.bof >> train.account >> good;
        train.key = train.member + train.group + train.trader;
        train.good = good != 0;
        client.ReplyTo(replies);
        for (int i = 0; i < kx_hostile_test::kTrainMessages; ++i, ++sent)
          kx_hostile_test::SendTrainMessage(client, train, i, address, kNoServerNamed,
                                            kSecondUserName);
        (void)WaitUntil([&] { return LeftHost(session, kRequests); }, std::chrono::seconds(5));
      } else if (what == "validate") {
        std::string inbox;
        in >> inbox;
        kx_core_ns::Header validation;
        validation.trnCode = kx_stream_ns::KX_TRDLIMIT_VALIDATION;
        validation.connectionId = static_cast<int32_t>(address);
        validation.nElements = 1;
        session.Session()
            .CreateSender(kx_stream_ns::QELmSubject(session.Session().GetService(), inbox))
            .SendWithReply(replies, validation);
        sent = 1;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "command %d: %s\n", n, e.what());
    }
    const fs::path done = files / (std::to_string(n) + ".done");
    kx_test::WriteText(done.string() + ".new", std::to_string(sent));
    fs::rename(done.string() + ".new", done);
  }
  session.Close();
}

// A seed of the soak run (HOSTILE_SEED), with the newest table of moves unless HOSTILE_MOVES names
// an older one.
TEST(PairSoak, DISABLED_SeedFromEnvironment) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  const std::optional<uint64_t> seed = kx_hostile_test::SeedFromEnvironment();
  if (!seed) GTEST_SKIP() << "HOSTILE_SEED is not set";
  PairScenario scenario(*seed, kx_hostile_test::StepsFromEnvironment(kSteps),
                        kx_hostile_test::MovesFromEnvironment(PairScenario::kNewestMoves));
  scenario.Run();
}

}  // namespace
}  // namespace kx_hostile_pair_test
