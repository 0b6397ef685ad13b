// The process-wide configuration value store: every key with its type, declaration attributes
// and its value at up to three source levels (0 default, 1 file, 2 run time). The loader
// declares keys and fills defaults and file values; the facade reads and sets values.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/typed_value.h"
#include "config/value_types.h"
#include "core/sys/kx_critical_section.h"

namespace BriskoNS {

struct DataStoreEntry {
  DataStoreEntry() = default;
  DataStoreEntry(const DataStoreEntry& other);
  DataStoreEntry& operator=(const DataStoreEntry&) = delete;

  std::string name;
  std::string specText;
  bool globalScope = false;
  // Set by the first read; readers under a shared hold race for it, so it is exchanged
  // atomically and exactly one of them is told "first".
  std::atomic<bool> reported{false};
  std::shared_ptr<const TypeSpecBase> spec;
  std::int32_t bestLevel = -1;
  std::array<TypedValue, 3> values;
};

// Up to 50 shared holds at once; an exclusive hold takes the critical section (which orders
// exclusive holders) and then all 50 units, so it runs only when no shared hold remains.
// Neither hold is re-entrant on the units: a thread holding one never asks for another.
class DataStoreLock {
 public:
  static constexpr int kUnits = 50;

  class SharedHold {
   public:
    explicit SharedHold(DataStoreLock& lock) : m_lock(lock) { m_lock.TakeUnit(); }
    ~SharedHold() { Release(); }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
    void Release() {
      if (m_held) {
        m_held = false;
        m_lock.GiveUnits(1);
      }
    }

   private:
    DataStoreLock& m_lock;
    bool m_held = true;
  };

  class ExclusiveHold {
   public:
    explicit ExclusiveHold(DataStoreLock& lock);
    ~ExclusiveHold();
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

   private:
    DataStoreLock& m_lock;
  };

 private:
  // A shared hold waits while a writer collects units: without this, readers that give a unit
  // back and take one again at once could keep it waiting for ever.
  void TakeUnit();
  void GiveUnits(int units);

  // The units are counted under a mutex and waited for on a condition variable: every change
  // of the count wakes every waiter, so no wake-up is lost between a release and a wait.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_units = kUnits;
  int m_writers = 0;  // exclusive holders still collecting units
  kx_coreutils_ns::KXCriticalSection m_section{3000};
};

// One value read from a configuration file (or a declared default), applied by name.
struct LoadedValue {
  std::string name;
  std::int32_t level = 1;
  std::string text;
};

// The three levels of one key, for putting a key back as it was.
struct EntryLevels {
  std::array<TypedValue, 3> values;
  std::int32_t bestLevel = -1;
};

class DataStore {
 public:
  using SpecPtr = std::shared_ptr<const TypeSpecBase>;

  // False when the type is null, the name empty or already filed (the filed entry stays).
  [[nodiscard]] bool AddEntry(std::string_view name, std::string_view specText, bool globalScope,
                              SpecPtr spec);
  [[nodiscard]] bool AddBoolType(std::string_view name, std::string_view specText, bool globalScope,
                                 const BoolTypeSpec& spec);
  [[nodiscard]] bool AddIntType(std::string_view name, std::string_view specText, bool globalScope,
                                const IntTypeSpec& spec);
  [[nodiscard]] bool AddStringType(std::string_view name, std::string_view specText,
                                   bool globalScope, const StringTypeSpec& spec);

  // The value at the best level. level is set whenever the name is filed (-1: no value).
  // first is true for exactly one read of each key.
  [[nodiscard]] bool GetBest(std::string_view name, TypedValue& value, std::int32_t& level,
                             bool& first);
  // The value at one level, empty or not.
  [[nodiscard]] bool GetAt(std::string_view name, std::int32_t level, TypedValue& value,
                           bool& first);

  // Refused below the best level, at an invalid level, or for a value the type refuses.
  [[nodiscard]] bool SetValue(std::string_view name, std::int32_t level, const TypedValue& value);
  [[nodiscard]] bool SetFromText(std::string_view name, std::int32_t level, std::string_view text);
  // Refused above the best level or at an invalid level; the best level then drops to the
  // highest level still holding a value.
  [[nodiscard]] bool ClearValue(std::string_view name, std::int32_t level);
  // Empties levels 1 and 2 of every key; defaults stay.
  [[nodiscard]] bool ClearLoaded();

  [[nodiscard]] bool IsEmpty();
  [[nodiscard]] bool GetInfo(std::string_view name, std::string& specText, bool& globalScope,
                             SpecPtr& spec);
  // Files a copy of an entry under a new name, which reports its own first read. True also
  // when the new name is filed already (that entry stays unchanged).
  [[nodiscard]] bool AddAlias(std::string_view existingName, std::string_view newName);
  // Appends every filed name containing text; false for an empty text.
  [[nodiscard]] bool ListNamesContaining(std::string_view text, std::vector<std::string>& names);
  [[nodiscard]] bool Remove(std::string_view name);

  // Under one exclusive hold: with clearFirst, empties levels 1 and 2 of every key (as
  // ClearLoaded); then applies each value in order as SetFromText would, skipping those the
  // store refuses. Readers see the old values or the new ones, never a state in between.
  [[nodiscard]] bool ReplaceLoaded(const std::vector<LoadedValue>& values, bool clearFirst);
  // The levels of a key, without counting as its first read; and putting them back.
  [[nodiscard]] bool GetLevels(std::string_view name, EntryLevels& levels);
  [[nodiscard]] bool SetLevels(std::string_view name, const EntryLevels& levels);

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using EntryMap = std::unordered_map<std::string, DataStoreEntry, NameHash, std::equal_to<>>;

  DataStoreEntry* Find(std::string_view name);
  [[nodiscard]] bool SetValueHeld(std::string_view name, std::int32_t level,
                                  const TypedValue& value);
  void ClearLoadedHeld();

  DataStoreLock m_lock;
  EntryMap m_entries;
};

// The process's one store, shared by all its modules, built on first use and destroyed at exit.
// Null when its block cannot be opened: callers then fail without touching memory.
DataStore* GetDataStore();

}  // namespace BriskoNS
