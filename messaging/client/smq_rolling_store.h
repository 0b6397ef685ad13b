// cSMQRollingStore: a receiver's private caching store for caching mode. Messages taken out of
// the shared receive queue are kept in a chain of 32 KiB process-memory buffers: data messages
// are copied (so their pool buffers go back at once; only the last one stays referenced) and
// every message gets a reference entry with its delivery words, holding a further pool handle
// only for what was not copied. One writer and one reader: an entry becomes readable when the
// writer commits it, through the ready byte of the entry at the committed position.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "messaging/client/buffer_manager.h"
#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/sipc_message_ptr.h"

namespace kxm::message {

using kx_coreutils_ns::BufferManager;
using kx_coreutils_ns::ChainedBuffer;
using kx_coreutils_ns::IntrusiveRef;
using kx_smq_ns::MMSharedPoolPtr;
using kx_smq_ns::sIPCMessagePtr;

class cSMQRollingStore {
 public:
  enum Counter {
    WrBytes,
    PeakBytes,
    RdBytes,
    WrPckts,
    PeakPckts,
    RdPckts,
    DupPush,
    CacheBytes,
    CacheLimit,
    kCounters
  };
  static constexpr uint32_t kEntryHeader = 48;
  static constexpr uint32_t kMarkerSize = 8;
  static constexpr uint32_t kBufferSize = BufferManager::kClassSize;

  cSMQRollingStore() = default;
  ~cSMQRollingStore() { Clear(); }
  cSMQRollingStore(const cSMQRollingStore&) = delete;
  cSMQRollingStore& operator=(const cSMQRollingStore&) = delete;

  // Keeps the manager and the byte limit, takes a first buffer when asked and none is held,
  // points the store at the pool and zeroes the counters. A store that held a pool is cleared.
  void Init(const MMSharedPoolPtr& pool, IntrusiveRef<BufferManager> manager, uint32_t byteLimit,
            bool takeFirstBuffer);
  // True when the message is in the store (the caller's reference is then consumed); false when
  // it is empty or the byte limit stops it.
  bool Push(sIPCMessagePtr& message);
  // The next cached message; false when nothing readable is left. Data messages are rebuilt in
  // the pool that is current now (the pool manager's), or the store's pool without one.
  bool ReadNext(sIPCMessagePtr& out);
  // After ReadNext returned false: true when entries are left that it could not read (no pool
  // buffer to rebuild a data message in). ReadNext then returns false until Clear.
  bool Stuck() const { return m_stuck; }
  // Takes the next cached message without rebuilding it; false when nothing readable is left.
  // `out` holds the message when the store kept it by handle (requests, control messages); it
  // stays empty for a data message, which is dropped.
  bool DropNext(sIPCMessagePtr& out);
  // Releases every cached message and gives the buffers back.
  void Clear();

  void ZeroCounters();
  uint32_t Get(Counter c) const { return m_counters[c].load(std::memory_order_relaxed); }
  uint32_t AllocatedBytes() const { return m_allocated.load(std::memory_order_relaxed); }
  uint32_t ByteLimit() const { return m_limit; }
  const MMSharedPoolPtr& Pool() const { return m_pool; }
  // The statistics line in the width of the phase: 0 start, 1 end, 2 slow consumer.
  std::string Statistics(int width);

 private:
  struct Cursor {
    IntrusiveRef<ChainedBuffer> buffer;
    uint32_t position = 0;
  };

  bool CopyData(sIPCMessagePtr& message);
  bool AddReference(sIPCMessagePtr& message);
  // Reserves an entry for `payload` bytes at the scratch cursor and writes its header and the end
  // marker behind it; null when the byte limit stops a new buffer.
  uint8_t* ReserveEntry(uint32_t payload);
  void Commit();
  void Abandon();
  bool TakeBuffer(Cursor& cursor, uint32_t entrySize);
  // The entry at the read cursor, following continue markers; null when nothing is readable.
  uint8_t* ReadableEntry();
  void AdvanceRead(uint8_t* entry);
  // The message a reference entry keeps by handle; false when it keeps none (or it is gone).
  bool SavedMessage(const uint8_t* entry, sIPCMessagePtr& out) const;
  // Builds one block from a data entry of the current pool; false when none can be had.
  bool RebuildBlock(const MMSharedPoolPtr& pool, const uint8_t* entry, sIPCMessagePtr& block);
  void Add(Counter c, uint32_t n) { m_counters[c].fetch_add(n, std::memory_order_relaxed); }
  void Peak(Counter peak, Counter written, Counter read);

  MMSharedPoolPtr m_pool;
  IntrusiveRef<BufferManager> m_manager;
  uint32_t m_limit = 0;
  std::atomic<uint32_t> m_allocated{0};
  Cursor m_committed;  // the write cursor as readers may see it
  Cursor m_scratch;    // where the writer writes next
  Cursor m_read;
  std::atomic<bool> m_hasBuffer{false};  // the first buffer and both cursors are set
  sIPCMessagePtr m_lastData;
  uint32_t m_lastDataEntry[4] = {};  // the stack entry words of the message copied last
  sIPCMessagePtr m_rebuilt;
  bool m_stuck = false;  // reader side only
  std::atomic<uint32_t> m_counters[kCounters] = {};
};

}  // namespace kxm::message
