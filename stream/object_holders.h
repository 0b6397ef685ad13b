// Holders that let a message keep another object by pointer and still stream it as a member:
// PointerStreamable owns or borrows one object; StoredStreamable keeps the encoding of its object
// after the first write, so an object sent many times is encoded once and then copied as bytes.
#pragma once

#include <cstring>

#include "stream/fast_stream_buffer.h"
#include "stream/message_framework.h"
#include "stream/object_stream.h"
#include "stream/streamable.h"

namespace kx_stream_ns {

// Holders carry no class identity of their own and have no raw ("Faster") form.
using HolderBase = DoesNotSupportFasterNoKXLinkDLL<RawStreamable>;

template <typename T>
class PointerStreamable : public HolderBase {
 public:
  PointerStreamable() = default;
  // Borrows `object`: it belongs to the caller and is never written into or freed.
  explicit PointerStreamable(T* object) : m_ptr(object) {}
  // An owned object is copied; a borrowed one is borrowed again.
  PointerStreamable(const PointerStreamable& other) { CopyFrom(other); }
  PointerStreamable& operator=(const PointerStreamable& other) {
    if (this != &other) {
      Release();
      CopyFrom(other);
    }
    return *this;
  }
  ~PointerStreamable() override { Release(); }

  // Writing without an object writes (and keeps) a default one; reading always fills an owned
  // object, replacing a borrowed one.
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    if (insert) {
      if (!m_ptr) Own(new T());
      s.InsertNamedObject("*m_ptr", *m_ptr);
    } else {
      if (!m_ptr || !m_owner) Own(new T());
      s.ExtractObject("*m_ptr", *m_ptr);
    }
    return s;
  }
  void Clear() override {
    if (m_owner && m_ptr) m_ptr->Clear();
  }

  T* Get() const { return m_ptr; }
  bool IsOwner() const { return m_owner; }
  // Takes ownership of `object` (or holds nothing when it is null).
  void Reset(T* object) {
    Release();
    if (object) Own(object);
  }

  T* m_ptr = nullptr;
  bool m_owner = false;

 private:
  void Own(T* object) {
    m_ptr = object;
    m_owner = true;
  }
  void CopyFrom(const PointerStreamable& other) {
    if (other.m_owner && other.m_ptr) {
      Own(new T(*other.m_ptr));
    } else {
      m_ptr = other.m_ptr;
      m_owner = false;
    }
  }
  void Release() {
    if (m_owner) delete m_ptr;
    m_ptr = nullptr;
    m_owner = false;
  }
};

template <typename T>
class StoredStreamable : public HolderBase {
 public:
  StoredStreamable() : m_bb(1024, true) {}
  // Takes ownership of `object`.
  explicit StoredStreamable(T* object) : m_object(object), m_bb(1024, true) {}
  // Copies the stored bytes as they are and the object, if any.
  StoredStreamable(const StoredStreamable& other)
      : m_object(other.m_object ? new T(*other.m_object) : nullptr),
        m_bb(other.m_bb.capacity, other.m_bb.growable) {
    if (other.m_bb.capacity) std::memcpy(m_bb.data, other.m_bb.data, other.m_bb.capacity);
    m_bb.length = other.m_bb.length;
    m_bb.readPos = other.m_bb.readPos;
  }
  StoredStreamable& operator=(const StoredStreamable&) = delete;
  ~StoredStreamable() override { delete m_object; }

  // The first write without a Protocol encodes the object into the stored bytes; every write
  // sends the stored bytes once there are any, whatever became of the object since.
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    if (!insert) {
      m_bb.length = m_bb.readPos = 0;
      if (!m_object) m_object = new T();
      s.ExtractObject("StoredStreamable", *m_object);
      return s;
    }
    if (m_bb.length == 0 && m_object) {
      if (s.OnProtocol()) {
        s.InsertNamedObject("StoredStreamable", *m_object);
        return s;
      }
      Encode();
    }
    if (s.OnProtocol())
      s.GetProtocol().InsertBufferBytes("m_bb", m_bb);
    else
      s.InsertRawBytes("m_bb", m_bb.data, m_bb.length);
    return s;
  }
  void Clear() override {
    if (m_object) m_object->Clear();
  }

  T* GetObject() const {
    if (!m_object) throw std::logic_error("StoredStreamable::GetObject(): pointer not initialized");
    return m_object;
  }
  // Takes ownership of `object`; the stored bytes of the old one are dropped.
  void SetObject(T* object) {
    delete m_object;
    m_object = object;
    m_bb.length = m_bb.readPos = 0;
  }
  bool HasStoredBytes() const { return m_bb.length != 0; }

  T* m_object = nullptr;
  NTLSStorage::FastStreamBuffer m_bb;

 private:
  // The object's members exactly as they appear nested in a message: no prelude, no header.
  void Encode() {
    try {
      ObjectStream enc(m_bb, true);
      enc.SetPreludeDone();
      enc.SetHeaderDone(true);
      enc.InsertObject("obj", *m_object);
    } catch (...) {
      m_bb.length = m_bb.readPos = 0;  // a partial encoding is never sent
      throw;
    }
  }
};

}  // namespace kx_stream_ns
