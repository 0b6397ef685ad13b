// MMSharedPointerBlock: one instance of a type per process, found by name, shared by every
// user in the process. A named block {reference count, instance address} lives in a
// process-wide registry (the name carries the process id and the type name); the first holder
// that attaches creates the instance, the holder whose release brings the count to 0 destroys it.
// Attaching and releasing take the block's lock, so no user ever sees a count without an
// instance.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <typeinfo>

#include "core/sys/kx_critical_section.h"

namespace kx_core_ns {

// std::bad_alloc with the system's text "bad allocation".
class BadAllocation : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};

namespace mmspb_detail {

struct SharedBlock;

using CreateFn = void* (*)();
using DestroyFn = void (*)(void*);

// Opens the block of that name, creating it (count 0, no instance) when absent. Null when a
// block of that name holds instances of another type.
SharedBlock* OpenBlock(const std::string& mappingName, const std::type_info& type);
// Drops one handle; the last one removes the block from the registry.
void CloseBlock(SharedBlock* block);
// Raises the count; when it was 0, first creates the instance (nothing changes if that throws).
void AddRef(SharedBlock* block, CreateFn create);
// Lowers the count; at 0 destroys the instance and clears its address.
void Release(SharedBlock* block, DestroyFn destroy);
void* Instance(const SharedBlock* block);
int32_t ReferenceCount(const SharedBlock* block);

}  // namespace mmspb_detail

// "KX_MMSPB<pid>_", built once per process.
const std::string& GetMMSPBPrefix();

template <class T>
class MMSharedPointerBlock {
 public:
  // The type name that holders of T use unless told otherwise.
  static const char* DefaultTypeName() { return typeid(T).name(); }

  // Opens the block and attaches. A holder whose block could not be opened has no instance.
  // BadAllocation when the instance cannot be created.
  explicit MMSharedPointerBlock(const char* objectName, const char* typeName = DefaultTypeName())
      : m_lock(3000) {
    if (!OpenMapping(objectName, typeName)) return;
    try {
      AddRef();
    } catch (...) {
      mmspb_detail::CloseBlock(m_view);
      throw;
    }
  }
  MMSharedPointerBlock(const MMSharedPointerBlock&) = delete;
  MMSharedPointerBlock& operator=(const MMSharedPointerBlock&) = delete;
  // Closes the block; does not release the reference (owners call Release first).
  ~MMSharedPointerBlock() {
    if (m_view != nullptr) mmspb_detail::CloseBlock(m_view);
    m_view = nullptr;
  }

  bool OpenMapping(const char* objectName, const char* typeName) {
    SectionGuard guard(m_lock);
    if (m_view != nullptr) return true;
    m_mappingName.clear();
    BuildMappingName(m_mappingName, objectName, typeName);
    m_view = mmspb_detail::OpenBlock(m_mappingName, typeid(T));
    return m_view != nullptr;
  }

  void AddRef() {
    if (m_view != nullptr) mmspb_detail::AddRef(m_view, &Create);
  }
  void Release() {
    if (m_view != nullptr) mmspb_detail::Release(m_view, &Destroy);
  }

  T* Instance() const {
    return m_view != nullptr ? static_cast<T*>(mmspb_detail::Instance(m_view)) : nullptr;
  }
  // The number of holders attached to the instance (0 without a block).
  int32_t ReferenceCount() const {
    return m_view != nullptr ? mmspb_detail::ReferenceCount(m_view) : 0;
  }
  const std::string& MappingName() const { return m_mappingName; }

  static void BuildMappingName(std::string& name, const char* objectName, const char* typeName) {
    name += GetMMSPBPrefix();
    if (typeName != nullptr && typeName[0] != '\0') {
      name += typeName;
      name += '_';
    }
    if (objectName != nullptr) name += objectName;
  }

 private:
  struct SectionGuard {
    explicit SectionGuard(const kx_coreutils_ns::KXCriticalSection& s) : section(s) {
      section.Enter();
    }
    ~SectionGuard() { section.Leave(); }
    const kx_coreutils_ns::KXCriticalSection& section;
  };

  static void* Create() {
    try {
      return new T();
    } catch (const std::bad_alloc&) {
      throw BadAllocation();
    }
  }
  static void Destroy(void* p) { delete static_cast<T*>(p); }

  mmspb_detail::SharedBlock* m_view = nullptr;
  std::string m_mappingName;
  kx_coreutils_ns::KXCriticalSection m_lock;
};

// Releases (when attached) and deletes a holder: the deleting form used by owners.
template <class T>
void ReleaseAndDelete(MMSharedPointerBlock<T>* holder) {
  if (holder == nullptr) return;
  holder->Release();
  delete holder;
}

}  // namespace kx_core_ns
