// Pieces the hostile scenarios share: what may be on disk for a trader, the tag of the train a
// risk file holds, the processes naming a folder, and a data folder's risk content.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kx_velmserv_test {
class ScriptedClient;
}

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
// from the client at `address`. Exceptions of the sends pass through.
inline constexpr int kTrainMessages = 9;
void SendTrainMessage(kx_velmserv_test::ScriptedClient& client, const TrainTags& train, int index,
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

// Processes whose command line names `part` (this process aside).
std::vector<pid_t> ProcessesNaming(const std::string& part);

// Dotted text of an address in network byte order.
std::string Dotted(uint32_t address);

// The number of steps HOSTILE_STEPS names, else `fallback`.
int StepsFromEnvironment(int fallback);

// Prints a scenario's figures (actions by move, kills, checks) after `label` and the seed, and
// fails the test, naming the seed to replay, when it broke any of the invariants `broken`.
void ReportEnd(const char* label, uint64_t seed, int steps,
               const std::map<std::string, int>& counts, const std::set<int>& broken);

// A risk file's bytes with the stamp of its last change (the credit limit's date and time)
// cleared: each server stamps a change it takes from a client with its own clock, so two servers
// that each took the same change hold files equal but for that stamp. Bytes that do not decode
// as a risk file come back as they are.
std::string WithoutChangeStamp(const std::string& text);

// The risk files (without their change stamps) and the traders list of a data folder, by name.
std::map<std::string, std::string> RiskContent(const std::filesystem::path& data);

}  // namespace kx_hostile_test
