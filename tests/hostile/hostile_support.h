// Pieces the hostile scenarios share: their seeded draws, steps and administration clients, what
// may be on disk for a trader, the tag of the train a risk file holds, the processes naming a
// folder, a data folder's risk content, and the bounds of what a run leaves behind.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/pool_counts.h"

namespace kx_velmserv_test {
class ScriptedClient;
class Subscriber;
}  // namespace kx_velmserv_test

namespace kx_hostile_test {

// One trader's change train from an administration client: its trader and the tags that mark
// its content, found on disk only if the train was stored.
struct TrainTags {
  std::string key, member, group, trader;
  std::string bof, account;  // the back-office account "BOv<n>" and the account "A<n>"
  bool good = true;          // its records name its own trader
};

// The nine messages of one trader's train are START, BEGIN, the account list with one account,
// the product list and the END naming the server at `server`; sends message `index` of them
// from the client at `address`, its START under the user name `user`. Exceptions of the sends
// pass through.
inline constexpr int kTrainMessages = 9;
void SendTrainMessage(kx_velmserv_test::ScriptedClient& client, const TrainTags& train, int index,
                      uint32_t address, uint32_t server, const char* user = "alice");

// A deletion of trader `key` from the administration client at `address`; the server at
// `server` passes it on to the administration clients. Exceptions of the send pass through.
void SendDeletion(kx_velmserv_test::ScriptedClient& client, const std::string& key,
                  uint32_t address, uint32_t server);

// A row of a scenario's table of moves: the actor, the move, its weight, when it may be chosen,
// what it does, and what it tells the oracle.
template <typename Scenario>
struct Move {
  const char* actor;
  const char* name;
  int weight;
  bool (Scenario::*precondition)();
  void (Scenario::*run)();
  const char* records;
};

// The move a draw picks among those whose precondition holds, by weight: `below(n)` draws a
// number below n. A move is a row of a scenario's table with `weight` and `precondition`.
template <typename Scenario, typename Move>
const Move* PickMove(Scenario& scenario, const std::vector<Move>& moves,
                     const std::function<int(int)>& below) {
  int total = 0;
  std::vector<const Move*> eligible;
  for (const Move& move : moves)
    if ((scenario.*move.precondition)()) {
      eligible.push_back(&move);
      total += move.weight;
    }
  int pick = below(total);
  for (const Move* move : eligible) {
    if (pick < move->weight) return move;
    pick -= move->weight;
  }
  return eligible.back();
}

// What may be on disk for one trader of an administration client.
struct TraderExpectation {
  std::optional<std::string> acked;  // the tag of the last acknowledged train
  std::set<std::string> allowed;     // tags of trains that may be stored
  bool absentAllowed = true;
};

// The tag of the train on disk for trader `key` in `data` ("" when absent): its back-office
// account "BOv<n>", which a whole train stores beside its account "A<n>"; "?" for a file holding
// no tag, "?BOv<n>" for one holding part of its train.
std::string StoredTag(const std::filesystem::path& data, const std::string& key);

// The traders the traders list in `data` names, by key (not its dated backups: a deletion keeps
// the list before it there).
std::set<std::string> ListedTraders(const std::filesystem::path& data);

// Processes whose command line names `part` (this process aside).
std::vector<pid_t> ProcessesNaming(const std::string& part);

// The received archives and unpack folders in a data folder, by name.
std::vector<std::string> ReceivedFiles(const std::filesystem::path& data);

// The seed HOSTILE_SEED names, if it is set.
std::optional<uint64_t> SeedFromEnvironment();

// The number of steps HOSTILE_STEPS names, else `fallback`.
int StepsFromEnvironment(int fallback);

// The version of a scenario's table of moves HOSTILE_MOVES names, else `newest`. Rows added to a
// table change every seed's draws: a table that grows keeps its earlier versions, which the seeds
// found with them replay, while fresh seeds take the newest.
int MovesFromEnvironment(int newest);

// The addresses of the three administration clients.
inline constexpr const char* kAdminDotted[] = {"10.0.0.11", "10.0.0.12", "10.0.0.13"};

// The server's answers for the administration client at `address` heard by `subscriber` on
// "KXQEL.VS.VQ.0": the status of each stored trader and the copy of each stored deletion that
// named the server.
size_t ServerAnswersFor(kx_velmserv_test::Subscriber& subscriber, uint32_t address);

// A client that names the server in each END and deletion waits for its answer to each before it
// sends its next START or deletion (the server takes such a client at its word after a time it
// heard nothing): the answers it still awaits, counted from where they stood at the first of them,
// until they come or a validation is answered.
class AnswersAwaited {
 public:
  // An END or deletion naming the server goes, the answers standing at `count` just before.
  void Sent(size_t count);
  // A validation of the client was answered: what it awaited is answered there.
  void Validated() { m_before.reset(); }
  // Whether the client may send a START or deletion: every answer it awaits has come, waiting up
  // to `wait` for them while `count` tells how many stand.
  bool Clear(const std::function<size_t()>& count, std::chrono::milliseconds wait);

 private:
  std::optional<size_t> m_before;
  size_t m_awaited = 0;
};

// What an administration client of either scenario keeps: its address, the messages of its
// planned trains not yet sent, its trains started and not ended, the traders it ever changed, and
// the server's answers it awaits.
template <typename Train>
struct AdminClientBase {
  uint32_t address = 0;
  std::deque<std::function<void()>> queue;
  std::vector<std::shared_ptr<Train>> open;  // started, END not sent
  std::vector<std::string> keys;             // traders it ever changed
  int trainsPlanned = 0;
  AnswersAwaited awaited;

  // The trader of a steady client's next change: one it changed before, a draw in three (a draw
  // of `draws` picks which), else a new one, "S" and its count.
  std::string NextSteadyTrader(std::mt19937_64& draws) {
    if (!keys.empty() && draws() % 3 == 0) return keys[draws() % keys.size()].substr(3);
    return "S" + std::to_string(++trainsPlanned);
  }
};

// What both scenarios keep and how they draw: the seed, whose generator makes every random choice
// in the order the steps ask for them (so a seed replays its choices), the step, the figures and
// broken invariants, three administration clients and what may be on disk for their traders.
template <typename Client>
class ScenarioBase {
 public:
  virtual ~ScenarioBase() = default;

 protected:
  ScenarioBase(uint64_t seed, int steps) : m_seed(seed), m_steps(steps), m_random(seed) {}

  // Prints a line of the step log.
  virtual void Trace(const std::string& line) = 0;

  // Records and reports a broken invariant.
  void Broken(int invariant, const std::string& what) {
    m_brokenInvariants.insert(invariant);
    ++m_counts["violations"];
    ADD_FAILURE() << "seed " << m_seed << " step " << m_step << " invariant " << invariant << ": "
                  << what;
    Trace("VIOLATION of invariant " + std::to_string(invariant) + ": " + what);
  }

  int Below(int n) { return static_cast<int>(m_random() % static_cast<uint64_t>(n)); }
  bool Chance(int percent) { return Below(100) < percent; }

  bool AnyIdleClient() {
    return std::any_of(std::begin(m_clients), std::end(m_clients),
                       [](const Client& c) { return c.queue.empty(); });
  }
  bool AnyQueuedClient() {
    return std::any_of(std::begin(m_clients), std::end(m_clients),
                       [](const Client& c) { return !c.queue.empty(); });
  }
  bool AnyOpenTrain() {
    return std::any_of(std::begin(m_clients), std::end(m_clients),
                       [](const Client& c) { return !c.open.empty(); });
  }
  bool Always() { return true; }

  // One of the clients for which `holds` is true, by one draw; one of them must hold.
  int DrawClient(bool (*holds)(const Client&)) {
    std::vector<int> which;
    for (int i = 0; i < 3; ++i)
      if (holds(m_clients[i])) which.push_back(i);
    return which[static_cast<size_t>(Below(static_cast<int>(which.size())))];
  }

  // Runs the client's next planned message.
  void SendNext(Client& client) {
    std::function<void()> next = std::move(client.queue.front());
    client.queue.pop_front();
    next();
    ++m_counts["admin messages"];
  }

  // Runs up to `n` of the client's planned messages.
  void SendFrom(Client& client, int n) {
    Trace("admin " + std::string(kAdminDotted[&client - m_clients]) + " sends " +
          std::to_string(n));
    for (int i = 0; i < n && !client.queue.empty(); ++i) SendNext(client);
  }

  // The client that validates at a random point, by one draw.
  Client& DrawValidating() {
    Client& client = m_clients[Below(3)];
    Trace("admin " + std::string(kAdminDotted[&client - m_clients]) +
          " validates at a random point");
    return client;
  }

  // A client with a train open, by one draw, that vanishes: its planned and unended trains are
  // cut, never stored.
  Client& DrawVanishing() {
    Client& client = m_clients[DrawClient([](const Client& c) { return !c.open.empty(); })];
    Trace("admin " + std::string(kAdminDotted[&client - m_clients]) + " vanishes mid-train");
    client.queue.clear();
    client.open.clear();
    return client;
  }

  // Draws a new train of client `c`: a trader the client changed before (40 %) or a new one, a
  // tag of its own, and records that name another trader (20 %). Returns its entry of the plan.
  // Its draws come in this order, which the replay of a seed relies on.
  std::string DrawTrain(TrainTags& train, int c) {
    Client& client = m_clients[c];
    train.member = "H";
    train.group = "C" + std::to_string(c);
    if (!client.keys.empty() && Chance(40))
      train.trader =
          client.keys[static_cast<size_t>(Below(static_cast<int>(client.keys.size())))].substr(3);
    else
      train.trader = "T" + std::to_string(++client.trainsPlanned);
    train.key = train.member + train.group + train.trader;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%06d", ++m_trainTag);
    train.bof = std::string("BOv") + tag;
    train.account = std::string("A") + tag;
    train.good = !Chance(20);
    if (std::find(client.keys.begin(), client.keys.end(), train.key) == client.keys.end())
      client.keys.push_back(train.key);
    m_traders.try_emplace(train.key);
    return " " + train.key + (train.good ? "" : "(other trader's records)") + "=" + train.bof;
  }

  // The steps: each runs the move a draw picks from `moves`, then `afterEach`. False once a fatal
  // failure ends the scenario.
  template <typename Scenario>
  bool RunSteps(Scenario& scenario, const std::vector<Move<Scenario>>& moves,
                const std::function<void()>& afterEach) {
    for (m_step = 0; m_step < m_steps; ++m_step) {
      const Move<Scenario>* chosen = PickMove(scenario, moves, [this](int n) { return Below(n); });
      ++m_counts[std::string(chosen->actor) + " " + chosen->name];
      (scenario.*chosen->run)();
      if (::testing::Test::HasFatalFailure()) return false;
      afterEach();
    }
    return true;
  }

  uint64_t m_seed;
  int m_steps;
  int m_step = -1;
  std::mt19937_64 m_random;
  std::set<int> m_brokenInvariants;
  std::map<std::string, int> m_counts;  // actions by move, kills, checks
  Client m_clients[3];
  std::map<std::string, TraderExpectation> m_traders;
  int m_trainTag = 0;
};

// Prints a scenario's figures (actions by move, kills, checks) after `label` and the seed, and
// fails the test, naming the seed to replay, when it broke any of the invariants `broken`; with
// the version of its table of moves when `moves` names one (0: the scenario has one table).
void ReportEnd(const char* label, uint64_t seed, int steps,
               const std::map<std::string, int>& counts, const std::set<int>& broken,
               int moves = 0);

// A risk file's bytes with the stamp of its last change (the credit limit's date and time)
// cleared: each server stamps a change it takes from a client with its own clock, so two servers
// that each took the same change hold files equal but for that stamp. Bytes that do not decode
// as a risk file come back as they are.
std::string WithoutChangeStamp(const std::string& text);

// The traders list of a data folder (its traders in order) and the risk files (without their
// change stamps) of the traders it names, by name: a deleted trader's file stays in the folder
// until the server's next start or install of a peer's files moves it away.
std::map<std::string, std::string> RiskContent(const std::filesystem::path& data);

// The server's open descriptors but for its log files, which its loggers open at their first line
// of a day and keep.
size_t DescriptorsBeyondLogs(pid_t pid, const std::filesystem::path& logs);

// Invariant 5's bounds on a quiet server: its descriptors beyond its logs back to
// `descriptorsSettled`, the lowest count seen settled since its first settled start (up to 30 s
// for those of work under way to close; work under way at that start, such as a peer's first
// archive, may have counted there, so a lower count becomes the figure), and its resident memory
// within 32 MiB of `residentSettled` KiB, its first settled figure (not under the sanitizers, whose
// quarantine holds freed memory). What it breaks, a text each.
std::vector<std::string> ServerNotSettled(pid_t pid, const std::filesystem::path& logs,
                                          size_t& descriptorsSettled, size_t residentSettled);

// Once every client of the pool has gone: waits up to 30 s for every entry but the few this test
// process itself holds as a client to come back to `start` (the free records that the record
// allocators keep for reuse count as free entries) and for every buffer to be free or to hold
// records in use (kept by an allocator, or held by this process, which stays a client: a buffer
// cut into its own records is not lost), and checks that no allocator keeps more than its limit.
// What stays wrong, a text each.
std::vector<std::string> PoolNotBack(const std::string& poolName, const kx_test::PoolCounts& start);

}  // namespace kx_hostile_test
