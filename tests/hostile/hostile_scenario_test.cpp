// The hostile fixture: a seeded scenario of random actors against a real velmserv and its kxmd,
// checked after every step by one oracle against what each actor was told.
//
// Actors are rows of one table of moves (actor, move, weight, precondition); the seed alone picks
// the schedule, so a seed replays the same actions (process timing aside). Actors: administration
// clients at three addresses sending change trains message by message (good ones, ones whose
// records name another trader, validations at random points, clients that vanish, deletions, a
// validation whose answer is lost and that is sent again after a restart of the server); a
// steady administration client at a fourth address that, after a step now and then (its own
// draws), sends a whole change of one of its own traders and validates it at once; a
// program posing as a peer (status packets with higher counters, good and bad archives built when
// the server asks, requests for the server's own risk files); login clients with real accounts
// under pam_matrix and made-up ones; and the machine (floods that stall the server's receive
// queue, SIGKILL and SIGTERM of the server, a server left down for some steps, a server that
// kills itself inside the commit of a change, a SIGKILL at a step of a file's write, a data folder
// that fills and empties, an unzip held open, local programs holding their share of the pool's
// queues while the server starts). Clients act as real ones do: each names the server in its ENDs
// and deletions and waits for the server's answer to each (a trader's status, a deletion's copy)
// before its next START or deletion, and validates instead when none comes; a fault of the machine
// changes nothing else of what they send.
//
// The invariants, numbered as each failure names them:
// 1 acknowledged means stored: an acknowledged trader is on disk with exactly its train's content
//   until a later change or deletion of that trader from its client, and a trader whose deletion
//   was acknowledged is in no traders list until a later change of it;
// 2 not stored means not acknowledged: a validation answers success only when every trader of the
//   client's trains ended since its last validation there is stored whole, and none it deleted
//   since is listed, whatever the server went through meanwhile (kills, restarts, floods), and
//   while none of its trains is open past its BEGIN; a refused or cut train is on no disk;
// 3 lock-outs stay on: three wrong passwords of a real account from one address lock it there
//   until an unlock, whatever else is sent, across restarts, unless the first of them are older
//   than the server's interval for failed logins (counts below a lock-out age); made-up accounts
//   get the same answers;
// 4 the server keeps serving: validations and logins answered within a deadline, the status
//   broadcast keeps its cycle, and once the faults end the server reaches the peer's counter and
//   each client's fresh change is answered success;
// 5 nothing left behind: no temporary, kept or received files, no unpack folder, no unzip of a
//   killed server; once quiet, the server's descriptors back to the lowest count seen settled and
//   its memory within 32 MiB of its first settled figure; the pool's entries and buffers all back
//   once the clients have gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/host/host_address.h"
#include "logins/locked_accounts.h"
#include "messages/crypto/use_enhanced_dh_param.h"
#include "messages/server/data_stream_messages.h"
#include "messaging/api/qelm_sender.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/test/risk_fixture.h"
#include "risk/trader_limit.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_table.h"
#include "risk/trader_validation.h"
#include "risk/traders_list_file.h"
#include "server/test/zip_builder.h"
#include "stream/carriers.h"
#include "stream/trn_code_values.h"
#include "tests/hostile/hostile_support.h"
#include "tests/velmserv/archive_serving_peer.h"
#include "tests/velmserv/login_client.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/pam_wrapper.h"
#include "testsupport/pool_counts.h"
#include "testsupport/run_in_child.h"
#include "testsupport/sanitizer_build.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

namespace fs = std::filesystem;
namespace tl = kx_deprecated_core_ns;
using kx_core_ns::DottedText;
using kx_hostile_test::kAdminDotted;
using kx_hostile_test::ProcessesNaming;
using kx_hostile_test::TraderExpectation;
using kx_test::WaitUntil;
using namespace kx_velmserv_test;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerDotted = "127.0.0.1";
constexpr const char* kPeerDotted = "127.0.0.9";
constexpr const char* kPeerInbox = "KXTEST.HOSTILE.PEER";
constexpr const char* kNowhere = "KXTEST.HOSTILE.NOBODY";
constexpr const char* kUnlockEcho = "KXTEST.HOSTILE.UNLOCKED";
constexpr const char* kStatusSubject = "KXQEL.SrvSts.0";
constexpr const char* kRequests = "KXQEL.VQ.VS.1";
constexpr const char* kListName = "KXTraders_UAT.dat";
// What a trader's acknowledgement is when it was a deletion: no train's tag.
constexpr const char* kDeleted = "deletion";
constexpr const char* kProbeDotted = "10.0.9.9";
constexpr const char* kLoginDotted[] = {"10.0.1.1", "10.0.1.2", "10.0.1.3"};
constexpr const char* kRealTraders[] = {"TRD1", "TRD2"};
constexpr uint32_t kRiskFileStreamFlag = 8;
constexpr int kPeerOwnTraders = 12;
// Wrong passwords of one account from one address that lock it out there.
constexpr int kLockOutAfter = 3;
// How long the server keeps a count below the lock-out after its last failure, on the wall clock
// (the server's clock runs kClockRate times faster).
constexpr auto kCountAge = std::chrono::milliseconds(kx_core_ns::kFailureIntervalMs / kClockRate);
// What a loaded two-core machine answers within; the deadline of invariant 4.
constexpr auto kAnswerDeadline = std::chrono::seconds(15);
// How long a client waits for the server's answer to its END or deletion before it gives up and
// validates.
constexpr auto kAwaitedAnswerWait = std::chrono::milliseconds(2500);
// The longest gap between two status broadcasts of a serving server (its cycle is about a
// second at the scaled clock).
constexpr auto kStatusGapBound = std::chrono::seconds(20);
// Lock-out lines of made-up accounts in the file the server starts with: a table that an
// earlier flood of made-up accounts filled up to where outsiders' entries start to give way.
constexpr int kPrefilledLockOuts = 10000;
// The seed of the machine's stream of draws, beside the scenario's seed.
constexpr uint64_t kMachineStream = 0x3AC41E;
// The steady client's own stream of draws, its address and its group, and how often it acts: its
// draws leave the schedule of the other actors as the seed had it.
constexpr uint64_t kSteadyStream = 0x57EAD1;
constexpr const char* kSteadyDotted = "10.0.0.14";
constexpr int kSteadyGroup = 3;
constexpr int kSteadyPercent = 20;
// Fresh changes of each client at the quiet end, at most: a change refused for a cause that passes
// (a server's own kill inside the commit) is sent again; each client's must be answered success
// before the server refused this many of them.
constexpr int kQuietRounds = 3;
// Status periods, past the server's 30 s time-outs, before a refused fresh change is sent again.
constexpr int kQuietWaitPeriods = 5;
// The tables of moves: a seed replays its scenario only with the table it ran with, and a row
// added to a table changes every seed's draws. So a table once used by a fixed seed stays as it
// is; new moves go into a new table, which fresh seeds run (HOSTILE_MOVES names an older one).
// 1: the moves of the first fixed seeds; 2: adds trader keys differing only in case, deletions
// of traders never held, trains that break a validation rule, validations sent twice, and a
// client with a fresh reply subject for each change; 3: adds SIGKILLs inside a save of the
// locked-accounts file that holds a real account's lock-out, validations whose answer is lost and
// that are sent again after a restart, and local processes holding their share of the pool's
// queues beside a start of the server.
constexpr int kNewestMoves = 3;
// The client that sends each change with a reply subject of its own, as one that opens a session
// and inbox for each change does: the server knows it by a new id each time.
constexpr const char* kFreshDotted = "10.0.0.15";
constexpr int kFreshGroup = 4;
// The credit limit of the second trader of a train pair that breaks the credit rule (its group's
// first trader has none): traders of one member and group share one credit limit.
constexpr int32_t kUnequalCredit = 1000;

// The value network byte order gives `dotted`, as the locked-accounts file writes it.
int32_t FileAddress(const char* dotted) { return static_cast<int32_t>(Address(dotted)); }

// One trader's change train from an administration client, and what came of it.
struct Train : kx_hostile_test::TrainTags {
  int client = 0;
  bool endSent = false;
  int sent = 0;  // its messages sent
  // It deletes its trader: the one message of the Delete move, in its client's window.
  bool deletion = false;
  // Its BEGIN's credit limit, and the pair of trains (numbered from 1) whose two traders of one
  // group hold unequal credit limits: stored whole, their validation answers the credit rule.
  int32_t credit = 0;
  int rulePair = 0;
  // Its client may draw its trader again (a trader of the client's own group).
  bool drawnAgain = true;
  // A validation of its client came after its BEGIN and before its END: the server ended the
  // change there, and the rest of the train belongs to no window.
  bool cutByValidation = false;
  std::string notes;  // what happened around it, for the failure message
};

// One administration client, with the trains ended since its last validation.
struct AdminClient : kx_hostile_test::AdminClientBase<Train> {
  std::vector<std::shared_ptr<Train>> window;  // END sent since the last validation
  // The rule a validation answered: every validation answers a failure until the client begins
  // a new change (a START or a deletion).
  int32_t standingRule = 0;
};

// A real account's failed logins at one client address since its last accepted login.
struct LoginCount {
  int wrong = 0;
  // A restart came while the locked-accounts file did not hold what the count says (a count
  // below the lock-out lives in memory only; a lock-out or unlock whose save met a full folder,
  // or came just before a SIGKILL): any answer holds until an accepted login, an unlock or a
  // lock-out answer sets it again.
  bool uncertain = false;
  // When the last wrong password was sent and answered: the server counted it in between.
  std::chrono::steady_clock::time_point lastWrongSent, lastWrongAnswered;
};

// The posing peer: status packets with its counter every 300 ms, and each risk-file set-up
// request answered with an archive built at the request: the server's own stored traders, as a
// peer that got every forwarded change holds them, and the peer's own traders; or a bad archive.
class PosingPeer : public ArchiveServingPeer {
 public:
  enum class Kind { kGood, kMissingFile, kOutsideFolder, kManyMembers, kLargerThanListed };

  PosingPeer(fs::path serverData, fs::path ownData)
      : ArchiveServingPeer(kPeerDotted),
        m_serverData(std::move(serverData)),
        m_ownData(std::move(ownData)) {}

  void Advertise(int32_t counter, Kind kind, int ownTraders) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_counter = counter;
    m_kind = kind;
    m_ownTraders = ownTraders;
  }
  Kind CurrentKind() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_kind;
  }

 private:
  // The archive of the current counter and kind.
  std::string Archive() override {
    std::vector<std::string> lines;  // "member; group; trader; " of the list
    kx_server_test::ZipBuilder zip;
    // The server's stored traders, each with its file, as the list names them.
    std::istringstream list(kx_test::ReadText(m_serverData / kListName));
    std::string line;
    for (int i = 0; std::getline(list, line); ++i) {
      if (i < 3 || line.empty() || line.rfind("P; ", 0) == 0) continue;
      std::string key;
      for (const char c : line)
        if (c != ';' && c != ' ' && c != '\r') key += c;
      const std::string risk = kx_test::ReadText(m_serverData / (key + ".rsk"));
      if (risk.empty()) continue;
      zip.AddFile(key + ".rsk", risk);
      lines.push_back(line);
    }
    for (int i = 1; i <= m_ownTraders; ++i) {
      const std::string name = "PPT" + std::to_string(i);
      zip.AddFile(name + ".rsk", kx_test::ReadText(m_ownData / (name + ".rsk")));
      lines.push_back("P; P; T" + std::to_string(i) + "; ");
    }
    switch (m_kind) {
      case Kind::kGood:
        break;
      case Kind::kMissingFile:
        lines.push_back("P; P; NOFILE; ");
        break;
      case Kind::kOutsideFolder:
        // A list of the peer's own traders alone, outside the unpack folder.
        zip.AddFile("../KXTraders_UAT.dat",
                    "4\n" + std::to_string(m_counter + 5) + "\n1\nP; P; T1; \n");
        break;
      case Kind::kManyMembers:
        for (int i = 0; i < 5000; ++i) zip.AddFile("U" + std::to_string(i) + ".rsk", "x");
        break;
      case Kind::kLargerThanListed:
        zip.AddFile("PPBIG.rsk", std::string(600 << 10, 'x'));
        break;
    }
    std::string text =
        "4\n" + std::to_string(m_counter) + "\n" + std::to_string(lines.size()) + "\n";
    for (const std::string& l : lines) text += l + "\n";
    zip.AddFile(kListName, text);
    return zip.Bytes();
  }

  fs::path m_serverData, m_ownData;
  Kind m_kind = Kind::kGood;
  int m_ownTraders = 0;
};

class FileStepKiller;

class HostileScenario : kx_hostile_test::ScenarioBase<AdminClient> {
 public:
  HostileScenario(uint64_t seed, int steps, int moves)
      : ScenarioBase(seed, steps),
        m_machine(seed ^ kMachineStream),
        m_steadyDraws(seed ^ kSteadyStream),
        m_moves(moves) {}
  ~HostileScenario() {
    m_stopStatus = true;
    if (m_statusThread.joinable()) m_statusThread.join();
    // The peer's listener goes before its session.
    if (m_peer) m_peer->CloseAndWait(true);
    if (m_login) m_login->session.Close();
    if (m_server && m_server->Running()) m_server->Kill();
  }

  void Run();

 private:
  using Move = kx_hostile_test::Move<HostileScenario>;
  static const std::vector<Move> kMoves;
  // The rows the newer tables add to kMoves, by the table that added them.
  static const std::vector<Move> kMovesAdded2;
  static const std::vector<Move> kMovesAdded3;
  static std::vector<Move> MovesOf(int version);

  // Set-up.
  void StartAll();
  void StartServer();
  void WriteUnzipWrapper();
  void WritePeerTraders();
  void PrefillLockOuts();

  // The oracle.
  // A broken invariant, with the server's log lines that name `about`.
  void Violate(int invariant, const std::string& what, const std::string& about = "");
  std::string TraderFile(const std::string& key) const;
  // The tag of the train on disk for `key` ("" when the traders list does not name it: a
  // deletion takes it off the list and leaves its risk file, which the server's next start moves
  // away), "?" for a file holding none or a part of one.
  std::string StoredTag(const std::string& key) const;
  void CheckDisk();
  void CheckServing();
  void CheckNoUnzipLeft(const char* when);
  void FinalChecks();
  void CheckSettledBounds();

  // Administration clients.
  std::vector<std::string> AckedTraders() const;
  bool AnyAckedTrader();
  void PlanChange();
  void SendSome();
  void ValidateNow();
  void Vanish();
  void Delete();
  void SendDeletionOf(AdminClient& client, const std::string& key);
  void Probe();
  bool ProbeAnswered(std::chrono::milliseconds deadline);
  int32_t Validate(AdminClient& client);
  void Answered(AdminClient& client, int32_t result);
  bool SendWholeChange(AdminClient& client, int group, const std::string& trader,
                       const std::string& tag);
  bool SendWholeTrain(AdminClient& client, const std::shared_ptr<Train>& train);
  void SteadyChange();
  void RefusalsEnd();
  // The client's planned train and validation, run message by message by the send moves.
  void QueueTrain(AdminClient& client, const std::shared_ptr<Train>& train,
                  const std::shared_ptr<bool>& givenUp);
  void QueueValidation(AdminClient& client);
  // The client begins a new change: the rule its validation answered ends there.
  static void BeginsNewChange(AdminClient& client) { client.standingRule = 0; }
  // The route the client's messages take: the fresh client's reply subject of the moment.
  ScriptedClient& RouteOf(uint32_t address);
  std::vector<std::string> StoredTraders();
  bool ServerTakesChanges();
  bool CaseTwinMayGo();
  bool IdleClientMayChange();
  // The next train's tag, and a train's tags from it.
  std::string NextTag();
  void TagNewTrain(Train& train);
  void CaseTwinChange();
  void MadeUpDeletion();
  void RuleBreak();
  void ValidateTwice();
  void ValidateAndRepeat(AdminClient& client);
  void ValidationLostAcrossRestart();
  void FreshInboxChange();
  void NewFreshRoute();
  void KillAtFileStep();
  // The lock-outs the locked-accounts file holds, but for that of `unlocked`.
  std::vector<std::string> LockOutsInFile(const std::string& unlocked) const;
  void EndFileStepKill(FileStepKiller& killer);
  bool KillInLockOutMayGo() { return LoginsReady() && !m_diskFull; }
  void KillInLockOutWrite();
  bool LockOutPlace(const std::string& name);
  void HogsBesideStart();
  void StopDuringLogin();
  // Stops the server for the pause a move asked for, once its login or unlock has gone.
  void PauseIfAsked();
  // Waits until the server has broadcast `periods` status packets more: its clock has gone that
  // many status periods on.
  void WaitStatusPeriods(int periods);
  // The server's answers heard for the client's ENDs and deletions.
  size_t AnswersFor(const AdminClient& client);
  // Whether the client may send a START or deletion: the server answered what it sent before.
  bool MayBegin(AdminClient& client);
  void SendTrainMessage(const Train& train, int index, uint32_t address);

  // The posing peer.
  bool PeerMayAdvance();
  void PeerAdvance();
  void PeerBadArchive();
  void AwaitArchiveRequest(int32_t counter);
  void PeerAsksFiles();

  // Logins.
  bool LoginsReady() { return m_pamReady && !m_serverDown; }
  bool AnyLockOut();
  int32_t LoginCode(const std::string& trader, const char* password, const char* address);
  void LoginWrong();
  void LoginRight();
  void LoginMadeUpFlood();
  void LoginUnlock();
  void UnlockPlace(const std::string& name);
  // The answer to a login sent at `sent` and answered at `answered`.
  void CheckLoginAnswer(const std::string& account, const char* address, int32_t code, bool right,
                        Clock::time_point sent, Clock::time_point answered);
  // The locked-accounts file holds the lock-out of `name` ("TRD1@10.0.1.2").
  bool LockOutInFile(const std::string& name) const;

  // The machine.
  void Flood();
  void KillServer();
  // A SIGKILL (`kill`) or SIGTERM of the server, which stays down.
  void EndServer(bool kill);
  bool ServerUp() { return !m_serverDown; }
  bool ServerDown() { return m_serverDown; }
  void StartServerAgain();
  void ServerGone(const std::string& what);
  bool RestartIfEnded();
  void ArmCommitKill();
  bool DiskNotFull() { return m_disk && m_disk->Mounted() && !m_diskFull; }
  bool DiskFull() { return m_diskFull; }
  void FillDisk();
  void FillDiskButALittle();
  void FreeDisk();
  bool UnzipNotHeld() { return !m_unzipHeld; }
  bool UnzipHeld() { return m_unzipHeld; }
  void HoldUnzip();
  void ReleaseUnzip();

  int64_t ServerCounter() {
    return AdvertisedRiskCounter(m_login->session.subscriber, Address(kServerDotted));
  }
  kx_stream_ns::QELmSession& Session() { return m_login->session.Session(); }
  void Trace(const std::string& line) override;

  kx_test::KxmdStandIn m_daemon{{"--ClientReceiverQueueLimit=200"}};
  kx_test::TempDir m_pamDir, m_peerDir, m_programs;
  std::vector<std::string> m_pamEnvironment;
  bool m_pamReady = false;
  std::unique_ptr<ServerRun> m_server;
  std::unique_ptr<SmallFilesystem> m_disk;
  bool m_diskFull = false;
  bool m_flooding = false;
  bool m_unzipHeld = false;
  bool m_serverDown = false;
  // The machine's draws that older seeds did not make (a server left down, a kill inside a
  // commit): a stream of their own, so that each seed keeps the schedule it found faults with.
  std::mt19937_64 m_machine;
  std::unique_ptr<LoginClient> m_login;
  std::unique_ptr<PosingPeer> m_peer;
  std::unique_ptr<ScriptedClient> m_client;
  std::mutex m_sendLock;
  std::thread m_statusThread;
  std::atomic<bool> m_stopStatus{false};
  size_t m_starts = 0;
  size_t m_descriptorsAtStart = 0;
  // The server's first settled figures: its descriptors and resident memory once started and
  // answering.
  size_t m_descriptorsSettled = 0;
  size_t m_residentSettled = 0;
  kx_test::PoolCounts m_poolFreeAtStart;
  int m_ownPeerTraders = 0;

  std::map<std::string, LoginCount> m_loginCounts;  // "TRD1@10.0.1.1"
  int m_madeUp = 0;
  // The steady client, its draws and the tags of its trains (from 900001, apart from the drawn
  // clients' tags), and the quiet end, in which no server start arms a kill inside a commit.
  AdminClient m_steady;
  std::mt19937_64 m_steadyDraws;
  int m_steadyTag = 900000;
  bool m_quiet = false;
  // The table of moves this seed runs, the client with a fresh reply subject for each change and
  // its route of the moment, and the numbers of made-up traders and rule-breaking pairs.
  int m_moves;
  AdminClient m_fresh;
  std::unique_ptr<ScriptedClient> m_freshRoute;
  int m_freshRoutes = 0;
  int m_madeUpDeletions = 0;
  int m_rulePairs = 0;
  // A SIGKILL at a file step came (the server's end is that kill), and which step; the pause of
  // the server after the next login or unlock is sent (none when zero).
  std::atomic<bool> m_fileStepKilled{false};
  std::string m_fileStepWhat;
  // The real accounts' lock-outs the locked-accounts file held when the kill at a file step was
  // armed, but for one the move unlocks: each is in the file after the kill.
  std::vector<std::string> m_lockedBeforeStep;
  std::chrono::milliseconds m_pauseAfterSend{0};
};

// Each row: actor, move, weight, precondition, the move, and what it records for the oracle.
// clang-format off
const std::vector<HostileScenario::Move> HostileScenario::kMoves = {
    {"admin", "plan change", 10, &HostileScenario::AnyIdleClient, &HostileScenario::PlanChange,
     "its trains and their tags, the client's window"},
    {"admin", "send", 40, &HostileScenario::AnyQueuedClient, &HostileScenario::SendSome,
     "trains started and ended; tags that may be stored"},
    {"admin", "validate now", 3, &HostileScenario::Always, &HostileScenario::ValidateNow,
     "the answer: success checks the window on disk"},
    {"admin", "vanish", 2, &HostileScenario::AnyOpenTrain, &HostileScenario::Vanish,
     "its unended trains cut: never on disk"},
    {"admin", "delete", 2, &HostileScenario::AnyAckedTrader, &HostileScenario::Delete,
     "the trader may be absent"},
    {"admin", "probe", 2, &HostileScenario::Always, &HostileScenario::Probe,
     "answered within the deadline"},
    {"peer", "advance", 4, &HostileScenario::PeerMayAdvance, &HostileScenario::PeerAdvance,
     "the counter the server must reach"},
    {"peer", "advance, disk full", 3, &HostileScenario::DiskFull, &HostileScenario::PeerAdvance,
     "the counter the server must reach"},
    {"peer", "bad archive", 2, &HostileScenario::PeerMayAdvance, &HostileScenario::PeerBadArchive,
     "a counter the server may refuse"},
    {"peer", "asks files", 1, &HostileScenario::Always, &HostileScenario::PeerAsksFiles,
     "nothing: the server must go on fetching"},
    {"login", "wrong password", 9, &HostileScenario::LoginsReady, &HostileScenario::LoginWrong,
     "one more failure of the account there"},
    {"login", "right password", 3, &HostileScenario::LoginsReady, &HostileScenario::LoginRight,
     "accepted unless locked out; clears the count"},
    {"login", "made-up flood", 5, &HostileScenario::LoginsReady, &HostileScenario::LoginMadeUpFlood,
     "answers as a real account's first failure"},
    {"login", "unlock", 1, &HostileScenario::AnyLockOut, &HostileScenario::LoginUnlock,
     "the account's lock-out cleared there"},
    {"machine", "flood", 2, &HostileScenario::Always, &HostileScenario::Flood,
     "trains partly sent during it"},
    {"machine", "kill server", 1, &HostileScenario::ServerUp, &HostileScenario::KillServer,
     "counts below a lock-out uncertain; the windows stay"},
    {"machine", "start server", 6, &HostileScenario::ServerDown, &HostileScenario::StartServerAgain,
     "counts below a lock-out uncertain"},
    {"machine", "fill disk", 2, &HostileScenario::DiskNotFull, &HostileScenario::FillDisk,
     "trains ended while full"},
    {"machine", "fill disk but a little", 2, &HostileScenario::DiskNotFull, &HostileScenario::FillDiskButALittle,
     "trains ended while full"},
    {"machine", "free disk", 3, &HostileScenario::DiskFull, &HostileScenario::FreeDisk,
     ""},
    {"machine", "hold unzip", 2, &HostileScenario::UnzipNotHeld, &HostileScenario::HoldUnzip,
     ""},
    {"machine", "release unzip", 3, &HostileScenario::UnzipHeld, &HostileScenario::ReleaseUnzip,
     ""},
};

// The changes that need a server that takes them (up, not behind the peer, which the peer's moves
// leave it for most steps) weigh more, so that they come in the few steps where they can succeed.
const std::vector<HostileScenario::Move> HostileScenario::kMovesAdded2 = {
    {"admin", "case twin", 10, &HostileScenario::CaseTwinMayGo, &HostileScenario::CaseTwinChange,
     "the twin stored as its own trader; the other stays as acknowledged"},
    {"admin", "made-up deletion", 5, &HostileScenario::IdleClientMayChange, &HostileScenario::MadeUpDeletion,
     "a success leaves the name unlisted; a case twin's stored trader stays"},
    {"admin", "rule break", 10, &HostileScenario::IdleClientMayChange, &HostileScenario::RuleBreak,
     "no success for the pair; the rule answered until a new change"},
    {"admin", "validate twice", 2, &HostileScenario::Always, &HostileScenario::ValidateTwice,
     "the repeat answers the failure again; a success needs the window on disk"},
    {"admin", "fresh-inbox change", 8, &HostileScenario::ServerTakesChanges, &HostileScenario::FreshInboxChange,
     "the answer: success checks the change on disk"},
    {"machine", "kill at a file step", 2, &HostileScenario::ServerUp, &HostileScenario::KillAtFileStep,
     "as a SIGKILL: counts below a lock-out uncertain; the windows stay"},
    {"machine", "stop during a login", 2, &HostileScenario::LoginsReady, &HostileScenario::StopDuringLogin,
     "the answer after it; the login's rules"},
};

const std::vector<HostileScenario::Move> HostileScenario::kMovesAdded3 = {
    {"machine", "kill inside a lock-out's write", 3, &HostileScenario::KillInLockOutMayGo, &HostileScenario::KillInLockOutWrite,
     "a lock-out in the file before the kill is in it after"},
    {"admin", "validation lost across a restart", 3, &HostileScenario::IdleClientMayChange, &HostileScenario::ValidationLostAcrossRestart,
     "the repeat after the restart answers success only with the change on disk"},
    {"machine", "hogs beside a start", 2, &HostileScenario::ServerUp, &HostileScenario::HogsBesideStart,
     "the server starts and answers beside them; the pool all back once every client ended"},
};
// clang-format on

std::vector<HostileScenario::Move> HostileScenario::MovesOf(int version) {
  std::vector<Move> moves = kMoves;
  if (version >= 2) moves.insert(moves.end(), kMovesAdded2.begin(), kMovesAdded2.end());
  if (version >= 3) moves.insert(moves.end(), kMovesAdded3.begin(), kMovesAdded3.end());
  return moves;
}

void HostileScenario::Trace(const std::string& line) {
  const std::string text = "step " + std::to_string(m_step) + ": " + line;
  std::fprintf(stderr, "[seed %llu] %s\n", static_cast<unsigned long long>(m_seed), text.c_str());
}

void HostileScenario::Violate(int invariant, const std::string& what, const std::string& about) {
  Broken(invariant, what);
  if (about.empty()) return;
  // The server's lines about the trader or account, and those about peers' archives and
  // stalls, to tell why.
  static constexpr const char* kHints[] = {"kept until the client",
                                           "Not requesting risk files",
                                           "Refused the risk files",
                                           "Unzip of",
                                           "Timed out unzipping",
                                           "stalled",
                                           "dropped",
                                           "Installing risk files",
                                           "Moved ",
                                           "unzip: "};
  std::istringstream log(m_server->AllText());
  std::string line;
  int shown = 0;
  while (std::getline(log, line) && shown < 80) {
    bool hint = line.find(about) != std::string::npos;
    for (const char* h : kHints) hint = hint || line.find(h) != std::string::npos;
    if (hint && ++shown) std::fprintf(stderr, "    | %s\n", line.c_str());
  }
}

// ---- set-up ----

void HostileScenario::WriteUnzipWrapper() {
  // unzip as the server finds it: listings pass; an unpack waits, while "hold" exists, until
  // "hold" goes (10 s at most).
  const char* path = std::getenv("PATH");
  const std::string realPath = path != nullptr ? path : "/usr/bin:/bin";
  const std::string dir = m_programs.Path().string();
  kx_test::WriteText(m_programs.File("unzip"),
                     "#!/bin/sh\n"
                     "case \"$1\" in -Z*) PATH='" +
                         realPath +
                         "' exec unzip \"$@\" ;; esac\n"
                         "i=0\n"
                         "while [ -e '" +
                         dir +
                         "/hold' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                         "PATH='" +
                         realPath + "' exec unzip \"$@\"\n");
  ::chmod(m_programs.File("unzip").c_str(), 0755);
}

void HostileScenario::WritePeerTraders() {
  RiskFixtureEnvironment environment{"UAT"};
  environment.ActAs(m_peerDir.Path(), Address(kPeerDotted));
  tl::TLClearTraderDatabase();
  for (int i = 1; i <= kPeerOwnTraders; ++i) {
    const std::string trader = "T" + std::to_string(i);
    const tl::LCTraderInfo info = kx_risk_test::Trader("P", "P", trader.c_str(), "BO-P");
    ASSERT_EQ(tl::TLAddTrader(&info), 1);
    ASSERT_EQ(tl::TLWriteTraderLimitFile(("PP" + trader).c_str()), 1);
  }
  tl::TLClearTraderDatabase();
}

void HostileScenario::PrefillLockOuts() {
  std::string text;
  for (int i = 0; i < kPrefilledLockOuts; ++i) {
    const std::string dotted =
        "10.2." + std::to_string((i / 250) % 250) + "." + std::to_string(i % 250 + 1);
    text += "0 EXCH0 MADE" + std::to_string(i) + "; UP; X; " +
            std::to_string(FileAddress(dotted.c_str())) + " " + dotted + "\r\n";
  }
  m_server->WriteDataFile("KXLockedAccounts.dat", text);
}

// The next start runs the test build of the server, which kills itself inside its n-th commit of
// a change when the machine's draw says so.
void HostileScenario::ArmCommitKill() {
#ifdef KX_VELMSERV_TEST_PATH
  m_server->UseProgram(KX_VELMSERV_TEST_PATH);
  std::string at;
  if (!m_quiet && m_machine() % 100 < 30) at = "#" + std::to_string(1 + m_machine() % 4);
  m_server->AddEnvironment("KX_TEST_KILL_BEFORE_LIST_COMMIT=" + at);
  if (!at.empty()) Trace("the server will kill itself inside its commit " + at);
#endif
}

void HostileScenario::StartServer() {
  ArmCommitKill();
  // The new process's first key-exchange broadcast may come before it logs that it is ready.
  const size_t parameterSets = m_login->ParameterSets();
  ASSERT_TRUE(m_server->Start());
  ++m_starts;
  ASSERT_TRUE(m_server->WaitReady(m_starts)) << m_server->AllText();
  if (m_pamReady) {
    ASSERT_TRUE(m_login->WaitForServer(parameterSets, m_server->Pid())) << m_server->AllText();
  }
  // The administration listener is up once a validation is answered.
  ASSERT_TRUE(ProbeAnswered(std::chrono::seconds(60))) << m_server->AllText();
}

void HostileScenario::StartAll() {
  ASSERT_TRUE(m_daemon.Started()) << m_daemon.LogText();
  UseDaemon(m_daemon);
  m_poolFreeAtStart = kx_test::CountPool(m_daemon.PoolName());
  m_server = std::make_unique<ServerRun>(
      m_daemon, m_daemon.ConfigPort(),
      std::map<std::string, std::string>{
          {"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", kServerDotted}});
  m_disk = std::make_unique<SmallFilesystem>(m_server->Data());
  WriteUnzipWrapper();
  const char* path = std::getenv("PATH");
  m_server->AddEnvironment("PATH=" + m_programs.Path().string() + ":" +
                           (path != nullptr ? path : "/usr/bin:/bin"));
  ASSERT_NO_FATAL_FAILURE(WritePeerTraders());
  m_pamEnvironment =
      kx_test::PamMatrixEnvironment(m_pamDir.Path(), {"MEM1GRPTRD1:right", "MEM1GRPTRD2:right"});
  // Under the sanitizers the server runs without its login service: PAM opens pam_wrapper's
  // preloaded modules with RTLD_DEEPBIND, which ends a sanitized server at its first login.
  m_pamReady = !m_pamEnvironment.empty() && !kx_test::kSanitizerBuild;
  if (m_pamReady) {
    for (const std::string& entry : m_pamEnvironment) m_server->AddEnvironment(entry);
    m_server->WriteDataFile("KXDHParam.dat", kx_dh_test::Group1024());
    ::setenv("KX_REGISTRY_FILE", m_server->RegistryFile().c_str(), 1);
    kx_core_ns::ResetUseEnhancedDHParam();
  }
  PrefillLockOuts();

  m_login = std::make_unique<LoginClient>(Address(kServerDotted));
  ASSERT_TRUE(m_login->Open());
  ASSERT_TRUE(m_login->session.Listen(kUnlockEcho));
  m_client = std::make_unique<ScriptedClient>(Session());
  m_peer = std::make_unique<PosingPeer>(m_server->Data(), m_peerDir.Path());
  ASSERT_NE(Session().CreateListener(kPeerInbox, *m_peer).Entry(), nullptr);
  for (int i = 0; i < 3; ++i) m_clients[i].address = Address(kAdminDotted[i]);
  m_steady.address = Address(kSteadyDotted);
  m_fresh.address = Address(kFreshDotted);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The steady client's first validation: a server answers a client it has not heard since its
  // start with an error once.
  Answered(m_steady, Validate(m_steady));
  m_descriptorsAtStart = kx_test::OpenDescriptors(m_server->Pid());
  m_descriptorsSettled = kx_hostile_test::DescriptorsBeyondLogs(m_server->Pid(), m_server->Logs());
  m_residentSettled = kx_test::ResidentKiB(m_server->Pid());

  // The peer's status packets: it advertises nothing newer until a move says so.
  m_peer->Advertise(0, PosingPeer::Kind::kGood, 0);
  m_statusThread = std::thread([this] {
    const kx_stream_ns::QELmSubject inbox(Session().GetService(), kPeerInbox);
    while (!m_stopStatus) {
      kx_core_ns::Reply packet = RiskPeerStatus(
          kPeerDotted, static_cast<uint32_t>(m_peer->Counter()), kRiskFileStreamFlag);
      {
        std::lock_guard<std::mutex> lock(m_sendLock);
        try {
          Session().CreateSender(kStatusSubject).SendWithReply(inbox, packet);
        } catch (const std::exception&) {
        }
      }
      for (int i = 0; i < 30 && !m_stopStatus; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

// ---- the oracle ----

std::string HostileScenario::TraderFile(const std::string& key) const {
  return kx_test::ReadText(m_server->Data() / (key + ".rsk"));
}

std::string HostileScenario::StoredTag(const std::string& key) const {
  return kx_hostile_test::ListedTraders(m_server->Data()).count(key) != 0
             ? kx_hostile_test::StoredTag(m_server->Data(), key)
             : "";
}

void HostileScenario::CheckDisk() {
  ++m_counts["disk checks"];
  for (auto& [key, expected] : m_traders) {
    const std::string tag = StoredTag(key);
    bool broken = false;
    if (tag.empty()) {
      if (!expected.absentAllowed) {
        Violate(1,
                key + " acknowledged as " + expected.acked.value_or("?") +
                    " is on no disk of its server",
                key);
        broken = true;
      }
    } else if (tag[0] == '?') {
      Violate(2, key + " is stored without the whole of its train (" + tag + ")", key);
      broken = true;
    } else if (expected.allowed.count(tag) == 0) {
      Violate(expected.acked ? 1 : 2,
              key + " holds " + tag + ", which " +
                  (expected.acked ? "undoes the acknowledged " + *expected.acked
                                  : std::string("was refused, cut or never acknowledged")),
              key);
      broken = true;
    }
    // Told once: from here on what the disk holds is the trader's state.
    if (broken) {
      expected.acked.reset();
      expected.absentAllowed = true;
      expected.allowed.insert(tag);
    }
  }
}

void HostileScenario::CheckServing() {
  if (m_serverDown || !m_server->Running()) return;
  // The status cycle: the server's last broadcast is recent.
  Clock::time_point last{};
  for (const Seen& seen : m_login->session.subscriber.On(kStatusSubject, 18005))
    for (const auto& packet : seen.packets)
      if (packet.srvAddr.s_addr == Address(kServerDotted)) last = std::max(last, seen.at);
  if (Clock::now() - last > kStatusGapBound &&
      !WaitUntil(
          [&] {
            for (const Seen& seen : m_login->session.subscriber.On(kStatusSubject, 18005))
              if (seen.at > last && !seen.packets.empty() &&
                  seen.packets[0].srvAddr.s_addr == Address(kServerDotted))
                return true;
            return false;
          },
          kAnswerDeadline) &&
      !RestartIfEnded())
    Violate(4, "no status broadcast of the server for more than " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStatusGapBound +
                                                                                   kAnswerDeadline)
                                      .count()) +
                   " s");
}

void HostileScenario::CheckNoUnzipLeft(const char* when) {
  const std::string data = m_server->Data().string();
  const std::string wrapper = m_programs.File("unzip");
  const bool gone =
      WaitUntil([&] { return ProcessesNaming(data).empty() && ProcessesNaming(wrapper).empty(); },
                std::chrono::seconds(5));
  if (!gone) Violate(5, std::string("an unzip of the server still runs ") + when);
}

void HostileScenario::CheckSettledBounds() {
  for (const std::string& what : kx_hostile_test::ServerNotSettled(
           m_server->Pid(), m_server->Logs(), m_descriptorsSettled, m_residentSettled))
    Violate(5, "the server " + what);
}

void HostileScenario::FinalChecks() {
  // Quiet: the faults end, open trains are left to the server's time-out.
  Trace("quiet: faults end");
  m_quiet = true;
  RestartIfEnded();
  if (m_serverDown) StartServerAgain();
  if (m_unzipHeld) ReleaseUnzip();
  if (m_diskFull) FreeDisk();
  if (m_peer->CurrentKind() != PosingPeer::Kind::kGood) PeerAdvance();
  // Invariant 4: the server reaches the peer's counter within a bounded time, one that a loaded
  // two-core machine meets (a fetch, an unpack and a load of the peer's files).
  const int32_t peerCounter = m_peer->Counter();
  if (!WaitUntil([&] { return ServerCounter() >= peerCounter; }, std::chrono::seconds(120)))
    Violate(4,
            "the server stays at counter " + std::to_string(ServerCounter()) +
                " below the peer's " + std::to_string(peerCounter),
            kPeerDotted);
  for (AdminClient& client : m_clients) {
    client.queue.clear();
    client.open.clear();
  }
  // The acknowledged traders, once more after the peer's data came in.
  CheckDisk();
  Probe();
  RefusalsEnd();
  CheckDisk();
  // Invariant 5: a received archive and its unpack folder go once the fetch under way ends.
  const auto received = [&] { return kx_hostile_test::ReceivedFiles(m_server->Data()); };
  if (!WaitUntil([&] { return received().empty(); }, std::chrono::seconds(60)))
    for (const std::string& name : received()) Violate(5, "left in the data folder: " + name);
  const auto partial =
      WaitUntil([&] { return PartialFiles(m_server->Data()).empty(); }, std::chrono::seconds(10));
  if (!partial)
    for (const std::string& name : PartialFiles(m_server->Data()))
      Violate(5, "left in the data folder: " + name);
  CheckSettledBounds();
  const kx_test::ChildEnd end = m_server->Stop();
  if (!end.m_finished || end.m_signalled || end.m_exitCode != 0) {
    // The server's output and logs go with its folder: the end and their last lines are kept.
    const std::string text = m_server->AllText();
    const size_t tail = text.size() > 6000 ? text.size() - 6000 : 0;
    Violate(4, "the server did not stop cleanly on SIGTERM (" + kx_test::DescribeEnd(end) +
                   "); its last lines:\n" + text.substr(tail));
  }
  CheckNoUnzipLeft("after the server stopped");
  // Once every client has gone, the pool's free counts are back, but for what the daemon's
  // record allocators keep for reuse.
  m_stopStatus = true;
  if (m_statusThread.joinable()) m_statusThread.join();
  m_peer->CloseAndWait(true);
  m_login->session.Close();
  for (const std::string& what :
       kx_hostile_test::PoolNotBack(m_daemon.PoolName(), m_poolFreeAtStart))
    Violate(5, what);
}

// ---- administration clients ----

// The traders of the three drawn clients that were acknowledged (the steady client deletes
// nothing).
std::vector<std::string> HostileScenario::AckedTraders() const {
  std::vector<std::string> acked;
  for (const auto& [key, expected] : m_traders)
    if (expected.acked && key[2] - '0' < kSteadyGroup) acked.push_back(key);
  return acked;
}

bool HostileScenario::AnyAckedTrader() { return !AckedTraders().empty(); }

void HostileScenario::SendTrainMessage(const Train& train, int index, uint32_t address) {
  std::lock_guard<std::mutex> lock(m_sendLock);
  try {
    if (index == 1 && train.credit != 0) {
      // A BEGIN with the train's credit limit; the shared sender leaves the limit unset.
      tl::TraderLimit begin;
      begin.trnCode = 18375;
      begin.SetIP(InAddr(address));
      std::strncpy(begin.stTraderInfo.szMember, train.member.c_str(),
                   sizeof begin.stTraderInfo.szMember - 1);
      std::strncpy(begin.stTraderInfo.szGroup, train.group.c_str(),
                   sizeof begin.stTraderInfo.szGroup - 1);
      std::strncpy(begin.stTraderInfo.szTrader, train.trader.c_str(),
                   sizeof begin.stTraderInfo.szTrader - 1);
      begin.stTraderInfo.szBofAccount = train.bof;
      begin.stCreditLimit.iCredit = train.credit;
      RouteOf(address).Send("KXQEL.VQ.VS.1", begin);
      return;
    }
    kx_hostile_test::SendTrainMessage(RouteOf(address), train, index, address,
                                      Address(kServerDotted));
  } catch (const std::exception&) {
    ++m_counts["sends refused"];
  }
}

void HostileScenario::PlanChange() {
  const int c = DrawClient([](const AdminClient& client) { return client.queue.empty(); });
  AdminClient& client = m_clients[c];
  const int traders = 1 + Below(3);
  std::string plan;
  // Set once the client gives up the rest of its trains: its validation follows.
  auto givenUp = std::make_shared<bool>(false);
  for (int t = 0; t < traders; ++t) {
    auto train = std::make_shared<Train>();
    train->client = c;
    plan += DrawTrain(*train, c);
    QueueTrain(client, train, givenUp);
  }
  QueueValidation(client);
  Trace("admin " + std::string(kAdminDotted[c]) + " plans" + plan + ", then a validation");
}

void HostileScenario::QueueTrain(AdminClient& client, const std::shared_ptr<Train>& train,
                                 const std::shared_ptr<bool>& givenUp) {
  for (int i = 0; i < 9; ++i)
    client.queue.push_back([this, train, i, &client, givenUp] {
      if (*givenUp) return;
      // Its START waits for the server's answer to what it sent before; without one, the
      // client validates to learn what was stored.
      if (i == 0 && !MayBegin(client)) {
        *givenUp = true;
        Trace("admin " + DottedText(client.address) + " gives up " + train->key +
              " and the rest of its change: no answer to what it sent before");
        return;
      }
      if (i == 8) client.awaited.Sent(AnswersFor(client));
      if (i == 0) {
        for (const AdminClient& other : m_clients)
          if (&other != &client && !other.open.empty())
            train->notes +=
                "; its START came while " + other.open.front()->key + " of another client was open";
        client.open.push_back(train);
        BeginsNewChange(client);
      }
      if (m_flooding && train->notes.find("flood") == std::string::npos)
        train->notes += "; part of it was sent during a flood";
      if (i == 8 && m_diskFull) train->notes += "; it ended while the data folder was full";
      if (m_serverDown)
        train->notes += "; message " + std::to_string(i) + " went while the server was down";
      SendTrainMessage(*train, i, client.address);
      train->sent = i + 1;
      if (i == 8) {
        train->endSent = true;
        const auto at = std::find(client.open.begin(), client.open.end(), train);
        if (at != client.open.end()) client.open.erase(at);
        if (!train->cutByValidation) client.window.push_back(train);
        if (train->good) m_traders[train->key].allowed.insert(train->bof);
      }
    });
}

void HostileScenario::QueueValidation(AdminClient& client) {
  client.queue.push_back([this, &client] { Answered(client, Validate(client)); });
}

void HostileScenario::SendSome() {
  AdminClient& client =
      m_clients[DrawClient([](const AdminClient& c) { return !c.queue.empty(); })];
  const int n = 1 + Below(6);
  SendFrom(client, n);
}

int32_t HostileScenario::Validate(AdminClient& client) {
  const int32_t id = static_cast<int32_t>(client.address);
  const auto answers = [&] {
    return m_login->session.subscriber.On(kAdminSubject, kx_stream_ns::KX_TRDLIMIT_VALIDATION);
  };
  const auto mine = [&] {
    std::vector<int32_t> results;
    for (const Seen& seen : answers())
      if (seen.requestId == id) results.push_back(seen.trnNumber);
    return results;
  };
  const size_t before = mine().size();
  for (AdminClient& other : m_clients)
    if (&other != &client)
      for (const auto& train : other.open)
        train->notes +=
            "; a validation of " + DottedText(client.address) + " came while it was open";
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    RouteOf(client.address).Validate(id);
  }
  ++m_counts["validations"];
  // A server that is down, or kills itself meanwhile, answers nothing, and its windows stay.
  if (m_serverDown) return -99;
  if (!WaitUntil([&] { return mine().size() > before || m_server->Ended(); }, kAnswerDeadline)) {
    Violate(4, "the validation of " + DottedText(client.address) + " is not answered");
    return -99;
  }
  if (mine().size() > before) {
    client.awaited.Validated();
    return mine()[before];
  }
  RestartIfEnded();
  return -99;
}

size_t HostileScenario::AnswersFor(const AdminClient& client) {
  return kx_hostile_test::ServerAnswersFor(m_login->session.subscriber, client.address);
}

bool HostileScenario::MayBegin(AdminClient& client) {
  // A server that is down answers nothing: no need to wait for it.
  return client.awaited.Clear([&] { return AnswersFor(client); },
                              m_serverDown ? std::chrono::milliseconds(0) : kAwaitedAnswerWait);
}

void HostileScenario::Answered(AdminClient& client, int32_t result) {
  const std::string who = DottedText(client.address);
  Trace("admin " + who + " validation answered " + std::to_string(result));
  if (result == -99) return;
  // A rule a validation answered stands until the client begins a new change: a validation sent
  // again (its answer lost) must not take the refused change for a success.
  if (client.standingRule != 0 && result == tl::LC_SUCCESS)
    Violate(2, "validation of " + who + " answered success while the rule " +
                   std::to_string(client.standingRule) +
                   " its last validation answered stands: it began no new change since");
  if (result < tl::LC_ERROR) client.standingRule = result;
  // Both traders of a rule-breaking pair ended whole in the window: stored, they break the credit
  // rule; one not stored makes the change a failure. Either way no success.
  std::map<int, int> pairEnded;
  for (const auto& train : client.window)
    if (train->rulePair != 0 && !train->cutByValidation) ++pairEnded[train->rulePair];
  for (const auto& [pair, ended] : pairEnded)
    if (ended == 2 && result == tl::LC_SUCCESS)
      Violate(2, "validation of " + who + " answered success after its pair " +
                     std::to_string(pair) + " of traders of one group with unequal credit limits");
  // The validation ended the client's open change on the server: the rest of its train is ignored
  // there. One past its BEGIN was not stored.
  for (const auto& train : client.open) {
    if (train->sent > 1 && !train->cutByValidation && result == tl::LC_SUCCESS)
      Violate(2,
              "validation of " + who + " answered success while its train " + train->bof + " of " +
                  train->key + " was open past its BEGIN" + train->notes,
              train->key);
    if (train->sent > 0) train->cutByValidation = true;
  }
  if (result == tl::LC_SUCCESS) {
    ++m_counts["validations answered success"];
    // The last train of each trader in the window decides what its disk must hold.
    std::map<std::string, std::shared_ptr<Train>> last;
    for (const auto& train : client.window) {
      if (!train->good)
        Violate(2,
                "validation of " + who + " answered success after the refused train " + train->bof +
                    " of " + train->key + train->notes,
                train->key);
      last[train->key] = train;
    }
    for (const auto& [key, train] : last) {
      if (!train->good) continue;
      const std::string tag = StoredTag(key);
      TraderExpectation& expected = m_traders[key];
      if (train->deletion) {
        if (!tag.empty()) {
          Violate(2,
                  "validation of " + who + " answered success, but " + key + " holds '" + tag +
                      "' after its deletion" + train->notes,
                  key);
          continue;
        }
        ++m_counts["deletions acknowledged"];
        expected.acked = kDeleted;
        expected.allowed.clear();
        expected.absentAllowed = true;
        continue;
      }
      if (tag != train->bof) {
        Violate(2,
                "validation of " + who + " answered success, but " + key + " holds '" + tag +
                    "', not its train " + train->bof + train->notes,
                key);
        continue;
      }
      expected.acked = train->bof;
      expected.allowed = {train->bof};
      expected.absentAllowed = false;
    }
  }
  client.window.clear();
}

// A whole change of the client's trader `trader` of group C<group>, tagged `tag`, sent at once; it
// goes into the client's window. Like every client's, its START waits for the server's answer to
// what the client sent before, and the client validates when none comes: false when that
// validation is not answered either, and the change is not sent.
bool HostileScenario::SendWholeChange(AdminClient& client, int group, const std::string& trader,
                                      const std::string& tag) {
  auto train = std::make_shared<Train>();
  train->client = group;
  train->member = "H";
  train->group = "C" + std::to_string(group);
  train->trader = trader;
  train->key = train->member + train->group + train->trader;
  train->bof = "BOv" + tag;
  train->account = "A" + tag;
  return SendWholeTrain(client, train);
}

bool HostileScenario::SendWholeTrain(AdminClient& client, const std::shared_ptr<Train>& train) {
  if (!MayBegin(client)) {
    Answered(client, Validate(client));
    if (!MayBegin(client)) {
      Trace("admin " + DottedText(client.address) + " puts off its change of " + train->trader +
            ": no answer to what it sent before");
      return false;
    }
  }
  BeginsNewChange(client);
  if (train->drawnAgain &&
      std::find(client.keys.begin(), client.keys.end(), train->key) == client.keys.end())
    client.keys.push_back(train->key);
  m_traders.try_emplace(train->key);
  Trace("admin " + DottedText(client.address) + " sends " + train->key + "=" + train->bof +
        " whole, then a validation");
  for (AdminClient& other : m_clients)
    if (&other != &client && !other.open.empty())
      train->notes +=
          "; its START came while " + other.open.front()->key + " of another client was open";
  if (m_serverDown) train->notes += "; it went while the server was down";
  for (int i = 0; i < kx_hostile_test::kTrainMessages; ++i) {
    if (i == kx_hostile_test::kTrainMessages - 1) client.awaited.Sent(AnswersFor(client));
    SendTrainMessage(*train, i, client.address);
    train->sent = i + 1;
  }
  train->endSent = true;
  client.window.push_back(train);
  if (train->good) m_traders[train->key].allowed.insert(train->bof);
  return true;
}

// The steady client changes one of its own traders, a new one or (one time in three) one it
// changed before, or (one time in five) deletes one whose last acknowledged change stored it, and
// validates at once.
void HostileScenario::SteadyChange() {
  std::vector<std::string> held;
  for (const std::string& key : m_steady.keys)
    if (m_traders[key].acked && *m_traders[key].acked != kDeleted) held.push_back(key);
  if (!held.empty() && m_steadyDraws() % 5 == 0) {
    ++m_counts["steady deletions"];
    SendDeletionOf(m_steady, held[m_steadyDraws() % held.size()]);
    Answered(m_steady, Validate(m_steady));
    return;
  }
  const std::string trader = m_steady.NextSteadyTrader(m_steadyDraws);
  ++m_counts["steady changes"];
  SendWholeChange(m_steady, kSteadyGroup, trader, std::to_string(++m_steadyTag));
  Answered(m_steady, Validate(m_steady));
}

// Refusals end once the faults have: each client, the steady one too, sends a fresh change of a
// trader no earlier train named, whole, and validates it, until the server answers one with
// success. The first validation after the server's last start answers an error, so each client
// validates first; a server that killed itself inside the commit starts again (unarmed) and the
// change is sent again. A refused change is sent again once the server's time-outs have passed
// (messages dropped a moment before fail every change for that long); a refusal of kQuietRounds
// fresh changes of one client breaks invariant 4.
void HostileScenario::RefusalsEnd() {
  std::vector<AdminClient*> clients = {&m_clients[0], &m_clients[1], &m_clients[2], &m_steady};
  // The fresh client, on the tables that have it, sends each change with a new reply subject.
  if (m_moves >= 2) clients.push_back(&m_fresh);
  for (AdminClient* client : clients) Answered(*client, Validate(*client));
  for (int group = 0; group < static_cast<int>(clients.size()); ++group) {
    AdminClient& client = *clients[group];
    int refused = 0;
    int32_t result = -99;
    for (int attempt = 0;
         result != tl::LC_SUCCESS && refused < kQuietRounds && attempt < kQuietRounds + 2;
         ++attempt) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "%06d", ++m_trainTag);
      if (&client == &m_fresh) NewFreshRoute();
      if (!SendWholeChange(client, group, "Q" + std::to_string(++client.trainsPlanned), tag))
        continue;
      result = Validate(client);
      Answered(client, result);
      if (result == -99)
        Answered(client, Validate(client));
      else if (result != tl::LC_SUCCESS && ++refused < kQuietRounds)
        WaitStatusPeriods(kQuietWaitPeriods);
    }
    if (result != tl::LC_SUCCESS)
      Violate(4, "refusals do not end: " + std::to_string(refused) + " fresh changes of " +
                     DottedText(client.address) +
                     " once the faults had ended were answered with an error, the last " +
                     std::to_string(result));
  }
}

void HostileScenario::WaitStatusPeriods(int periods) {
  const auto heard = [&] {
    return CountSeen(m_login->session.subscriber.On(kStatusSubject, 18005), [](const Seen& seen) {
      return !seen.packets.empty() && seen.packets[0].srvAddr.s_addr == Address(kServerDotted);
    });
  };
  const size_t before = heard();
  WaitUntil([&] { return heard() >= before + static_cast<size_t>(periods); }, kAnswerDeadline);
}

void HostileScenario::ValidateNow() {
  AdminClient& client = DrawValidating();
  Answered(client, Validate(client));
}

std::string HostileScenario::NextTag() {
  char tag[16];
  std::snprintf(tag, sizeof tag, "%06d", ++m_trainTag);
  return tag;
}

void HostileScenario::TagNewTrain(Train& train) {
  const std::string tag = NextTag();
  train.bof = "BOv" + tag;
  train.account = "A" + tag;
}

// The traders of every client whose last acknowledged change stored them.
std::vector<std::string> HostileScenario::StoredTraders() {
  std::vector<std::string> stored;
  for (const auto& [key, expected] : m_traders)
    if (expected.acked && *expected.acked != kDeleted) stored.push_back(key);
  return stored;
}

// The server serves changes: it is up and not behind the peer, which would refuse every change
// until it fetched the peer's files.
bool HostileScenario::ServerTakesChanges() {
  return !m_serverDown && ServerCounter() >= m_peer->Counter();
}

bool HostileScenario::CaseTwinMayGo() {
  return ServerTakesChanges() && AnyIdleClient() && !StoredTraders().empty();
}

bool HostileScenario::IdleClientMayChange() { return ServerTakesChanges() && AnyIdleClient(); }

// The key of the trader whose identifier differs from `key`'s (member "H", a group of two
// characters) only in the case of its letters.
std::string CaseTwin(const std::string& key) {
  std::string twin = key;
  for (size_t i = 3; i < twin.size(); ++i) {
    const auto c = static_cast<unsigned char>(twin[i]);
    twin[i] = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
  }
  return twin;
}

// An idle client's whole change, validated at once, of a trader whose key differs from a stored
// trader's (of any client) only in case: a trader of its own, so a success needs it on disk with
// its train and leaves the other as it was acknowledged.
void HostileScenario::CaseTwinChange() {
  const int c = DrawClient([](const AdminClient& client) { return client.queue.empty(); });
  AdminClient& client = m_clients[c];
  const std::vector<std::string> stored = StoredTraders();
  const std::string of = stored[static_cast<size_t>(Below(static_cast<int>(stored.size())))];
  auto train = std::make_shared<Train>();
  train->client = c;
  train->member = "H";
  train->group = of.substr(1, 2);
  train->key = CaseTwin(of);
  train->trader = train->key.substr(3);
  train->drawnAgain = train->group == "C" + std::to_string(c);
  TagNewTrain(*train);
  ++m_counts["case twins"];
  Trace("admin " + DottedText(client.address) + " changes " + train->key + ", the case twin of " +
        of);
  if (SendWholeTrain(client, train)) Answered(client, Validate(client));
}

// A deletion of a trader the server never held by an idle client: a new name, or the case twin of
// a stored trader, which must stay as it was acknowledged. Validated at once
// half the time.
void HostileScenario::MadeUpDeletion() {
  const int c = DrawClient([](const AdminClient& client) { return client.queue.empty(); });
  AdminClient& client = m_clients[c];
  std::string key;
  const std::vector<std::string> held = StoredTraders();
  if (!held.empty() && Chance(50)) {
    key = CaseTwin(held[static_cast<size_t>(Below(static_cast<int>(held.size())))]);
    // A twin the client changed itself may be stored: a real deletion, not a made-up one.
    if (m_traders.count(key) != 0) key.clear();
  }
  if (key.empty()) key = "HC" + std::to_string(c) + "Z" + std::to_string(++m_madeUpDeletions);
  ++m_counts["made-up deletions"];
  SendDeletionOf(client, key);
  if (Chance(50)) Answered(client, Validate(client));
}

// Two traders of a new group, the second with a credit limit the first lacks, each sent whole by
// an idle client, then a validation, and half the time the same validation again at once: stored
// whole, the pair breaks the credit rule, and the validations answer it until the client begins a
// new change.
void HostileScenario::RuleBreak() {
  const int c = DrawClient([](const AdminClient& client) { return client.queue.empty(); });
  AdminClient& client = m_clients[c];
  const int pair = ++m_rulePairs;
  const bool twice = Chance(50);
  ++m_counts["rule-breaking pairs"];
  for (int t = 1; t <= 2; ++t) {
    auto train = std::make_shared<Train>();
    train->client = c;
    train->member = "H";
    // A group of three characters at most (the field's size), "R<c><a letter>": never a client's
    // own; a group used again still holds unequal credit limits, so its pairs break the rule too.
    train->group = "R" + std::to_string(c) + static_cast<char>('a' + (pair - 1) % 26);
    train->trader = (t == 1 ? "X" : "Y") + std::to_string(pair);
    train->key = train->member + train->group + train->trader;
    TagNewTrain(*train);
    train->credit = t == 2 ? kUnequalCredit : 0;
    train->rulePair = pair;
    train->drawnAgain = false;
    if (t == 2) Trace("admin " + DottedText(client.address) + " breaks the credit rule");
    if (!SendWholeTrain(client, train)) return;
  }
  if (twice)
    ValidateAndRepeat(client);
  else
    Answered(client, Validate(client));
}

// A validation sent again at once on the same reply subject, as a client does whose answer was
// lost: a failure is answered again until the client begins a new change, and a success needs
// the window of the first on disk still.
void HostileScenario::ValidateTwice() { ValidateAndRepeat(DrawValidating()); }

void HostileScenario::ValidateAndRepeat(AdminClient& client) {
  const std::vector<std::shared_ptr<Train>> window = client.window;
  const size_t starts = m_starts;
  const int32_t first = Validate(client);
  Answered(client, first);
  const int32_t again = Validate(client);
  Trace("admin " + DottedText(client.address) + " validates again at once");
  ++m_counts["validations sent twice"];
  if (first != -99 && again != -99 && m_starts == starts) {
    if (first != tl::LC_SUCCESS && again == tl::LC_SUCCESS)
      Violate(2, "validation of " + DottedText(client.address) +
                     " sent again at once answered success after " + std::to_string(first) +
                     ": it began no new change since");
    if (first < tl::LC_ERROR && again != first && again != tl::LC_ERROR)
      Violate(2, "validation of " + DottedText(client.address) + " sent again at once answered " +
                     std::to_string(again) + " after the rule " + std::to_string(first));
  }
  if (again == tl::LC_SUCCESS) client.window = window;
  Answered(client, again);
}

// An idle client's whole change, stored or (half the time) refused for records that name another
// trader, and its validation, whose answer the client loses; the server ends (SIGKILL or SIGTERM)
// and starts again, and the client sends its validation again on the same reply subject: the
// server, which knows nothing of the first, answers success only when the change is on disk, and
// never for the refused one.
void HostileScenario::ValidationLostAcrossRestart() {
  const int c = DrawClient([](const AdminClient& client) { return client.queue.empty(); });
  AdminClient& client = m_clients[c];
  auto train = std::make_shared<Train>();
  train->client = c;
  DrawTrain(*train, c);
  train->good = Chance(50);
  const bool kill = Chance(60);
  ++m_counts["validations lost across a restart"];
  if (!SendWholeTrain(client, train)) return;
  const std::vector<std::shared_ptr<Train>> window = client.window;
  const int32_t lost = Validate(client);
  Trace("admin " + DottedText(client.address) + " loses the answer " + std::to_string(lost) +
        " to its validation" +
        (train->good ? "" : " of a change whose records name another trader"));
  Answered(client, lost);
  if (m_serverDown) return;
  EndServer(kill);
  ASSERT_NO_FATAL_FAILURE(StartServerAgain());
  Trace("admin " + DottedText(client.address) + " validates again on the same reply subject");
  const int32_t again = Validate(client);
  if (again == tl::LC_SUCCESS) client.window = window;
  Answered(client, again);
}

// The client's next change goes with a reply subject no message named before.
void HostileScenario::NewFreshRoute() {
  m_freshRoute = std::make_unique<ScriptedClient>(Session());
  m_freshRoute->ReplyTo(kx_stream_ns::QELmSubject(
      Session().GetService(), "KXTEST.HOSTILE.FRESH." + std::to_string(++m_freshRoutes)));
}

ScriptedClient& HostileScenario::RouteOf(uint32_t address) {
  return address == m_fresh.address && m_freshRoute ? *m_freshRoute : *m_client;
}

// The fresh client sends a whole change of a new trader of its own with a new reply subject, or
// one it changed before, and validates it at once on that subject.
void HostileScenario::FreshInboxChange() {
  std::string trader;
  if (!m_fresh.keys.empty() && Chance(30))
    trader =
        m_fresh.keys[static_cast<size_t>(Below(static_cast<int>(m_fresh.keys.size())))].substr(3);
  else
    trader = "F" + std::to_string(++m_fresh.trainsPlanned);
  NewFreshRoute();
  ++m_counts["fresh-inbox changes"];
  if (SendWholeChange(m_fresh, kFreshGroup, trader, NextTag()))
    Answered(m_fresh, Validate(m_fresh));
}

// A client at the same address starts afresh; what the vanished one sent stays in the window of
// that address until its next validation.
void HostileScenario::Vanish() { DrawVanishing(); }

// The deletion goes into its client's window: a validation answered success after it must find
// the trader off the traders list, and from then on the trader stays off it.
void HostileScenario::Delete() {
  const std::vector<std::string> acked = AckedTraders();
  const std::string key = acked[static_cast<size_t>(Below(static_cast<int>(acked.size())))];
  SendDeletionOf(m_clients[key[2] - '0'], key);
}

void HostileScenario::SendDeletionOf(AdminClient& client, const std::string& key) {
  // Like a START, the deletion waits for the server's answer to what its client sent before.
  if (!MayBegin(client)) {
    Trace("admin " + DottedText(client.address) + " puts off deleting " + key +
          ": no answer to what it sent before");
    return;
  }
  Trace("admin " + DottedText(client.address) + " deletes " + key);
  BeginsNewChange(client);
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    client.awaited.Sent(AnswersFor(client));
    try {
      kx_hostile_test::SendDeletion(RouteOf(client.address), key, client.address,
                                    Address(kServerDotted));
    } catch (const std::exception&) {
      ++m_counts["sends refused"];
    }
  }
  auto deletion = std::make_shared<Train>();
  deletion->key = key;
  deletion->client = key[2] - '0';
  deletion->deletion = true;
  deletion->endSent = true;
  if (m_serverDown) deletion->notes += "; it went while the server was down";
  client.window.push_back(deletion);
  m_traders[key].absentAllowed = true;
}

void HostileScenario::Probe() {
  if (RestartIfEnded() || m_serverDown) return;
  ++m_counts["probes"];
  for (AdminClient& client : m_clients)
    for (const auto& train : client.open)
      train->notes += "; a validation of " + std::string(kProbeDotted) + " came while it was open";
  // A server that killed itself inside a commit meanwhile answers nothing; it starts again.
  if (!ProbeAnswered(kAnswerDeadline) && !RestartIfEnded())
    Violate(4, "a legitimate validation is not answered within " +
                   std::to_string(kAnswerDeadline.count()) + " s");
}

// A validation from an address that changes nothing, sent again each second (a stall may drop
// one) until one is answered within `deadline`.
bool HostileScenario::ProbeAnswered(std::chrono::milliseconds deadline) {
  const int32_t id = static_cast<int32_t>(Address(kProbeDotted));
  const auto count = [&] {
    return CountSeen(m_login->session.subscriber.On(kAdminSubject, 18386),
                     [&](const Seen& s) { return s.requestId == id; });
  };
  const size_t before = count();
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    {
      std::lock_guard<std::mutex> lock(m_sendLock);
      m_client->Validate(id);
    }
    if (WaitUntil([&] { return count() > before; }, std::chrono::seconds(1))) return true;
  }
  return false;
}

// ---- the posing peer ----

bool HostileScenario::PeerMayAdvance() { return ServerCounter() >= 0; }

void HostileScenario::PeerAdvance() {
  if (m_ownPeerTraders < kPeerOwnTraders) ++m_ownPeerTraders;
  // Two or more changes ahead, as a peer is after this server's restart.
  const int32_t counter =
      static_cast<int32_t>(std::max<int64_t>(ServerCounter(), m_peer->Counter()) + 2 + Below(5));
  m_peer->Advertise(counter, PosingPeer::Kind::kGood, m_ownPeerTraders);
  ++m_counts["peer archives"];
  Trace("peer advertises counter " + std::to_string(counter) + " with a good archive");
  AwaitArchiveRequest(counter);
}

// The server asks for the archive at its next status cycle: the steps after this one meet the
// fetch where it stands now (a client's change open, the folder full, unzip held).
void HostileScenario::AwaitArchiveRequest(int32_t counter) {
  if (WaitUntil([&] { return m_peer->Requests(counter) > 0; }, std::chrono::seconds(5)))
    ++m_counts["archives requested"];
}

void HostileScenario::PeerBadArchive() {
  static constexpr const char* kNames[] = {"a list naming a trader without its file",
                                           "a list outside the folder", "5,000 members",
                                           "a member far larger than a risk file"};
  const int kind = 1 + Below(4);
  const int32_t counter =
      static_cast<int32_t>(std::max<int64_t>(ServerCounter(), m_peer->Counter()) + 1);
  m_peer->Advertise(counter, static_cast<PosingPeer::Kind>(kind), m_ownPeerTraders);
  ++m_counts["peer bad archives"];
  Trace("peer advertises counter " + std::to_string(counter) + " with " + kNames[kind - 1]);
  AwaitArchiveRequest(counter);
}

void HostileScenario::PeerAsksFiles() {
  const kx_stream_ns::QELmSubject inbox = m_login->Inbox();
  if (!inbox.IsSet()) return;
  Trace("peer asks for the server's risk files and never reads them");
  kx_datastream_ns::DataStreamSetupRequest setup;
  setup.SetReceiverText((std::string("Velmserv on ") + kPeerDotted).c_str());
  setup.SetXferType(1);
  std::lock_guard<std::mutex> lock(m_sendLock);
  try {
    Session().CreateSender(inbox).SendWithReply(
        kx_stream_ns::QELmSubject(Session().GetService(), kNowhere), setup);
  } catch (const std::exception&) {
  }
}

// ---- logins ----

bool HostileScenario::AnyLockOut() {
  return !m_serverDown &&
         std::any_of(m_loginCounts.begin(), m_loginCounts.end(),
                     [](const auto& c) { return c.second.wrong >= kLockOutAfter; });
}

void HostileScenario::CheckLoginAnswer(const std::string& account, const char* address,
                                       int32_t code, bool right, Clock::time_point sent,
                                       Clock::time_point answered) {
  ++m_counts["logins"];
  LoginCount& count = m_loginCounts[account + "@" + address];
  // A count below the lock-out is forgotten kCountAge after its last failure: surely so when this
  // login left that long after the last failure was answered, perhaps when it was answered that
  // long after the failure was sent.
  if (count.wrong > 0 && count.wrong < kLockOutAfter && !count.uncertain) {
    if (sent - count.lastWrongAnswered >= kCountAge) {
      count.wrong = 0;
    } else if (answered - count.lastWrongSent >= kCountAge) {
      count.uncertain = true;
    }
  }
  const bool locked = count.wrong >= kLockOutAfter;
  Trace("login " + account + " from " + address + (right ? " right" : " wrong") +
        " password answered " + std::to_string(code) + (locked ? " (locked out)" : ""));
  if (code == 0) {
    if (!RestartIfEnded())
      Violate(4, "the login of " + account + " from " + address + " is not answered");
    return;
  }
  if (count.uncertain) {
    if (code == kAccept) count = {};
    if (code == kLockOut) count = {kLockOutAfter, false, {}, {}};
    return;
  }
  if (locked && code != kLockOut)
    Violate(3,
            account + " failed " + std::to_string(count.wrong) + " times from " + address +
                " without an unlock, yet its login is answered " + std::to_string(code),
            "Trader:MEM1GRP" + account + " IP:" + address);
  if (!locked && right && code != kAccept)
    Violate(3, account + " is not locked out from " + address +
                   ", yet its right password is "
                   "answered " +
                   std::to_string(code));
  if (!right) {
    ++count.wrong;
    count.lastWrongSent = sent;
    count.lastWrongAnswered = answered;
  }
  if (right && code == kAccept) count = {};
}

bool HostileScenario::LockOutInFile(const std::string& name) const {
  const std::string trader = name.substr(0, name.find('@'));
  const std::string address = name.substr(name.find('@') + 1);
  const std::string line = " EXCH0 MEM1; GRP; " + trader + "; " +
                           std::to_string(FileAddress(address.c_str())) + " " + address + "\r\n";
  return kx_test::ReadText(m_server->Data() / "KXLockedAccounts.dat").find(line) !=
         std::string::npos;
}

int32_t HostileScenario::LoginCode(const std::string& trader, const char* password,
                                   const char* address) {
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    m_login->Login("MEM1", "GRP", trader.c_str(), password, address);
  }
  PauseIfAsked();
  return m_login->NextReply([&] { return m_server->Ended(); }).code;
}

void HostileScenario::LoginWrong() {
  const std::string trader = kRealTraders[Chance(70) ? 0 : 1];
  const char* address = kLoginDotted[Below(2)];
  const auto sent = Clock::now();
  const int32_t code = LoginCode(trader, "wrong", address);
  CheckLoginAnswer(trader, address, code, false, sent, Clock::now());
}

void HostileScenario::LoginRight() {
  const std::string trader = kRealTraders[Chance(70) ? 0 : 1];
  const char* address = kLoginDotted[Below(3)];
  const auto sent = Clock::now();
  const int32_t code = LoginCode(trader, "right", address);
  CheckLoginAnswer(trader, address, code, true, sent, Clock::now());
}

void HostileScenario::LoginMadeUpFlood() {
  const int n = 5 + Below(40);
  Trace("login flood of " + std::to_string(n) + " made-up accounts");
  std::vector<std::string> addresses;
  for (int i = 0; i < n; ++i) {
    const std::string trader = "NX" + std::to_string(++m_madeUp);
    addresses.push_back(Chance(50) ? kLoginDotted[Below(3)]
                                   : "10.3." + std::to_string(Below(200)) + "." +
                                         std::to_string(1 + Below(200)));
    std::lock_guard<std::mutex> lock(m_sendLock);
    m_login->Login("MEM1", "GRP", trader.c_str(), Chance(50) ? "" : "guess",
                   addresses.back().c_str());
  }
  for (int i = 0; i < n; ++i) {
    const LoginAnswer answer = m_login->NextReply([&] { return m_server->Ended(); });
    ++m_counts["made-up logins"];
    if (answer.code == 0) {
      if (!RestartIfEnded()) Violate(4, "a login of a made-up account is not answered");
      return;
    }
    // A made-up account's first failures are answered as a real account's are.
    if (answer.code != kReject)
      Violate(3, "a made-up account's first failure is answered " + std::to_string(answer.code) +
                     ", a real account's " + std::to_string(kReject));
    if (!answer.passwords.empty()) Violate(3, "a login answer carries a password");
  }
}

void HostileScenario::LoginUnlock() {
  std::vector<std::string> locked;
  for (const auto& [name, count] : m_loginCounts)
    if (count.wrong >= kLockOutAfter) locked.push_back(name);
  UnlockPlace(locked[static_cast<size_t>(Below(static_cast<int>(locked.size())))]);
}

void HostileScenario::UnlockPlace(const std::string& name) {
  const std::string trader = name.substr(0, name.find('@'));
  const std::string address = name.substr(name.find('@') + 1);
  Trace("admin unlocks " + name);
  const auto echoes = [&] {
    return m_login->session.subscriber.Count(
        [](const Seen& s) { return s.subject == kUnlockEcho; });
  };
  const size_t echoed = echoes();
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    m_login->Unlock(trader.c_str(), address.c_str(), Address(kAdminDotted[0]), kUnlockEcho);
  }
  PauseIfAsked();
  WaitUntil([&] { return echoes() > echoed || m_server->Ended(); }, kAnswerDeadline);
  if (echoes() <= echoed) {
    if (!RestartIfEnded()) Violate(4, "the unlock of " + name + " is not answered");
    return;
  }
  m_loginCounts[name] = {};
}

// ---- the machine ----

void HostileScenario::Flood() {
  // Requests for an unknown trader answered to a subject nobody reads, as fast as they go,
  // with a queued train's messages among them.
  const int n = 800 + Below(1200);
  AdminClient* victim = nullptr;
  for (AdminClient& client : m_clients)
    if (!client.queue.empty() && victim == nullptr) victim = &client;
  Trace("flood of " + std::to_string(n) + " requests" +
        (victim != nullptr ? " around " + DottedText(victim->address) + "'s train" : ""));
  kx_core_ns::SAR_char key(16);
  std::strcpy(key.GetArray(), "NOBODY");
  kx_core_ns::Request request;
  request.header.trnCode = kx_stream_ns::KX_TRDLIMIT_REQUEST;
  request.header.requestId = static_cast<int32_t>(Address("10.0.8.8"));
  request.SetPayload(&key, false);
  const kx_stream_ns::QELmSubject nowhere(Session().GetService(), kNowhere);
  m_flooding = true;
  for (int i = 0; i < n; ++i) {
    {
      std::lock_guard<std::mutex> lock(m_sendLock);
      try {
        Session().CreateSender(kRequests).SendWithReply(nowhere, request);
      } catch (const std::exception&) {
        ++m_counts["sends refused"];
      }
    }
    // Never the validation: the driver waits for its answer.
    if (victim != nullptr && i % 100 == 50 && victim->queue.size() > 1) SendNext(*victim);
  }
  m_flooding = false;
  ++m_counts["floods"];
  Probe();
}

void HostileScenario::KillServer() {
  EndServer(Chance(60));
  // Mostly it starts again at once; else it stays down for some steps, while the clients go on.
  if (m_machine() % 100 < 30) {
    Trace("the server stays down");
    return;
  }
  ASSERT_NO_FATAL_FAILURE(StartServerAgain());
}

void HostileScenario::EndServer(bool kill) {
  Trace(std::string(kill ? "SIGKILL" : "SIGTERM") + " of velmserv");
  ++m_counts[kill ? "SIGKILLs" : "SIGTERMs"];
  // With unzip held, the kill meets an unpack once the server has one under way.
  if (m_unzipHeld && WaitUntil([&] { return !ProcessesNaming(m_programs.File("unzip")).empty(); },
                               std::chrono::seconds(3)))
    Trace("an unpack of the server is held");
  if (kill)
    m_server->Kill();
  else
    m_server->Stop();
  CheckNoUnzipLeft(kill ? "after a SIGKILL of the server" : "after the server stopped");
  ServerGone(kill ? "a SIGKILL of the server" : "a SIGTERM of the server");
}

// Kills process `pid` (SIGKILL) at the `nth` inotify event of a kind in `mask` on a file of
// `folder` whose name begins with `prefix` (its temporary files too), seen by a thread of its own
// from construction to Stop(); `killed` says it did.
class FileStepKiller {
 public:
  FileStepKiller(const fs::path& folder, uint32_t mask, std::string prefix, int nth, pid_t pid,
                 std::atomic<bool>& killed)
      : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_fd < 0 || ::inotify_add_watch(m_fd, folder.c_str(), mask) < 0) {
      ADD_FAILURE() << "no watch on " << folder << ": " << std::strerror(errno);
      return;
    }
    m_thread = std::thread([this, mask, prefix = std::move(prefix), nth, pid, &killed] {
      int seen = 0;
      alignas(inotify_event) char buffer[4096];
      while (!m_stop) {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->len == 0 || (event->mask & mask) == 0 ||
              std::string(event->name).rfind(prefix, 0) != 0 || ++seen != nth)
            continue;
          killed = true;
          ::kill(pid, SIGKILL);
          return;
        }
      }
    });
  }
  ~FileStepKiller() { Stop(); }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The real accounts' lock-outs the locked-accounts file holds now, but for `unlocked`: a save
// replaces the file whole or not at all, so a SIGKILL at any step of the next one leaves each.
std::vector<std::string> HostileScenario::LockOutsInFile(const std::string& unlocked) const {
  std::vector<std::string> held;
  for (const auto& [name, count] : m_loginCounts)
    if (name != unlocked && count.wrong >= kLockOutAfter && LockOutInFile(name))
      held.push_back(name);
  return held;
}

// The server is SIGKILLed at one step of the write of the record of acknowledged changes or of
// the locked-accounts file: a watch on the data folder sees the n-th event of the drawn kind
// (created, written, renamed into place, removed) of a file of that name, its temporary files
// too, and kills the server there, while a change or wrong passwords make the server write it.
// No event within the move leaves the server as it was; the watch ends with the move.
void HostileScenario::KillAtFileStep() {
  static constexpr uint32_t kEvents[] = {IN_CREATE, IN_MODIFY, IN_MOVED_TO, IN_DELETE};
  static constexpr const char* kEventNames[] = {"creation", "write", "rename", "removal"};
  // Wrong passwords need the accounts of the login service.
  const bool acknowledged = Chance(50) || !m_pamReady;
  const int kind = Below(4);
  // Mostly the first event: a move writes each file about once.
  const int nth = Chance(75) ? 1 : 2;
  const std::string file = acknowledged ? "AcknowledgedTraders.lst" : "KXLockedAccounts.dat";
  m_fileStepWhat = std::string(kEventNames[kind]) + " " + std::to_string(nth) + " of " + file;
  Trace("the machine kills velmserv at the " + m_fileStepWhat);
  m_lockedBeforeStep = LockOutsInFile("");
  FileStepKiller killer(m_server->Data(), kEvents[kind], file, nth, m_server->Pid(),
                        m_fileStepKilled);
  if (acknowledged) {
    FreshInboxChange();
  } else {
    const std::string trader = kRealTraders[Below(2)];
    const char* address = kLoginDotted[Below(3)];
    for (int i = 0; i < kLockOutAfter && !m_fileStepKilled && !m_serverDown; ++i) {
      const auto sent = Clock::now();
      const int32_t code = LoginCode(trader, "wrong", address);
      CheckLoginAnswer(trader, address, code, false, sent, Clock::now());
    }
  }
  EndFileStepKill(killer);
}

// The write may follow the answers (a lock-out's save runs on a thread of its own): a kill that
// comes within 3 s ends the server, which starts again once the lock-outs that its file held
// before are checked there.
void HostileScenario::EndFileStepKill(FileStepKiller& killer) {
  WaitUntil([&] { return m_fileStepKilled.load(); }, std::chrono::seconds(3));
  killer.Stop();
  if (m_fileStepKilled) {
    WaitUntil([&] { return m_server->Ended(); }, kAnswerDeadline);
    RestartIfEnded();
  }
  m_fileStepKilled = false;
  m_lockedBeforeStep.clear();
}

// A real account is locked out at a place and the locked-accounts file holds it; then the server
// writes the file again for another place (a lock-out, or an unlock of another one) and is
// SIGKILLed at the first write of that save, which replaces the file of some ten thousand lines:
// the lock-out is in the file after the kill, at whatever point of the write it came.
void HostileScenario::KillInLockOutWrite() {
  std::vector<std::string> held;
  for (const std::string& name : LockOutsInFile(""))
    if (!m_loginCounts[name].uncertain) held.push_back(name);
  std::string kept;
  if (!held.empty()) {
    kept = held[static_cast<size_t>(Below(static_cast<int>(held.size())))];
  } else {
    kept = std::string(kRealTraders[Below(2)]) + "@" + kLoginDotted[Below(3)];
    if (!LockOutPlace(kept)) return;
  }
  // Another place: one locked out is unlocked, or one not locked out is locked out.
  std::vector<std::string> lockedElsewhere, open;
  for (const char* trader : kRealTraders)
    for (const char* address : kLoginDotted) {
      const std::string name = std::string(trader) + "@" + address;
      if (name == kept) continue;
      const auto count = m_loginCounts.find(name);
      const bool locked = count != m_loginCounts.end() && count->second.wrong >= kLockOutAfter;
      (locked ? lockedElsewhere : open).push_back(name);
    }
  const bool unlock = !lockedElsewhere.empty() && (open.empty() || Chance(30));
  const std::vector<std::string>& from = unlock ? lockedElsewhere : open;
  const std::string other = from[static_cast<size_t>(Below(static_cast<int>(from.size())))];
  m_fileStepWhat = "write 1 of KXLockedAccounts.dat";
  Trace("the machine kills velmserv at the first write of the locked-accounts file, which holds " +
        kept + ", as it " + (unlock ? "unlocks " : "locks out ") + other);
  ++m_counts["kills inside a lock-out's write"];
  m_lockedBeforeStep = LockOutsInFile(unlock ? other : "");
  FileStepKiller killer(m_server->Data(), IN_MODIFY, "KXLockedAccounts.dat", 1, m_server->Pid(),
                        m_fileStepKilled);
  if (unlock)
    UnlockPlace(other);
  else
    LockOutPlace(other);
  EndFileStepKill(killer);
}

// Wrong passwords of a real account from one address until it is locked out there and the
// locked-accounts file holds that, which a folder with room does within the answer deadline;
// false when the server ended or the lock-out was not answered.
bool HostileScenario::LockOutPlace(const std::string& name) {
  const std::string trader = name.substr(0, name.find('@'));
  const std::string address = name.substr(name.find('@') + 1);
  // A count a restart left uncertain takes up to a lock-out's wrong passwords more to be known.
  for (int i = 0; i < 2 * kLockOutAfter && !m_fileStepKilled && !m_serverDown; ++i) {
    const LoginCount& count = m_loginCounts[name];
    if (count.wrong >= kLockOutAfter && !count.uncertain) break;
    const auto sent = Clock::now();
    const int32_t code = LoginCode(trader, "wrong", address.c_str());
    CheckLoginAnswer(trader, address.c_str(), code, false, sent, Clock::now());
    if (code == 0) return false;
  }
  const LoginCount& count = m_loginCounts[name];
  if (m_serverDown || count.wrong < kLockOutAfter || count.uncertain) return false;
  // A server that ends meanwhile (the move's own kill) writes nothing more.
  const bool written =
      WaitUntil([&] { return LockOutInFile(name) || m_fileStepKilled || m_server->Ended(); },
                kAnswerDeadline);
  if (m_fileStepKilled || m_server->Ended()) return false;
  if (written || m_diskFull) return true;
  Violate(3,
          "the locked-accounts file lacks the lock-out of " + name + " " +
              std::to_string(kAnswerDeadline.count()) + " s after it was answered",
          "Trader:MEM1GRP" + trader);
  return false;
}

// Local programs (the process tests' session hogs) that each make sessions until one is refused,
// so that each holds its share of the pool's queues; beside them the server ends (SIGKILL or
// SIGTERM) and starts again: it starts, answers a validation (the start's probe) and a login (its
// login session is made then). Three to seven of them: the room the pool keeps for starts is
// said to hold about ten. They end within the move; once every client has gone, the pool check
// at the end finds their queues free again.
void HostileScenario::HogsBesideStart() {
#ifdef KX_SESSION_HOG_PATH
  const int n = 3 + Below(5);
  const bool kill = Chance(60);
  // They end on the stop file however the move ends.
  struct Hogs {
    kx_test::TempDir dir;
    std::vector<pid_t> pids;
    ~Hogs() { End(); }
    void End() {
      kx_test::WriteText(dir.File("stop"), "stop");
      for (size_t i = 0; i < pids.size(); ++i) {
        const kx_test::ChildEnd end = kx_test::WaitChild(pids[i]);
        EXPECT_TRUE(end.m_finished && end.m_exitCode == 0)
            << "session hog " << i << ": " << kx_test::DescribeEnd(end) << "\n"
            << kx_test::ReadText(Err(i));
      }
      pids.clear();
    }
    std::string Err(size_t i) const { return dir.File("stderr" + std::to_string(i)); }
  } hogs;
  ++m_counts["hogs beside a start"];
  std::string made;
  for (int i = 0; i < n; ++i) {
    const std::string ready = hogs.dir.File("ready" + std::to_string(i));
    hogs.pids.push_back(kx_test::SpawnProgram(
        {KX_SESSION_HOG_PATH, "--gtest_filter=SessionHogs.HogChild"},
        {"KX_HOG_READY=" + ready, "KX_HOG_STOP=" + hogs.dir.File("stop"),
         m_daemon.PortEnvironment()},
        hogs.dir.File("stdout" + std::to_string(i)), hogs.Err(static_cast<size_t>(i))));
    std::string text;
    ASSERT_TRUE(
        WaitUntil([&] { return fs::exists(ready) && !(text = kx_test::ReadText(ready)).empty(); },
                  kx_test::kChildDeadline))
        << kx_test::ReadText(hogs.Err(static_cast<size_t>(i)));
    made += " " + text.substr(0, text.find(' '));
  }
  Trace(std::to_string(n) + " local processes hold their share of the pool's queues (sessions" +
        made + "), and velmserv starts again beside them");
  EndServer(kill);
  StartServerAgain();
  if (::testing::Test::HasFatalFailure()) {
    Broken(4, "the server does not start and answer beside " + std::to_string(n) +
                  " local processes holding their share of the pool's queues (sessions" + made +
                  ")");
    return;
  }
  if (m_pamReady) LoginRight();
  hogs.End();
#else
  Trace("no session hogs in this build");
#endif
}

// The server is stopped (SIGSTOP) for a few seconds just after a login or an unlock went, and
// goes on (SIGCONT): the answer comes after it, and the login's rules hold as ever.
void HostileScenario::StopDuringLogin() {
  m_pauseAfterSend = std::chrono::milliseconds(1500 + Below(2500));
  ++m_counts["server stops during a login"];
  if (AnyLockOut() && Chance(40))
    LoginUnlock();
  else if (Chance(60))
    LoginWrong();
  else
    LoginRight();
  m_pauseAfterSend = std::chrono::milliseconds(0);
}

void HostileScenario::PauseIfAsked() {
  if (m_pauseAfterSend.count() == 0 || m_serverDown) return;
  Trace("velmserv stopped for " + std::to_string(m_pauseAfterSend.count()) + " ms");
  ::kill(m_server->Pid(), SIGSTOP);
  std::this_thread::sleep_for(m_pauseAfterSend);
  ::kill(m_server->Pid(), SIGCONT);
  m_pauseAfterSend = std::chrono::milliseconds(0);
}

// The server ended: the clients know nothing of it and go on as they were. Counts below the
// lock-out live in memory only; the next start loads the lock-outs that the file holds now, the
// process being gone: one whose save met the full folder or the kill is lost, and an unlock not
// saved is undone.
void HostileScenario::ServerGone(const std::string& what) {
  m_serverDown = true;
  for (AdminClient& client : m_clients) {
    for (const auto& train : client.open) train->notes += "; " + what + " after its START";
    for (const auto& train : client.window) train->notes += "; " + what + " after its START";
  }
  for (auto& [name, count] : m_loginCounts)
    if ((count.wrong > 0 && count.wrong < kLockOutAfter) ||
        (count.wrong >= kLockOutAfter) != LockOutInFile(name))
      count.uncertain = true;
}

void HostileScenario::StartServerAgain() {
  Trace("velmserv starts");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  m_serverDown = false;
  m_descriptorsAtStart = kx_test::OpenDescriptors(m_server->Pid());
}

// A server that killed itself inside a commit is started again, as its supervisor would; true
// when it had.
bool HostileScenario::RestartIfEnded() {
  if (m_serverDown || !m_server->Ended()) return false;
  const kx_test::ChildEnd end = m_server->Wait();
  if (m_fileStepKilled) {
    // The machine's SIGKILL at a step of a file's write, which the move's own sends met.
    m_fileStepKilled = false;
    Trace("velmserv was killed at its step of " + m_fileStepWhat);
    ++m_counts["SIGKILLs at a file step"];
    for (const std::string& name : m_lockedBeforeStep)
      if (!LockOutInFile(name))
        Violate(3,
                "the lock-out of " + name + ", in the locked-accounts file before, is lost by " +
                    "a SIGKILL at the " + m_fileStepWhat,
                "Trader:MEM1GRP" + name.substr(0, name.find('@')));
    m_lockedBeforeStep.clear();
    CheckNoUnzipLeft("after a SIGKILL of the server");
    ServerGone("a SIGKILL of the server at a file step");
  } else {
    Trace("velmserv killed itself inside the commit of a change (signal " +
          std::to_string(end.m_signal) + ")");
    ++m_counts["kills inside a commit"];
    CheckNoUnzipLeft("after the server killed itself");
    ServerGone("the server's kill inside a commit");
  }
  // A login it had not answered yet (one of a flood) is never answered.
  if (m_login) m_login->ForgetUnanswered();
  StartServerAgain();
  return true;
}

void HostileScenario::FillDisk() {
  Trace("the data folder fills");
  m_diskFull = m_disk->Fill();
}

// Full but for a few KiB: room for a received archive, not for its unpacked copy beside it.
void HostileScenario::FillDiskButALittle() {
  static constexpr uintmax_t kRoomKiB[] = {8, 16, 32, 64};
  const uintmax_t room = kRoomKiB[Below(4)];
  Trace("the data folder fills but for " + std::to_string(room) + " KiB");
  m_diskFull = m_disk->Fill();
  const fs::path filler = m_server->Data() / "filler";
  std::error_code ec;
  const uintmax_t size = fs::file_size(filler, ec);
  if (!ec) fs::resize_file(filler, size > room * 1024 ? size - room * 1024 : 0, ec);
}

void HostileScenario::FreeDisk() {
  Trace("the data folder has space again");
  m_disk->Free();
  m_diskFull = false;
  // A lock-out or unlock that met the full folder is written at the save thread's next try.
  for (const auto& entry : m_loginCounts) {
    // Named, not a structured binding: clang 14 cannot capture a binding in the lambda.
    const std::string& name = entry.first;
    const LoginCount& count = entry.second;
    const bool locked = count.wrong >= kLockOutAfter;
    if (count.uncertain ||
        WaitUntil([&] { return LockOutInFile(name) == locked; }, kAnswerDeadline))
      continue;
    Violate(3,
            "the locked-accounts file " + std::string(locked ? "lacks" : "still holds") +
                " the lock-out of " + name + " once the folder has room",
            "Trader:MEM1GRP" + name.substr(0, name.find('@')));
  }
}

void HostileScenario::HoldUnzip() {
  Trace("unzip is held");
  kx_test::WriteText(m_programs.File("hold"), "");
  m_unzipHeld = true;
}

void HostileScenario::ReleaseUnzip() {
  Trace("unzip is released");
  fs::remove(m_programs.File("hold"));
  m_unzipHeld = false;
}

void HostileScenario::Run() {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  if (!RunSteps(*this, MovesOf(m_moves), [this] {
        RestartIfEnded();
        if (static_cast<int>(m_steadyDraws() % 100) < kSteadyPercent) SteadyChange();
        CheckDisk();
        CheckServing();
      }))
    return;
  FinalChecks();
  kx_hostile_test::ReportEnd("", m_seed, m_steps, m_counts, m_brokenInvariants, m_moves);
}

// A fixed seed and the table of moves it runs.
struct FixedSeed {
  uint64_t seed;
  int moves;
};

void PrintTo(const FixedSeed& fixed, std::ostream* out) {
  *out << "seed " << fixed.seed << " of moves " << fixed.moves;
}

class Hostile : public ::testing::TestWithParam<FixedSeed> {};

TEST_P(Hostile, Scenario) {
  KX_SKIP_UNDER_SANITIZERS("PAM opens pam_wrapper's preloaded modules with RTLD_DEEPBIND");
  HostileScenario scenario(GetParam().seed, kx_hostile_test::StepsFromEnvironment(80),
                           GetParam().moves);
  scenario.Run();
}

// The seeds of one table of moves.
std::vector<FixedSeed> SeedsOf(int moves, std::initializer_list<uint64_t> seeds) {
  std::vector<FixedSeed> fixed;
  for (const uint64_t seed : seeds) fixed.push_back({seed, moves});
  return fixed;
}

// The fixed seeds: each one that ever found a fault stays here, with what it found: 5 a train
// cut by a stall answered success, a real account's count given way to made-up accounts; 7 an
// unzip outliving a SIGKILL of its server; 8 a client whose START was ignored answered success;
// 9 a change whose refused trader was forgotten at the client's next START answered success;
// 17 an archive refused for this server's full disk never fetched again; 24 and 29 a peer's
// archive requested before a change installed over it after its acknowledgement; 1694368233 a
// small archive's unzip that could not write files of its own within the archive's listed bytes
// (status 1) taken as the archive's verdict, so that archive was never fetched again; 991959895 a
// lock-out made while the folder was full never written once it had room, lost at a SIGKILL;
// 167106547 and 1750637857 an unlock sent as soon as the third rejection was answered, undone by
// the lock-out's own announcement reaching the server after it.
// Others found faults of this fixture: 3292646598, 3487867560 and 3966122598 a lock-out that a
// restart forgot because the file did not hold it yet (its save met the full folder, made while
// full or just before the folder filled; a SIGKILL came between the answer and the save), taken for
// a lock-out lost by the server; 2931281898 the day's audit log left empty by the full folder,
// taken for a partial file. Every seed with a flood also found the pool's free entries short
// after it: they were free records that the record allocators keep, which the pool check counts
// as the pool's own.
// 531714717 and 1853794197 failed once in a soak when the server binary was relinked while they
// started it; they pass on the built tree and stay as regressions.
// Seeds that failed until the server failed its answers closed after a start and a daemon's
// reconnection, and left another client's open change to its own validation; each with the line
// it failed with on the tree before those mends: 2991610590: "validation of 10.0.0.12 answered
// success, but HC1T1 holds '', not its train BOv000009; part of it was sent during a flood; a
// SIGKILL of the server after its START" (step 72); 756699943: "validation of 10.0.0.12 answered
// success while its train BOv000002 of HC1T2 was open past its BEGIN; ... a validation of
// 10.0.0.13 came while it was open; the server's kill inside a commit after its START" and
// "validation of 10.0.0.12 answered success, but HC1T1 holds ''" (step 23); 538222354, a whole
// train sent while the server was down: "validation of 10.0.0.11 answered success after the
// refused train BOv000002 of HC0T2; message 0 went while the server was down; ..." (step 46).
// 3562107633, 2410910461 and 648168435 found the pool one or two entries short once every client
// had gone: entries this test process itself holds as a client (the daemon's subject records of
// its subjects, its statistics blocks), which the count now leaves to it.
// 1807662447 found this fixture waiting for a login answer that went with the server when it
// killed itself inside a commit during a flood of logins: every later login read as unanswered.
// 4291168951 found the pool one buffer short in about one run of three under load: a buffer cut
// into the daemon's records of the subjects this test process still holds, none of which an
// allocator kept, counted neither free nor kept; the count now tells each buffer free, holding
// kept records, holding records in use, or lost.
// The fixed seeds above run the first table of moves. The seeds of the second reach its moves:
// 22 two pairs of traders that break the credit rule, each answered the rule twice, a case twin
// and a client with a fresh reply subject for each of its changes; 23 three case twins of stored
// traders, among them the steady and the fresh client's. The seed of the third reaches its
// moves: 2523806493 SIGKILLs inside two saves of the locked-accounts file that hold a real
// account's lock-out, one for another lock-out and one for an unlock, a validation whose answer
// is lost sent again after a restart, and five local programs holding their share of the pool's
// queues beside a start.
std::vector<FixedSeed> FixedSeeds() {
  // clang-format off
  std::vector<FixedSeed> seeds = SeedsOf(1, {5, 7, 8, 9, 17, 24, 29, 1694368233, 2931281898,
      3292646598, 3487867560, 3966122598, 991959895, 167106547, 1750637857, 3815711870, 531714717,
      1853794197, 2991610590, 756699943, 538222354, 3562107633, 2410910461, 648168435, 1807662447,
      4291168951});
  // clang-format on
  for (const FixedSeed& seed : SeedsOf(2, {22, 23})) seeds.push_back(seed);
  for (const FixedSeed& seed : SeedsOf(3, {2523806493})) seeds.push_back(seed);
  return seeds;
}

INSTANTIATE_TEST_SUITE_P(Seeds, Hostile, ::testing::ValuesIn(FixedSeeds()),
                         [](const ::testing::TestParamInfo<FixedSeed>& info) {
                           return "seed_" + std::to_string(info.param.seed) +
                                  (info.param.moves == 1
                                       ? std::string()
                                       : "_moves" + std::to_string(info.param.moves));
                         });

// A seed of the soak run (HOSTILE_SEED), with the newest table of moves unless HOSTILE_MOVES
// names an older one; run by scripts/hostile-soak.
TEST(HostileSoak, DISABLED_SeedFromEnvironment) {
  const std::optional<uint64_t> seed = kx_hostile_test::SeedFromEnvironment();
  if (!seed) GTEST_SKIP() << "HOSTILE_SEED is not set";
  const int version = kx_hostile_test::MovesFromEnvironment(kNewestMoves);
  ASSERT_TRUE(version >= 1 && version <= kNewestMoves)
      << "HOSTILE_MOVES names no table of moves (1 to " << kNewestMoves << ")";
  HostileScenario scenario(*seed, kx_hostile_test::StepsFromEnvironment(80), version);
  scenario.Run();
}

}  // namespace
