// Ledgers of the references a client process holds in a pool.
#include "messaging/transport/pool/ownership_ledger.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "messaging/transport/pool/pool_format.h"
#include "messaging/transport/pool/shared_atomic.h"

namespace kx_smq_ns {
namespace {

// Header: magic, entry count, use-table slot count.
constexpr uint32_t kMagic = 0x4B584F57;
constexpr uint32_t kMagicOffset = 0, kEntriesOffset = 4, kUseSlotsOffset = 8, kHeaderSize = 64;
// A use's key is looked for in this many slots from its hash: a full stretch leaves the use
// unrecorded (kept for good if the process is killed) rather than slowing every holder down.
constexpr uint32_t kMaxProbe = 64;
constexpr const char* kShmDirectory = "/dev/shm";

uint32_t EntryAreaSize(uint32_t entries) { return (entries + 7) & ~7u; }

uint64_t LedgerSize(uint32_t entries, uint32_t slots) {
  return uint64_t{kHeaderSize} + EntryAreaSize(entries) + uint64_t{slots} * 8;
}

uint32_t UseSlotsFor(uint32_t buffers) {
  uint32_t slots = 1024;
  while (slots < 2 * uint64_t{buffers} && slots < (1u << 20)) slots <<= 1;
  return slots;
}

uint32_t UseKey(uint32_t buffer, uint32_t offset) {
  return ((buffer << 16) | (offset & 0xFFFF)) + 1;
}

uint32_t Hash(uint32_t key) { return (key * 0x9E3779B1u) >> 7; }

// Never destroyed: pools may close during the program's exit.
std::mutex& RegistryLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::map<std::string, std::weak_ptr<OwnershipLedger>>& Registry() {
  static auto* registry = new std::map<std::string, std::weak_ptr<OwnershipLedger>>();
  return *registry;
}

void RemoveByPrefix(const std::string& prefix) {
  const std::string file_prefix = ObjectName(prefix).substr(1);
  std::error_code error;
  for (std::filesystem::directory_iterator it(kShmDirectory, error), end; !error && it != end;
       it.increment(error)) {
    const std::string file = it->path().filename().string();
    if (file.compare(0, file_prefix.size(), file_prefix) == 0)
      kx_platform_ns::SharedMemory::Unlink("/" + file);
  }
}

// Changes the first use word within reach of `start` that `step` accepts (it returns the new
// word, or 0 to pass the word by); false when none did.
template <class Step>
bool ChangeUse(uint8_t* uses, uint32_t slots, uint32_t start, Step step) {
  for (uint32_t probe = 0; probe < kMaxProbe; ++probe) {
    SharedU64 word(uses + uint64_t{(start + probe) & (slots - 1)} * 8);
    uint64_t w = word.Acquire();
    for (uint64_t next = step(w); next != 0; next = step(w))
      if (word.CompareExchange(w, next)) return true;
  }
  return false;
}

}  // namespace

std::string OwnershipLedger::Name(const std::string& pool, uint32_t pid, uint32_t bank) {
  return ObjectName(pool + ".own." + std::to_string(pid) + "." + std::to_string(bank));
}

OwnershipLedger::~OwnershipLedger() {
  if (!m_remove) return;
  std::lock_guard guard(RegistryLock());
  auto found = Registry().find(m_key);
  if (found != Registry().end() && found->second.expired()) Registry().erase(found);
  // The ledger of a newer pool of the same name has taken the name over.
  for (const auto& [key, ledger] : Registry())
    if (key.compare(0, m_name.size() + 1, m_name + "@") == 0 && !ledger.expired()) return;
  kx_platform_ns::SharedMemory::Unlink(m_name);
}

bool OwnershipLedger::Attach(bool fresh) {
  int error = 0;
  if (!m_memory.Map(error)) return false;
  m_base = static_cast<uint8_t*>(m_memory.Address());
  const uint64_t size = m_memory.MappedSize();
  if (fresh) {
    SharedU32(m_base + kEntriesOffset).SetRelaxed(m_entries);
    SharedU32(m_base + kUseSlotsOffset).SetRelaxed(m_use_slots);
    SharedU32(m_base + kMagicOffset).Release(kMagic);
    return true;
  }
  // Left by another process: trusted no further than its size.
  if (size < kHeaderSize || SharedU32(m_base + kMagicOffset).Acquire() != kMagic) return false;
  m_entries = SharedU32(m_base + kEntriesOffset).Acquire();
  m_use_slots = SharedU32(m_base + kUseSlotsOffset).Acquire();
  return LedgerSize(m_entries, m_use_slots) <= size;
}

std::shared_ptr<OwnershipLedger> OwnershipLedger::ForThisProcess(const std::string& pool,
                                                                 uint32_t creator, uint32_t bank,
                                                                 uint32_t entries,
                                                                 uint32_t buffers) {
  const std::string name = Name(pool, static_cast<uint32_t>(::getpid()), bank);
  const std::string key = name + "@" + std::to_string(creator);
  std::lock_guard guard(RegistryLock());
  if (std::shared_ptr<OwnershipLedger> live = Registry()[key].lock()) return live;
  std::shared_ptr<OwnershipLedger> ledger(new OwnershipLedger());
  ledger->m_name = name;
  ledger->m_key = key;
  ledger->m_entries = entries;
  ledger->m_use_slots = UseSlotsFor(buffers);
  const uint64_t size = LedgerSize(entries, ledger->m_use_slots);
  int error = 0;
  kx_platform_ns::ShmOpen opened = ledger->m_memory.Open(name, size, true, error);
  if (opened == kx_platform_ns::ShmOpen::Opened) {
    // Left by an earlier process of this id whose end the daemon has not handled yet, or by this
    // process for an earlier pool of the name: its marks are not this pool's.
    ledger->m_memory.Close();
    kx_platform_ns::SharedMemory::Unlink(name);
    opened = ledger->m_memory.Open(name, size, true, error);
  }
  if (opened != kx_platform_ns::ShmOpen::Created) return nullptr;
  if (!ledger->Attach(true)) {
    kx_platform_ns::SharedMemory::Unlink(name);
    return nullptr;
  }
  ledger->m_remove = true;
  Registry()[key] = ledger;
  return ledger;
}

std::unique_ptr<OwnershipLedger> OwnershipLedger::OpenLeft(const std::string& pool, uint32_t pid,
                                                           uint32_t bank) {
  std::unique_ptr<OwnershipLedger> ledger(new OwnershipLedger());
  ledger->m_name = Name(pool, pid, bank);
  int error = 0;
  if (ledger->m_memory.Open(ledger->m_name, 0, false, error) != kx_platform_ns::ShmOpen::Opened ||
      !ledger->Attach(false))
    return nullptr;
  return ledger;
}

void OwnershipLedger::Remove(const std::string& pool, uint32_t pid) {
  RemoveByPrefix(pool + ".own." + std::to_string(pid) + ".");
}

void OwnershipLedger::RemoveAll(const std::string& pool) { RemoveByPrefix(pool + ".own."); }

void OwnershipLedger::MarkEntry(uint32_t index) {
  if (index < m_entries) SharedU8(m_base + kHeaderSize + index).Release(1);
}

bool OwnershipLedger::MarkIfUnmarked(uint32_t index) {
  if (index >= m_entries) return false;
  // Only this process writes its ledger while it runs: a load and a store suffice.
  SharedU8 mark(m_base + kHeaderSize + index);
  if (mark.Relaxed() != 0) return false;
  mark.Release(1);
  return true;
}

void OwnershipLedger::UnmarkEntry(uint32_t index) {
  if (index < m_entries) SharedU8(m_base + kHeaderSize + index).Release(0);
}

bool OwnershipLedger::EntryMarked(uint32_t index) const {
  return index < m_entries && SharedU8(m_base + kHeaderSize + index).Acquire() != 0;
}

uint8_t* OwnershipLedger::UseAddress(uint32_t i) const {
  return m_base + kHeaderSize + EntryAreaSize(m_entries) + uint64_t{i} * 8;
}

uint64_t OwnershipLedger::UseWord(uint32_t i) const { return SharedU64(UseAddress(i)).Acquire(); }

// A use word is the key + 1 high and the count low. Keys are never taken out: a slot whose count
// went to 0 may be taken over by another key, and a key may stand in two slots, whose counts add.
void OwnershipLedger::AddUse(uint32_t buffer, uint32_t offset) {
  if (m_use_slots == 0) return;
  const uint64_t key = UseKey(buffer, offset);
  const uint32_t start = Hash(static_cast<uint32_t>(key));
  const auto more = [key](uint64_t w) -> uint64_t {
    return (w >> 32) == key && static_cast<uint32_t>(w) != 0xFFFFFFFF ? w + 1 : 0;
  };
  if (ChangeUse(UseAddress(0), m_use_slots, start, more)) return;
  (void)ChangeUse(UseAddress(0), m_use_slots, start, [&](uint64_t w) -> uint64_t {
    return static_cast<uint32_t>(w) == 0 ? (key << 32) | 1 : more(w);
  });
}

void OwnershipLedger::DropUse(uint32_t buffer, uint32_t offset) {
  if (m_use_slots == 0) return;
  const uint64_t key = UseKey(buffer, offset);
  (void)ChangeUse(UseAddress(0), m_use_slots, Hash(static_cast<uint32_t>(key)),
                  [key](uint64_t w) -> uint64_t {
                    return (w >> 32) == key && static_cast<uint32_t>(w) != 0 ? w - 1 : 0;
                  });
}

LeftLedgers::LeftLedgers(const std::string& pool, uint32_t pid, uint32_t banks) {
  m_ledgers.resize(banks);
  for (uint32_t n = 0; n < banks; ++n) m_ledgers[n] = OwnershipLedger::OpenLeft(pool, pid, n);
}

bool LeftLedgers::Marked(uint32_t handle) const {
  const OwnershipLedger* ledger = handle == kNoHandle ? nullptr : Of(HandleBank(handle));
  return ledger && ledger->EntryMarked(HandleIndex(handle));
}

bool LeftLedgers::Unmark(uint32_t handle) {
  if (!Marked(handle)) return false;
  Of(HandleBank(handle))->UnmarkEntry(HandleIndex(handle));
  return true;
}

}  // namespace kx_smq_ns
