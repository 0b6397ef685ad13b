// What one client process holds in one bank of a pool, kept where the daemon can read it after a
// kill: a mark per stack entry the process holds (with the buffer reference it carries) and a
// count per record slot it holds a use of. The ledger is a shared-memory object of its own,
// "<pool>.own.<pid>.<bank>", so the pool's format is unchanged. A process marks a reference
// after it took it and unmarks it before it lets go of it or hands it over: a kill between the
// two costs one reference at most and never frees one twice. A queue's reader marks an entry
// before it takes it, so that taking costs nothing; the recovery takes off the mark of one it
// did not take (MMSharedPool::RecoverProcess).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/shared_memory.h"

namespace kx_smq_ns {

class OwnershipLedger {
 public:
  ~OwnershipLedger();
  OwnershipLedger(const OwnershipLedger&) = delete;
  OwnershipLedger& operator=(const OwnershipLedger&) = delete;

  static std::string Name(const std::string& pool, uint32_t pid, uint32_t bank);
  // This process's ledger of a bank, shared by every view of the same pool (`pool` made by the
  // daemon `creator`) in this process; null when it cannot be made (the references are then not
  // recorded). The last holder removes it.
  static std::shared_ptr<OwnershipLedger> ForThisProcess(const std::string& pool, uint32_t creator,
                                                         uint32_t bank, uint32_t entries,
                                                         uint32_t buffers);
  // The ledger a gone process left, for reading; null when there is none or it is malformed.
  static std::unique_ptr<OwnershipLedger> OpenLeft(const std::string& pool, uint32_t pid,
                                                   uint32_t bank);
  // Removes the ledger objects of a process (every bank), or of every process of a pool.
  static void Remove(const std::string& pool, uint32_t pid);
  static void RemoveAll(const std::string& pool);

  void MarkEntry(uint32_t index);
  void UnmarkEntry(uint32_t index);
  // Marks an entry that was not marked; false (nothing changed) when it was, as an entry of a
  // queue in this process's own memory stays marked while queued.
  bool MarkIfUnmarked(uint32_t index);
  void AddUse(uint32_t buffer, uint32_t offset);
  void DropUse(uint32_t buffer, uint32_t offset);

  uint32_t EntryCount() const { return m_entries; }
  bool EntryMarked(uint32_t index) const;
  // Calls f(buffer index, slot offset, count) for every use counted.
  template <class F>
  void ForEachUse(F&& f) const {
    for (uint32_t i = 0; i < m_use_slots; ++i) {
      const uint64_t w = UseWord(i);
      if (w == 0 || static_cast<uint32_t>(w) == 0) continue;
      const uint32_t key = static_cast<uint32_t>(w >> 32) - 1;
      f(key >> 16, key & 0xFFFF, static_cast<uint32_t>(w));
    }
  }

 private:
  OwnershipLedger() = default;
  bool Attach(bool fresh);
  uint64_t UseWord(uint32_t i) const;
  uint8_t* UseAddress(uint32_t i) const;

  kx_platform_ns::SharedMemory m_memory;
  std::string m_name;
  std::string m_key;  // the name and the pool's creator: a restarted daemon's pool of the same
                      // name gets a ledger of its own
  uint8_t* m_base = nullptr;
  uint32_t m_entries = 0;
  uint32_t m_use_slots = 0;
  bool m_remove = false;  // this process's own ledger: removed with its last holder
};

// The ledgers a gone process left, one for each bank of a pool that it had mapped, for the
// daemon's recovery of what it held.
class LeftLedgers {
 public:
  LeftLedgers(const std::string& pool, uint32_t pid, uint32_t banks);
  // The ledger of bank n; null when the process left none.
  OwnershipLedger* Of(uint32_t n) const {
    return n < m_ledgers.size() ? m_ledgers[n].get() : nullptr;
  }
  // True when the entry of a handle is marked as the process's.
  bool Marked(uint32_t handle) const;
  // Takes the mark off the entry of a handle; true when it was marked.
  bool Unmark(uint32_t handle);

 private:
  std::vector<std::unique_ptr<OwnershipLedger>> m_ledgers;
};

}  // namespace kx_smq_ns
