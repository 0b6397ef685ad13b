// ObjectStream: the stream handed to Streamable::Stream. Each member is named once with its
// value type and becomes the bytes of the wire encoding on one of three back ends: an in-memory
// FastStreamBuffer, a data-streaming writer or reader (messages), or a Protocol over a standard
// stream buffer (data files). All three produce and accept the same bytes.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/sys/kx_date.h"
#include "stream/compressed.h"
#include "stream/data_streaming.h"
#include "stream/fast_stream_buffer.h"
#include "stream/kx_uuid.h"
#include "stream/protocol.h"
#include "stream/stream_prelude.h"
#include "stream/streamable.h"

namespace kx_stream_ns {

using NTLSStorage::FastStreamBuffer;

// The name of a type as run-time type information spells it for the logs: the class keyword,
// namespace and class name ("class kx_core_ns::Tick"), or the plain name of a built-in type.
[[nodiscard]] std::string RttiTypeName(const std::type_info& type, bool isClass);

// The type name a protocol receives with an enumeration's value ("enum ns::Type").
template <typename T>
requires std::is_enum_v<T>
const char* EnumTypeName() {
  static const std::string name = "enum " + RttiTypeName(typeid(T), false);
  return name.c_str();
}

// Values written as plain little-endian bytes: integers, bool, char and enumerations (4 bytes).
template <typename T>
concept PlainValue = std::is_integral_v<T> || std::is_enum_v<T>;

class ObjectStream {
 public:
  // Over an in-memory buffer; with reset, the buffer is written from its start.
  ObjectStream(FastStreamBuffer& buffer, bool reset);
  explicit ObjectStream(cKXMDataStreamingReader& reader);
  explicit ObjectStream(cKXMDataStreamingWriter& writer);
  // Over the stream buffer of `ios` through a clone of `prototype`.
  ObjectStream(std::ios& ios, const Protocol& prototype);
  ~ObjectStream();
  ObjectStream(const ObjectStream&) = delete;
  ObjectStream& operator=(const ObjectStream&) = delete;

  Protocol& GetProtocol();
  // Rewinds for reading back what was written: prelude and header become pending again.
  void Reset();
  void Comment(const char* text);

  bool HeaderDone() const { return m_headerDone; }
  void SetHeaderDone(bool done) { m_headerDone = done; }
  // True when the stream writes or reads through a Protocol.
  bool OnProtocol() const { return m_protocol != nullptr; }
  // Treats the stream prelude as already written and checked: the stream then holds only
  // members, as they appear nested inside a message.
  void SetPreludeDone() { m_prelude.insertPending = m_prelude.checkPending = 0; }
  // Writes the class header of the plain Streamable identity unless a header was written.
  void InsertDefaultHeader();

  // The class header of a class with a code is the same 4 bytes for every object: the code,
  // then version 7.00 compressed. Written in one step on the buffer and data-streaming paths;
  // false (nothing written) on the protocol path, before the prelude or without room.
  [[nodiscard]] bool PutCodedClassHeader(uint16_t code) {
    uint8_t* p = WriteSpace(4);
    if (!p) return false;
    Wrote(PutCodedClassHeaderAt(p, code) - p);
    return true;
  }
  // Reading: takes such a header when the next 4 bytes are one and gives its code; false
  // (nothing taken) otherwise, for the general reading.
  [[nodiscard]] bool TakeCodedClassHeader(uint16_t& code) {
    const uint8_t* p = ReadSpace(4);
    if (!p || !IsCodedClassHeaderAt(p, code)) return false;
    Consumed(4);
    return true;
  }
  // The same 4 bytes at p, for writers that put more after them in one step.
  static uint8_t* PutCodedClassHeaderAt(uint8_t* p, uint16_t code) {
    p[0] = static_cast<uint8_t>(code);
    p[1] = static_cast<uint8_t>(code >> 8);
    p[2] = kNamedVersionBytes[0];
    p[3] = kNamedVersionBytes[1];
    return p + 4;
  }
  // True, with the code, when the 4 bytes at p are such a header: a code other than 0 and the
  // version in its shortest form.
  [[nodiscard]] static bool IsCodedClassHeaderAt(const uint8_t* p, uint16_t& code) {
    if ((p[0] | p[1]) == 0 || p[2] != kNamedVersionBytes[0] || p[3] != kNamedVersionBytes[1])
      return false;
    code = static_cast<uint16_t>(p[0] | p[1] << 8);
    return true;
  }

  // Plain values: bool, char and 8-bit take 1 byte, then 2, 4 or 8; enumerations 4 bytes.
  template <PlainValue T>
  void Insert(const char* name, const T& value) {
    if constexpr (std::is_enum_v<T>) {
      const auto wide = static_cast<int32_t>(static_cast<std::underlying_type_t<T>>(value));
      InsertPlain(name, EnumTypeName<T>(), true, 4, static_cast<uint32_t>(wide));
    } else {
      using U = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>>;
      InsertPlain(name, "integer", std::is_signed_v<T>, sizeof(T),
                  static_cast<uint64_t>(static_cast<U>(value)));
    }
  }
  template <PlainValue T>
  void Extract(const char* name, T& value) {
    if constexpr (std::is_enum_v<T>) {
      const auto bits = static_cast<uint32_t>(ExtractPlain(name, true, 4));
      value = static_cast<T>(static_cast<std::underlying_type_t<T>>(static_cast<int32_t>(bits)));
    } else if constexpr (std::is_same_v<T, bool>) {
      value = ExtractPlain(name, false, 1) != 0;
    } else {
      using U = std::make_unsigned_t<T>;
      value = static_cast<T>(static_cast<U>(ExtractPlain(name, std::is_signed_v<T>, sizeof(T))));
    }
  }
  void InsertUInt32(const char* name, uint32_t value) { Insert(name, value); }

  // Compressed integers (8, 16, 32 or 64 bits, signed or unsigned form as declared).
  template <typename T>
  requires std::is_integral_v<T> &&
      (!std::is_same_v<T, bool>)void InsertCompressed(const char* name, T value) {
    using U = std::make_unsigned_t<T>;
    PutCompressed(name, static_cast<uint64_t>(static_cast<U>(value)), sizeof(T),
                  std::is_signed_v<T>);
  }
  template <typename T>
  requires std::is_integral_v<T> &&
      (!std::is_same_v<T, bool>)void ExtractCompressed(const char* name, T& value) {
    using U = std::make_unsigned_t<T>;
    value = static_cast<T>(static_cast<U>(GetCompressed(name, sizeof(T), std::is_signed_v<T>)));
  }

  // Strings: compressed unsigned length, then the bytes.
  void InsertString(const char* name, std::string_view value);
  void Extract(const char* name, std::string& value);
  void InsertStringVector(const char* name, const std::vector<std::string>& value);
  void ExtractStringVector(const char* name, std::vector<std::string>& value);

  // Character array of N bytes: length up to the trimmed end, then those bytes. The length is
  // compressed unsigned (kLengthCharArray) or, for byte runs, compressed signed (kLengthSigned).
  // The caller may say that every byte from `zeroFrom` on is NUL: those are then not scanned.
  void InsertChars(const char* name, const char* chars, size_t n, int mode = kLengthCharArray,
                   size_t zeroFrom = SIZE_MAX);
  void ExtractChars(const char* name, char* chars, size_t n, int mode = kLengthCharArray);
  template <size_t N>
  void InsertChars(const char* name, const char (&chars)[N]) {
    InsertChars(name, chars, N);
  }
  template <size_t N>
  void ExtractChars(const char* name, char (&chars)[N]) {
    ExtractChars(name, chars, N);
  }
  template <size_t N>
  void Insert(const char* name, const char (&chars)[N]) {
    InsertChars(name, chars, N);
  }
  template <size_t N>
  void Extract(const char* name, char (&chars)[N]) {
    ExtractChars(name, chars, N);
  }

  // Byte array of N bytes: compressed count N, then the bytes; a larger count is refused.
  void InsertByteArray(const char* name, const unsigned char* bytes, size_t n);
  void ExtractByteArray(const char* name, unsigned char* bytes, size_t n);
  template <size_t N>
  void Insert(const char* name, const unsigned char (&bytes)[N]) {
    InsertByteArray(name, bytes, N);
  }
  template <size_t N>
  void Extract(const char* name, unsigned char (&bytes)[N]) {
    ExtractByteArray(name, bytes, N);
  }

  // Standard containers; each writes the default class header when it is the outermost value.
  void Insert(const char* name, const std::vector<int32_t>& value);
  void Extract(const char* name, std::vector<int32_t>& value);
  void Insert(const char* name, const std::map<std::string, int32_t>& value);
  void Extract(const char* name, std::map<std::string, int32_t>& value);
  template <typename T>
  requires std::is_base_of_v<Streamable, T>
  void Insert(const char* name, const std::vector<T>& value) {
    InsertSequence(name, value, [this](const T& e) { InsertObject("(item)", const_cast<T&>(e)); });
  }
  template <typename T>
  requires std::is_base_of_v<Streamable, T>
  void Extract(const char* name, std::vector<T>& value) {
    ExtractSequence(name, value, [this](T& e) { ExtractObject("(item)", e); });
  }

  // A 32-bit integer and an object.
  template <typename T>
  void StreamPair(const char* /*name*/, int insert, std::pair<int32_t, T>& value) {
    if (insert) {
      Insert("(first)", value.first);
      InsertObject("(second)", value.second);
    } else {
      Extract("(first)", value.first);
      ExtractObject("(second)", value.second);
    }
  }

  // Nested objects: their members, no header and no length.
  void InsertObject(const char* name, Streamable& object);
  void InsertNamedObject(const char* name, Streamable& object) { InsertObject(name, object); }
  void ExtractObject(const char* name, Streamable& object);
  template <typename T>
  requires std::is_base_of_v<Streamable, T>
  void InsertStreamable(const char* name, T& value) { InsertObject(name, value); }
  template <typename T>
  requires std::is_base_of_v<Streamable, T>
  void ExtractStreamable(const char* name, T& value) { ExtractObject(name, value); }

  // Value types with their own class header when outermost: an IPv4 address (class code 3,
  // 4 bytes as held), a date (213) and a time (215), whose fields are compressed signed values.
  void InsertInAddr(const char* name, const in_addr& value);
  void ExtractInAddr(const char* name, in_addr& value);
  void InsertStreamable(const char* name, const kx_coreutils_ns::KXDate& value);
  void ExtractStreamable(const char* name, kx_coreutils_ns::KXDate& value);
  void InsertStreamable(const char* name, const kx_coreutils_ns::KXTime& value);
  void ExtractStreamable(const char* name, kx_coreutils_ns::KXTime& value);

  // A GUID, with its own class header when outermost (stream/kx_uuid.h).
  void Insert(const char* name, const KX_UUID& value) { InsertUuid(*this, name, value); }
  void Extract(const char* name, KX_UUID& value) { ExtractUuid(*this, name, value); }

  // The contents of a buffer: length in the compressed signed form, then its bytes.
  void Insert(const char* name, const FastStreamBuffer& value);

  // Bytes as they are (fixed blocks); no length.
  void InsertRawBytes(const char* name, const void* bytes, size_t n);
  void ExtractRawBytes(const char* name, void* bytes, size_t n);

  // Reads a length-prefixed byte run in place when it lies whole in the buffer or the current
  // block (the pointer stays valid while the stream's source does); false when it must be
  // copied with Extract.
  [[nodiscard]] bool ExtractInPlace(const char* name, const uint8_t*& bytes, uint32_t& n);

  // Bytes left to read, exact on the buffer and reader paths; unknown (SIZE_MAX) on the
  // protocol path. Decoders bound lengths and counts by it before allocating.
  [[nodiscard]] size_t RemainingBound() const;

  // In-place access for runs of members whose greatest size is known (stream/members.h): the
  // write position when n bytes fit there, null on the protocol path, before the prelude or
  // without room; the caller writes there and commits the bytes it used with Wrote.
  [[nodiscard]] uint8_t* WriteSpace(size_t n) {
    if (m_prelude.insertPending) return nullptr;
    if (m_buffer)
      return size_t{m_buffer->capacity} - m_buffer->length >= n ? m_buffer->data + m_buffer->length
                                                                : nullptr;
    return m_writer ? m_writer->Space(n) : nullptr;
  }
  // The same, growing a growable buffer to make the room.
  [[nodiscard]] uint8_t* WriteRoom(size_t n) {
    if (m_buffer && !m_prelude.insertPending) {
      NTLSStorage::FastStreamBuffer& b = *m_buffer;
      if (size_t{b.capacity} - b.length >= n || (b.growable && b.Grow(n))) return b.data + b.length;
      return nullptr;
    }
    return WriteSpace(n);
  }
  void Wrote(size_t n) {
    if (m_buffer)
      m_buffer->length += static_cast<uint32_t>(n);
    else
      m_writer->Advance(n);
  }
  // The read position when n bytes are there to read in place, else null (as WriteSpace).
  [[nodiscard]] const uint8_t* ReadSpace(size_t n) {
    if (m_prelude.checkPending) return nullptr;
    if (m_buffer) return m_buffer->Remaining() >= n ? m_buffer->data + m_buffer->readPos : nullptr;
    return m_reader ? m_reader->Peek(n) : nullptr;
  }
  // The bytes readable in place from the read position (0 where ReadSpace gives null); `at`
  // receives the position.
  [[nodiscard]] size_t ReadRoom(const uint8_t*& at) {
    if (m_prelude.checkPending) return 0;
    if (m_buffer) {
      at = m_buffer->data + m_buffer->readPos;
      return m_buffer->Remaining();
    }
    if (!m_reader) return 0;
    at = m_reader->Peek(0);
    return m_reader->InBlock();
  }
  void Consumed(size_t n) {
    if (m_buffer)
      m_buffer->readPos += static_cast<uint32_t>(n);
    else
      m_reader->Skip(n);
  }

 private:
  // A container: the default header when outermost, the compressed count, the elements.
  template <typename E, typename WriteOne>
  void InsertSequence(const char* name, const std::vector<E>& value, WriteOne writeOne) {
    InsertDefaultHeader();
    InsertCompressed(name, static_cast<uint32_t>(value.size()));
    for (const E& e : value) writeOne(e);
  }
  // The count comes from the wire: the vector grows as elements arrive.
  template <typename E, typename ReadOne>
  void ExtractSequence(const char* name, std::vector<E>& value, ReadOne readOne) {
    SkipClassHeader(*this);
    uint32_t count = 0;
    ExtractCompressed(name, count);
    value.clear();
    value.reserve(std::min<size_t>(count, ReserveBound()));
    for (uint32_t i = 0; i < count; ++i) readOne(value.emplace_back());
  }

  // The members go straight into the buffer or the current block while they fit; the slow
  // forms handle the prelude, growth, block changes and the protocol path.
  void InsertPlain(const char* name, const char* type, bool isSigned, unsigned width,
                   uint64_t bits) {
    if (uint8_t* p = WriteSpace(8)) {
      for (unsigned i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
      Wrote(width);
      return;
    }
    InsertPlainSlow(name, type, isSigned, width, bits);
  }
  uint64_t ExtractPlain(const char* name, bool isSigned, unsigned width) {
    if (const uint8_t* p = ReadSpace(width)) {
      uint64_t v = 0;
      for (unsigned i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
      Consumed(width);
      return v;
    }
    return ExtractPlainSlow(name, isSigned, width);
  }
  void PutCompressed(const char* name, uint64_t bits, unsigned width, bool isSigned) {
    if (uint8_t* p = WriteSpace(10)) {
      Wrote(EncodeCompressedTo(p, bits, width, isSigned));
      return;
    }
    PutCompressedSlow(name, bits, width, isSigned);
  }
  uint64_t GetCompressed(const char* name, unsigned width, bool isSigned) {
    const unsigned most = CompressedMaxBytes(width);
    if (const uint8_t* p = ReadSpace(most)) {
      const uint8_t* q = p;
      uint64_t v = 0;
      (void)DecodeCompressedBitsIn(q, p + most, width, isSigned, v);  // ends within `most` bytes
      Consumed(static_cast<size_t>(q - p));
      return v;
    }
    return GetCompressedSlow(name, width, isSigned);
  }
  void InsertPlainSlow(const char* name, const char* type, bool isSigned, unsigned width,
                       uint64_t bits);
  uint64_t ExtractPlainSlow(const char* name, bool isSigned, unsigned width);
  void PutCompressedSlow(const char* name, uint64_t bits, unsigned width, bool isSigned);
  uint64_t GetCompressedSlow(const char* name, unsigned width, bool isSigned);

  void PutLengthAndBytes(const char* name, const void* bytes, size_t n, int mode);
  uint32_t GetLength(const char* name, int mode);

  // Buffer and data-streaming paths.
  void PreludeOut();
  void PreludeIn();
  void PutRaw(const void* bytes, size_t n);
  void GetRaw(void* bytes, size_t n, bool oneValue);
  uint8_t ReadNext();
  size_t ReserveBound() const { return std::min<size_t>(RemainingBound(), 4096); }
  [[noreturn]] static void NoBackEnd();

  Protocol* m_protocol = nullptr;
  int m_depth = 0;
  FastStreamBuffer* m_buffer = nullptr;
  cKXMDataStreamingReader* m_reader = nullptr;
  cKXMDataStreamingWriter* m_writer = nullptr;
  StreamPrelude m_prelude;
  bool m_headerDone = false;

  friend struct ByteSource;
};

}  // namespace kx_stream_ns
