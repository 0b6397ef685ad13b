#include "server/risk_file_unpack.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "server/handler_support.h"
#include "server/module_calls.h"
#include "server/peer_table.h"
#include "server/receive_loop_work.h"
#include "server/risk_file_transfer.h"
#include "server/trader_limit_peers.h"

namespace kx_server_ns {
namespace {

using kx_log::kSeverityInfo;
using kx_log::kSeverityWarning;

// How many refused archives are remembered; the oldest goes first.
constexpr size_t kRememberedRefusals = 64;

// A refused archive: the source that served it and the counter it was asked at; for one refused
// as older than that counter, the counter its list carried (otherwise -1).
struct RefusedArchive {
  uint32_t address = 0;
  std::string inbox;
  int32_t counter = 0;
  int32_t listCounter = -1;
  bool Names(uint32_t a, const std::string& i, int32_t c) const {
    return address == a && inbox == i && counter == c;
  }
};

struct UnpackState {
  std::mutex lock;
  std::thread worker;
  // From the start of an unpack until its archive is taken or refused.
  bool pending = false;
  // The worker has left its result in `unpacked`.
  bool finished = false;
  // The line saying the archive waits for a client's change was written.
  bool keptLogged = false;
  std::string archive;
  RiskFileSource source;
  UnpackedRiskFiles unpacked;
  std::deque<RefusedArchive> refused;
  std::atomic<bool> stop{false};
};

// Never destroyed: an unpack may still run while the process exits.
UnpackState& State() {
  static UnpackState* state = new UnpackState;
  return *state;
}

// The archive and its folder go and the receive lock is given back (under the state's lock).
void EndUnpack(UnpackState& s) {
  s.unpacked.Discard();
  std::error_code ec;
  std::filesystem::remove(s.archive, ec);
  s.pending = false;
  s.finished = false;
  s.keptLogged = false;
  s.archive.clear();
  s.unpacked = {};
  RiskFileLock::Instance().UnlockReceiving();
}

// Keeps: a source whose archive was refused at a counter is not asked for it again. Bound:
// kRememberedRefusals entries; past it the oldest goes and its source may be asked once more. A
// sender rotating inboxes under a peer's address gets one entry, and costs one fetch, per inbox:
// at most one fetch per resync, as any peer ahead.
void Remember(UnpackState& s, const RiskFileSource& source, int32_t listCounter = -1) {
  for (const RefusedArchive& known : s.refused)
    if (known.Names(source.address, source.inbox, source.counter)) return;
  if (s.refused.size() >= kRememberedRefusals) s.refused.pop_front();
  s.refused.push_back({source.address, source.inbox, source.counter, listCounter});
}

// Takes the checked files now (under the state's lock, on the receive loop), unless a change was
// stored here since the archive was asked for: the archive does not hold it, and taking it would
// undo an acknowledged change. Every stored change raises the update counter, so the counter
// of the request tells. The archive is then dropped, not refused: the next resync fetches afresh.
void Apply(UnpackState& s) {
  const int32_t own = module_calls::TLGetUpdateCounter();
  if (own != s.source.ownCounter) {
    kx_log::GetMainLog().Log(kSeverityInfo, 10136990,
                             "Risk files of %s not loaded: changes were stored here since they "
                             "were asked for (update count %d then, %d now)",
                             s.archive.c_str(), s.source.ownCounter, own);
  } else if (InstallRiskFiles(s.unpacked, s.source.address)) {
    NoteRiskFilesCompared(s.source.address);
  }
  EndUnpack(s);
}

// Traders named in a fork's lines; the rest are counted.
constexpr size_t kForkTradersNamed = 20;

// Says whether the peer's files, asked for at an update count equal to this server's, hold what
// this server holds. Two servers that took different changes while the other was down reach the
// same count with different files, which no resync by counters ever notices; both say so, as
// each compares the other's files, and neither takes anything.
void Compare(UnpackState& s) {
  const std::string peer = DottedAddress(s.source.address);
  const int32_t own = module_calls::TLGetUpdateCounter();
  if (own != s.source.ownCounter || s.unpacked.listCounter != own) {
    kx_log::GetMainLog().Log(kSeverityInfo, 10137152,
                             "Risk files of VS %s not compared: update count %d in them, %d here",
                             peer.c_str(), s.unpacked.listCounter, own);
    return;
  }
  NoteRiskFilesCompared(s.source.address);
  const std::vector<std::string> differ = DifferingTraders(s.unpacked);
  if (differ.empty()) {
    kx_log::GetMainLog().Log(kSeverityInfo, 10137153,
                             "Risk data of VS %s matches this server's at update count %d",
                             peer.c_str(), own);
    return;
  }
  std::string names;
  for (size_t i = 0; i < differ.size() && i < kForkTradersNamed; ++i)
    names += (i == 0 ? "" : ", ") + kx_log::EscapeControlBytes(differ[i]);
  if (differ.size() > kForkTradersNamed)
    names += " and " + std::to_string(differ.size() - kForkTradersNamed) + " more";
  static constexpr const char* kText =
      "Risk data of VS %s differs from this server's at the same update count %d: traders %s";
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10137154, kText, peer.c_str(), own,
                                 names.c_str());
  kx_log::GetMainLog().Log(kx_log::kSeverityError, 10137155, kText, peer.c_str(), own,
                           names.c_str());
}

// The worker has ended once it has left its result (it only returns after that).
void JoinWorker(UnpackState& s, std::unique_lock<std::mutex>& lock) {
  if (!s.worker.joinable()) return;
  std::thread worker = std::move(s.worker);
  lock.unlock();
  worker.join();
  lock.lock();
}

void Unpack(std::string archive) {
  UnpackState& s = State();
  UnpackedRiskFiles result = UnpackRiskFiles(archive, kMaxUnpackedBytes, kMaxArchiveMembers,
                                             [&s] { return !s.stop.load(); });
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.unpacked = std::move(result);
    s.finished = true;
  }
  // The post only hastens the take: the watchdog's tick takes a finished unpack too, so a post
  // that is lost delays the archive by one tick (7 s) and never keeps the receive lock.
  if (!PostToReceiveLoop(&ApplyKeptRiskFiles))
    kx_log::GetDefaultLogger().Log(kSeverityWarning, 10136973,
                                   "Risk files of %s wait for the next watchdog tick: the receive "
                                   "loop took no message",
                                   archive.c_str());
}

}  // namespace

bool StartRiskFileUnpack(const std::string& archive, const RiskFileSource& source) {
  UnpackState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  s.pending = true;
  s.finished = false;
  s.archive = archive;
  s.source = source;
  s.unpacked = {};
  try {
    s.worker = std::thread(&Unpack, archive);
  } catch (const std::system_error& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10136974,
                                   "Could not unzip %s: no thread, %s", archive.c_str(), e.what());
    EndUnpack(s);
    return false;
  }
  return true;
}

void ClientChangeEnded() {
  UnpackState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.lock);
    if (!s.pending) return;
  }
  // After the handler that ended the change has returned; the watchdog's tick does it as well.
  (void)PostToReceiveLoop(&ApplyKeptRiskFiles);
}

void ApplyKeptRiskFiles() {
  UnpackState& s = State();
  std::unique_lock<std::mutex> lock(s.lock);
  if (!s.pending || !s.finished) return;
  JoinWorker(s, lock);
  if (!s.pending || !s.finished) return;
  if (!s.unpacked.ok) {
    if (s.unpacked.refused) Remember(s, s.source);
    EndUnpack(s);
    return;
  }
  // An archive whose list is older than advertised is still taken when it is newer than this
  // server was when it asked; otherwise it is refused, and remembered with its list's counter
  // (see ForgetOutrunRiskFileRefusals).
  if (s.unpacked.listCounter < s.source.counter && s.unpacked.listCounter <= s.source.ownCounter) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10136903,
                                   "Refused the risk files archive %s: its traders list carries "
                                   "update count %d, %d advertised",
                                   s.archive.c_str(), s.unpacked.listCounter, s.source.counter);
    kx_log::GetMainLog().Log(kSeverityInfo, 10136905,
                             "Refused the risk files archive %s: its traders list carries update "
                             "count %d, %d advertised",
                             s.archive.c_str(), s.unpacked.listCounter, s.source.counter);
    Remember(s, s.source, s.unpacked.listCounter);
    EndUnpack(s);
    return;
  }
  // Loading now would replace the trader of a client's change half-way: the records before the
  // load would be gone and those after applied to the peer's trader.
  if (ClientChangeInProgress()) {
    if (!s.keptLogged)
      kx_log::GetMainLog().Log(kSeverityInfo, 10136954,
                               "Risk files of %s kept until the client's limit change has ended",
                               s.archive.c_str());
    s.keptLogged = true;
    return;
  }
  if (s.source.compareOnly) {
    Compare(s);
    EndUnpack(s);
    return;
  }
  Apply(s);
}

void RememberRefusedRiskFiles(const RiskFileSource& source) {
  UnpackState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  Remember(s, source);
}

bool RiskFilesRefused(uint32_t address, const std::string& inbox, int32_t counter) {
  UnpackState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  return std::any_of(s.refused.begin(), s.refused.end(), [&](const RefusedArchive& known) {
    return known.Names(address, inbox, counter);
  });
}

void ForgetOutrunRiskFileRefusals(uint32_t address, const std::string& inbox, int32_t counter) {
  UnpackState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  std::erase_if(s.refused, [&](const RefusedArchive& known) {
    // Only refusals of a list older than advertised carry a list counter (0 or more): a status
    // advertising -1 (0xFFFFFFFF) must not forget the others.
    return known.listCounter >= 0 && known.address == address && known.inbox == inbox &&
           known.listCounter == counter;
  });
}

bool RiskFileUnpackPending() {
  UnpackState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  return s.pending;
}

void StopRiskFileUnpack() {
  UnpackState& s = State();
  s.stop = true;
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    worker = std::move(s.worker);
  }
  if (worker.joinable()) worker.join();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.pending) EndUnpack(s);
  s.stop = false;
}

void ForgetRefusedRiskFiles() {
  UnpackState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  s.refused.clear();
}

}  // namespace kx_server_ns
