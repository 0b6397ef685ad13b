// Protocol: the writer and reader of the wire encoding over a standard stream buffer, used for the
// binary data files.
#include "stream/protocol.h"

#include <algorithm>
#include <ios>

#include "stream/compressed.h"
#include "stream/fast_stream_buffer.h"
#include "stream/stream_exceptions.h"

namespace kx_stream_ns {

// Ownership does not move: neither buffer is freed here, and the caller gets the old one back,
// possibly null, to restore later. The prelude state is left as it was.
std::streambuf* Protocol::SwapStreamBuffer(std::streambuf* buf) {
  std::streambuf* old = m_buf;
  m_buf = buf;
  return old;
}

// The OnReset hook runs even when no buffer is attached; only the seek depends on one.
void Protocol::Reset() {
  OnReset();
  if (m_buf) m_buf->pubseekpos(0, std::ios::in | std::ios::out);
}

uint64_t Protocol::Tell() {
  if (!m_buf) return 0;
  auto pos = m_buf->pubseekoff(0, std::ios::cur, std::ios::out);
  // A buffer that cannot report a write position, such as a read-only one, is asked for its read
  // position instead. A result of 0 can mean the start, a failure or no buffer.
  if (pos == std::streampos(-1)) pos = m_buf->pubseekoff(0, std::ios::cur, std::ios::in);
  return pos == std::streampos(-1) ? 0 : static_cast<uint64_t>(std::streamoff(pos));
}

uint64_t Protocol::Seek(uint64_t pos) {
  if (!m_buf) return 0;
  auto r = m_buf->pubseekpos(static_cast<std::streamoff>(pos), std::ios::in | std::ios::out);
  return r == std::streampos(-1) ? 0 : static_cast<uint64_t>(std::streamoff(r));
}

// Goes out in compressed form as an unsigned 4-byte value, so ExtractSizePrelude has to ask for
// the same width, signedness and compression.
void Protocol::InsertSizePrelude(uint32_t size) {
  InsertInteger("size prelude", "size_t", false, 4, size, true);
}

uint32_t Protocol::ExtractSizePrelude() {
  uint64_t v = 0;
  ExtractInteger(false, 4, v, true);
  return static_cast<uint32_t>(v);
}

namespace {

// Byte source of the compressed decoders over a stream buffer.
struct StreamBufReader {
  std::streambuf* buf;
  uint8_t ReadNext() {
    const auto c = buf ? buf->sbumpc() : std::char_traits<char>::eof();
    // The end test comes before the narrowing cast: a data byte FF arrives as 255, which differs
    // from eof, but the two could no longer be told apart once cast to uint8_t. A null buffer
    // counts as end of data.
    if (c == std::char_traits<char>::eof())
      throw StreamUnderflow("StreamBufReader::ReadNext - unable to retrieve next byte");
    return static_cast<uint8_t>(c);
  }
};

}  // namespace

// With m_rewind false the buffer keeps its position, but the prelude state is still set pending.
void BinaryProto::Reset() {
  if (m_rewind) Protocol::Reset();
  m_prelude.SetPending();
}

void BinaryProto::Put(const void* bytes, size_t n, const char* failure) {
  // An empty write succeeds even without a buffer. Beyond that, a short write throws, and the
  // bytes already accepted stay in the buffer.
  if (n == 0) return;
  if (!m_buf || m_buf->sputn(static_cast<const char*>(bytes), static_cast<std::streamsize>(n)) !=
                    static_cast<std::streamsize>(n))
    throw StreamOverflow(failure);
}

void BinaryProto::FirstInsert() {
  if (!m_prelude.insertPending) return;
  // Cleared before the writes, so later inserts skip the prelude even if one of these two throws.
  m_prelude.insertPending = 0;
  Put(m_prelude.tag, 3, "FirstInsert - unable to insert QEL tag");
  Put(m_prelude.tag + 3, 1, "FirstInsert - unable to insert flags");
}

void BinaryProto::DoCheckFirstExtract() {
  m_prelude.checkPending = 0;
  char tag[3];
  if (!m_buf || m_buf->sgetn(tag, 3) != 3)
    throw StreamUnderflow("BinaryProto::DoCheckFirstExtract - unable to retrieve QEL tag");
  if (tag[0] != 'Q' || tag[1] != 'E' || tag[2] != 'L') throw StreamUnderflow("QEL TAG is missing");
  const auto c = m_buf->sbumpc();
  if (c == std::char_traits<char>::eof())
    throw StreamUnderflow("BinaryProto::DoCheckFirstExtract - unable to retrieve flags");
  // The flags byte is kept rather than checked. Flags() reads it from here, and FirstInsert takes
  // the flags it writes from the same place.
  m_prelude.tag[3] = static_cast<uint8_t>(c);
}

void BinaryProto::InsertInteger(const char*, const char*, bool isSigned, unsigned width,
                                uint64_t bits, bool compress) {
  FirstInsert();
  if (!compress) {
    uint8_t le[8];
    // Lowest byte first: 0x1234 with width 2 is stored as 34 12. Bits above the width are dropped,
    // and signedness plays no part in this form.
    for (unsigned i = 0; i < width && i < 8; ++i) le[i] = static_cast<uint8_t>(bits >> (8 * i));
    Put(le, std::min(width, 8u), "failure inserting UNcompressed integer");
    return;
  }
  const CompressedBytes enc = EncodeCompressedBits(bits, width, isSigned);
  Put(enc.bytes, enc.count, "failure inserting compressed integer");
}

void BinaryProto::InsertUnsigned(const char* name, const char* type, unsigned width,
                                 uint64_t value) {
  InsertInteger(name, type, false, width, value, false);
}

// Writes the compressed length, then the raw bytes without a terminator: "abc" becomes the length
// 3 and three bytes. An empty string still writes its length. The reader must use a mode with the
// same signedness.
void BinaryProto::InsertChars(const char*, const char* bytes, size_t length, int mode) {
  FirstInsert();
  const CompressedBytes enc =
      EncodeCompressedBits(static_cast<uint32_t>(length), 4, mode == kLengthSigned);
  Put(enc.bytes, enc.count, "failure inserting compressed integer");
  Put(bytes, length, "failure inserting bytes");
}

void BinaryProto::InsertString(const char* name, const std::string& s, int mode) {
  InsertChars(name, s.data(), s.size(), mode);
}

// No length is written, so the reader must already know how many bytes to pass to ExtractBytes.
void BinaryProto::InsertBufferBytes(const char* name, const NTLSStorage::FastStreamBuffer& buf) {
  InsertBytes(name, buf.length, buf.data);
}

void BinaryProto::InsertBytes(const char*, size_t length, const void* bytes) {
  FirstInsert();
  Put(bytes, length, "failure inserting bytes");
}

void BinaryProto::ExtractInteger(bool isSigned, unsigned width, uint64_t& bits, bool compress) {
  // The prelude is consumed before the width is looked at. A width other than 1, 2, 4 or 8 then
  // returns with `bits` unchanged and no value bytes read.
  if (m_prelude.checkPending) DoCheckFirstExtract();
  if (!compress) {
    if (width != 1 && width != 2 && width != 4 && width != 8) return;
    uint8_t le[8];
    if (!m_buf || m_buf->sgetn(reinterpret_cast<char*>(le), width) != width)
      throw StreamUnderflow("stream underflow: Binary proto - unable to retrieve data");
    uint64_t v = 0;
    // Rebuilds the value from the low byte up: 34 12 gives 0x1234. There is no sign extension, so
    // a one-byte FF yields 255 even when isSigned is true, and the caller has to narrow it to the
    // signed type.
    for (unsigned i = 0; i < width; ++i) v |= uint64_t{le[i]} << (8 * i);
    bits = v;
    return;
  }
  if (width != 1 && width != 2 && width != 4 && width != 8) return;
  StreamBufReader reader{m_buf};
  bits = DecodeCompressedBits(reader, width, isSigned);
}

void BinaryProto::ExtractUnsigned(unsigned width, uint64_t& value) {
  ExtractInteger(false, width, value, false);
}

uint32_t BinaryProto::ExtractLength(int mode) {
  uint64_t len = 0;
  ExtractInteger(mode == kLengthSigned, 4, len, true);
  return static_cast<uint32_t>(len);
}

namespace {

// Reads `length` bytes into a container that grows in steps as the bytes arrive, so that a
// length taken from the wire never sizes an allocation beyond the data actually present.
template <typename Container>
void ReadGrowing(std::streambuf* buf, Container& out, size_t length) {
  // A length of 150000 is read in steps of 65536, 65536 and 18928 bytes. If only 70000 bytes are
  // present, the second step fails and the container never grows past 131072. A length of 0 just
  // leaves it empty, with no read.
  constexpr size_t kStep = 64 * 1024;
  out.clear();
  while (out.size() < length) {
    const size_t have = out.size();
    const size_t step = std::min(kStep, length - have);
    out.resize(have + step);
    if (!buf ||
        buf->sgetn(reinterpret_cast<char*>(&out[have]), static_cast<std::streamsize>(step)) !=
            static_cast<std::streamsize>(step)) {
      // Drops the step that came up short, while earlier complete steps stay in the container when
      // the exception leaves.
      out.resize(have);
      throw StreamUnderflow("BinaryProto::ExtractString - unable to retrieve data");
    }
  }
}

}  // namespace

void BinaryProto::ExtractCharBuffer(std::vector<char>& buf, int mode) {
  if (m_prelude.checkPending) DoCheckFirstExtract();
  // The length is decoded before ReadGrowing clears the container, so an underflow in the length
  // itself leaves the old contents in place.
  ReadGrowing(m_buf, buf, ExtractLength(mode));
}

void BinaryProto::ExtractString(std::string& s, int mode) {
  if (m_prelude.checkPending) DoCheckFirstExtract();
  ReadGrowing(m_buf, s, ExtractLength(mode));
}

// `dest` must have room for `length` bytes, as nothing here can check it. A short read throws, but
// may already have overwritten the start of `dest`. A zero length returns without needing a
// buffer.
void BinaryProto::ExtractBytes(size_t length, void* dest) {
  if (length == 0) return;
  if (!m_buf || m_buf->sgetn(static_cast<char*>(dest), static_cast<std::streamsize>(length)) !=
                    static_cast<std::streamsize>(length))
    throw StreamUnderflow("BinaryProto::ExtractString - unable to retrieve data");
}

}  // namespace kx_stream_ns
