// Feeds arbitrary message sequences to the receiving end of a data stream. The input is a flags
// byte, then records of a 2-byte length (least significant byte first) and a message in its named
// form, each read through the class registry; a record that does not decode arrives as a message
// of another class. Flags bit 0: the output refuses every byte past the first 3000 (a full disk).
// The receiving end must write exactly the bytes of the blocks it accepted, in order, acknowledge
// each accepted block with its own number, never report completion after a lost byte, and stop
// at the first answer that ends the stream.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>

#include "fuzz/stream_fuzz_harness.h"
#include "messages/server/data_stream_messages.h"
#include "transfer/data_stream_blocks.h"

namespace {

using datastream_internal_ns::DataStreamAck;
using datastream_internal_ns::DataStreamData;
using kx_stream_fuzz::Fail;

// An unbuffered output that takes at most `limit` bytes.
class LimitedBuffer : public std::streambuf {
 public:
  explicit LimitedBuffer(size_t limit) : m_limit(limit) {}
  const std::string& Data() const { return m_data; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const size_t take = std::min(static_cast<size_t>(n), m_limit - m_data.size());
    m_data.append(s, take);
    return static_cast<std::streamsize>(take);
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (m_data.size() >= m_limit) return traits_type::eof();
    m_data.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  std::string m_data;
  size_t m_limit;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool full = (data[0] & 1) != 0;
  LimitedBuffer buffer(full ? 3000 : SIZE_MAX);
  std::ostream output(&buffer);
  std::string accepted;  // the bytes of the blocks accepted so far
  uint32_t expected = 0;
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t length = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    const uint8_t* record = data + at + 2;
    at += 2 + length;

    kx_stream_ns::CreatedObject created;
    try {
      NTLSStorage::FastStreamBuffer view(record, static_cast<uint32_t>(length));
      kx_stream_ns::ObjectStream s(view, false);
      kx_stream_ns::ExtractNewObject(s, created);
    } catch (...) {
      created.Release();
    }
    const uint32_t before = expected;
    const auto* block = dynamic_cast<const DataStreamData*>(created.object);
    const bool inSequence =
        block &&
        (block->m_code == DataStreamData::kMore || block->m_code == DataStreamData::kLast) &&
        block->m_seq == before;
    const uint32_t seq = block ? block->m_seq : 0;
    if (inSequence) accepted.append(block->m_data, block->m_datasize);
    const kx_datastream_ns::ReceiveDecision d =
        kx_datastream_ns::ReceiveMessage(created.object, output, expected);
    created.Release();

    if (expected != before + (inSequence ? 1u : 0u)) Fail("the expected number moved wrongly");
    const bool written = buffer.Data() == accepted;
    if (!full && !written) Fail("the output differs from the accepted blocks");
    if (full && accepted.compare(0, buffer.Data().size(), buffer.Data()) != 0)
      Fail("the output is not a prefix of the accepted blocks");
    if (inSequence && d.ackCode != DataStreamAck::kBadSequence && d.ackSeq != seq)
      Fail("an accepted block was acknowledged with another number");
    if (d.event == kx_datastream_ns::kStreamComplete &&
        (!written || d.ackCode != DataStreamAck::kComplete || !d.end))
      Fail("completion reported without every byte written");
    if (d.end) break;
  }
  return 0;
}

#ifdef KX_DATA_STREAM_RECEIVE_FUZZ_SEEDS
// Writes the seed corpus into the directory given as the argument.
namespace {

void Append(kx_stream_fuzz::Bytes& out, kx_stream_ns::Streamable& object) {
  const kx_stream_fuzz::Bytes bytes = kx_stream_fuzz::Encode(object);
  out.push_back(static_cast<uint8_t>(bytes.size()));
  out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

DataStreamData Block(uint32_t seq, DataStreamData::code_t code, uint32_t n, char fill) {
  DataStreamData block;
  std::memset(block.m_data, fill, n);
  block.m_datasize = n;
  block.m_seq = seq;
  block.m_code = code;
  return block;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  kx_datastream_ns::DataStreamSetupResponse accepted;
  accepted.m_code = 0;
  accepted.m_SenderText = "RiskFiles_3.zip 10.0.0.2";
  const struct {
    const char* name;
    uint8_t flags;
    std::vector<DataStreamData> blocks;
  } seeds[] = {
      {"complete",
       0,
       {Block(0, DataStreamData::kMore, 2048, 'a'), Block(1, DataStreamData::kLast, 5, 'b')}},
      {"full_disk",
       1,
       {Block(0, DataStreamData::kMore, 2048, 'a'), Block(1, DataStreamData::kLast, 2048, 'b')}},
      {"reordered",
       0,
       {Block(0, DataStreamData::kMore, 2048, 'a'), Block(2, DataStreamData::kLast, 1, 'c')}},
      {"read_error", 0, {Block(0, DataStreamData::kReadError, 29, 'e')}},
  };
  for (const auto& seed : seeds) {
    kx_stream_fuzz::Bytes bytes{seed.flags};
    Append(bytes, accepted);
    for (DataStreamData block : seed.blocks) Append(bytes, block);
    kx_stream_fuzz::SaveSeed(dir, seed.name, bytes);
  }
  kx_datastream_ns::DataStreamSetupResponse denied;
  denied.m_code = 1;
  denied.m_Msg = "busy";
  kx_stream_fuzz::Bytes bytes{0};
  Append(bytes, denied);
  kx_stream_fuzz::SaveSeed(dir, "denied", bytes);
  return 0;
}
#endif
