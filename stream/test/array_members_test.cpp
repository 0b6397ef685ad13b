/*
 * Checks the wire form of character arrays, element arrays and growable arrays, and what reading
 * does with lengths and counts that are too large. The in-memory tests write through
 * WriteOnEveryBackEnd, which compares the bytes of three back ends, and pass bytes to
 * ReadOnEveryBackEnd so that each back end reads the same input. The file tests send a FileRecord
 * through a real file, read it from there and from a TrickleBuf, then repeat both reads with the
 * end cut off. Marker values set before a read show whether it touched the target.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <streambuf>
#include <string>

#include "stream/array_members.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/stream_exceptions.h"
#include "stream/test/back_ends.h"
#include "stream/test/envelope_classes.h"
#include "testsupport/temp_dir.h"

namespace kx_stream_test {
namespace {

using namespace kx_stream_ns;

// A stream starts with these four bytes, so its first member begins at index 4 and the expected
// bytes below list the members alone.
const Bytes kPrelude = {'Q', 'E', 'L', 1};

Bytes WithPrelude(const Bytes& members) {
  Bytes out = kPrelude;
  out.insert(out.end(), members.begin(), members.end());
  return out;
}

// An element: one compressed signed member.
struct Elem : Streamable {
  // The default differs from the values the tests write, so an element that was not read shows up
  // as -1.
  int32_t value = -1;
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    StreamMember(s, insert, "value", value, kCompressed);
    return s;
  }
};

struct CharCase {
  const char* what;
  // A std::string keeps all 16 bytes, embedded NULs included.
  std::string field;  // 16 bytes
  Bytes wire;         // after the prelude
};

TEST(CharacterArray, LengthStopsAtTrailingPaddingOnly) {
  const std::string ab = std::string("AB") + std::string(14, '\0');
  const std::string fifteen = std::string("0123456789ABCDE") + '\0';
  // The explicit length 15 is needed because the constructor would otherwise stop at the first NUL
  // and keep just AB.
  const std::string inner = std::string("AB\0CDEFGHIJKLMN", 15) + 'Z';
  const std::string early = std::string("AB\0C", 4) + std::string(12, '\0');
  const std::string full = "0123456789ABCDEF";
  // Builds the expected member: one length byte, then that many bytes of the field. For ab and 2
  // it gives 2, 'A', 'B', and the 14 NULs are left off.
  auto wire = [](uint8_t len, const std::string& bytes) {
    Bytes b(size_t{1} + len);
    b[0] = len;
    std::memcpy(b.data() + 1, bytes.data(), len);
    return b;
  };
  const CharCase cases[] = {
      {"trailing NULs are not sent", ab, wire(2, ab)},
      {"only the last byte NUL", fifteen, wire(15, fifteen)},
      {"data after a NUL sends all", inner, wire(16, inner)},
      {"data just after the NUL sends all", early, wire(16, early)},
      {"no NUL sends all", full, wire(16, full)},
      {"all NUL sends the length alone", std::string(16, '\0'), Bytes{0}},
  };
  for (const CharCase& c : cases) {
    SCOPED_TRACE(c.what);
    char field[16];
    std::memcpy(field, c.field.data(), 16);
    const Bytes bytes = WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertChars("f", field); });
    EXPECT_EQ(bytes, WithPrelude(c.wire));
    ReadOnEveryBackEnd(bytes, [&](ObjectStream& s, const char* backEnd) {
      char back[16];
      // The x filling shows whether extraction pads: after a run of 2, bytes 2 to 15 must have
      // become NUL.
      std::memset(back, 'x', 16);
      s.ExtractChars("f", back);
      EXPECT_EQ(std::string(back, 16), c.field) << backEnd;
    });
  }
}

// The two length modes differ for 100. As a plain length it fits one byte, 0x64. In the signed
// form bit 0x40 of the first byte is the sign, and 0x64 has that bit set, so an empty leading
// group comes first: 0x80, then 0x64.
TEST(CharacterArray, ByteRunSendsItsLengthSigned) {
  char run[100];
  std::memset(run, 'a', sizeof run);
  const Bytes member =
      WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertChars("f", run, 100, kLengthCharArray); });
  const Bytes signedRun =
      WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertChars("f", run, 100, kLengthSigned); });
  // The size is 4 prelude bytes, the length and 100 characters. A mismatch ends the test before
  // the vector is indexed.
  ASSERT_EQ(member.size(), 4u + 1 + 100);
  EXPECT_EQ(member[4], 0x64);
  ASSERT_EQ(signedRun.size(), 4u + 2 + 100);
  EXPECT_EQ(signedRun[4], 0x80);
  EXPECT_EQ(signedRun[5], 0x64);
  ReadOnEveryBackEnd(signedRun, [&](ObjectStream& s, const char* backEnd) {
    char back[100];
    s.ExtractChars("f", back, 100, kLengthSigned);
    EXPECT_EQ(std::memcmp(back, run, 100), 0) << backEnd;
  });
}

// Five characters without a trailing NUL go out with length 5, which does not fit char[4]. The
// array must be zeroed although the call throws, so a caller that catches the exception finds
// neither the old x bytes nor part of the run.
TEST(CharacterArray, LengthAboveTheStorageIsRefusedAndLeavesZeros) {
  char five[5] = {'a', 'b', 'c', 'd', 'e'};
  const Bytes bytes = WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertChars("f", five); });
  ReadOnEveryBackEnd(bytes, [&](ObjectStream& s, const char* backEnd) {
    char four[4] = {'x', 'x', 'x', 'x'};
    try {
      s.ExtractChars("f", four);
      ADD_FAILURE() << backEnd << ": no exception";
    } catch (const StreamUnderflow& e) {
      EXPECT_STREQ(e.what(),
                   "stream underflow: attempt to extract more bytes than available storage. "
                   "# in stream=5 type:char[4]")
          << backEnd;
    }
    EXPECT_EQ(std::string(four, 4), std::string(4, '\0')) << backEnd;
  });

  // A signed length with its sign bit set is larger than any storage.
  const Bytes negative = WithPrelude({0x40});
  ReadOnEveryBackEnd(negative, [&](ObjectStream& s, const char* backEnd) {
    char buf[8];
    EXPECT_THROW(s.ExtractChars("f", buf, 8, kLengthSigned), StreamUnderflow) << backEnd;
  });

  // The length promises more bytes than the stream holds.
  const Bytes shortRun = WithPrelude({3, 'a'});
  // A length of 3 fits the 8 byte buffer, so this refusal comes from the two missing bytes and not
  // from the storage check.
  ReadOnEveryBackEnd(shortRun, [&](ObjectStream& s, const char* backEnd) {
    char buf[8];
    EXPECT_THROW(s.ExtractChars("f", buf), StreamUnderflow) << backEnd;
  });
}

TEST(ElementArray, CountThenMembersOnEveryBackEnd) {
  Elem three[3];
  three[0].value = 1;
  three[1].value = 2;
  three[2].value = 300;
  const Bytes bytes = WriteOnEveryBackEnd([&](ObjectStream& s) {
    // With the header marked done, the elements follow the count as bare members, with no class
    // code or version between them. The reading side has to set the same state.
    s.SetHeaderDone(true);
    InsertElementArray(s, "elems", three);
  });
  // The count 3, then one byte each for 1 and 2. 300 takes two groups of seven bits, the high bit
  // saying that another byte follows: 2 * 128 + 0x2C = 300.
  EXPECT_EQ(bytes, WithPrelude({3, 0x01, 0x02, 0x82, 0x2C}));

  ReadOnEveryBackEnd(bytes, [&](ObjectStream& s, const char* backEnd) {
    s.SetHeaderDone(true);
    Elem back[3];
    EXPECT_EQ(ExtractElementArray(s, "elems", back), 3u) << backEnd;
    EXPECT_EQ(back[0].value, 1);
    EXPECT_EQ(back[1].value, 2);
    EXPECT_EQ(back[2].value, 300);
  });

  // A count of 0 writes the count alone.
  EXPECT_EQ(WriteOnEveryBackEnd([&](ObjectStream& s) { InsertElementArray(s, "e", three, 0); }),
            WithPrelude({0}));
}

TEST(ElementArray, CountAboveTheCapacityIsRefusedBeforeAnyElement) {
  Elem three[3];
  const Bytes bytes = WriteOnEveryBackEnd([&](ObjectStream& s) {
    s.SetHeaderDone(true);
    InsertElementArray(s, "elems", three);
  });
  ReadOnEveryBackEnd(bytes, [&](ObjectStream& s, const char* backEnd) {
    s.SetHeaderDone(true);
    Elem two[2];
    // 7 is neither the default nor the first value in the stream, so finding it afterwards shows
    // that the count 3 was checked against the capacity 2 before an element was read.
    two[0].value = 7;
    try {
      ExtractElementArray(s, "elems", two);
      ADD_FAILURE() << backEnd << ": no exception";
    } catch (const StreamUnderflow& e) {
      EXPECT_STREQ(e.what(),
                   "stream underflow: attempt to extract more items than available storage. "
                   "# in stream=3 type:class kx_stream_test::(anonymous namespace)::Elem [2]")
          << backEnd;
    }
    EXPECT_EQ(two[0].value, 7) << backEnd;
  });
}

// The count lives outside the array. Stream takes it by reference and may change it: down to the
// capacity when writing, to the received count when reading.
struct Counted {
  int32_t count = 0;
  GrowableArray<Elem> prices{2};
};

TEST(GrowableArray, WriteLowersTheOwnersCountToTheCapacity) {
  Counted owner;
  owner.prices.Allocate();
  owner.prices.m_pArray[0].value = 5;
  owner.prices.m_pArray[1].value = 6;
  owner.count = 4;
  const Bytes bytes = WriteOnEveryBackEnd([&](ObjectStream& s) {
    // A fresh copy for each back end, because Stream lowers it. With owner.count itself, the
    // second back end would start from 2 and no longer test the lowering.
    int32_t count = owner.count;
    s.SetHeaderDone(true);
    owner.prices.Stream(s, 1, count);
    EXPECT_EQ(count, 2);
  });
  EXPECT_EQ(bytes, WithPrelude({2, 5, 6}));
}

TEST(GrowableArray, ReadGrowsToTheCountReceived) {
  Elem four[4];
  for (int i = 0; i < 4; ++i) four[i].value = 10 + i;
  const Bytes bytes = WriteOnEveryBackEnd([&](ObjectStream& s) {
    s.SetHeaderDone(true);
    // Lays down by hand what Stream reads: a compressed count, then the elements.
    s.InsertCompressed("count", int32_t{4});
    for (Elem& e : four) s.InsertObject("", e);
  });
  int initialised = 0;
  ReadOnEveryBackEnd(bytes, [&](ObjectStream& s, const char* backEnd) {
    Counted owner;
    // Fills with 99, so the values 10 to 13 checked below can only come from the stream.
    owner.prices.initialiser = [](Elem* array, int32_t n) {
      for (int32_t i = 0; i < n; ++i) array[i].value = 99;
    };
    // Allocates for the starting capacity of 2, so the received count of 4 forces the array to
    // grow.
    owner.prices.Allocate();
    s.SetHeaderDone(true);
    owner.prices.Stream(s, 0, owner.count);
    EXPECT_EQ(owner.count, 4) << backEnd;
    ASSERT_EQ(owner.prices.capacity, 4) << backEnd;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(owner.prices.m_pArray[i].value, 10 + i) << backEnd;
    ++initialised;
  });
  // A failed ASSERT leaves the callback before the increment, so 3 shows that it reached its end
  // on all three back ends.
  EXPECT_EQ(initialised, 3);

  // A count that the bytes left cannot hold is refused before it sizes an allocation.
  const Bytes huge = WithPrelude({0x87, 0xFF, 0xFF, 0xFF, 0x7F});
  FastStreamBuffer view(huge.data(), static_cast<uint32_t>(huge.size()));
  ObjectStream s(view, false);
  Counted owner;
  EXPECT_THROW(owner.prices.Stream(s, 0, owner.count), StreamUnderflow);
  EXPECT_EQ(owner.prices.capacity, 2);
}

TEST(GrowableArray, SetArrayCopiesOrDefersAllocation) {
  Elem src[3];
  src[2].value = 42;
  GrowableArray<Elem> a(1);
  a.SetArray(src, 3);
  ASSERT_EQ(a.capacity, 3);
  EXPECT_EQ(a.m_pArray[2].value, 42);
  GrowableArray<Elem> copy(a);
  EXPECT_EQ(copy.m_pArray[2].value, 42);
  EXPECT_NE(copy.m_pArray, a.m_pArray);
  // Without a source the old elements are dropped and just the capacity is recorded. m_pArray
  // stays null until Allocate is called, as FillFileRecord does.
  a.SetArray(nullptr, 8);
  EXPECT_EQ(a.m_pArray, nullptr);
  EXPECT_EQ(a.capacity, 8);
}

// A data file's record: a text, then a list and a growable array, which straddle the stream
// buffer's block ends as the text's length varies.
struct FileRecord : CoreClass {
  std::string text;
  SAR_TestPkt list{100};
  // Has no entry in kMembers: StreamGrown passes it to the array's Stream, which puts it on the
  // wire ahead of the elements.
  int32_t count = 0;
  GrowableArray<TestPkt> grown{0};

  void StreamGrown(ObjectStream& s, int insert) { grown.Stream(s, insert, count); }
  static constexpr auto kMembers =
      MemberList(Member("text", &FileRecord::text, kText),
                 Member("list", &FileRecord::list, kNested), MemberRule(&FileRecord::StreamGrown));
  VerClsId GetVerClsId() const override { return VerClsId(60035); }
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

void FillFileRecord(FileRecord& r, size_t textLength) {
  r.text.assign(textLength, 't');
  TestPkt* list = r.list.GetArray();
  for (int i = 0; i < 100; ++i) {
    list[i].id = 1000 + i;
    list[i].name[0] = static_cast<char>('a' + i % 26);
  }
  r.count = 40;
  r.grown.SetArray(nullptr, 40);
  r.grown.Allocate();
  for (int i = 0; i < 40; ++i) r.grown.m_pArray[i].id = -i;
}

// The ASSERTs stop this helper before it indexes an array of the wrong size. They do not end the
// calling test, which goes on with its next step.
void ExpectSameRecord(FileRecord& back, size_t textLength, const std::string& what) {
  EXPECT_EQ(back.text.size(), textLength) << what;
  ASSERT_EQ(back.list.GetSize(), 100u) << what;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(back.list.GetArray()[i].id, 1000 + i) << what;
    EXPECT_EQ(back.list.GetArray()[i].name[0], static_cast<char>('a' + i % 26)) << what;
  }
  ASSERT_EQ(back.count, 40) << what;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(back.grown.m_pArray[i].id, -i) << what;
}

// A source that cannot seek (a pipe, a socket): it hands out a few bytes at a time.
class TrickleBuf : public std::streambuf {
 public:
  explicit TrickleBuf(std::string bytes) : m_bytes(std::move(bytes)) {}

 protected:
  // Exposes the next window of up to 7 bytes and returns its first byte without consuming it.
  // m_pos marks the end of the window, so 20 bytes come as 7, 7 and 6, then end of file. Seeking
  // is not overridden, and the base class's version fails.
  int_type underflow() override {
    if (m_pos >= m_bytes.size()) return traits_type::eof();
    const size_t n = std::min<size_t>(7, m_bytes.size() - m_pos);
    char* p = m_bytes.data() + m_pos;
    setg(p, p, p + n);
    m_pos += n;
    // to_int_type keeps a data byte of 0xFF distinct from the end-of-file value.
    return traits_type::to_int_type(*p);
  }

 private:
  std::string m_bytes;
  size_t m_pos = 0;
};

TEST(ArraysFromAFile, ReadBackAcrossTheBlockEndsOfTheFileAndOfASourceThatCannotSeek) {
  kx_test::TempDir dir;
  BinaryProto proto(true);
  // Lengths a few bytes apart shift the arrays behind the text by as much, so a block end falls at
  // different places within them.
  for (const size_t textLength : {size_t{8170}, size_t{8100}, size_t{8185}, size_t{8188},
                                  size_t{8191}, size_t{16000}, size_t{20}}) {
    const std::string what = "text of " + std::to_string(textLength);
    const std::string path = dir.File("records.dat");
    {
      // The closing brace destroys the stream first and then the file, so the data is written out
      // before the file is opened for reading.
      FileRecord r;
      FillFileRecord(r, textLength);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      ObjectStream s(out, proto);
      s.InsertObject("record", r);
    }
    {
      std::ifstream in(path, std::ios::binary);
      ObjectStream s(in, proto);
      FileRecord back;
      s.ExtractObject("record", back);
      ExpectSameRecord(back, textLength, what + " from the file");
    }
    // Taken from the file while it is whole, since the cut version later replaces it under the
    // same path.
    const std::string bytes = kx_test::ReadText(path);
    {
      TrickleBuf trickle(bytes);
      std::istream in(&trickle);
      ObjectStream s(in, proto);
      FileRecord back;
      s.ExtractObject("record", back);
      ExpectSameRecord(back, textLength, what + " from a source that cannot seek");
    }
    // Cut inside the arrays: refused on both sources, the read position wherever it stopped.
    const std::string cut = bytes.substr(0, bytes.size() - 30);
    kx_test::WriteText(path, cut);
    {
      std::ifstream in(path, std::ios::binary);
      ObjectStream s(in, proto);
      FileRecord back;
      EXPECT_THROW(s.ExtractObject("record", back), StreamUnderflow) << what;
    }
    {
      TrickleBuf trickle(cut);
      std::istream in(&trickle);
      ObjectStream s(in, proto);
      FileRecord back;
      EXPECT_THROW(s.ExtractObject("record", back), StreamUnderflow) << what;
    }
  }
}

// A file holding `members` after the prelude, opened for reading through a protocol.
struct ShortFile {
  // The file has to be written before `in` opens it, so the opening is done in the body and not in
  // an initialiser.
  ShortFile(const kx_test::TempDir& dir, const Bytes& members) {
    const Bytes bytes = WithPrelude(members);
    kx_test::WriteText(dir.File("short.dat"), std::string(bytes.begin(), bytes.end()));
    in.open(dir.File("short.dat"), std::ios::binary);
  }
  std::ifstream in;
  BinaryProto proto{true};
};

TEST(ArraysFromAFile, CountsBeyondTheFileAreRefusedBeforeAllocating) {
  // Each announces 2^31 elements and holds one byte after the counts.
  kx_test::TempDir dir;
  const char* kRefusal = "stream underflow: ReadFromStream - unable to retrieve multiple data";
  {
    // Two counts of 8 * 2^28 = 2^31 each, then the single byte.
    ShortFile file(dir, {0x88, 0x80, 0x80, 0x80, 0x00, 0x88, 0x80, 0x80, 0x80, 0x00, 1});
    ObjectStream s(file.in, file.proto);
    // The bytes go from the prelude straight to the counts, without a class code or version, so
    // the object header is marked as done.
    s.SetHeaderDone(true);
    SAR_TestPkt list;
    try {
      s.ExtractObject("list", list);
      ADD_FAILURE() << "list accepted";
    } catch (const StreamUnderflow& e) {
      EXPECT_STREQ(e.what(), kRefusal);
    }
  }
  {
    ShortFile file(dir, {0x87, 0xFF, 0xFF, 0xFF, 0x7F, 1});
    ObjectStream s(file.in, file.proto);
    Counted owner;
    try {
      owner.prices.Stream(s, 0, owner.count);
      ADD_FAILURE() << "growable array accepted";
    } catch (const StreamUnderflow& e) {
      EXPECT_STREQ(e.what(), kRefusal);
    }
  }
}

}  // namespace
}  // namespace kx_stream_test
