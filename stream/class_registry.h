// The process-wide class registry: class identity -> factory, filled by every message class at
// start-up; creates, disposes of and reads objects of the class a stream names.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "stream/stream_lock.h"
#include "stream/streamable.h"

namespace kx_stream_ns {

class ObjectStream;

class QELFactoryBase {
 public:
  virtual ~QELFactoryBase() = default;
  // A new default-constructed object of the class.
  virtual Streamable* Create() = 0;
  // Disposes of an object this factory created.
  virtual void Release(Streamable* object) = 0;
};

template <typename T>
class QELFactory : public QELFactoryBase {
 public:
  Streamable* Create() override { return new T(); }
  void Release(Streamable* object) override { delete object; }
};

// Keeps released objects (cleared) for reuse, the most recently released handed out first; the
// objects created in advance are handed out when nothing was released.
template <typename T>
class QELPoolingFactory : public QELFactoryBase {
 public:
  explicit QELPoolingFactory(size_t inAdvance = 0) {
    for (size_t i = 0; i < inAdvance; ++i) m_pool.push_back(new T());
  }
  ~QELPoolingFactory() override {
    for (Streamable* o : m_pool) delete o;
  }
  Streamable* Create() override {
    {
      detail::CriticalSectionLock lock(m_lock);
      if (!m_pool.empty()) {
        Streamable* o = m_pool.front();
        m_pool.pop_front();
        return o;
      }
    }
    return new T();
  }
  void Release(Streamable* object) override {
    if (!object) return;
    object->Clear();
    detail::CriticalSectionLock lock(m_lock);
    m_pool.push_front(object);
  }
  size_t PooledCount() {
    detail::CriticalSectionLock lock(m_lock);
    return m_pool.size();
  }

 private:
  detail::CriticalSection m_lock;
  std::deque<Streamable*> m_pool;
};

struct ClassRegistryEntry {
  uint16_t code;
  std::string name;
  QELFactoryBase* factory;
};

class ClassRegistry {
 public:
  static ClassRegistry& Instance();
  ~ClassRegistry();
  ClassRegistry(const ClassRegistry&) = delete;
  ClassRegistry& operator=(const ClassRegistry&) = delete;

  // Registers a factory (the registry owns it); the first registration of a code, or of a
  // name for code 0, wins and a later factory is deleted.
  void Register(uint16_t code, const std::string& name, QELFactoryBase* factory);
  // The factory of a non-zero code, or of the name when the code is 0; null when none.
  [[nodiscard]] QELFactoryBase* Find(const VerClsId& id);
  // The registered name of a code; false when the code is unknown.
  bool FindName(uint16_t code, std::string& name);

 private:
  ClassRegistry() = default;

  // Registrations and name look-ups hold the registry's critical section; lookups by identity
  // take only the shared side of m_vectors, which a registration holds exclusively while it
  // changes the vectors, so a late registration never races a lookup.
  detail::CriticalSection m_lock;
  std::shared_mutex m_vectors;
  std::vector<ClassRegistryEntry> m_byCode;  // sorted by code
  std::vector<ClassRegistryEntry> m_byName;  // code 0, sorted by name (bytes unsigned)
};

void RegisterStreamableClass(uint16_t code, const std::string& name, QELFactoryBase* factory);

// Registers T with a QELFactory during static initialisation:
//   static const StreamableRegistration<Foo> registerFoo(11, "Foo");
template <typename T, typename Factory = QELFactory<T>>
struct StreamableRegistration {
  StreamableRegistration(uint16_t code, const char* name) {
    RegisterStreamableClass(code, name, new Factory());
  }
};

// Registers T with a QELPoolingFactory that holds `inAdvance` objects from the start.
template <typename T>
struct PooledRegistration {
  PooledRegistration(uint16_t code, const char* name, size_t inAdvance = 1) {
    RegisterStreamableClass(code, name, new QELPoolingFactory<T>(inAdvance));
  }
};

// An object read from a stream with the factory that must release it.
struct CreatedObject {
  Streamable* object = nullptr;
  QELFactoryBase* factory = nullptr;
  void Release() {
    if (!factory) return;
    factory->Release(object);
    object = nullptr;
  }
};

// A new object of the registered class; UnknownClass when there is none.
[[nodiscard]] Streamable* CreateStreamable(const VerClsId& id);
// Gives an object back to the factory of its class (null does nothing); UnknownClass when none.
void DestroyStreamable(Streamable* object);
// Reads a class header, creates the object of that class and reads it.
void ExtractNewObject(ObjectStream& s, CreatedObject& result);
[[nodiscard]] Streamable* ExtractNewObjectPtr(ObjectStream& s);

}  // namespace kx_stream_ns
