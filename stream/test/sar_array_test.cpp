/*
 * Pins the wire form of arrays that carry their own size, and what they accept when reading. Size
 * and count travel separately: the size replaces the receiver's own, and the count tells how many
 * elements or bytes follow, so a smaller count leaves defaults and a larger one is refused. The
 * elements are made on first use, so IsAllocated has to be asked before GetArray. Refusals must
 * come before the allocation, or a few bytes could claim much memory.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "stream/class_registry.h"
#include "stream/sar_array.h"
#include "stream/stream_exceptions.h"
#include "stream/test/back_ends.h"
#include "stream/test/envelope_classes.h"

namespace kx_stream_test {
namespace {

using namespace kx_stream_ns;
using kx_core_ns::SAR_char;

template <typename T>
Bytes WriteOuter(T& object) {
  return WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertObject("o", object); });
}

template <typename T>
void ReadOuter(const Bytes& bytes, T& object) {
  FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ObjectStream s(view, false);
  s.ExtractObject("o", object);
}

const Bytes kSarCharHeader = {'Q', 'E', 'L', 1, 111, 0, 0x85, 0x3C};

TEST(SAR_char, SendsItsLengthSignedAfterTheSize) {
  SAR_char run(100);
  std::memset(run.GetArray(), 'z', 100);
  const Bytes bytes = WriteOuter(run);
  Bytes expected = kSarCharHeader;
  // Size 100 is one byte, 0x64. The run length is signed and sent in seven-bit groups whose first
  // has its sign in bit 6, so 0x64 alone would read as negative; a zero group with the
  // continuation bit, 0x80, goes first.
  expected.insert(expected.end(), {0x64, 0x80, 0x64});
  expected.insert(expected.end(), 100, 'z');
  EXPECT_EQ(bytes, expected);

  ReadOnEveryBackEnd(bytes, [&](ObjectStream& s, const char* backEnd) {
    SAR_char back(3);
    s.ExtractObject("o", back);
    ASSERT_EQ(back.GetSize(), 100u) << backEnd;
    EXPECT_EQ(std::string(back.GetArray(), 100), std::string(100, 'z')) << backEnd;
  });

  // Trailing zeros are not sent and come back as zeros.
  SAR_char padded(8);
  std::memcpy(padded.GetArray(), "ab", 2);
  Bytes short_ = kSarCharHeader;
  short_.insert(short_.end(), {8, 2, 'a', 'b'});
  EXPECT_EQ(WriteOuter(padded), short_);
  SAR_char back;
  ReadOuter(short_, back);
  EXPECT_EQ(std::string(back.GetArray(), 8), std::string("ab\0\0\0\0\0\0", 8));
}

TEST(SAR_char, RunLongerThanItsSizeIsRefusedBeforeAllocating) {
  Bytes bytes = kSarCharHeader;
  bytes.insert(bytes.end(), {2, 3, 'a', 'b', 'c'});
  SAR_char back;
  try {
    ReadOuter(bytes, back);
    FAIL() << "no exception";
  } catch (const StreamUnderflow& e) {
    EXPECT_STREQ(e.what(),
                 "stream underflow: attempt to extract more bytes than available storage. "
                 "# in stream=3 type:char[2]");
  }
  // The size was taken before the run was checked, so it stays at 2 although the read failed.
  EXPECT_EQ(back.GetSize(), 2u);
  EXPECT_FALSE(back.IsAllocated());
  EXPECT_EQ(std::string(back.GetArray(), 2), std::string(2, '\0'));
}

TEST(SAR_char, SizeAboveTheByteRunLimitIsRefusedBeforeAllocating) {
  // Read as signed, 0xFFFFFFFF is -1 and would slip under a plain upper limit.
  for (const uint32_t size : {kx_core_ns::kMaxByteRunSize + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    Bytes bytes = kSarCharHeader;
    const CompressedBytes n = EncodeCompressed(size);
    bytes.insert(bytes.end(), n.bytes, n.bytes + n.count);
    bytes.push_back(0);  // an empty run
    SAR_char back;
    try {
      ReadOuter(bytes, back);
      ADD_FAILURE() << size << " accepted";
    } catch (const StreamUnderflow& e) {
      EXPECT_EQ(std::string(e.what()),
                "stream underflow: attempt to extract more bytes than available storage. "
                "# in stream=" +
                    std::to_string(size) + " type:char[1048576]");
    }
    // Unlike the size before an overlong run, a size over the limit is not kept.
    EXPECT_EQ(back.GetSize(), 0u);
    EXPECT_FALSE(back.IsAllocated());
  }
}

// The wire form of a SAR_char of `size` bytes whose run is `run`.
Bytes SarCharWire(uint32_t size, const std::string& run) {
  FastStreamBuffer buf;
  {
    ObjectStream s(buf, true);
    SAR_char header(0);
    // The qualified call bypasses the override in SAR_char, so size and run can be written by hand
    // below.
    header.Streamable::StreamOut(s);  // the class header alone
    s.InsertCompressed("m_size", size);
    // The cast picks the signed form that SAR_char uses for this length; as unsigned, a length of
    // 100 would take one byte instead of two.
    s.InsertCompressed("array", static_cast<int32_t>(run.size()));
    s.InsertRawBytes("array", run.data(), run.size());
  }
  return Bytes(buf.data, buf.data + buf.length);
}

TEST(SAR_char, RunReadFromTheWireIsTrimmedAsAnyCharArray) {
  struct Case {
    std::string run;   // as received into a SAR_char of 8 bytes
    std::string sent;  // as written again
  };
  // The run sent ends at the first zero if only zeros follow. With data behind a zero, as in a, 0,
  // b, the whole array of 8 goes out.
  const Case cases[] = {
      {"", ""},
      {"ab", "ab"},
      {std::string("ab\0\0", 4), "ab"},
      {std::string("a\0b", 3), std::string("a\0b\0\0\0\0\0", 8)},
      {std::string("\0\0x", 3), std::string("\0\0x\0\0\0\0\0", 8)},
      {"abcdefgh", "abcdefgh"},
  };
  for (const Case& c : cases) {
    SAR_char back(1);
    ReadOuter(SarCharWire(8, c.run), back);
    EXPECT_EQ(WriteOuter(back), SarCharWire(8, c.sent)) << c.run.size();
    SAR_char copy(back);
    EXPECT_EQ(WriteOuter(copy), SarCharWire(8, c.sent)) << c.run.size();
  }
  // A byte set after reading goes out too.
  SAR_char back(1);
  ReadOuter(SarCharWire(8, "ab"), back);
  // Only two bytes were received, so the length to send must come from the contents at the time of
  // writing, not from the received count.
  back.GetArray()[5] = 'z';
  EXPECT_EQ(WriteOuter(back), SarCharWire(8, std::string("ab\0\0\0z\0\0", 8)));
}

// A short message may announce a run far larger than the bytes it carries. Writing and copying
// it must touch only the bytes that carried data: the rest is made unreadable to show it.
TEST(SAR_char, LargeAnnouncedRunIsWrittenAndCopiedFromTheBytesItHolds) {
  constexpr uint32_t kSize = kx_core_ns::kMaxByteRunSize;
  const Bytes wire = SarCharWire(kSize, "abc");
  SAR_char back(1);
  ReadOuter(wire, back);
  ASSERT_EQ(back.GetSize(), kSize);

  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // mprotect works on whole pages, so the start is rounded up past the three data bytes and the
  // end down. With 4096-byte pages and an array at offset 16, 16 + 3 + 4095 = 4114 is cut to 4096.
  const auto first = (reinterpret_cast<uintptr_t>(back.m_array) + 3 + page - 1) & ~(page - 1);
  const auto last = (reinterpret_cast<uintptr_t>(back.m_array) + kSize) & ~(page - 1);
  struct Unreadable {
    void* at;
    size_t n;
    // Restores access even when an assertion leaves the test early. Declared after back, the guard
    // is destroyed before it, so the pages are usable again when the array is freed.
    ~Unreadable() { mprotect(at, n, PROT_READ | PROT_WRITE); }
  } guard{reinterpret_cast<void*>(first), last - first};
  ASSERT_EQ(mprotect(guard.at, guard.n, PROT_NONE), 0);

  // Touching a protected page would end the process here instead of failing a comparison.
  EXPECT_EQ(WriteOuter(back), wire);
  SAR_char copy(back);
  EXPECT_EQ(WriteOuter(copy), wire);
  SAR_char assigned(4);
  assigned = back;
  EXPECT_EQ(WriteOuter(assigned), wire);
}

TEST(SAR_Array, ZeroSizeHasNoArrayAndSendsTwoZeros) {
  SAR_TestPkt empty(0);
  EXPECT_EQ(empty.GetArray(), nullptr);
  const Bytes bytes = WriteOuter(empty);
  EXPECT_EQ(Bytes(bytes.end() - 2, bytes.end()), (Bytes{0, 0}));
  SAR_TestPkt back(5);
  ReadOuter(bytes, back);
  EXPECT_EQ(back.GetSize(), 0u);
  EXPECT_EQ(back.GetArray(), nullptr);
}

TEST(SAR_Array, ReadTakesTheSentSizeAndContents) {
  SAR_TestPkt sent(3);  // never touched: sends three default elements
  const Bytes defaults = WriteOuter(sent);
  EXPECT_TRUE(sent.IsAllocated());
  // header, m_size 3, count 3, then per element: no attachments, id, empty name
  Bytes expected = {'Q', 'E', 'L', 1, 0x77, 0xEA, 0x85, 0x3C, 3, 3};
  // The elements carry no class header of their own.
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(defaults, expected);

  sent.GetArray()[1].id = 7;
  std::memcpy(sent.GetArray()[2].name, "XY", 2);
  const Bytes bytes = WriteOuter(sent);
  // One receiver starts smaller than the sent size and one larger, so both growing and shrinking
  // are covered.
  for (uint32_t start : {1u, 9u}) {
    SAR_TestPkt back(start);
    ReadOuter(bytes, back);
    ASSERT_EQ(back.GetSize(), 3u);
    EXPECT_EQ(back.GetArray()[1].id, 7);
    EXPECT_STREQ(back.GetArray()[2].name, "XY");
  }

  // Through the registry: the factory's default count does not matter.
  FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ObjectStream s(view, false);
  CreatedObject created;
  ExtractNewObject(s, created);
  auto* made = dynamic_cast<SAR_TestPkt*>(created.object);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetSize(), 3u);
  created.Release();
}

TEST(SAR_Array, CountBelowTheSizeLeavesDefaultsAndAboveIsRefused) {
  TestPkt one;
  one.id = 4;
  // Sets size and count independently: wire(3, 1) announces three elements and sends one.
  auto wire = [&](uint8_t size, uint8_t count) {
    return WriteOnEveryBackEnd([&](ObjectStream& s) {
      SAR_TestPkt header(0);
      header.Streamable::StreamOut(s);  // the class header alone
      s.InsertCompressed("m_size", uint32_t{size});
      s.InsertCompressed("size", uint32_t{count});
      for (uint8_t i = 0; i < count; ++i) s.InsertObject("", one);
    });
  };
  SAR_TestPkt back(1);
  ReadOuter(wire(3, 1), back);
  ASSERT_EQ(back.GetSize(), 3u);
  EXPECT_EQ(back.GetArray()[0].id, 4);
  EXPECT_EQ(back.GetArray()[1].id, TestPkt().id);
  EXPECT_EQ(back.GetArray()[2].id, TestPkt().id);

  const Bytes tooMany = wire(1, 2);
  ReadOnEveryBackEnd(tooMany, [&](ObjectStream& s, const char* backEnd) {
    SAR_TestPkt target(5);
    try {
      s.ExtractObject("o", target);
      ADD_FAILURE() << backEnd << ": no exception";
    } catch (const StreamUnderflow& e) {
      EXPECT_STREQ(e.what(),
                   "stream underflow: attempt to extract more items than available storage. "
                   "# in stream=2 type:class kx_stream_test::TestPkt [1]")
          << backEnd;
    }
    // The sent size 1 had already replaced 5 when the count 2 was refused, but no elements were
    // made.
    EXPECT_EQ(target.GetSize(), 1u) << backEnd;
    EXPECT_FALSE(target.IsAllocated()) << backEnd;
  });

  // A size that the bytes left cannot hold is refused before it sizes an allocation.
  const Bytes huge = {'Q',  'E',  'L',  1,    0x77, 0xEA, 0x85, 0x3C, 0x8F,
                      0xFF, 0xFF, 0xFF, 0x7F, 0,    0,    0,    0};
  // The five bytes from 0x8F decode to 0xFFFFFFFF: 4 bits from the first and 7 from each of the
  // other four. Only four bytes follow, far too few for that many elements.
  ReadOnEveryBackEnd(huge, [&](ObjectStream& s, const char* backEnd) {
    SAR_TestPkt target(1);
    EXPECT_THROW(s.ExtractObject("o", target), StreamUnderflow) << backEnd;
    EXPECT_FALSE(target.IsAllocated()) << backEnd;
  });
}

TEST(SAR_Array, AttachmentsStayOffTheWire) {
  SAR_TestPkt withAttachment(1);
  withAttachment.SetAttachment(3, "abc");
  SAR_TestPkt plain(1);
  const Bytes bytes = WriteOuter(withAttachment);
  EXPECT_EQ(bytes, WriteOuter(plain));

  SAR_TestPkt back(1);
  back.SetAttachment(4, "x");
  ReadOuter(bytes, back);
  EXPECT_EQ(back.AttachmentCount(), 1u);  // reading leaves the receiver's own list alone

  // Clear drops the attachments only.
  back.GetArray()[0].id = 9;
  back.Clear();
  EXPECT_EQ(back.AttachmentCount(), 0u);
  EXPECT_EQ(back.GetArray()[0].id, 9);

  FastStreamBuffer buf;
  FastInsertContext c(buf);
  try {
    back.InsertFaster(c);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Faster is not supported with this object");
  }
}

TEST(SAR_Array, CopyAssignmentTakesSizeAndElements) {
  SAR_TestPkt untouched(4);
  SAR_TestPkt target(1);
  target.GetArray()[0].id = 1;
  target = untouched;
  EXPECT_EQ(target.GetSize(), 4u);
  // The source never made its elements, so the target drops its own; the old id 1 must not show
  // through.
  EXPECT_FALSE(target.IsAllocated());
  ASSERT_NE(target.GetArray(), nullptr);
  EXPECT_EQ(target.GetArray()[3].id, TestPkt().id);

  SAR_TestPkt filled(2);
  filled.GetArray()[1].id = 12;
  filled.SetAttachment(1, "k");
  SAR_TestPkt copy(filled);
  EXPECT_TRUE(copy.IsAllocated());
  // With a shared array, a change made through one object would show in the other.
  EXPECT_NE(copy.GetArray(), filled.GetArray());
  EXPECT_EQ(copy.GetArray()[1].id, 12);
  EXPECT_EQ(copy.AttachmentCount(), 1u);

  // Assigning an object to itself must not release the elements before copying from them.
  copy = copy;
  EXPECT_EQ(copy.GetArray()[1].id, 12);
}

}  // namespace
}  // namespace kx_stream_test
