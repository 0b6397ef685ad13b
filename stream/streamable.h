// Root of every serialisable object, with its class identity (code and name) and the version
// carried in the class header that precedes the outermost object of a stream.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "stream/class_identity.h"
#include "stream/fast_stream_buffer.h"
#include "stream/stream_prelude.h"

namespace kx_stream_ns {

class ObjectStream;
class VerClsId;
struct FastInsertContext;
struct FastExtractContext;

class Streamable {
 public:
  // Raised when an object is assigned by streaming from an object of another class.
  class incompatible : public std::exception {};

  Streamable() = default;
  Streamable(const Streamable&) = default;
  Streamable& operator=(const Streamable&) = default;
  virtual ~Streamable() = default;

  // Writes (insert 1) or reads (insert 0) the object; the base handles the class header.
  virtual ObjectStream& Stream(ObjectStream& s, int insert);
  // The insert half of Stream; true.
  virtual bool StreamOut(ObjectStream& s);
  virtual VerClsId GetVerClsId() const;
  virtual void Clear() {}
  // The raw ("Faster") form: 2 bytes of class code and the version 8.00 as 2 bytes, only before
  // the outermost object; a nested part returns at once (inline: every part asks).
  virtual void ExtractFaster(FastExtractContext& c);
  virtual void InsertFaster(FastInsertContext& c);
  // The code of GetVerClsId without building the identity and its name (KX_CLASS_IDENTITY
  // answers it directly): the raw class header's hot path.
  virtual uint16_t GetClassCode() const;

  // The outermost object's class header read or written (ExtractFaster, InsertFaster).
  void ExtractClassHeaderFaster(FastExtractContext& c);
  void InsertClassHeaderFaster(FastInsertContext& c);

  // Makes this object a copy of src (same class) by writing src and reading it back.
  void AssignByStreaming(const Streamable& src);
  // A new object of the same registered class with the same values; dispose of it with
  // DestroyStreamable.
  [[nodiscard]] Streamable* CloneByStreaming() const;
};

// A Streamable that never carries a class header.
class RawStreamable : public Streamable {
 public:
  ~RawStreamable() override = default;
  ObjectStream& Stream(ObjectStream& s, int /*insert*/) override { return s; }
};

// A class's identity: a 16-bit class code, and a name that identifies it when the code is 0.
class VerClsId : public RawStreamable {
 public:
  VerClsId() : code(0), name("**INVALID CLASS NAME**") {}
  explicit VerClsId(uint16_t c) : code(c) {}
  VerClsId(uint16_t c, std::string n) : code(c), name(std::move(n)) {}
  VerClsId(const VerClsId&) = default;
  VerClsId& operator=(const VerClsId&) = default;
  ~VerClsId() override = default;

  ObjectStream& Stream(ObjectStream& s, int insert) override;
  VerClsId GetVerClsId() const override { return VerClsId(0, "kx_stream_ns::VerClsId"); }
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  // The class name; an empty one is first filled in from the class registry by the code.
  const std::string& GetName() const;

  // Equal codes and, where this identity's code is 0, equal names.
  bool operator==(const VerClsId& other) const;
  bool operator!=(const VerClsId& other) const { return !(*this == other); }
  // The code and the name (looked up as GetName does), as exceptions report them.
  operator ClassIdentity() const { return {code, GetName()}; }

  uint16_t code;
  mutable std::string name;
};

// The encoding version of a stream: 7.00 on the named path, 8.00 on the raw path.
class ClsVersion : public RawStreamable {
 public:
  ClsVersion() = default;
  ClsVersion(uint8_t ma, uint8_t mi) : major(ma), minor(mi) {}
  ~ClsVersion() override = default;

  ObjectStream& Stream(ObjectStream& s, int insert) override;
  VerClsId GetVerClsId() const override { return VerClsId(0, "kx_stream_ns::ClsVersion"); }
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  unsigned Code() const { return unsigned{major} * 100 + minor; }

  uint8_t major = 0;
  uint8_t minor = 0;
};

constexpr unsigned kNamedVersion = 700;
constexpr unsigned kRawVersion = 800;
// The named version as a named class header carries it: compressed unsigned, two bytes.
static_assert(kNamedVersion >= 128 && kNamedVersion < 128 * 128);
inline constexpr uint8_t kNamedVersionBytes[2] = {static_cast<uint8_t>(0x80 | kNamedVersion >> 7),
                                                  static_cast<uint8_t>(kNamedVersion & 0x7F)};

// Writer context of the raw form: one per outermost object, passed to every nested one.
struct FastInsertContext {
  explicit FastInsertContext(NTLSStorage::FastStreamBuffer& b) : buffer(b) {}
  NTLSStorage::FastStreamBuffer& buffer;
  StreamPrelude prelude;
  bool headerWritten = false;
  bool versionWritten = false;
};

// Reader context of the raw form.
struct FastExtractContext {
  FastExtractContext(NTLSStorage::FastStreamBuffer& b, StreamPrelude* p) : buffer(b), prelude(p) {}
  NTLSStorage::FastStreamBuffer& buffer;
  StreamPrelude* prelude;
  bool headerRead = false;
  bool versionRead = false;
};

// A whole fast-form stream of one object, for a caller that holds it by its class T: written at
// the end of `b` (prelude, class header, the object), or read from `b`'s read position (the
// prelude checked). When the object is exactly a T, T's fast form is called without dispatch, so
// where T defines it inline the compiler sees the new context's state; an object of a derived
// class goes through its own (no check where T is final).
template <typename T>
inline bool IsExactlyOf(const T& object) {
  if constexpr (std::is_final_v<T>)
    return true;
  else
    return typeid(object) == typeid(T);
}
template <typename T>
inline void InsertFasterStream(NTLSStorage::FastStreamBuffer& b, T& object) {
  FastInsertContext c(b);
  if (IsExactlyOf(object))
    object.T::InsertFaster(c);
  else
    object.InsertFaster(c);
}
template <typename T>
inline void ExtractFasterStream(NTLSStorage::FastStreamBuffer& b, T& object) {
  StreamPrelude prelude;
  FastExtractContext c(b, &prelude);
  if (IsExactlyOf(object))
    object.T::ExtractFaster(c);
  else
    object.ExtractFaster(c);
}

inline void Streamable::ExtractFaster(FastExtractContext& c) {
  if (!c.headerRead) ExtractClassHeaderFaster(c);
}
inline void Streamable::InsertFaster(FastInsertContext& c) {
  if (!c.headerWritten) InsertClassHeaderFaster(c);
}

// A one-pass write's class header: RawHeaderRoom gives the bytes it still needs (prelude when
// pending, code, version 8.00; 0 once written), or false where only the general road may write
// it (a version out without its header); PutRawHeader writes it into room the caller reserved.
[[nodiscard]] inline bool RawHeaderRoom(const FastInsertContext& c, size_t& n) {
  if (c.headerWritten) {
    n = 0;
    return true;
  }
  if (c.versionWritten) return false;
  n = c.prelude.insertPending ? 8 : 4;
  return true;
}
inline uint8_t* PutRawHeader(FastInsertContext& c, uint8_t* out, uint16_t code) {
  if (c.headerWritten) return out;
  if (c.prelude.insertPending) {
    std::memcpy(out, c.prelude.Bytes(), 4);
    out += 4;
    c.prelude.insertPending = 0;
  }
  out[0] = static_cast<uint8_t>(code);
  out[1] = static_cast<uint8_t>(code >> 8);
  out[2] = 8;
  out[3] = 0;
  c.headerWritten = true;
  c.versionWritten = true;
  return out + 4;
}

// The raw class header of an object of class `code` written in place, followed by `zeros` zero
// bytes (an empty list after it): prelude when pending, code, version 8.00. Only where the header
// and version are still to be written and the buffer has room; false (nothing written) otherwise.
// Inline: every message write starts here, and `zeros` is a constant at each call.
[[nodiscard]] inline bool PutRawHeaderInPlace(FastInsertContext& c, uint16_t code, unsigned zeros) {
  auto& b = c.buffer;
  if (c.headerWritten || c.versionWritten || b.capacity - b.length < 8u + zeros) return false;
  uint8_t* out = PutRawHeader(c, b.data + b.length, code);
  for (unsigned i = 0; i < zeros; ++i) out[i] = 0;
  b.length = static_cast<uint32_t>(out + zeros - b.data);
  return true;
}
// Its reading: checks a pending prelude, then takes the header and the `zeros` zero bytes when
// they are there exactly as written above (`code` not 0); false (nothing more taken) otherwise.
[[nodiscard]] inline bool TakeRawHeaderInPlace(FastExtractContext& c, uint16_t code,
                                               unsigned zeros) {
  if (c.headerRead || c.versionRead || code == 0) return false;
  auto& b = c.buffer;
  if (c.prelude && c.prelude->checkPending) c.prelude->CheckFirstExtract(b);
  if (b.Remaining() < 4u + zeros) return false;
  const uint8_t* in = b.data + b.readPos;
  if ((in[0] | in[1] << 8) != code || in[2] != 8 || in[3] != 0) return false;
  for (unsigned i = 0; i < zeros; ++i)
    if (in[4 + i] != 0) return false;
  b.readPos += 4 + zeros;
  c.headerRead = true;
  c.versionRead = true;
  return true;
}

// Reads a class header (sets the stream's header-done flag) and requires version 7.00.
void ExtractClassHeader(ObjectStream& s, VerClsId& id, ClsVersion& version);
// Reads and discards a class header unless one was already read.
void SkipClassHeader(ObjectStream& s);

}  // namespace kx_stream_ns
