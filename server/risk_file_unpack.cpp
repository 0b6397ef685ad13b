#include "server/risk_file_unpack.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/logger.h"
#include "server/module_calls.h"
#include "server/receive_loop_work.h"
#include "server/risk_file_transfer.h"
#include "server/trader_limit_peers.h"

namespace kx_server_ns {
namespace {

using kx_log::kSeverityInfo;
using kx_log::kSeverityWarning;

// How many refused archives are remembered; the oldest goes first.
constexpr size_t kRememberedRefusals = 64;

struct UnpackState {
  std::mutex lock;
  std::thread worker;
  // From the start of an unpack until its archive is taken or refused.
  bool pending = false;
  // The worker has left its result in `unpacked`.
  bool finished = false;
  std::string archive;
  RiskFileSource source;
  UnpackedRiskFiles unpacked;
  std::deque<std::pair<uint32_t, int32_t>> refused;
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
  s.archive.clear();
  s.unpacked = {};
  RiskFileLock::Instance().UnlockReceiving();
}

// Takes the checked files now (under the state's lock, on the receive loop). Changes stored here
// since the request (a client's change the archive waited for) may have brought this server's
// counter up to the peer's: the archive is then no newer and would undo them.
void Apply(UnpackState& s) {
  const int32_t own = module_calls::TLGetUpdateCounter();
  if (own >= s.source.counter) {
    kx_log::GetMainLog().Log(kSeverityInfo, 10136990,
                             "Risk files of %s not loaded: update count %d is not newer than %d",
                             s.archive.c_str(), s.source.counter, own);
  } else {
    InstallRiskFiles(s.unpacked);
  }
  EndUnpack(s);
}

// On the receive loop, once the worker has ended.
void FinishUnpack() {
  UnpackState& s = State();
  std::unique_lock<std::mutex> lock(s.lock);
  if (!s.pending || !s.finished) return;
  if (s.worker.joinable()) {
    std::thread worker = std::move(s.worker);
    lock.unlock();
    worker.join();  // it has left its result: only its return is awaited
    lock.lock();
    if (!s.pending || !s.finished) return;
  }
  if (!s.unpacked.ok) {
    if (s.unpacked.refused) {
      if (s.refused.size() >= kRememberedRefusals) s.refused.pop_front();
      s.refused.emplace_back(s.source.address, s.source.counter);
    }
    EndUnpack(s);
    return;
  }
  // Loading now would replace the trader of a client's change half-way: the records before the
  // load would be gone and those after applied to the peer's trader.
  if (ClientChangeInProgress()) {
    kx_log::GetMainLog().Log(kSeverityInfo, 10136954,
                             "Risk files of %s kept until the client's limit change has ended",
                             s.archive.c_str());
    return;
  }
  Apply(s);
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
  // Without a receive loop (the server stops) the exit drops what is left.
  if (!PostToReceiveLoop(&FinishUnpack))
    kx_log::GetDefaultLogger().Log(kSeverityWarning, 10136973,
                                   "Risk files of %s not loaded: the receive loop has ended",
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
  // After the handler that ended the change has returned.
  (void)PostToReceiveLoop(&ApplyKeptRiskFiles);
}

void ApplyKeptRiskFiles() {
  UnpackState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  if (!s.pending || !s.finished || s.worker.joinable() || !s.unpacked.ok ||
      ClientChangeInProgress())
    return;
  Apply(s);
}

bool RiskFilesRefused(uint32_t address, int32_t counter) {
  UnpackState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  return std::find(s.refused.begin(), s.refused.end(), std::make_pair(address, counter)) !=
         s.refused.end();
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
