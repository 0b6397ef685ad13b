// Fuzz target for the stream decoders: arbitrary bytes are read through the class registry on
// every back end (buffer, block chain, protocol) as any registered class: the test classes of the
// stream tests, the values and core message below, and the real header, carriers and envelopes.
// What decodes is written again, read back and written once more; the encodings must agree. The
// raw forms of the header and of a core message with a block are read and written as well.
#include <cstdint>
#include <vector>

#include "fuzz/stream_fuzz_harness.h"
#include "stream/block_copyable.h"
#include "stream/carriers.h"
#include "stream/core_class.h"
#include "stream/header.h"
#include "stream/members.h"
#include "stream/object_stream.h"
#include "stream/sar_array.h"
#include "stream/stream_exceptions.h"
#include "stream/test/test_classes.h"
#include "stream/tunnelled_pouch.h"

using namespace kx_stream_ns;
using kx_stream_fuzz::Bytes;
using kx_stream_test::OneInt;

namespace {

// The member kinds the test classes leave out: value types, wide compressed values and a
// vector of objects.
struct FzValues : Streamable {
  uint16_t small = 0;
  uint64_t wide = 0;
  in_addr addr{};
  kx_coreutils_ns::KXDate date{};
  kx_coreutils_ns::KXTime time{};
  std::vector<OneInt> leaves;

  VerClsId GetVerClsId() const override { return VerClsId(60301); }
  static constexpr auto kMembers = MemberList(
      Member("small", &FzValues::small, kPlain), Member("wide", &FzValues::wide, kCompressed),
      Member("addr", &FzValues::addr, kNested), Member("date", &FzValues::date, kNested),
      Member("time", &FzValues::time, kNested), Member("leaves", &FzValues::leaves, kSequence));
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

// A core message with attachments and a block with kept extension bytes on the raw path.
struct FzBlock {
  int32_t a;
  int32_t b;
};
struct FzCore : CoreClass, BlockCopyableExtension<FzBlock> {
  std::string text;
  VerClsId GetVerClsId() const override { return VerClsId(60303); }
  static constexpr auto kMembers =
      MemberList(Member("a", &FzCore::a, kPlain), Member("text", &FzCore::text, kText));
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
  void InsertFaster(FastInsertContext& c) override {
    CoreClass::InsertFaster(c);
    InsertBlockFaster(c);
  }
  void ExtractFaster(FastExtractContext& c) override {
    CoreClass::ExtractFaster(c);
    ExtractBlockFaster(c);
  }
};

const StreamableRegistration<FzValues> kValues(60301, "FzValues");
const StreamableRegistration<FzCore> kCore(60303, "FzCore");

// Reads the raw form of T; what reads is written, read and written again, unchanged.
template <typename T>
Bytes EncodeRaw(T& obj) {
  NTLSStorage::FastStreamBuffer buf;
  FastInsertContext c(buf);
  obj.InsertFaster(c);
  return Bytes(buf.data, buf.data + buf.length);
}

template <typename T>
void DecodeRaw(const uint8_t* p, size_t n, T& obj) {
  NTLSStorage::FastStreamBuffer view(p, static_cast<uint32_t>(n));
  StreamPrelude prelude;
  FastExtractContext c(view, &prelude);
  obj.ExtractFaster(c);
}

template <typename T>
void RawRoundTrip(const uint8_t* data, size_t size) {
  T first;
  try {
    DecodeRaw(data, size, first);
  } catch (const std::runtime_error&) {  // stream exceptions and refused values
    return;
  }
  const Bytes once = EncodeRaw(first);
  T second;
  try {
    DecodeRaw(once.data(), once.size(), second);
  } catch (const std::runtime_error&) {
    kx_stream_fuzz::Fail("raw form does not read back");
  }
  if (EncodeRaw(second) != once) kx_stream_fuzz::Fail("raw round trip changed the bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  RawRoundTrip<kx_core_ns::Header>(data, size);
  RawRoundTrip<FzCore>(data, size);
  kx_stream_fuzz::CheckRoundTrip(data, size);
  return 0;
}

#ifdef KX_STREAM_FUZZ_SEEDS
// Writes the seed corpus into the directory given as the argument.
int main(int argc, char** argv) {
  using kx_stream_fuzz::Encode;
  using kx_stream_fuzz::SaveSeed;
  if (argc != 2) return 2;
  const std::string dir = argv[1];

  OneInt leaf;
  leaf.value = -5;
  const Bytes leafBytes = Encode(leaf);
  SaveSeed(dir, "leaf", leafBytes);
  Bytes badTag = leafBytes;
  badTag[1] = 'X';
  SaveSeed(dir, "leaf_bad_tag", badTag);
  Bytes version800 = leafBytes;
  version800[6] = 0x86;  // 700 (0x85 0x3C) becomes 800 (0x86 0x20)
  version800[7] = 0x20;
  SaveSeed(dir, "leaf_version_800", version800);
  Bytes unknown = leafBytes;
  unknown[4] = 0xE7;  // class code 999
  unknown[5] = 0x03;
  SaveSeed(dir, "unknown_999", unknown);

  kx_stream_test::Rich rich;
  kx_stream_test::FillRich(rich);
  const Bytes richBytes = Encode(rich);
  SaveSeed(dir, "rich", richBytes);
  SaveSeed(dir, "rich_truncated", Bytes(richBytes.begin(), richBytes.end() - 9));

  kx_stream_test::NamedOnly named;
  named.text = "named";
  const Bytes namedBytes = Encode(named);
  SaveSeed(dir, "named", namedBytes);
  Bytes hugeText(namedBytes.begin(), namedBytes.end() - 6);  // the text's length and bytes
  hugeText.insert(hugeText.end(), {0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 'a'});
  SaveSeed(dir, "named_huge_length", hugeText);

  FzValues values;
  values.small = 0xBEEF;
  values.wide = ~uint64_t{0};
  values.addr.s_addr = 0x0100007F;
  values.date.m_day = 14;
  values.date.m_month = 12;
  values.date.m_year = 2026;
  values.time.m_hour = 23;
  values.leaves.resize(2);
  values.leaves[1].value = 7;
  SaveSeed(dir, "values", Encode(values));

  FzCore core;
  core.a = 1;
  core.b = 2;
  core.text = "t";
  core.SetAttachment(2, "aa");
  SaveSeed(dir, "core_named", Encode(core));
  SaveSeed(dir, "core_raw", EncodeRaw(core));
  core.SetAttachment(3, "");
  SaveSeed(dir, "core_raw_empty_attachment_value", EncodeRaw(core));

  kx_core_ns::Header header;
  header.trnCode = 300;
  header.trnNumber = -1;
  header.requestId = 12;
  header.extValue = 0x7FFFFFFFFFFFFFFF;
  header.nElements = 3;
  SaveSeed(dir, "header_named", Encode(header));
  SaveSeed(dir, "header_raw", EncodeRaw(header));

  kx_core_ns::Request request;
  request.header = header;
  request.SetPayload(&rich, false);
  SaveSeed(dir, "request_rich", Encode(request));
  kx_core_ns::Reply reply;
  SaveSeed(dir, "reply_empty", Encode(reply));

  // Large byte runs that carry three bytes: written again cheaply when the zeros trail; read
  // and not written again when data follows a NUL (here inside a test class's pouch).
  auto sarChar = [](uint32_t size, const std::string& run) {
    NTLSStorage::FastStreamBuffer buf;
    ObjectStream s(buf, true);
    kx_core_ns::SAR_char header(0);
    header.Streamable::StreamOut(s);
    s.InsertCompressed("m_size", size);
    s.InsertCompressed("array", static_cast<int32_t>(run.size()));
    s.InsertRawBytes("array", run.data(), run.size());
    return Bytes(buf.data, buf.data + buf.length);
  };
  const Bytes largeRun = sarChar(48u << 20, "abc");
  kx_stream_test::Rich carrying;
  Bytes pouched = Encode(carrying);
  const Bytes notTrimmed = sarChar(40u << 20, std::string("a\0b", 3));
  pouched.back() = static_cast<uint8_t>(notTrimmed.size());  // the empty pouch, now filled
  pouched.insert(pouched.end(), notTrimmed.begin(), notTrimmed.end());
  SaveSeed(dir, "rich_pouch_large_run_not_trimmed", pouched);
  SaveSeed(dir, "sar_char_large_run", largeRun);

  // Carriers inside carriers, down to a leaf.
  kx_core_ns::BlindCarrier inner;
  inner.SetPayload(&leaf, false);
  kx_core_ns::BlindCarrierMessage middle;
  middle.SetPayload(&inner, false);
  kx_core_ns::BlindCarrier outer;
  outer.SetPayload(&middle, false);
  SaveSeed(dir, "carriers_nested", Encode(outer));
  // Nesting beyond the pouch depth limit.
  std::vector<kx_core_ns::BlindCarrier> deep(kMaxPouchDepth + 2);
  deep.back().SetPayload(&leaf, false);
  for (size_t i = deep.size() - 1; i-- > 0;) deep[i].SetPayload(&deep[i + 1], false);
  SaveSeed(dir, "carriers_deep", Encode(deep[0]));
  kx_core_ns::BlindCarrier empty;
  SaveSeed(dir, "carrier_empty", Encode(empty));
  return 0;
}
#endif
