// Run-time enumerations: one collection of values per enumeration name and process.
#include "config/brisko_enum_collection.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "core/sys/sys_thread.h"

namespace BriskoNS {

namespace {

[[noreturn]] void ThrowIndexOutOfRange() { throw std::out_of_range("index out of range"); }

}  // namespace

// ---- RuntimeBriskoEnumCollection ----

void RuntimeBriskoEnumCollection::Lock() {
  // The lock is a counter: whoever raises it from 0 to 1 owns it. The owner must not lock again,
  // since its second attempt would see 2 and wait for itself.
  if (m_lock.fetch_add(1, std::memory_order_acquire) + 1 == 1) return;
  // Contended: step back, sleep 0, 1, ... 99 ms (then 0 again) and try again.
  for (uint32_t tries = 0;; ++tries) {
    // A failed attempt has to take back its own increment, or the counter would never return to 0
    // for the next owner.
    m_lock.fetch_sub(1, std::memory_order_relaxed);
    kx_coreutils_ns::SysSleep(tries % 100);
    if (m_lock.fetch_add(1, std::memory_order_acquire) + 1 == 1) return;
  }
}

RuntimeBriskoEnumCollection::SortedAccess::SortedAccess(RuntimeBriskoEnumCollection& c)
    : m_collection(c) {
  // The constructor returns with the lock held, so the entries and their order cannot change under
  // the reader.
  c.Lock();
  if (!c.m_sorted) {
    // Sorting is put off until someone reads, so a run of SetName calls costs one sort. The stable
    // sort keeps entries of equal value in the order they were added.
    std::stable_sort(c.m_entries.begin(), c.m_entries.end(),
                     [](const Entry& a, const Entry& b) { return a.value < b.value; });
    c.m_sorted = true;
  }
}

// Gives a half-open range of positions, empty when the value is absent: with values -1, 0, 50, 78,
// 79, looking up 50 gives {2, 3} and 60 gives {3, 3}.
std::pair<size_t, size_t> RuntimeBriskoEnumCollection::SortedAccess::EqualRange(
    int32_t value) const {
  const auto& e = m_collection.m_entries;
  auto lo = std::lower_bound(e.begin(), e.end(), value,
                             [](const Entry& a, int32_t v) { return a.value < v; });
  auto hi =
      std::upper_bound(lo, e.end(), value, [](int32_t v, const Entry& a) { return v < a.value; });
  return {static_cast<size_t>(lo - e.begin()), static_cast<size_t>(hi - e.begin())};
}

// Expects the lock to be held. The returned index is what an entry keeps; -1 marks an entry
// without a name.
int32_t RuntimeBriskoEnumCollection::AddName(const char* text) {
  if (text == nullptr) return -1;
  m_names.emplace_back(text);
  return static_cast<int32_t>(m_names.size() - 1);
}

// A new value is appended, a run-time name is overwritten, and a built-in or nameless entry
// becomes a run-time one with the given text. The last two keep the entry's value and place, so
// the order stays valid.
bool RuntimeBriskoEnumCollection::SetName(int32_t value, const char* text) {
  const bool hasText = text != nullptr && text[0] != '\0';
  bool result = true;
  Lock();
  // A linear search, since earlier additions may have left the entries unsorted.
  auto it = std::find_if(m_entries.begin(), m_entries.end(),
                         [value](const Entry& e) { return e.value == value; });
  if (it == m_entries.end()) {
    m_entries.push_back({value, false, hasText ? AddName(text) : -1});
    m_sorted = false;
  } else if (!it->isStatic && it->nameIndex != -1) {
    // Renaming in place: the names array does not grow.
    m_names[static_cast<size_t>(it->nameIndex)] = hasText ? text : "";
  } else if (hasText) {
    *it = {value, false, AddName(text)};
  } else {
    // A known built-in or nameless entry was given no text, so it stays as it is.
    result = false;
  }
  // Set even when the result is false; from here on lookups go to the collection instead of the
  // built-in table.
  m_loaded.store(true, std::memory_order_release);
  Unlock();
  return result;
}

// The index refers to a row of the static table for built-in entries and to m_names for the
// others. The pointer is good only under the lock, as a rename may replace the text.
const char* RuntimeBriskoEnumCollection::EntryNameLocked(const Entry& entry) const {
  if (entry.nameIndex < 0) return "";
  const auto index = static_cast<size_t>(entry.nameIndex);
  if (entry.isStatic) {
    if (index >= m_staticTable.size()) ThrowIndexOutOfRange();
    const char* text = m_staticTable[index].text;
    return text != nullptr ? text : "";
  }
  if (index >= m_names.size()) ThrowIndexOutOfRange();
  return m_names[index].c_str();
}

std::string RuntimeBriskoEnumCollection::NameAt(size_t index) {
  SortedAccess access = SortedEntries();
  if (index >= access.Count()) ThrowIndexOutOfRange();
  return access.EntryName(access[index]);
}

bool RuntimeBriskoEnumCollection::MergeStaticValues(EnumStaticTable table) {
  SortedAccess access = SortedEntries();  // entries sorted: look values up by binary search
  // Only the entries present at the start are sorted. Rows appended below lie beyond this bound
  // and stay out of the binary search.
  const size_t existing = m_entries.size();
  bool appended = false;
  for (size_t row = 0; row < table.size(); ++row) {
    const int32_t value = table[row].value;
    auto end = m_entries.begin() + static_cast<std::ptrdiff_t>(existing);
    auto it = std::lower_bound(m_entries.begin(), end, value,
                               [](const Entry& a, int32_t v) { return a.value < v; });
    // A value set at run time wins over its built-in row, even if it was set without a name.
    if (it != end && it->value == value) continue;
    // A value in several rows of the table is appended once, for its first row.
    if (row > 0 && table[row - 1].value == value) continue;
    // With 78 already set, merging the exchange table appends -1, 0 and 79 with row indexes 0, 1
    // and 3.
    m_entries.push_back({value, true, static_cast<int32_t>(row)});
    appended = true;
  }
  if (appended) {
    m_staticTable = table;
    m_sorted = false;
    m_merged.store(true, std::memory_order_release);
  }
  return appended;
}

size_t RuntimeBriskoEnumCollection::NameCount() {
  // Taken for its lock. The count covers stored run-time texts, not entries, so merged built-in
  // names are not in it.
  SortedAccess access = SortedEntries();
  return m_names.size();
}

// ---- Accessors of the named collections ----

namespace {

struct NamedSlot {
  std::mutex lock;  // creation and release; readers of an existing holder skip it
  std::atomic<EnumCollectionHolder*> holder{nullptr};
  bool exitRegistered = false;
};

// With create set, returns the holder and makes it on first use; otherwise detaches and releases
// it and returns null. A later call with create then starts a new collection.
EnumCollectionHolder* AccessNamed(NamedSlot& slot, const char* name, bool create,
                                  void (*atExit)()) {
  if (create) {
    if (EnumCollectionHolder* h = slot.holder.load(std::memory_order_acquire)) return h;
  }
  std::unique_lock<std::mutex> guard(slot.lock);
  if (!create) {
    EnumCollectionHolder* holder = slot.holder.exchange(nullptr, std::memory_order_acq_rel);
    // The slot is already empty, so the release can run without blocking other users of the slot.
    guard.unlock();
    kx_core_ns::ReleaseAndDelete(holder);
    return nullptr;
  }
  // Looked up again under the lock, because another thread may have created the holder since the
  // first check.
  EnumCollectionHolder* holder = slot.holder.load(std::memory_order_relaxed);
  if (holder == nullptr) {
    holder = NewCollectionHolder<RuntimeBriskoEnumCollection>(name);
    slot.holder.store(holder, std::memory_order_release);
    // Registered once per slot, even if the holder is released and created again.
    if (!slot.exitRegistered) {
      slot.exitRegistered = true;
      std::atexit(atExit);
    }
  }
  return holder;
}

NamedSlot g_exchIds;
NamedSlot g_services;
NamedSlot g_prodIds;

}  // namespace

EnumCollectionHolder* GetExchIdsCollection(bool create) {
  // The lambda captures nothing, so it converts to the plain function pointer that atexit takes;
  // at exit it releases this collection.
  return AccessNamed(g_exchIds, "ExchIds", create, [] { GetExchIdsCollection(false); });
}

EnumCollectionHolder* GetServicesCollection(bool create) {
  return AccessNamed(g_services, "Services", create, [] { GetServicesCollection(false); });
}

EnumCollectionHolder* GetProdIDsCollection(bool create) {
  return AccessNamed(g_prodIds, "ProdIDs", create, [] { GetProdIDsCollection(false); });
}

}  // namespace BriskoNS
