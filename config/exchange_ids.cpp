// The exchange-identifier table: exchange names by identifier (0..32767) without touching the
// configuration store.
#include "config/exchange_ids.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "config/cofrax_load.h"
#include "config/runtime_enum_names.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;

struct ExchangeIdEntry {
  std::int16_t id = -1;
  const std::string* name = nullptr;
};

struct ExchangeTable {
  ExchangeTable() {
    if (slots == nullptr) throw std::bad_alloc();
  }

  kx_coreutils_ns::KXCriticalSection lock{3000};
  std::vector<ExchangeIdEntry> entries;
  std::set<std::string> names;  // never shrinks: handed-out names stay valid
  bool built = false;
  bool direct = false;

  // The direct layout is an index, read without the lock: the name of every identifier (null:
  // none), valid while `published` holds. Names are never removed, so a reader that races a
  // writer gets the old or the new name of its identifier, both still valid. Zero pages, so
  // only the part in use is ever touched.
  const std::string** slots =
      static_cast<const std::string**>(std::calloc(kMaxExchangeId + 1, sizeof(const std::string*)));
  std::size_t slotsInUse = 0;  // slots at and beyond it are null
  std::atomic<bool> published{false};
};

// Built before main and never destroyed, so names handed out stay valid during exit.
ExchangeTable& Table() {
  static ExchangeTable* table = new ExchangeTable;
  return *table;
}
[[maybe_unused]] const ExchangeTable& g_builtEarly = Table();

bool InRange(int id) { return id >= 0 && id <= kMaxExchangeId; }

const std::string* Intern(ExchangeTable& t, const std::string& name) {
  return &*t.names.insert(name).first;
}

bool ById(const ExchangeIdEntry& a, const ExchangeIdEntry& b) { return a.id < b.id; }

std::atomic_ref<const std::string*> Slot(const ExchangeTable& t, int id) {
  return std::atomic_ref<const std::string*>(t.slots[id]);
}

// Under the table lock, with a direct array: copies it into the slots and opens them to readers.
void Publish(ExchangeTable& t) {
  const std::size_t size = t.entries.size();
  for (std::size_t i = 0; i < std::max(size, t.slotsInUse); ++i) {
    Slot(t, static_cast<int>(i))
        .store(i < size ? t.entries[i].name : nullptr, std::memory_order_release);
  }
  t.slotsInUse = size;
  t.published.store(true, std::memory_order_release);
}

// Under the table lock.
void Build(ExchangeTable& t, bool clearFirst) {
  if (clearFirst) t.entries.clear();
  if (!t.entries.empty()) return;
  // Readers wait on the lock until the new table is complete.
  t.published.store(false, std::memory_order_release);
  const auto members = BriskoNS::ExchangeMembers();
  const auto count = static_cast<unsigned>(members.size());
  const auto largest = members.empty() ? 0u : static_cast<unsigned>(members.back().first);
  // Identifiers beyond the table's range never make it direct.
  t.direct = largest <= static_cast<unsigned>(kMaxExchangeId) &&
             static_cast<double>(largest) < static_cast<double>(count) * 1.5;
  if (t.direct) {
    t.entries.assign(largest + 1, ExchangeIdEntry{});
  } else {
    t.entries.reserve(count + (count + 9) / 10);
  }
  for (const auto& [value, name] : members) {
    if (!InRange(value)) continue;
    const ExchangeIdEntry e{static_cast<std::int16_t>(value), Intern(t, name)};
    if (t.direct) {
      t.entries[value] = e;
    } else {
      t.entries.push_back(e);
    }
  }
  if (!t.direct) std::sort(t.entries.begin(), t.entries.end(), ById);
  t.built = true;
  if (t.direct) Publish(t);
}

// Under the table lock.
const std::string* Find(ExchangeTable& t, int id) {
  if (!t.built) Build(t, false);
  if (t.direct) {
    if (static_cast<std::size_t>(id) < t.entries.size() && t.entries[id].id != -1) {
      return t.entries[id].name;
    }
    return nullptr;
  }
  const ExchangeIdEntry key{static_cast<std::int16_t>(id), nullptr};
  auto it = std::lower_bound(t.entries.begin(), t.entries.end(), key, ById);
  return it != t.entries.end() && it->id == id ? it->name : nullptr;
}

// Under the table lock: the entry of an identifier the table lacks, in the current layout.
void Insert(ExchangeTable& t, int exchangeId) {
  std::string name;
  std::int32_t largest = exchangeId;
  for (const auto& [value, n] : BriskoNS::ExchangeMembers()) {
    if (value == exchangeId) name = n;
    if (InRange(value)) largest = std::max(largest, value);
  }
  const ExchangeIdEntry e{static_cast<std::int16_t>(exchangeId), Intern(t, name)};
  if (t.direct) {
    if (static_cast<std::size_t>(exchangeId) >= t.entries.size()) {
      t.entries.resize(static_cast<std::size_t>(largest) + 1, ExchangeIdEntry{});
    }
    t.entries[exchangeId] = e;
    Slot(t, exchangeId).store(e.name, std::memory_order_release);
    t.slotsInUse = std::max(t.slotsInUse, t.entries.size());
  } else {
    t.entries.push_back(e);
    std::sort(t.entries.begin(), t.entries.end(), ById);
  }
}

}  // namespace

const char* GetExchangeName(int exchangeId) {
  if (!InRange(exchangeId)) return "";
  ExchangeTable& t = Table();
  if (t.published.load(std::memory_order_acquire)) {
    const std::string* name = Slot(t, exchangeId).load(std::memory_order_acquire);
    return name != nullptr ? name->c_str() : "";
  }
  const std::string* name = nullptr;
  {
    CriticalSectionLock hold(t.lock, true);
    name = Find(t, exchangeId);
  }
  return name != nullptr ? name->c_str() : "";
}

bool IsKnownExchangeId(int exchangeId) {
  if (!InRange(exchangeId)) return false;
  ExchangeTable& t = Table();
  if (t.published.load(std::memory_order_acquire)) {
    return Slot(t, exchangeId).load(std::memory_order_acquire) != nullptr;
  }
  CriticalSectionLock hold(t.lock, true);
  return Find(t, exchangeId) != nullptr;
}

int GetExchangeId(const std::string& name) { return BriskoNS::ExchangeIdByName(name); }

void AddExchangeId(int exchangeId) {
  if (!InRange(exchangeId)) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityWarning, 10001004,
                                   "Ignored exchange id %d outside 0..32767", exchangeId);
    return;
  }
  if (IsKnownExchangeId(exchangeId)) return;
  char formatted[64];
  std::snprintf(formatted, sizeof formatted, "Exch_%d", exchangeId);
  BriskoNS::SetRuntimeEnumNames("ExchIds", {{exchangeId, formatted}});

  ExchangeTable& t = Table();
  CriticalSectionLock hold(t.lock, true);
  if (t.built && Find(t, exchangeId) != nullptr) return;  // another thread added it meanwhile
  if (!t.built) Build(t, false);  // a first build takes the new member in already
  if (Find(t, exchangeId) == nullptr) Insert(t, exchangeId);
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10001004, "Added exchange id %s",
                                 formatted);
}

bool ReloadExchangeIds() {
  (void)BriskoNS::EnsureCofraxLoaded(false);
  if (!BriskoNS::ReloadCofrax()) return false;
  ExchangeTable& t = Table();
  CriticalSectionLock hold(t.lock, true);
  Build(t, t.built);
  return true;
}

bool ExchangeTableIsDirect() {
  ExchangeTable& t = Table();
  CriticalSectionLock hold(t.lock, true);
  if (!t.built) Build(t, false);
  return t.direct;
}

std::size_t ExchangeTableSize() {
  ExchangeTable& t = Table();
  CriticalSectionLock hold(t.lock, true);
  if (!t.built) Build(t, false);
  return t.entries.size();
}

}  // namespace kx_core_ns
