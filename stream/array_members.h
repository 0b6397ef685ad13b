// Array members of message classes on the wire: runs of nested objects with a count in front
// (fixed arrays and the run-time arrays of SAR_Array), and GrowableArray, whose count is kept by
// its owner and which grows when more elements arrive than it holds. Character arrays are
// ObjectStream::InsertChars/ExtractChars with their length mode.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "stream/object_stream.h"

namespace kx_stream_ns {

// The refusal of an element count above the storage that receives it.
[[noreturn]] void ThrowTooManyItems(uint32_t inStream, const std::string& typeName,
                                    uint32_t capacity);
// The refusal of an element count that the bytes left in the stream cannot hold.
[[noreturn]] void ThrowElementsBeyondEnd();

// The number of bytes left to read, or kUnknownBytesLeft where the source cannot tell (a
// protocol over a stream buffer that cannot seek). Counts from the wire are bounded by it
// before they size an allocation; where it is unknown, arrays grow as their elements arrive.
inline constexpr size_t kUnknownBytesLeft = SIZE_MAX;
[[nodiscard]] size_t BytesLeftBound(ObjectStream& s);

// The next capacity of an array that grows as elements arrive, up to `limit` elements.
[[nodiscard]] inline uint32_t NextGrowth(uint32_t capacity, uint32_t limit) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(limit, std::max<uint64_t>(16, uint64_t{capacity} * 2)));
}

// Writes `count` elements: the count, then each element's members (no class header of its own).
template <typename T>
requires std::is_base_of_v<Streamable, T>
void InsertElementArray(ObjectStream& s, const char* /*name*/, T* elements, uint32_t count) {
  s.InsertCompressed("size", count);
  for (uint32_t i = 0; i < count; ++i) s.InsertNamedObject("", elements[i]);
}

// Reads an element count and refuses one above `capacity` before any element is read.
template <typename T>
[[nodiscard]] uint32_t ExtractElementCount(ObjectStream& s, uint32_t capacity) {
  uint32_t count = 0;
  s.ExtractCompressed("size", count);
  if (count > capacity) ThrowTooManyItems(count, RttiTypeName(typeid(T), true), capacity);
  return count;
}

// Reads `count` elements in place.
template <typename T>
requires std::is_base_of_v<Streamable, T>
void ExtractElements(ObjectStream& s, T* elements, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) s.ExtractObject("", elements[i]);
}

// Reads a count and that many elements in place into storage of `capacity` elements. Returns
// the count; elements past it are left as they were.
template <typename T>
requires std::is_base_of_v<Streamable, T> uint32_t ExtractElementArray(ObjectStream& s,
                                                                       const char* /*name*/,
                                                                       T* elements,
                                                                       uint32_t capacity) {
  const uint32_t count = ExtractElementCount<T>(s, capacity);
  ExtractElements(s, elements, count);
  return count;
}

// Fixed arrays write their declared size and accept at most that many.
template <typename T, size_t N>
void InsertElementArray(ObjectStream& s, const char* name, T (&elements)[N]) {
  InsertElementArray(s, name, elements, static_cast<uint32_t>(N));
}
template <typename T, size_t N>
uint32_t ExtractElementArray(ObjectStream& s, const char* name, T (&elements)[N]) {
  return ExtractElementArray(s, name, elements, static_cast<uint32_t>(N));
}

// An owned heap array of `capacity` elements whose count lives in its owner.
template <typename T>
class GrowableArray {
 public:
  // Prepares newly allocated elements (for example their defaults).
  using Initialiser = void (*)(T* array, int32_t count);

  explicit GrowableArray(int32_t cap = 0, Initialiser init = nullptr)
      : capacity(cap), initialiser(init) {}
  GrowableArray(const GrowableArray& other) : initialiser(other.initialiser) {
    SetArray(other.m_pArray, other.capacity);
  }
  GrowableArray& operator=(const GrowableArray& other) {
    if (this != &other) {
      initialiser = other.initialiser;
      SetArray(other.m_pArray, other.capacity);
    }
    return *this;
  }
  ~GrowableArray() { delete[] m_pArray; }

  // Writes (insert 1) or reads (insert 0) the owner's `count` and that many elements.
  ObjectStream& Stream(ObjectStream& s, int insert, int32_t& count) {
    if (insert) {
      if (capacity < count) count = capacity;
      s.InsertCompressed("count", count);
    } else {
      s.ExtractCompressed("count", count);
    }
    if (!m_pArray && capacity > 0) Allocate();
    bool growAsRead = false;
    if (!insert && count > capacity) {
      // Every element takes at least one byte: a count beyond the bytes left cannot be
      // met, so it is refused before it sizes an allocation.
      const size_t left = BytesLeftBound(s);
      if (static_cast<size_t>(count) > left) ThrowElementsBeyondEnd();
      if (left == kUnknownBytesLeft)
        growAsRead = true;
      else
        Grow(count - 1);
    }
    for (int32_t i = 0; i < count; ++i) {
      if (insert && s.OnProtocol()) {  // only a protocol sees member names
        const std::string name = "m_pArray[" + std::to_string(i) + "]";
        s.InsertNamedObject(name.c_str(), m_pArray[i]);
      } else if (insert) {
        s.InsertObject("", m_pArray[i]);
      } else {
        if (growAsRead && i >= capacity)
          Grow(static_cast<int32_t>(
                   NextGrowth(static_cast<uint32_t>(capacity), static_cast<uint32_t>(count))) -
               1);
        s.ExtractObject("", m_pArray[i]);
      }
    }
    return s;
  }

  // Creates `capacity` default elements and prepares them.
  void Allocate() {
    T* fresh = NewArray(capacity);
    delete[] m_pArray;
    m_pArray = fresh;
  }

  // Makes room for the element at `lastIndex`, keeping the elements held.
  void Grow(int32_t lastIndex) {
    if (lastIndex < capacity) return;
    const int32_t n = lastIndex + 1;
    T* fresh = NewArray(n);
    try {
      for (int32_t i = 0; m_pArray && i < capacity; ++i) fresh[i] = m_pArray[i];
    } catch (...) {
      delete[] fresh;
      throw;
    }
    delete[] m_pArray;
    m_pArray = fresh;
    capacity = n;
  }

  // With elements: holds exactly `count` copies of them. With null: frees the array and
  // allocates `count` elements later, on demand.
  void SetArray(const T* elements, int32_t count) {
    if (!elements) {
      delete[] m_pArray;
      m_pArray = nullptr;
      capacity = count;
      return;
    }
    if (count != capacity || !m_pArray) {
      T* fresh = NewArray(count);
      delete[] m_pArray;
      m_pArray = fresh;
      capacity = count;
    }
    for (int32_t i = 0; i < count; ++i) m_pArray[i] = elements[i];
  }

  T* m_pArray = nullptr;
  int32_t capacity = 0;
  Initialiser initialiser = nullptr;

 private:
  T* NewArray(int32_t n) {
    if (n <= 0) return nullptr;
    if (static_cast<uint64_t>(n) * sizeof(T) > UINT32_MAX) throw std::bad_alloc();
    std::unique_ptr<T[]> fresh(new T[static_cast<size_t>(n)]);
    if (initialiser) initialiser(fresh.get(), n);
    return fresh.release();
  }
};

}  // namespace kx_stream_ns
