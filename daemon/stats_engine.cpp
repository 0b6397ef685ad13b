// Stats-block messages: checked, their blocks kept per process, the counters logged.
#include "daemon/stats_engine.h"

#include <algorithm>
#include <cstring>

#include "core/log/logger.h"
#include "daemon/subscription_manager.h"
#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/shared_handle_ref.h"

namespace kxmd {
namespace {

// CheckedRecordPayload and the block's type key carry these sizes, so every offset read must stay
// inside them: the message's block handle starts at 16 of 24, and the last counter ends at 24 + 8
// = 32 of 256.
constexpr uint32_t kMessageType = 0xA00, kMessageSize = 24, kBlockType = 0xA06, kBlockSize = 256;
constexpr uint32_t kPid = 4, kStatsType = 8, kStatsKey = 10, kBlock = 16;
constexpr uint32_t kMessages64 = 16, kBytes64 = 24;

// Copies the bytes, so `p + offset` needs no alignment; the caller answers for the bounds.
template <typename T>
T Read(const uint8_t* p, uint32_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

}  // namespace

// The body runs before any member is destroyed, so the records go while m_pool still exists.
StatsEngine::~StatsEngine() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_blocks.clear();
}

void StatsEngine::Handle(kx_smq_ns::sIPCMessagePtr& entry) {
  uint8_t* payload = CheckedRecordPayload(
      entry, kx_smq_ns::RequestTypeKey(kMessageType, kMessageSize), kMessageSize);
  kx_smq_ns::RecordPtr block;
  // A value above the signed range turns negative here (0xFFFFFFFF becomes -1) and is dropped
  // below together with 0.
  const pid_t pid = payload != nullptr ? static_cast<pid_t>(Read<uint32_t>(payload, kPid)) : 0;
  if (payload == nullptr || pid <= 0 ||
      !kx_smq_ns::SharedObjectRef::Read(m_pool, kx_smq_ns::SharedHandleRef(payload + kBlock), block,
                                        kx_smq_ns::RequestTypeKey(kBlockType, kBlockSize))) {
    kx_log::GetMainLog().Log(0, 10400200, "Statistics engine dropped a malformed record");
    kx_smq_ns::ReleaseRequest(entry);
    return;
  }
  // The engine keeps its own use of the block; the message's goes with the message.
  kx_smq_ns::SharedObjectRef::ClaimAndRelease(*m_pool,
                                              kx_smq_ns::SharedHandleRef(payload + kBlock));
  // The key is copied out first, since `payload` points into the message released next.
  const Key key{pid, Read<uint16_t>(payload, kStatsType), Read<uint16_t>(payload, kStatsKey)};
  kx_smq_ns::ReleaseRequest(entry);
  std::lock_guard<std::mutex> lock(m_lock);
  // A repeated key replaces its record without touching the count, so it works for a process at
  // its limit too.
  if (auto known = m_blocks.find(key); known != m_blocks.end()) {
    known->second.record = std::move(block);
    return;
  }
  // The owner is stored with the block because the count to lower later must be the one raised
  // here, even if the process has been named since.
  const pid_t owner = Owner(pid);
  size_t& kept = m_counts[owner];
  if (kept >= kBlocksPerProcess) {
    // The engine's use goes with `block`; the process keeps its own.
    if (m_told.insert(owner).second) {
      const auto name = m_names.find(pid);
      kx_log::GetMainLog().Log(
          0, 10400210,
          "Statistics engine keeps no more than %zu blocks of %s (pid %d); its further blocks are "
          "not logged",
          kBlocksPerProcess, name != m_names.end() ? name->second.c_str() : "unconnected processes",
          static_cast<int>(owner));
    }
    return;
  }
  ++kept;
  m_blocks.emplace(key, Block{std::move(block), owner});
}

// Takes turns when there are more blocks than lines. With two lines and blocks A, B, C, the calls
// log A B, then C A, then B C.
void StatsEngine::LogAll() {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_nextLine ? m_blocks.lower_bound(*m_nextLine) : m_blocks.begin();
  m_nextLine.reset();
  for (size_t lines = 0; lines < std::min(kLinesPerInterval, m_blocks.size()); ++lines) {
    if (it == m_blocks.end()) it = m_blocks.begin();
    const auto& [pid, type, service] = it->first;
    const uint8_t* counters = it->second.record.Payload();
    const auto name = m_names.find(pid);
    kx_log::GetMainLog().Log(
        2, 10400201, "Statistics of %s (pid %d) type %u key %u: %llu messages, %llu bytes",
        name != m_names.end() ? name->second.c_str() : "?", static_cast<int>(pid), type, service,
        static_cast<unsigned long long>(Read<uint64_t>(counters, kMessages64)),
        static_cast<unsigned long long>(Read<uint64_t>(counters, kBytes64)));
    ++it;
  }
  // A key is kept, not an iterator, because the block may be erased before the next call;
  // lower_bound then finds its successor.
  if (m_blocks.size() > kLinesPerInterval && it != m_blocks.end()) m_nextLine = it->first;
}

void StatsEngine::EndInterval() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto it = m_blocks.begin(); it != m_blocks.end();) {
    Block& block = it->second;
    if (block.owner != 0 || m_names.count(std::get<0>(it->first)) != 0) {
      ++it;
      continue;
    }
    // The first call only marks a block, the second removes it, so one that arrived just before an
    // interval ended still gets a whole one.
    if (!block.intervalEnded) {
      block.intervalEnded = true;
      ++it;
      continue;
    }
    --m_counts[0];
    it = m_blocks.erase(it);
  }
}

void StatsEngine::SetProcessName(pid_t pid, const std::string& name) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_names[pid] = name;
}

void StatsEngine::ReleaseProcess(pid_t pid) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_names.erase(pid);
  m_told.erase(pid);
  for (auto it = m_blocks.begin(); it != m_blocks.end();) {
    if (std::get<0>(it->first) != pid) {
      ++it;
      continue;
    }
    --m_counts[it->second.owner];
    it = m_blocks.erase(it);
  }
  // Must follow the loop: with the entry gone, the decrement would start from a new zero and wrap.
  m_counts.erase(pid);
}

size_t StatsEngine::BlockCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_blocks.size();
}

}  // namespace kxmd
