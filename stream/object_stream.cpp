// ObjectStream's members on its three back ends: buffer, data-streaming chain, protocol.
#include "stream/object_stream.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "stream/stream_exceptions.h"

namespace kx_stream_ns {

// Carries out the operations that do not fit the header's in-place fast paths: a pending prelude,
// too little contiguous room, or a Protocol back end. Each constructor sets one back-end pointer,
// and the typed operations branch on those pointers, with NoBackEnd throwing when none suits the
// direction. On the buffer and data-streaming paths the prelude must be settled before the first
// member byte, so PreludeOut or PreludeIn runs ahead of PutRaw and GetRaw. Strings, arrays and
// containers are built from a compressed length or count followed by their contents, and nested
// objects call back into the same stream through Streamable::Stream.
ObjectStream::ObjectStream(FastStreamBuffer& buffer, bool reset) : m_buffer(&buffer) {
  if (reset) {
    buffer.length = 0;
    buffer.readPos = 0;
  }
}

ObjectStream::ObjectStream(cKXMDataStreamingReader& reader) : m_reader(&reader) {}

ObjectStream::ObjectStream(cKXMDataStreamingWriter& writer) : m_writer(&writer) {}

// The stream works on its own clone, so the prototype can serve many streams. The clone is handed
// the stream buffer of `ios`, which must outlive this object's use of it.
ObjectStream::ObjectStream(std::ios& ios, const Protocol& prototype) {
  m_protocol = prototype.Clone();
  m_protocol->SetOwner(this);
  m_protocol->SwapStreamBuffer(ios.rdbuf());
}

// Only the protocol clone is owned; the buffer, reader and writer belong to the caller. Deleting a
// null m_protocol does nothing.
ObjectStream::~ObjectStream() { delete m_protocol; }

void ObjectStream::NoBackEnd() { throw std::logic_error("Proto does not exist"); }

Protocol& ObjectStream::GetProtocol() {
  if (!m_protocol) NoBackEnd();
  return *m_protocol;
}

// For a buffer only readPos goes back and length stays, so the bytes written remain there to be
// read. A reader throws before the prelude and header flags change.
void ObjectStream::Reset() {
  if (m_protocol)
    m_protocol->Reset();
  else if (m_buffer)
    m_buffer->readPos = 0;
  else if (m_reader)
    throw std::runtime_error("Reset on this stream type is not supported");
  m_prelude.SetPending();
  m_headerDone = false;
}

// Reaches a protocol only; on the other back ends it does nothing, so a comment cannot alter their
// bytes.
void ObjectStream::Comment(const char* text) {
  if (m_protocol) m_protocol->Comment(text);
}

// Streams a plain Streamable for the sake of its header. The early return keeps a container nested
// inside a message from writing a second one.
void ObjectStream::InsertDefaultHeader() {
  if (m_headerDone) return;
  Streamable plain;
  plain.StreamOut(*this);
}

size_t ObjectStream::RemainingBound() const {
  if (m_buffer) return m_buffer->Remaining();
  if (m_reader) return m_reader->Remaining();
  // With no known bound this lets a 32-bit length pass the check in Extract, while ReserveBound
  // still caps a vector's first reservation at 4096 elements.
  return std::numeric_limits<size_t>::max();
}

// ---- buffer and data-streaming paths ----

void ObjectStream::PreludeOut() {
  if (!m_prelude.insertPending) return;
  if (m_buffer) {
    // The four prelude bytes go in together or not at all: with capacity 1024 and length 1022 only
    // 2 bytes are left, so the buffer must grow or the write throws.
    if (m_buffer->capacity - m_buffer->length < 4 && !m_buffer->Grow(4))
      throw StreamOverflow("FastStreamBuffer::Write failed while writing flags");
    m_buffer->Write(m_prelude.Bytes(), 4);
  } else if (!m_writer->Append(m_prelude.Bytes(), 4)) {
    throw StreamOverflow("FastStreamBuffer::Write failed while writing flags");
  }
  // Cleared last, so a throw above leaves the prelude pending. While it is pending WriteSpace
  // returns null, which sends every member write through the slow forms first.
  m_prelude.insertPending = 0;
}

void ObjectStream::PreludeIn() {
  if (!m_prelude.checkPending) return;
  if (m_buffer)
    m_prelude.CheckFirstExtract(*m_buffer);
  else
    m_prelude.DoCheckFirstExtract(*m_reader);
}

// Requires a buffer or a writer, as m_writer is used without a test; callers have already dealt
// with the prelude.
void ObjectStream::PutRaw(const void* bytes, size_t n) {
  if (m_buffer) {
    m_buffer->Write(bytes, n);
  } else if (!m_writer->Append(bytes, n)) {
    throw StreamOverflow("Attempt to write " + std::to_string(n) +
                         " bytes to KXMDataStreamingWriter failed");
  }
}

// Like PutRaw, needs a buffer or a reader. `oneValue` separates a single value from a run of
// bytes, both in the buffer's read call and, inverted, in the underflow report of the reader path.
void ObjectStream::GetRaw(void* bytes, size_t n, bool oneValue) {
  if (m_buffer) {
    if (oneValue)
      m_buffer->ReadValue(bytes, n);
    else
      m_buffer->ReadFromStream(bytes, n);
  } else if (!m_reader->Take(bytes, n)) {
    NTLSStorage::FastStreamBuffer::ThrowUnderflow(!oneValue);
  }
}

uint8_t ObjectStream::ReadNext() {
  if (m_buffer) return m_buffer->ReadNext();
  uint8_t b;
  if (!m_reader->TakeByte(b))
    throw StreamUnderflow(
        "StreamBufferReader<cKXMDataStreamingReader>::ReadNext - unable to retrieve data");
  return b;
}

namespace {

// True when the n bytes at p are all NUL; eight at a time, as the tail of a character field
// usually is.
bool AllZero(const char* p, size_t n) {
  // Gathers every byte by OR, so one set bit anywhere makes the result non-zero. A 19-byte tail
  // takes two 8-byte words and three single bytes; memcpy loads each word without needing
  // alignment.
  uint64_t any = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    any |= w;
  }
  for (; n; ++p, --n) any |= static_cast<uint8_t>(*p);
  return any == 0;
}

}  // namespace

// Byte source of the compressed decoders over the stream's buffer or reader.
struct ByteSource {
  // Befriended by ObjectStream because ReadNext is private there.
  ObjectStream& s;
  uint8_t ReadNext() { return s.ReadNext(); }
};

// ---- typed members ----

void ObjectStream::InsertPlainSlow(const char* name, const char* type, bool isSigned,
                                   unsigned width, uint64_t bits) {
  if (m_buffer || m_writer) {
    PreludeOut();
    uint8_t le[8];
    // Shifting makes the order little-endian on any host: 0x01020304 with width 4 becomes 04 03 02
    // 01. The width may not exceed the 8 bytes of `le`.
    for (unsigned i = 0; i < width; ++i) le[i] = static_cast<uint8_t>(bits >> (8 * i));
    PutRaw(le, width);
  } else if (m_protocol) {
    m_protocol->InsertInteger(name, type, isSigned, width, bits, false);
  } else {
    NoBackEnd();
  }
}

uint64_t ObjectStream::ExtractPlainSlow(const char*, bool isSigned, unsigned width) {
  if (m_buffer || m_reader) {
    PreludeIn();
    uint8_t le[8];
    GetRaw(le, width, true);
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint64_t{le[i]} << (8 * i);
    return v;
  }
  if (!m_protocol) NoBackEnd();
  uint64_t v = 0;
  // One-byte values are requested as unsigned whatever their type; the casts in Extract restore
  // the sign, so 0xFF read into a signed 8-bit value becomes -1.
  m_protocol->ExtractInteger(width == 1 ? false : isSigned, width, v, false);
  return v;
}

void ObjectStream::PutCompressedSlow(const char* name, uint64_t bits, unsigned width,
                                     bool isSigned) {
  if (m_buffer || m_writer) {
    PreludeOut();
    // Encoding into a local first means only the bytes really used need room, whereas the fast
    // path gives up when fewer than 10 are free.
    const CompressedBytes enc = EncodeCompressedBits(bits, width, isSigned);
    PutRaw(enc.bytes, enc.count);
  } else if (m_protocol) {
    m_protocol->InsertInteger(name, isSigned ? "int" : "unsigned", isSigned, width, bits, true);
  } else {
    NoBackEnd();
  }
}

uint64_t ObjectStream::GetCompressedSlow(const char*, unsigned width, bool isSigned) {
  if (m_buffer || m_reader) {
    PreludeIn();
    // A value near the end of the buffer or the block: decoded in place when its last byte is
    // there.
    const uint8_t* start = nullptr;
    // The attempt works on a copy of the position, and Consumed runs only on success. If the value
    // is cut off by the end of the block, the stream has not moved and the byte-by-byte decoder
    // below starts again at the first byte.
    const size_t room = ReadRoom(start);
    const uint8_t* p = start;
    if (uint64_t v = 0; room && DecodeCompressedBitsIn(p, start + room, width, isSigned, v)) {
      Consumed(static_cast<size_t>(p - start));
      return v;
    }
    ByteSource src{*this};
    return DecodeCompressedBits(src, width, isSigned);
  }
  if (!m_protocol) NoBackEnd();
  uint64_t v = 0;
  m_protocol->ExtractInteger(isSigned, width, v, true);
  return v;
}

void ObjectStream::PutLengthAndBytes(const char* name, const void* bytes, size_t n, int mode) {
  // Ten bytes cover the longest compressed integer, so length and contents can be written together
  // and committed by a single Wrote. Null here means a pending prelude, lack of room or a
  // protocol, sorted out below.
  if (uint8_t* p = WriteSpace(10 + n)) {
    const unsigned k = EncodeCompressedTo(p, static_cast<uint32_t>(n), 4, mode == kLengthSigned);
    if (n) std::memcpy(p + k, bytes, n);
    Wrote(k + n);
    return;
  }
  if (m_buffer || m_writer) {
    PreludeOut();
    const CompressedBytes enc =
        EncodeCompressedBits(static_cast<uint32_t>(n), 4, mode == kLengthSigned);
    PutRaw(enc.bytes, enc.count);
    if (n) PutRaw(bytes, n);
  } else if (m_protocol) {
    m_protocol->InsertChars(name, static_cast<const char*>(bytes), n, mode);
  } else {
    NoBackEnd();
  }
}

uint32_t ObjectStream::GetLength(const char* name, int mode) {
  return static_cast<uint32_t>(GetCompressed(name, 4, mode == kLengthSigned));
}

void ObjectStream::InsertString(const char* name, std::string_view value) {
  if (m_protocol && !m_buffer && !m_writer)
    m_protocol->InsertChars(name, value.data(), value.size(), kLengthString);
  else
    PutLengthAndBytes(name, value.data(), value.size(), kLengthString);
}

namespace {

// The length of a byte run when its one byte and the run lie at p, within `room` bytes: a
// single compressed byte holds lengths below 128 (64 in the signed form); -1 otherwise.
int ShortRunLength(const uint8_t* p, size_t room, int mode) {
  if (room == 0) return -1;
  const uint8_t b = p[0];
  // `room` includes the length byte itself, hence >=: a run of 5 needs 6 readable bytes, so b = 5
  // with room = 5 is refused.
  if (b >= (mode == kLengthSigned ? 0x40 : 0x80) || size_t{b} >= room) return -1;
  return b;
}

}  // namespace

void ObjectStream::Extract(const char* name, std::string& value) {
  const uint8_t* at = nullptr;
  const size_t room = ReadRoom(at);
  if (const int n = ShortRunLength(at, room, kLengthString); n >= 0) {
    value.assign(reinterpret_cast<const char*>(at + 1), static_cast<size_t>(n));
    Consumed(1 + static_cast<size_t>(n));
    return;
  }
  if (m_buffer || m_reader) {
    const uint32_t n = GetLength(name, kLengthString);
    // GetLength has settled the prelude and moved past the length, so a run too long for the
    // one-byte form, such as 200 bytes, can still be assigned straight from the source without
    // first zero-filling the string.
    if (const uint8_t* p = ReadSpace(n)) {
      value.assign(reinterpret_cast<const char*>(p), n);
      Consumed(n);
      return;
    }
    // The length comes from the wire: check it against the bytes present before sizing.
    if (n > RemainingBound()) NTLSStorage::FastStreamBuffer::ThrowUnderflow(true);
    value.resize(n);
    if (n) GetRaw(value.data(), n, false);
    return;
  }
  if (!m_protocol) NoBackEnd();
  m_protocol->ExtractString(value, kLengthString);
}

bool ObjectStream::ExtractInPlace(const char* name, const uint8_t*& bytes, uint32_t& n) {
  if (!m_buffer && !m_reader) return false;
  // Five bytes are the most a 32-bit compressed length takes. A short run with fewer than five
  // bytes left in the block is therefore declined too, and the caller copies it with Extract.
  const uint8_t* p = ReadSpace(5);
  if (!p) return false;
  const uint8_t* q = p;
  uint64_t bits = 0;
  (void)DecodeCompressedBitsIn(q, p + 5, 4, false, bits);  // ends within its 5 bytes
  const auto len = static_cast<uint32_t>(bits);
  const size_t lenBytes = static_cast<size_t>(q - p);
  // Nothing has been consumed yet, so returning false leaves the length to be read again. Two
  // length bytes and a run of 300 need 302 contiguous bytes.
  if (!ReadSpace(lenBytes + size_t{len})) return false;
  (void)name;
  Consumed(lenBytes);
  bytes = p + lenBytes;
  n = len;
  Consumed(len);
  return true;
}

void ObjectStream::InsertStringVector(const char* name, const std::vector<std::string>& value) {
  // Names such as "(item)" matter to a protocol only; the other paths write no names.
  InsertSequence(name, value, [this](const std::string& e) { InsertString("(item)", e); });
}

void ObjectStream::ExtractStringVector(const char* name, std::vector<std::string>& value) {
  ExtractSequence(name, value, [this](std::string& e) { Extract("(item)", e); });
}

void ObjectStream::InsertChars(const char* name, const char* chars, size_t n, int mode,
                               size_t zeroFrom) {
  // Trim at the first NUL only when every byte after it is NUL as well. Without a NUL before
  // `end`, the first NUL (if any) is at `end` and only NULs follow it.
  const size_t end = std::min(n, zeroFrom);
  size_t len = end;
  if (const void* nul = end ? std::memchr(chars, 0, end) : nullptr) {
    const size_t i = static_cast<size_t>(static_cast<const char*>(nul) - chars);
    // With n = 4, "AB\0\0" is sent as 2 bytes, but "A\0B\0" keeps all 4, since cutting at the
    // first NUL would lose the B.
    len = AllZero(chars + i + 1, end - i - 1) ? i : n;
  }
  PutLengthAndBytes(name, chars, len, mode);
}

void ObjectStream::ExtractChars(const char* name, char* chars, size_t n, int mode) {
  // Restores the NULs trimmed by InsertChars: 2 bytes read into a field of 8 leave six NULs. A run
  // of exactly n bytes fills the field with no terminator.
  std::memset(chars, 0, n);
  const uint8_t* at = nullptr;
  const size_t room = ReadRoom(at);
  // A short run larger than the field is not consumed here; it falls through to the general
  // reading, which reports it.
  if (const int k = ShortRunLength(at, room, mode); k >= 0 && static_cast<size_t>(k) <= n) {
    std::memcpy(chars, at + 1, static_cast<size_t>(k));
    Consumed(1 + static_cast<size_t>(k));
    return;
  }
  // A signed length with its sign bit set reads as a value above any size.
  const uint32_t len = GetLength(name, mode);
  if (len > n)
    throw StreamUnderflow("attempt to extract more bytes than available storage. # in stream=" +
                          std::to_string(len) + " type:char[" + std::to_string(n) + "]");
  if (len == 0) return;
  // GetLength has thrown already if there is no back end, so m_protocol is set in the else branch.
  if (m_buffer || m_reader)
    GetRaw(chars, len, false);
  else
    m_protocol->ExtractBytes(len, chars);
}

void ObjectStream::InsertByteArray(const char* name, const unsigned char* bytes, size_t n) {
  if (m_protocol && !m_buffer && !m_writer) {
    m_protocol->InsertInteger("size", "unsigned", false, 4, n, true);
    for (size_t i = 0; i < n; ++i)
      m_protocol->InsertInteger("(item)", "unsigned char", false, 1, bytes[i], false);
    return;
  }
  // Writing the count first also writes a pending prelude and rejects a stream without a back end,
  // which PutRaw relies on. Nothing is trimmed: all n bytes are sent.
  PutCompressed(name, n, 4, false);
  if (n) PutRaw(bytes, n);
}

void ObjectStream::ExtractByteArray(const char* name, unsigned char* bytes, size_t n) {
  const uint32_t count = static_cast<uint32_t>(GetCompressed(name, 4, false));
  if (count > n)
    throw StreamUnderflow("attempt to extract more items than available storage. # in stream=" +
                          std::to_string(count) + " type:unsigned char [" + std::to_string(n) +
                          "]");
  // When fewer than n bytes arrive, the rest of the array keeps its old contents, unlike
  // ExtractChars, which clears the field first.
  if (count == 0) return;
  if (m_buffer || m_reader)
    GetRaw(bytes, count, false);
  else
    m_protocol->ExtractBytes(count, bytes);
}

void ObjectStream::Insert(const char* name, const std::vector<int32_t>& value) {
  InsertSequence(name, value, [this](int32_t e) { Insert("(item)", e); });
}

void ObjectStream::Extract(const char* name, std::vector<int32_t>& value) {
  ExtractSequence(name, value, [this](int32_t& e) { Extract("(item)", e); });
}

void ObjectStream::Insert(const char* name, const std::map<std::string, int32_t>& value) {
  InsertDefaultHeader();
  (void)name;
  InsertCompressed("size", static_cast<uint32_t>(value.size()));
  // Entries go out in the map's key order, so equal maps give equal bytes.
  for (const auto& [key, v] : value) {
    InsertString("(first)", key);
    Insert("(second)", v);
  }
}

void ObjectStream::Extract(const char*, std::map<std::string, int32_t>& value) {
  SkipClassHeader(*this);
  uint32_t count = 0;
  ExtractCompressed("size", count);
  // Emptied only once the count has been read, so a failure up to there leaves the old entries.
  // Nothing is sized from the count.
  value.clear();
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    int32_t v = 0;
    Extract("(first)", key);
    Extract("(second)", v);
    // A repeated key overwrites the earlier value, so the last one wins and the map may end up
    // smaller than the count.
    value[std::move(key)] = v;
  }
}

namespace {

// Restores the nesting depth when an object's Stream leaves by an exception.
struct DepthGuard {
  int& depth;
  explicit DepthGuard(int& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
};

}  // namespace

void ObjectStream::InsertObject(const char* name, Streamable& object) {
  if (m_buffer || m_writer) {
    // Done before the object streams itself, so that its members can use the in-place writes.
    PreludeOut();
    object.Stream(*this, 1);
  } else if (m_protocol) {
    m_protocol->BeginInsertObject(name, object);
    {
      // The inner scope ends before EndObject, which thus sees the outer depth again. If Stream
      // throws, the depth is restored but EndObject is not called.
      DepthGuard guard(m_depth);
      object.Stream(*this, 1);
    }
    m_protocol->EndObject();
  } else {
    NoBackEnd();
  }
}

void ObjectStream::ExtractObject(const char*, Streamable& object) {
  if (m_buffer || m_reader) {
    PreludeIn();
    object.Stream(*this, 0);
  } else if (m_protocol) {
    m_protocol->BeginExtractObject(object);
    object.Stream(*this, 0);
  } else {
    NoBackEnd();
  }
}

void ObjectStream::Insert(const char* name, const FastStreamBuffer& value) {
  if (m_protocol && !m_buffer && !m_writer) {
    m_protocol->InsertInteger("size", "int", true, 4, value.length, true);
    m_protocol->InsertBufferBytes(name, value);
    return;
  }
  // Sends the contents from the start up to length, whatever readPos says, so bytes already read
  // from the buffer are included.
  PutLengthAndBytes(name, value.data, value.length, kLengthSigned);
}

// No length is written, so the reading side must know n. StoredStreamable sends its kept encoding
// this way.
void ObjectStream::InsertRawBytes(const char* name, const void* bytes, size_t n) {
  if (m_buffer || m_writer) {
    PreludeOut();
    PutRaw(bytes, n);
  } else if (m_protocol) {
    m_protocol->InsertBytes(name, n, bytes);
  } else {
    NoBackEnd();
  }
}

void ObjectStream::ExtractRawBytes(const char*, void* bytes, size_t n) {
  if (m_buffer || m_reader) {
    PreludeIn();
    GetRaw(bytes, n, false);
  } else if (m_protocol) {
    m_protocol->ExtractBytes(n, bytes);
  } else {
    NoBackEnd();
  }
}

}  // namespace kx_stream_ns
