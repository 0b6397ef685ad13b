// SAR_Array: the message class that carries a list, a counted array of elements of one message
// class (or of bytes), sent and received as one object. Every list type of the protocols is a
// concrete subclass with a class code of its own and a default element count for its factory.
// The count travels as "m_size" and the elements as "array"; no attachments go on the wire.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "stream/array_members.h"
#include "stream/core_class.h"
#include "stream/message_framework.h"
#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {

using kx_stream_ns::ObjectStream;

// The largest byte array a reader accepts. A byte run sends fewer bytes than its size (trailing
// zeros stay off the wire), so its size cannot be bounded by the bytes left; the largest byte
// field of any message is a few tens of kilobytes (a message is at most 32 KiB), so 1 MiB
// leaves ample room while a short message can no longer make a reader reserve gigabytes.
inline constexpr uint32_t kMaxByteRunSize = 1u << 20;

namespace detail {
// The refusal of a byte run longer than the array that receives it.
[[noreturn]] void ThrowTooManyBytes(uint32_t inStream, uint32_t size);
}  // namespace detail

template <typename T>
class SAR_Array : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  // Nothing is allocated until the elements are first needed.
  explicit SAR_Array(uint32_t count) : m_size(count) {}
  SAR_Array(const SAR_Array& other) { *this = other; }
  // Takes the source's size and copies its elements; a source that never allocated leaves
  // this array to allocate default elements on demand.
  SAR_Array& operator=(const SAR_Array& other) {
    if (this == &other) return *this;
    CoreClass::operator=(other);
    Free();
    m_size = other.m_size;
    if (m_size == 0 || !other.m_array) return *this;
    std::unique_ptr<T, void (*)(T*)> fresh(NewElements(m_size), DeleteElements);
    if constexpr (kBytes) {
      // The fresh bytes are zero: only those that may hold data are copied.
      std::memcpy(fresh.get(), other.m_array, other.m_held);
      m_held = other.m_held;
    } else {
      for (uint32_t i = 0; i < m_size; ++i) fresh.get()[i] = other.m_array[i];
    }
    m_array = fresh.release();
    m_allocated = true;
    return *this;
  }
  ~SAR_Array() override { DeleteElements(m_array); }

  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);  // the class header alone: arrays send no attachments
    if (insert)
      Write(s);
    else
      Read(s);
    return s;
  }

  // The elements (null when the size is 0), allocated on first use. The caller may write any
  // of them, so from here on every byte counts as held.
  T* GetArray() {
    if (!m_allocated) Allocate();
    m_held = m_size;
    return m_array;
  }
  uint32_t GetSize() const { return m_size; }
  bool IsAllocated() const { return m_allocated; }

  // Creates m_size default elements (bytes are zero); a size whose bytes do not fit in
  // 32 bits fails as an allocation failure and leaves the array unallocated.
  void Allocate() {
    T* fresh = m_size ? NewElements(m_size) : nullptr;
    DeleteElements(m_array);
    m_array = fresh;
    m_allocated = true;
    m_held = 0;
  }

  // Writes into the elements go through GetArray.
  T* m_array = nullptr;
  uint32_t m_size;
  bool m_allocated = false;

 private:
  static constexpr bool kBytes = std::is_same_v<T, char>;

  // Bytes: every byte from this index on is zero. A run read from the wire or copied sets it
  // to the bytes that carried data, so writing or copying a large run that a short message
  // announced costs what it holds, not its size.
  uint32_t m_held = 0;

  // Bytes come from calloc: a large, mostly empty run (its size is the sender's) costs
  // address space, not memory, until it is written.
  static T* NewElements(uint32_t n) {
    if (uint64_t{n} * sizeof(T) > UINT32_MAX) throw std::bad_alloc();
    if constexpr (kBytes) {
      void* p = std::calloc(n, 1);
      if (!p) throw std::bad_alloc();
      return static_cast<T*>(p);
    } else {
      return new T[n]();
    }
  }
  static void DeleteElements(T* elements) {
    if constexpr (kBytes)
      std::free(elements);
    else
      delete[] elements;
  }
  void Free() {
    DeleteElements(m_array);
    m_array = nullptr;
    m_allocated = false;
  }

  void Write(ObjectStream& s) {
    s.InsertCompressed("m_size", m_size);
    if (!m_allocated) Allocate();  // a never-touched array sends default elements
    if constexpr (kBytes)
      s.InsertChars("array", m_array, m_size, kx_stream_ns::kLengthSigned, m_held);
    else
      kx_stream_ns::InsertElementArray(s, "array", m_array, m_size);
  }

  // The size and the count are both read, and the count checked against the size, before
  // anything is allocated; elements past the count keep their default state.
  void Read(ObjectStream& s) {
    Free();
    m_size = 0;
    s.ExtractCompressed("m_size", m_size);
    if constexpr (kBytes) {
      if (m_size > kMaxByteRunSize) {
        const uint32_t announced = m_size;
        m_size = 0;
        detail::ThrowTooManyBytes(announced, kMaxByteRunSize);
      }
      int32_t length = 0;
      s.ExtractCompressed("array", length);
      const auto n = static_cast<uint32_t>(length);  // a set sign bit exceeds any size
      if (n > m_size) detail::ThrowTooManyBytes(n, m_size);
      Allocate();
      m_held = n;
      if (n) s.ExtractRawBytes("array", m_array, n);
    } else {
      // A sender writes m_size elements of at least one byte each: a size beyond the bytes
      // left is refused before it sizes an allocation.
      const size_t left = kx_stream_ns::BytesLeftBound(s);
      if (m_size > left) kx_stream_ns::ThrowElementsBeyondEnd();
      const uint32_t count = kx_stream_ns::ExtractElementCount<T>(s, m_size);
      if (left == kx_stream_ns::kUnknownBytesLeft) {
        ReadGrowing(s, count);
        return;
      }
      Allocate();
      kx_stream_ns::ExtractElements(s, m_array, count);
    }
  }

  // Where the bytes left are unknown, the elements are read into storage that grows as they
  // arrive, so a count from the wire never sizes more than twice what was present.
  void ReadGrowing(ObjectStream& s, uint32_t count) {
    std::unique_ptr<T[], void (*)(T*)> held(nullptr, DeleteElements);
    uint32_t capacity = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (i == capacity) Regrow(held, capacity, kx_stream_ns::NextGrowth(capacity, count));
      s.ExtractObject("", held[i]);
    }
    if (capacity < m_size) Regrow(held, capacity, m_size);  // defaults past the count
    m_array = held.release();
    m_allocated = true;
    m_held = 0;
  }
  static void Regrow(std::unique_ptr<T[], void (*)(T*)>& held, uint32_t& capacity, uint32_t n) {
    std::unique_ptr<T[], void (*)(T*)> fresh(NewElements(n), DeleteElements);
    for (uint32_t i = 0; i < capacity; ++i) fresh[i] = std::move(held[i]);
    held = std::move(fresh);
    capacity = n;
  }
};

// Bytes: allocated zero-filled, sent as a character run with a signed length.
class SAR_char : public SAR_Array<char> {
 public:
  explicit SAR_char(uint32_t count = 256) : SAR_Array<char>(count) {}
  ~SAR_char() override = default;
  KX_CLASS_IDENTITY(111, "SAR_char")
};

}  // namespace kx_core_ns
