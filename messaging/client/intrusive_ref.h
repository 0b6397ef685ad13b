// IntrusiveRef: a counted pointer to an object that keeps its own atomic reference count
// (AddRef, and Release that disposes of the object at the last reference).
#pragma once

#include <utility>

namespace kx_coreutils_ns {

template <class T>
class IntrusiveRef {
 public:
  IntrusiveRef() = default;
  // Takes a new reference on `object`.
  explicit IntrusiveRef(T* object) : m_p(object) {
    if (m_p) m_p->AddRef();
  }
  IntrusiveRef(const IntrusiveRef& other) : IntrusiveRef(other.m_p) {}
  IntrusiveRef(IntrusiveRef&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  template <class U>
  IntrusiveRef(const IntrusiveRef<U>& other) : IntrusiveRef(other.get()) {}  // NOLINT
  IntrusiveRef& operator=(IntrusiveRef other) noexcept {
    std::swap(m_p, other.m_p);
    return *this;
  }
  ~IntrusiveRef() { Reset(); }

  void Reset() {
    if (T* p = std::exchange(m_p, nullptr)) p->Release();
  }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  bool operator==(const IntrusiveRef& other) const { return m_p == other.m_p; }

 private:
  T* m_p = nullptr;
};

}  // namespace kx_coreutils_ns
