// The process-wide class registry: class identity -> factory, filled by every message class at
// start-up; creates, disposes of and reads objects of the class a stream names.
#include "stream/class_registry.h"

#include <algorithm>
#include <string_view>

#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"

namespace kx_stream_ns {
namespace {

// Bytes compared as unsigned values; a prefix orders before the longer name.
bool NameLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, byte 0xE9 would compare as -23 and sort before 'a' (97); as unsigned
    // it is 233 and sorts after it. Insertion and search must share this order or the binary
    // search misses entries.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// std::lower_bound passes the entry first and the key second, so a search needs no temporary
// entry.
bool CodeLess(const ClassRegistryEntry& e, uint16_t code) { return e.code < code; }
bool EntryNameLess(const ClassRegistryEntry& e, std::string_view name) {
  return NameLess(e.name, name);
}

}  // namespace

ClassRegistry& ClassRegistry::Instance() {
  // Built on the first call, so static initialisers in any unit can register without depending on
  // initialisation order.
  static ClassRegistry registry;
  return registry;
}

ClassRegistry::~ClassRegistry() {
  detail::CriticalSectionLock lock(m_lock);
  std::unique_lock vectors(m_vectors);
  // Deletes once per entry, so one factory must not be registered under two identities.
  for (auto& e : m_byCode) delete e.factory;
  for (auto& e : m_byName) delete e.factory;
  m_byCode.clear();
  m_byName.clear();
}

void ClassRegistry::Register(uint16_t code, const std::string& name, QELFactoryBase* factory) {
  // Lock order is m_lock, then m_vectors, as in FindName; reversing it in one place could
  // deadlock.
  detail::CriticalSectionLock lock(m_lock);
  std::unique_lock vectors(m_vectors);
  if (code != 0) {
    auto it = std::lower_bound(m_byCode.begin(), m_byCode.end(), code, CodeLess);
    if (it != m_byCode.end() && it->code == code) {
      // Registering the same pointer again must not delete it, since the entry still uses it.
      if (it->factory != factory) delete factory;
      return;
    }
    // Inserting at the lower bound keeps the order: with codes 3 and 11 held, 7 goes before 11.
    m_byCode.insert(it, ClassRegistryEntry{code, name, factory});
    return;
  }
  if (name.empty()) {
    delete factory;  // nothing to find it by; the registry owns what it is given
    return;
  }
  auto it =
      std::lower_bound(m_byName.begin(), m_byName.end(), std::string_view(name), EntryNameLess);
  if (it != m_byName.end() && it->name == name) {
    if (it->factory != factory) delete factory;
    return;
  }
  m_byName.insert(it, ClassRegistryEntry{code, name, factory});
}

// The result outlives the lock: a later insertion may move entries but not the factories they
// point to, which live until the registry is destroyed.
QELFactoryBase* ClassRegistry::Find(const VerClsId& id) {
  if (id.code != 0) {
    std::shared_lock vectors(m_vectors);
    auto it = std::lower_bound(m_byCode.begin(), m_byCode.end(), id.code, CodeLess);
    return it != m_byCode.end() && it->code == id.code ? it->factory : nullptr;
  }
  const std::string& name = id.GetName();  // no look-up for code 0: the name is kept as given
  std::shared_lock vectors(m_vectors);
  auto it =
      std::lower_bound(m_byName.begin(), m_byName.end(), std::string_view(name), EntryNameLess);
  return it != m_byName.end() && it->name == name ? it->factory : nullptr;
}

bool ClassRegistry::FindName(uint16_t code, std::string& name) {
  detail::CriticalSectionLock lock(m_lock);
  std::shared_lock vectors(m_vectors);
  auto it = std::lower_bound(m_byCode.begin(), m_byCode.end(), code, CodeLess);
  if (it == m_byCode.end() || it->code != code) return false;
  // Copied under the lock, because a registration may move the entry.
  name = it->name;
  return true;
}

void RegisterStreamableClass(uint16_t code, const std::string& name, QELFactoryBase* factory) {
  ClassRegistry::Instance().Register(code, name, factory);
}

Streamable* CreateStreamable(const VerClsId& id) {
  QELFactoryBase* f = ClassRegistry::Instance().Find(id);
  if (!f) throw UnknownClass(id);
  return f->Create();
}

void DestroyStreamable(Streamable* object) {
  if (!object) return;
  // The object must report the identity it was created under, or it is released to another class's
  // factory.
  const VerClsId id = object->GetVerClsId();
  QELFactoryBase* f = ClassRegistry::Instance().Find(id);
  if (!f) throw UnknownClass(id);
  f->Release(object);
}

void ExtractNewObject(ObjectStream& s, CreatedObject& result) {
  VerClsId id(0);  // reading sets code and name: no default name to build
  ClsVersion version;
  ExtractClassHeader(s, id, version);
  QELFactoryBase* f = ClassRegistry::Instance().Find(id);
  if (!f) throw UnknownClass(id);
  Streamable* object = f->Create();
  try {
    object->Stream(s, 0);
  } catch (const StreamUnderflow& e) {
    // The caller never sees a partly read object, so it goes back to its factory before the
    // exception leaves.
    f->Release(object);
    // Appends the class to the message, as in "...: class (11) Foo"; nested reads through this
    // function add theirs innermost first.
    throw StreamUnderflow(std::string(e.what()) + ": class (" + std::to_string(id.code) + ") " +
                          id.GetName());
  } catch (...) {
    f->Release(object);
    throw;
  }
  // Set only after a complete read, so a throw leaves result unchanged.
  result.object = object;
  result.factory = f;
}

Streamable* ExtractNewObjectPtr(ObjectStream& s) {
  CreatedObject created;
  ExtractNewObject(s, created);
  // The factory is dropped here; DestroyStreamable finds it again from the object's identity.
  return created.object;
}

}  // namespace kx_stream_ns
