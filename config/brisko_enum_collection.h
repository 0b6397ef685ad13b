// Run-time enumerations: one RuntimeBriskoEnumCollection per enumeration name and process
// holds the values set while the program runs (from the configuration files or added at run
// time), each with a run-time name or a reference to a row of the type's built-in table.
// Writers open a collection through a BriskoUpdater (brisko_updater.h); readers go through
// SortedEntries, which sorts lazily under the collection's spin lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/brisko_updater.h"
#include "config/mm_shared_pointer_block.h"

namespace BriskoNS {

// A row of a built-in table: a value and its name. Tables are ascending by value.
struct EnumTableRow {
  int32_t value;
  const char* text;
};
using EnumStaticTable = std::span<const EnumTableRow>;

struct Entry {
  int32_t value = 0;
  bool isStatic = false;   // true: nameIndex is a row of the built-in table
  int32_t nameIndex = -1;  // row, index into the run-time names, or -1 for no name
};

class RuntimeBriskoEnumCollection {
 public:
  // Scoped read access: holds the collection's lock and sees the entries in ascending order.
  // The lock is not re-entrant: while an access object lives, the same thread must not call
  // SetName, NameAt or SortedEntries on this collection.
  class SortedAccess {
   public:
    SortedAccess(const SortedAccess&) = delete;
    SortedAccess& operator=(const SortedAccess&) = delete;
    ~SortedAccess() { m_collection.Unlock(); }

    [[nodiscard]] size_t Count() const { return m_collection.m_entries.size(); }
    const Entry& operator[](size_t i) const { return m_collection.m_entries[i]; }
    const std::vector<Entry>& Entries() const { return m_collection.m_entries; }
    // The entry's name: its built-in row's text, its run-time name, or "" without name. Valid
    // while the access object lives and no name is set.
    [[nodiscard]] const char* EntryName(const Entry& entry) const {
      return m_collection.EntryNameLocked(entry);
    }
    // The entries with that value, as [first, last) positions.
    std::pair<size_t, size_t> EqualRange(int32_t value) const;

   private:
    friend class RuntimeBriskoEnumCollection;
    explicit SortedAccess(RuntimeBriskoEnumCollection& c);
    RuntimeBriskoEnumCollection& m_collection;
  };

  RuntimeBriskoEnumCollection() = default;
  RuntimeBriskoEnumCollection(const RuntimeBriskoEnumCollection&) = delete;
  RuntimeBriskoEnumCollection& operator=(const RuntimeBriskoEnumCollection&) = delete;

  SortedAccess SortedEntries() { return SortedAccess(*this); }

  // Sets the run-time name of a value, adding the value when missing. An empty or null text
  // adds a value without name, or clears an existing run-time name; on a value that has no
  // run-time name it changes nothing and returns false. Marks the collection loaded.
  [[nodiscard]] bool SetName(int32_t value, const char* text);
  [[nodiscard]] bool SetName(int32_t value, const std::string& text) {
    return SetName(value, text.c_str());
  }

  // The name of the entry at position index of the current (sorted) order;
  // std::out_of_range "index out of range" beyond the entries.
  [[nodiscard]] std::string NameAt(size_t index);

  // Appends the rows of the built-in table whose values no entry carries, referring to their
  // rows. Marks the collection merged when a row was appended. True when one was.
  [[nodiscard]] bool MergeStaticValues(EnumStaticTable table);

  // Appends a copy of text to the run-time names; -1 for a null text. Called with the lock held.
  [[nodiscard]] int32_t AddName(const char* text);

  // Some value was set at run time (until then readers use the built-in table alone).
  [[nodiscard]] bool IsLoaded() const { return m_loaded.load(std::memory_order_acquire); }
  // Built-in values were appended by a merge.
  [[nodiscard]] bool IsMerged() const { return m_merged.load(std::memory_order_acquire); }
  // The number of run-time names ever added.
  [[nodiscard]] size_t NameCount();

 private:
  void Lock();
  void Unlock() { m_lock.fetch_sub(1, std::memory_order_release); }
  [[nodiscard]] const char* EntryNameLocked(const Entry& entry) const;

  std::vector<Entry> m_entries;
  std::atomic<int32_t> m_lock{0};
  bool m_sorted = false;
  std::vector<std::string> m_names;
  std::atomic<bool> m_merged{false};
  std::atomic<bool> m_loaded{false};
  EnumStaticTable m_staticTable;  // the table that static entries refer to
};

using EnumCollectionHolder = kx_core_ns::MMSharedPointerBlock<RuntimeBriskoEnumCollection>;

// The process-wide holders of the three named collections. With create true: the holder,
// created on first call (its release is registered for process exit). With create false:
// releases and deletes the holder; returns null.
EnumCollectionHolder* GetExchIdsCollection(bool create = true);
EnumCollectionHolder* GetServicesCollection(bool create = true);
EnumCollectionHolder* GetProdIDsCollection(bool create = true);

}  // namespace BriskoNS
