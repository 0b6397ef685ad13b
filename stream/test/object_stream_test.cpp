#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "stream/guid_text.h"
#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"
#include "stream/test/test_classes.h"
#include "stream/tunnelled_pouch.h"

namespace kx_stream_test {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(FastStreamBuffer, GrowsByThreeQuartersOverTheNeed) {
  FastStreamBuffer buf(1024, true);
  Bytes fill(1000, 0xAB);
  buf.Write(fill.data(), fill.size());
  Bytes more(100, 0xCD);
  buf.Write(more.data(), more.size());
  EXPECT_EQ(buf.capacity, 1967u);
  EXPECT_EQ(buf.length, 1100u);
  EXPECT_EQ(buf.data[999], 0xAB);
  EXPECT_EQ(buf.data[1000], 0xCD);

  // From capacity 0 the first growth holds at least 1792 bytes, and more when needed.
  FastStreamBuffer empty(0, true);
  Bytes big(5000, 1);
  empty.Write(big.data(), big.size());
  EXPECT_GE(empty.capacity, 5000u);
  EXPECT_EQ(empty.length, 5000u);
}

TEST(FastStreamBuffer, FixedBufferRefusesWithOverflowText) {
  FastStreamBuffer buf(16, false);
  Bytes twelve(12, 0);
  buf.Write(twelve.data(), 12);
  Bytes eight(8, 0);
  try {
    buf.Write(eight.data(), 8);
    FAIL() << "no exception";
  } catch (const StreamOverflow& e) {
    EXPECT_STREQ(e.what(),
                 "stream overflow: Attempt to write 8 bytes to FastStreamBuffer failed; "
                 "capacity=16 pos=12");
  }
  EXPECT_EQ(buf.length, 12u);

  // No room for the prelude in a fixed buffer.
  FastStreamBuffer tiny(2, false);
  ObjectStream s(tiny, true);
  try {
    s.Insert("v", int32_t{1});
    FAIL() << "no exception";
  } catch (const StreamOverflow& e) {
    EXPECT_STREQ(e.what(), "stream overflow: FastStreamBuffer::Write failed while writing flags");
  }
}

TEST(ObjectStream, OneIntObjectIsTwelveBytes) {
  FastStreamBuffer buf;
  ObjectStream s(buf, true);
  OneInt o;
  o.value = -2;
  s.InsertObject("o", o);
  EXPECT_EQ(BytesOf(buf),
            (Bytes{'Q', 'E', 'L', 1, 0x6B, 0xEA, 0x85, 0x3C, 0xFE, 0xFF, 0xFF, 0xFF}));
}

// The same object through every back end gives the same bytes and reads back equal.
TEST(ObjectStream, EveryBackEndWritesAndReadsTheSameBytes) {
  Rich original;
  FillRich(original);

  FastStreamBuffer buf;
  {
    ObjectStream s(buf, true);
    s.InsertObject("rich", original);
  }
  const Bytes fromBuffer = BytesOf(buf);

  std::stringbuf sb;
  std::iostream ios(&sb);
  BinaryProto proto(true);
  {
    ObjectStream s(ios, proto);
    s.InsertObject("rich", original);
  }
  const std::string fromProto = sb.str();
  EXPECT_EQ(Bytes(fromProto.begin(), fromProto.end()), fromBuffer);

  MemoryStreamingWriter writer(7);  // small blocks: values straddle block ends
  {
    ObjectStream s(writer);
    s.InsertObject("rich", original);
  }
  EXPECT_EQ(writer.Bytes(), fromBuffer);
  EXPECT_GT(writer.Blocks().size(), 10u);

  {
    Rich back;
    ObjectStream s(buf, false);
    s.ExtractObject("rich", back);
    EXPECT_TRUE(back.SameAs(original));
  }
  {
    std::istringstream in(fromProto);
    ObjectStream s(in, proto);
    Rich back;
    s.ExtractObject("rich", back);
    EXPECT_TRUE(back.SameAs(original));
  }
  {
    MemoryStreamingReader reader(writer.Blocks());
    ObjectStream s(reader);
    CreatedObject created;
    ExtractNewObject(s, created);
    ASSERT_NE(dynamic_cast<Rich*>(created.object), nullptr);
    EXPECT_TRUE(static_cast<Rich*>(created.object)->SameAs(original));
    created.Release();
  }
  {
    // Reset rewinds a protocol stream to read back what it wrote.
    std::stringbuf rw;
    std::iostream both(&rw);
    ObjectStream s(both, proto);
    s.InsertObject("rich", original);
    s.Reset();
    Rich back;
    s.ExtractObject("rich", back);
    EXPECT_TRUE(back.SameAs(original));
  }
}

TEST(ObjectStream, DataStreamingEdges) {
  // A writer without a further block refuses with its own text.
  MemoryStreamingWriter writer(8, 1);
  ObjectStream s(writer);
  try {
    s.InsertString("v", "0123456789");
    FAIL() << "no exception";
  } catch (const StreamOverflow& e) {
    EXPECT_STREQ(e.what(),
                 "stream overflow: Attempt to write 10 bytes to KXMDataStreamingWriter failed");
  }
  // A reader at its end raises the reader's texts; Reset is not supported on it.
  const Bytes bytes{'Q', 'E', 'L', 1, 0x81};
  MemoryStreamingReader reader(bytes.data(), bytes.size(), 2);
  ObjectStream r(reader);
  uint32_t v;
  try {
    r.ExtractCompressed("v", v);
    FAIL() << "no exception";
  } catch (const StreamUnderflow& e) {
    EXPECT_STREQ(e.what(),
                 "stream underflow: StreamBufferReader<cKXMDataStreamingReader>::ReadNext - "
                 "unable to retrieve data");
  }
  try {
    r.Reset();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Reset on this stream type is not supported");
  }
}

// A payload whose own stream is `size` bytes: a NamedOnly object with a string of the right length.
NamedOnly* PayloadOfStreamSize(size_t size) {
  // prelude 4 + code 2 + name (1 + 25) + version 2 + string length 1 + text
  const size_t overhead = 4 + 2 + 1 + std::string("kx_stream_test::NamedOnly").size() + 2 + 1;
  auto* p = new NamedOnly;
  p->text.assign(size - overhead, 'x');
  return p;
}

TEST(TunnelledPouch, LengthInSignedCompressedForm) {
  Streamable* payload = PayloadOfStreamSize(100);
  FastStreamBuffer buf;
  ObjectStream s(buf, true);
  s.SetHeaderDone(true);
  StreamTunnelledPouch(s, 1, "p", payload, true);
  ASSERT_EQ(buf.length, 4u + 2 + 100);
  EXPECT_EQ(buf.data[4], 0x80);
  EXPECT_EQ(buf.data[5], 0x64);
  EXPECT_EQ(std::memcmp(buf.data + 6, "QEL", 3), 0);

  s.Reset();
  s.SetHeaderDone(true);
  Streamable* back = nullptr;
  StreamTunnelledPouch(s, 0, "p", back, true);
  ASSERT_NE(dynamic_cast<NamedOnly*>(back), nullptr);
  EXPECT_EQ(static_cast<NamedOnly*>(back)->text, static_cast<NamedOnly*>(payload)->text);

  // Without ownership the existing payload receives the values; another class is refused.
  auto* target = new NamedOnly;
  Streamable* held = target;
  s.Reset();
  s.SetHeaderDone(true);
  StreamTunnelledPouch(s, 0, "p", held, false);
  EXPECT_EQ(held, target);
  EXPECT_EQ(target->text, static_cast<NamedOnly*>(payload)->text);
  OneInt other;
  Streamable* wrong = &other;
  s.Reset();
  s.SetHeaderDone(true);
  EXPECT_THROW(StreamTunnelledPouch(s, 0, "p", wrong, false), Streamable::incompatible);

  DestroyStreamable(payload);
  DestroyStreamable(back);
  DestroyStreamable(target);
}

// A payload that carries another pouch: the inner one must not reuse the thread buffer.
struct Carrier : Streamable {
  Streamable* inner = nullptr;
  bool threadBufferBusyInside = false;
  ~Carrier() override { DestroyStreamable(inner); }
  VerClsId GetVerClsId() const override { return VerClsId(15); }
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    if (insert) {
      FastStreamBuffer* tb = nullptr;
      threadBufferBusyInside = GetThreadFastStreamBuffer(tb) && tb->length != 0;
    }
    StreamTunnelledPouch(s, insert, "inner", inner, true);
    return s;
  }
};
const StreamableRegistration<Carrier> kCarrier(15, "kx_stream_test::Carrier");

TEST(TunnelledPouch, NestedPouchUsesAFreshBuffer) {
  auto* leaf = new OneInt;
  leaf->value = 77;
  auto* mid = new Carrier;
  mid->inner = leaf;
  Streamable* top = mid;

  FastStreamBuffer out;
  ObjectStream s(out, true);
  StreamTunnelledPouch(s, 1, "p", top, true);
  EXPECT_TRUE(mid->threadBufferBusyInside);
  FastStreamBuffer* tb = nullptr;
  ASSERT_TRUE(GetThreadFastStreamBuffer(tb));
  EXPECT_EQ(tb->length, 0u);  // free again for the next pouch

  s.Reset();
  Streamable* back = nullptr;
  StreamTunnelledPouch(s, 0, "p", back, true);
  auto* carrier = dynamic_cast<Carrier*>(back);
  ASSERT_NE(carrier, nullptr);
  ASSERT_NE(dynamic_cast<OneInt*>(carrier->inner), nullptr);
  EXPECT_EQ(static_cast<OneInt*>(carrier->inner)->value, 77);
  DestroyStreamable(back);
  DestroyStreamable(top);
}

// Each received level of nesting costs stack: pouches deeper than the limit are refused.
TEST(TunnelledPouch, NestingDeeperThanTheLimitIsRefused) {
  auto nested = [](int pouches) {
    Carrier top;
    Carrier* level = &top;
    for (int i = 1; i < pouches; ++i) {
      auto* next = new Carrier;
      level->inner = next;
      level = next;
    }
    level->inner = new OneInt;
    FastStreamBuffer buf;
    ObjectStream s(buf, true);
    s.InsertObject("top", top);
    return BytesOf(buf);
  };
  auto read = [](const Bytes& bytes) {
    FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ObjectStream s(view, false);
    CreatedObject created;
    ExtractNewObject(s, created);
    created.Release();
  };
  const Bytes deepest = nested(kMaxPouchDepth);
  EXPECT_NO_THROW(read(deepest));
  try {
    read(nested(kMaxPouchDepth + 1));
    FAIL() << "no exception";
  } catch (const StreamUnderflow& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "stream underflow: tunnelled pouch nested deeper than 64 levels: class (15) ", 0),
              0u)
        << e.what();
  }
  EXPECT_NO_THROW(read(deepest));  // the refusal left the depth count as it was
}

TEST(TunnelledPouch, ThreadsHaveTheirOwnWorkingBuffer) {
  FastStreamBuffer* mine = nullptr;
  FastStreamBuffer* theirs = nullptr;
  ASSERT_TRUE(GetThreadFastStreamBuffer(mine));
  std::thread([&] { EXPECT_TRUE(GetThreadFastStreamBuffer(theirs)); }).join();
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(mine->capacity, 1024u);
  EXPECT_TRUE(mine->growable);
}

TEST(TunnelledPouch, ShortInnerDataNamesTheClass) {
  OneInt o;
  o.value = 1;
  Streamable* p = &o;
  FastStreamBuffer buf;
  ObjectStream s(buf, true);
  s.SetHeaderDone(true);
  StreamTunnelledPouch(s, 1, "p", p, false);
  // Cut the inner stream's last byte and fix its length.
  buf.length -= 1;
  buf.data[4] -= 1;
  s.Reset();
  s.SetHeaderDone(true);
  Streamable* back = nullptr;
  try {
    StreamTunnelledPouch(s, 0, "p", back, true);
    FAIL() << "no exception";
  } catch (const StreamUnderflow& e) {
    EXPECT_STREQ(e.what(),
                 "stream underflow: ReadFromStream - unable to retrieve data: class (60011) "
                 "kx_stream_test::OneInt");
  }
  EXPECT_EQ(back, nullptr);
}

TEST(ObjectStream, NoBackEndAndValueTypesRoundTrip) {
  in_addr a{};
  a.s_addr = htonl(0xC0A80101);
  FastStreamBuffer buf;
  ObjectStream s(buf, true);
  s.InsertInAddr("a", a);
  s.Reset();
  in_addr back{};
  s.ExtractInAddr("a", back);
  EXPECT_EQ(back.s_addr, a.s_addr);

  kx_coreutils_ns::KXDate date{31, 12, 1999};
  kx_coreutils_ns::KXTime time{999, 59, 59, 23};
  s.Reset();
  buf.length = 0;
  s.InsertStreamable("d", date);
  s.InsertStreamable("t", time);
  s.Reset();
  kx_coreutils_ns::KXDate dateBack{};
  kx_coreutils_ns::KXTime timeBack{};
  s.ExtractStreamable("d", dateBack);
  s.ExtractStreamable("t", timeBack);
  EXPECT_EQ(dateBack, date);
  EXPECT_EQ(timeBack.m_millisecond, 999);
  EXPECT_EQ(timeBack.m_hour, 23);
  // A date read where a time was written: the class header names another class.
  s.Reset();
  EXPECT_THROW(s.ExtractStreamable("t", timeBack), ClassMismatch);

  std::stringstream empty;
  BinaryProto proto;
  ObjectStream p(empty, proto);
  EXPECT_NO_THROW(p.GetProtocol());
  ObjectStream b(buf, false);
  EXPECT_THROW(b.GetProtocol(), std::logic_error);
}

TEST(ObjectStream, NestedDateDropsAttachmentsAPeerSent) {
  // A nested date whose list holds one entry (key 5, "ab"), then 14.12.2026.
  const Bytes withEntry = {'Q', 'E', 'L', 1, 0x01, 5, 0, 0x02, 'a', 'b', 0x0E, 0x0C, 0x8F, 0x6A};
  FastStreamBuffer view(withEntry.data(), static_cast<uint32_t>(withEntry.size()));
  ObjectStream s(view, false);
  s.SetHeaderDone(true);
  kx_coreutils_ns::KXDate date{};
  s.ExtractStreamable("d", date);
  EXPECT_EQ(date, (kx_coreutils_ns::KXDate{14, 12, 2026}));
  EXPECT_EQ(view.Remaining(), 0u);

  // A count above the list limit is refused as a class's own list would refuse it.
  const Bytes tooMany = {'Q', 'E', 'L', 1, 0x80 | 0x01, 0x80 | 0x40, 0x01, 0, 0, 0};
  FastStreamBuffer bad(tooMany.data(), static_cast<uint32_t>(tooMany.size()));
  ObjectStream b(bad, false);
  b.SetHeaderDone(true);
  kx_coreutils_ns::KXTime time{};
  try {
    b.ExtractStreamable("t", time);
    FAIL() << "no exception";
  } catch (const StreamUnderflow& e) {
    EXPECT_STREQ(e.what(), "stream underflow: Invalid brisko attachment size");
  }
}

TEST(GuidToText, Forms) {
  const uint8_t guid[16] = {0x40, 0xFC, 0x29, 0x6B, 0x47, 0xCA, 0x67, 0x10,
                            0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
  EXPECT_EQ(GuidToText(guid, 0), "6B29FC40-CA47-1067-B31D-00DD010662DA");
  EXPECT_EQ(GuidToText(guid, 1), std::string(reinterpret_cast<const char*>(guid), 16));
  EXPECT_EQ(GuidToText(guid, 3), "");
  const uint8_t nil[16] = {};
  EXPECT_EQ(GuidToText(nil, 2), "0");

  // Form 2: 6-bit groups + 63; check the groups that straddle word boundaries.
  uint8_t bits[16] = {};
  bits[3] = 0xC0;   // bits 30-31 of w0 -> character 5, bits 4-5
  bits[4] = 0x0F;   // bits 0-3 of w1 -> character 5, bits 0-3
  bits[15] = 0xC0;  // bits 30-31 of w3 -> character 21
  const std::string text = GuidToText(bits, 2);
  ASSERT_EQ(text.size(), 22u);
  EXPECT_EQ(text[5], static_cast<char>(0x3F + 63));
  EXPECT_EQ(text[21], static_cast<char>(3 + 63));
  EXPECT_EQ(text[0], static_cast<char>(63));
  uint8_t w1top[16] = {};
  w1top[7] = 0xF0;  // bits 28-31 of w1 -> character 10, bits 2-5
  w1top[8] = 0x03;  // bits 0-1 of w2 -> character 10, bits 0-1
  EXPECT_EQ(GuidToText(w1top, 2)[10], static_cast<char>(0x3F + 63));
}

}  // namespace
}  // namespace kx_stream_test
