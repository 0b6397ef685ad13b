// The process-wide configuration value store: every key with its type, declaration attributes and
// its value at up to three source levels (0 default, 1 file, 2 run time).
#include "config/data_store.h"

#include <typeinfo>

#include "config/mm_shared_pointer_block.h"

namespace BriskoNS {
namespace {

bool IsLevel(std::int32_t level) { return level >= 0 && level <= 2; }

}  // namespace

// Written out because std::atomic cannot be copied. The type specification is shared with the
// original, while the values are copied and then change independently.
DataStoreEntry::DataStoreEntry(const DataStoreEntry& other)
    : name(other.name),
      specText(other.specText),
      globalScope(other.globalScope),
      reported(other.reported.load(std::memory_order_relaxed)),
      spec(other.spec),
      bestLevel(other.bestLevel),
      values(other.values) {}

void DataStoreLock::TakeUnit() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // An exclusive holder leaves m_units at 0, so the second condition keeps readers out after
  // m_writers has dropped back.
  m_changed.wait(lock, [this] { return m_writers == 0 && m_units > 0; });
  --m_units;
}

void DataStoreLock::GiveUnits(int units) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_units += units;
  }
  m_changed.notify_all();
}

DataStoreLock::ExclusiveHold::ExclusiveHold(DataStoreLock& lock) : m_lock(lock) {
  m_lock.m_section.Enter();
  std::unique_lock<std::mutex> units(m_lock.m_mutex);
  // Counted before the wait so that no new shared hold gets in. With 3 readers inside, m_units
  // stands at 47 and can only climb to 50 as they leave; the wait gives up the mutex so that they
  // can return their units.
  ++m_lock.m_writers;
  m_lock.m_changed.wait(units, [this] { return m_lock.m_units == kUnits; });
  m_lock.m_units = 0;
  --m_lock.m_writers;
}

DataStoreLock::ExclusiveHold::~ExclusiveHold() {
  // The units go back before the section is left, so waiting readers can enter before the next
  // exclusive holder starts collecting.
  m_lock.GiveUnits(kUnits);
  m_lock.m_section.Leave();
}

// Takes no lock itself: the caller must have a hold and may use the pointer only while it lasts,
// since Remove can erase the entry.
DataStoreEntry* DataStore::Find(std::string_view name) {
  auto it = m_entries.find(name);
  return it != m_entries.end() ? &it->second : nullptr;
}

bool DataStore::AddEntry(std::string_view name, std::string_view specText, bool globalScope,
                         SpecPtr spec) {
  if (!spec || name.empty()) return false;
  DataStoreLock::ExclusiveHold hold(m_lock);
  if (Find(name) != nullptr) return false;
  DataStoreEntry& e = m_entries[std::string(name)];
  e.name = name;
  e.specText = specText;
  e.globalScope = globalScope;
  e.spec = std::move(spec);
  return true;
}

bool DataStore::AddBoolType(std::string_view name, std::string_view specText, bool globalScope,
                            const BoolTypeSpec& spec) {
  return AddEntry(name, specText, globalScope, std::make_shared<BoolTypeSpec>(spec));
}

bool DataStore::AddIntType(std::string_view name, std::string_view specText, bool globalScope,
                           const IntTypeSpec& spec) {
  return AddEntry(name, specText, globalScope, std::make_shared<IntTypeSpec>(spec));
}

bool DataStore::AddStringType(std::string_view name, std::string_view specText, bool globalScope,
                              const StringTypeSpec& spec) {
  return AddEntry(name, specText, globalScope, std::make_shared<StringTypeSpec>(spec));
}

bool DataStore::GetBest(std::string_view name, TypedValue& value, std::int32_t& level,
                        bool& first) {
  DataStoreLock::SharedHold hold(m_lock);
  DataStoreEntry* e = Find(name);
  if (e == nullptr) return false;
  level = e->bestLevel;
  if (level == -1) return false;
  value = e->values[level];
  first = !e->reported.exchange(true, std::memory_order_relaxed);
  return true;
}

// Shares the reported flag with GetBest, so a read of an empty level also uses up the key's one
// first report.
bool DataStore::GetAt(std::string_view name, std::int32_t level, TypedValue& value, bool& first) {
  if (!IsLevel(level)) return false;
  DataStoreLock::SharedHold hold(m_lock);
  DataStoreEntry* e = Find(name);
  if (e == nullptr) return false;
  value = e->values[level];
  first = !e->reported.exchange(true, std::memory_order_relaxed);
  return true;
}

// Needs an exclusive hold by the caller. The best level never moves down here: a key at bestLevel
// 1 takes a value at level 1 or 2 but refuses level 0, and one set at run time refuses file values
// until level 2 is cleared.
bool DataStore::SetValueHeld(std::string_view name, std::int32_t level, const TypedValue& value) {
  DataStoreEntry* e = Find(name);
  if (e == nullptr || !IsLevel(level) || level < e->bestLevel || !e->spec->IsValid(value))
    return false;
  e->values[level] = value;
  if (e->bestLevel < level) e->bestLevel = level;
  return true;
}

bool DataStore::SetValue(std::string_view name, std::int32_t level, const TypedValue& value) {
  DataStoreLock::ExclusiveHold hold(m_lock);
  return SetValueHeld(name, level, value);
}

bool DataStore::SetFromText(std::string_view name, std::int32_t level, std::string_view text) {
  TypedValue converted;
  {
    // This hold must end before SetValue: an exclusive hold waits for all 50 units and would wait
    // for ever on the one this thread still had.
    DataStoreLock::SharedHold hold(m_lock);
    DataStoreEntry* e = Find(name);
    if (e == nullptr || !e->spec->FromText(text, converted)) return false;
  }
  // The entry may change or go between the two holds; SetValue looks it up again.
  return SetValue(name, level, converted);
}

bool DataStore::ClearValue(std::string_view name, std::int32_t level) {
  if (!IsLevel(level)) return false;
  DataStoreLock::ExclusiveHold hold(m_lock);
  DataStoreEntry* e = Find(name);
  if (e == nullptr || level > e->bestLevel) return false;
  // The best level can drop by more than one: with values at 0 and 2 only, emptying level 2 takes
  // bestLevel past the empty level 1 to 0. A key with nothing left ends at -1.
  e->values[level] = TypedValue();
  while (e->bestLevel >= 0 && IsEmptyValue(e->values[e->bestLevel])) --e->bestLevel;
  return true;
}

// Runs under the caller's exclusive hold. The reported flags stay set, so a reload does not make
// later reads count as first again.
void DataStore::ClearLoadedHeld() {
  for (auto& [name, e] : m_entries) {
    e.values[1] = TypedValue();
    e.values[2] = TypedValue();
    e.bestLevel = IsEmptyValue(e.values[0]) ? -1 : 0;
  }
}

bool DataStore::ClearLoaded() {
  DataStoreLock::ExclusiveHold hold(m_lock);
  ClearLoadedHeld();
  return true;
}

bool DataStore::IsEmpty() {
  DataStoreLock::SharedHold hold(m_lock);
  return m_entries.empty();
}

bool DataStore::GetInfo(std::string_view name, std::string& specText, bool& globalScope,
                        SpecPtr& spec) {
  DataStoreLock::SharedHold hold(m_lock);
  const DataStoreEntry* e = Find(name);
  if (e == nullptr) return false;
  specText = e->specText;
  globalScope = e->globalScope;
  spec = e->spec;
  return true;
}

bool DataStore::AddAlias(std::string_view existingName, std::string_view newName) {
  if (newName.empty()) return false;
  // Held by pointer because entries cannot be assigned: the copy is made inside the shared hold
  // and outlives it, and that hold must end before the exclusive one.
  std::unique_ptr<DataStoreEntry> copy;
  {
    DataStoreLock::SharedHold hold(m_lock);
    const DataStoreEntry* e = Find(existingName);
    if (e == nullptr) return false;
    copy = std::make_unique<DataStoreEntry>(*e);
  }
  copy->name = newName;
  copy->reported.store(false, std::memory_order_relaxed);
  DataStoreLock::ExclusiveHold hold(m_lock);
  m_entries.try_emplace(std::string(newName), *copy);
  return true;
}

bool DataStore::ListNamesContaining(std::string_view text, std::vector<std::string>& names) {
  if (text.empty()) return false;
  DataStoreLock::SharedHold hold(m_lock);
  for (const auto& [name, e] : m_entries) {
    if (name.find(text) != std::string::npos) names.push_back(name);
  }
  return true;
}

bool DataStore::Remove(std::string_view name) {
  DataStoreLock::ExclusiveHold hold(m_lock);
  auto it = m_entries.find(name);
  if (it != m_entries.end()) m_entries.erase(it);
  return true;
}

bool DataStore::ReplaceLoaded(const std::vector<LoadedValue>& values, bool clearFirst) {
  // Conversions need no hold: specifications never change after registration.
  std::vector<std::pair<const LoadedValue*, TypedValue>> converted;
  converted.reserve(values.size());
  {
    DataStoreLock::SharedHold hold(m_lock);
    for (const LoadedValue& v : values) {
      const DataStoreEntry* e = Find(v.name);
      TypedValue value;
      if (e != nullptr && e->spec->FromText(v.text, value)) converted.emplace_back(&v, value);
    }
  }
  DataStoreLock::ExclusiveHold hold(m_lock);
  if (clearFirst) ClearLoadedHeld();
  // Names are looked up again, so a key removed since its conversion is skipped. Order matters:
  // for the same key and level the later value wins, but a level 1 value that follows one at level
  // 2 is refused.
  for (const auto& [v, value] : converted) (void)SetValueHeld(v->name, v->level, value);
  return true;
}

bool DataStore::GetLevels(std::string_view name, EntryLevels& levels) {
  DataStoreLock::SharedHold hold(m_lock);
  const DataStoreEntry* e = Find(name);
  if (e == nullptr) return false;
  levels.values = e->values;
  levels.bestLevel = e->bestLevel;
  return true;
}

// Writes without the type or best-level checks, which lets it bring bestLevel back down; levels
// must therefore come from GetLevels for the same key.
bool DataStore::SetLevels(std::string_view name, const EntryLevels& levels) {
  DataStoreLock::ExclusiveHold hold(m_lock);
  DataStoreEntry* e = Find(name);
  if (e == nullptr) return false;
  e->values = levels.values;
  e->bestLevel = levels.bestLevel;
  return true;
}

DataStore* GetDataStore() {
  // Every module of the process finds the one store through the block named after the class.
  struct Holder {
    kx_core_ns::MMSharedPointerBlock<DataStore> block{typeid(DataStore).name(), ""};
    ~Holder() { block.Release(); }
  };
  // Built once on the first call, even when threads race for it; its destructor releases the block
  // at exit.
  static Holder holder;
  return holder.block.Instance();
}

}  // namespace BriskoNS
