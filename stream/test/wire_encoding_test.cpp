/*
 * Pins the byte format and error texts of the stream library. Written captures what a write leaves
 * behind the 4-byte prelude, and Reading puts a valid prelude before hand-made bytes, so most
 * tests deal with member bytes alone. Golden cases fix the output, round trips check that reading
 * undoes writing, and short or over-long input must end in StreamUnderflow. The prelude, the
 * iostream-based BinaryProto and the exception classes have tests of their own. Some expected
 * texts contain class names that come from the registrations in test_classes.cpp.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <sstream>
#include <type_traits>

#include "stream/compressed.h"
#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"
#include "stream/test/test_classes.h"
#include "stream/tunnelled_pouch.h"

namespace kx_stream_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes written by `write` into a fresh stream, without the 4-byte prelude.
Bytes Written(const std::function<void(ObjectStream&)>& write) {
  FastStreamBuffer buf;
  // The constructor writes nothing; the prelude goes out together with the first member.
  ObjectStream s(buf, true);
  write(s);
  Bytes all = BytesOf(buf);
  EXPECT_GE(all.size(), 4u);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 4), (Bytes{'Q', 'E', 'L', 0x01}));
  return Bytes(all.begin() + 4, all.end());
}

// A view that reads `body` after a valid prelude.
struct Reading {
  // The declaration order matters: view points into bytes and s reads from view, and members are
  // initialized in this order.
  Bytes bytes;
  FastStreamBuffer view;
  ObjectStream s;
  explicit Reading(const Bytes& body)
      : bytes(Prelude(body)),
        view(bytes.data(), static_cast<uint32_t>(bytes.size())),
        s(view, false) {}
  // Static, because it runs while the first member is still being initialized.
  static Bytes Prelude(const Bytes& body) {
    Bytes b{'Q', 'E', 'L', 0x01};
    b.insert(b.end(), body.begin(), body.end());
    return b;
  }
};

struct GoldenCase {
  const char* example;
  std::function<void(ObjectStream&)> write;
  Bytes expected;
};

TEST(WireEncoding, GoldenBytes) {
  // Compressed numbers are 7-bit groups, highest first, with 0x80 set on every byte but the last:
  // 700 = 5 * 128 + 60 gives 0x85 0x3C. Signed types use 0x40 of the first byte as the sign, so 63
  // fits one byte and 64 needs two. A negative value sends its two's complement bits below the
  // sign bit: INT32_MIN has none set and shrinks to 0x40, while -1 has all 31 set and takes five
  // bytes.
  const GoldenCase cases[] = {
      {"unsigned 5", [](ObjectStream& s) { s.InsertCompressed("v", uint32_t{5}); }, {0x05}},
      {"unsigned 200",
       [](ObjectStream& s) { s.InsertCompressed("v", uint32_t{200}); },
       {0x81, 0x48}},
      {"unsigned 700",
       [](ObjectStream& s) { s.InsertCompressed("v", uint32_t{700}); },
       {0x85, 0x3C}},
      {"unsigned 32-bit max",
       [](ObjectStream& s) { s.InsertCompressed("v", UINT32_MAX); },
       {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"signed 63", [](ObjectStream& s) { s.InsertCompressed("v", int32_t{63}); }, {0x3F}},
      {"signed 64", [](ObjectStream& s) { s.InsertCompressed("v", int32_t{64}); }, {0x80, 0x40}},
      {"signed 32-bit -1",
       [](ObjectStream& s) { s.InsertCompressed("v", int32_t{-1}); },
       {0xC7, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"signed INT32_MIN", [](ObjectStream& s) { s.InsertCompressed("v", INT32_MIN); }, {0x40}},
      {"signed INT64_MIN", [](ObjectStream& s) { s.InsertCompressed("v", INT64_MIN); }, {0x40}},
      {"signed 64-bit -1",
       [](ObjectStream& s) { s.InsertCompressed("v", int64_t{-1}); },
       {0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"signed INT64_MAX",
       [](ObjectStream& s) { s.InsertCompressed("v", INT64_MAX); },
       {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"plain 32-bit",
       [](ObjectStream& s) { s.Insert("v", int32_t{0x01020304}); },
       {0x04, 0x03, 0x02, 0x01}},
      {"plain 16-bit", [](ObjectStream& s) { s.Insert("v", int16_t{-2}); }, {0xFE, 0xFF}},
      {"plain bool", [](ObjectStream& s) { s.Insert("v", true); }, {0x01}},
      {"enumeration takes 4 bytes",
       [](ObjectStream& s) {
         // The 16-bit -1 is widened with its sign, so all four bytes are 0xFF; zero extension
         // would give 0xFF 0xFF 0x00 0x00.
         enum class Small : int16_t { Minus = -1 };
         s.Insert("v", Small::Minus);
       },
       {0xFF, 0xFF, 0xFF, 0xFF}},
      {"empty string", [](ObjectStream& s) { s.InsertString("v", ""); }, {0x00}},
      {"string", [](ObjectStream& s) { s.InsertString("v", "AB"); }, {0x02, 'A', 'B'}},
      {"char[8] AB + 6 NULs",
       [](ObjectStream& s) {
         // Trailing NULs are not sent, so the length is 2 rather than 8.
         char c[8] = {'A', 'B'};
         s.Insert("v", c);
       },
       {0x02, 'A', 'B'}},
      {"char[8] AB NUL C + 4 NULs",
       [](ObjectStream& s) {
         // A letter behind the NUL makes the array go out whole, with length 8; cutting at the
         // first NUL would lose the C.
         char c[8] = {'A', 'B', 0, 'C'};
         s.Insert("v", c);
       },
       {0x08, 'A', 'B', 0, 'C', 0, 0, 0, 0}},
      {"char[8] eight letters",
       [](ObjectStream& s) {
         // A full array has no terminator, so the length must come from the array size and not
         // from a search for NUL.
         char c[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
         s.Insert("v", c);
       },
       {0x08, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}},
      {"byte array of 3",
       [](ObjectStream& s) {
         // Unsigned bytes are binary data: the length is the array size and zeros are kept.
         unsigned char b[3] = {0, 1, 2};
         s.Insert("v", b);
       },
       {0x03, 0, 1, 2}},
      {"absent pouch",
       [](ObjectStream& s) {
         // The pouch function takes the pointer by reference, so a named variable is needed. Null
         // is written as the compressed length 0.
         Streamable* none = nullptr;
         StreamTunnelledPouch(s, 1, "p", none, true);
       },
       {0x00}},
      {"in_addr, not outermost",
       [](ObjectStream& s) {
         // Marks the outermost header as already written, so only the leading 0x00 and the address
         // in network byte order remain.
         s.SetHeaderDone(true);
         in_addr a{};
         a.s_addr = htonl(0x7F000001);
         s.InsertInAddr("v", a);
       },
       {0x00, 127, 0, 0, 1}},
      {"in_addr, outermost: code 3 header",
       [](ObjectStream& s) {
         // The header starts with the class code in two bytes, low byte first (0x03 0x00),
         // followed by the compressed number 700.
         in_addr a{};
         a.s_addr = htonl(0x0A000002);
         s.InsertInAddr("v", a);
       },
       {0x03, 0x00, 0x85, 0x3C, 0x00, 10, 0, 0, 2}},
      {"date, not outermost: empty attachment list, then compressed fields",
       [](ObjectStream& s) {
         // The year is 15 * 128 + 106 = 2026, hence 0x8F 0x6A; 14 and 12 fit one byte each.
         s.SetHeaderDone(true);
         s.InsertStreamable("d", kx_coreutils_ns::KXDate{14, 12, 2026});
       },
       {0x00, 0x0E, 0x0C, 0x8F, 0x6A}},
      {"date, outermost: code 213 header",
       [](ObjectStream& s) {
         // Code 213 is 0xD5. The year -1 shows that the field is signed, as it takes the five-byte
         // form of a 32-bit -1.
         s.InsertStreamable("d", kx_coreutils_ns::KXDate{1, 2, -1});
       },
       {0xD5, 0x00, 0x85, 0x3C, 0x00, 0x01, 0x02, 0xC7, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"time, not outermost",
       [](ObjectStream& s) {
         // Fields go out in the order of the initializer, beginning with 789 = 6 * 128 + 21, which
         // is 0x86 0x15.
         s.SetHeaderDone(true);
         s.InsertStreamable("t", kx_coreutils_ns::KXTime{789, 56, 34, 12});
       },
       {0x00, 0x86, 0x15, 0x38, 0x22, 0x0C}},
      {"vector of int32, outermost: default header",
       [](ObjectStream& s) { s.Insert("v", std::vector<int32_t>{7}); },
       [] {
         // Class code 0 is followed by a name: its length 24, then the 24 letters appended below.
         Bytes b{0x00, 0x00, 24};
         for (char c : std::string("kx_stream_ns::Streamable"))
           b.push_back(static_cast<uint8_t>(c));
         // After the name come the number 700, the element count 1 and the element 7 as a plain
         // 4-byte integer, low byte first.
         b.insert(b.end(), {0x85, 0x3C, 0x01, 7, 0, 0, 0});
         return b;
       }()},
      {"one-int object",
       [](ObjectStream& s) {
         OneInt o;
         // Class code 60011 is 0xEA6B, sent as 0x6B 0xEA. The value is a plain member and takes
         // four bytes although 5 would fit one.
         o.value = 5;
         s.InsertObject("o", o);
       },
       {0x6B, 0xEA, 0x85, 0x3C, 5, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written(c.write), c.expected) << c.example;
  }
}

TEST(WireEncoding, CompressedRoundTripAtEveryWidthBoundary) {
  // Generic over the integer type, because both the byte count and the sign handling depend on it.
  auto roundTrip = [](auto v) {
    using T = decltype(v);
    FastStreamBuffer buf;
    ObjectStream s(buf, true);
    s.InsertCompressed("v", v);
    // The stream must add exactly the bytes that the stand-alone encoder reports, behind the
    // 4-byte prelude.
    const auto enc = EncodeCompressed(v);
    EXPECT_EQ(buf.length, 4u + enc.count);
    // After the reset the same stream reads its own output from the start.
    s.Reset();
    T back{};
    s.ExtractCompressed("v", back);
    EXPECT_EQ(back, v);
  };
  // For signed types the first byte holds 6 bits and each further one 7, so the length grows
  // between 63 and 64, between 8191 and 8192 (13 bits) and between 2^34 - 1 and 2^34 (34 bits,
  // five bytes).
  const int64_t values[] = {0,
                            1,
                            63,
                            64,
                            8191,
                            8192,
                            -1,
                            -64,
                            INT64_MIN,
                            INT64_MAX,
                            (int64_t{1} << 34) - 1,
                            int64_t{1} << 34,
                            -(int64_t{1} << 40)};
  for (int64_t v : values) {
    // The casts cut each value to the narrower type first, which yields further edge cases: 8191
    // becomes -1 as int8_t and 255 as uint8_t.
    roundTrip(v);
    roundTrip(static_cast<int32_t>(v));
    roundTrip(static_cast<int16_t>(v));
    roundTrip(static_cast<int8_t>(v));
    roundTrip(static_cast<uint64_t>(v));
    roundTrip(static_cast<uint32_t>(v));
    roundTrip(static_cast<uint16_t>(v));
    roundTrip(static_cast<uint8_t>(v));
  }
}

TEST(WireEncoding, LongAndOverWideCompressedForms) {
  {
    // Six bytes offered for a 32-bit field: five are read, the sixth is the next member.
    Reading r({0x81, 0x80, 0x80, 0x80, 0x80, 0x01});
    uint32_t v = 0;
    r.s.ExtractCompressed("v", v);
    // The 1 is shifted by four more groups of 7 bits, giving 2^28. The fifth byte still has its
    // continuation bit set, yet reading stops because five groups cover 32 bits.
    EXPECT_EQ(v, 1u << 28);
    uint8_t next = 0;
    // A plain one-byte read shows where the stream stands: it must get the sixth byte, 0x01.
    r.s.Extract("n", next);
    EXPECT_EQ(next, 1);
  }
  {
    // Leading zero groups are accepted.
    Reading r({0x80, 0x80, 0x05});
    // Starts at a value other than the expected one, so a read that stores nothing would be
    // noticed.
    uint32_t v = 9;
    r.s.ExtractCompressed("v", v);
    EXPECT_EQ(v, 5u);
  }
  {
    // Bits beyond the width are lost: 0x83 0x7F for 8 bits is 0x1FF cut to 0xFF.
    Reading r({0x83, 0x7F});
    uint8_t v = 0;
    r.s.ExtractCompressed("v", v);
    EXPECT_EQ(v, 0xFF);
  }
  {
    // A signed 8-bit flag with a zero magnitude is the minimum.
    Reading r({0x40});
    int8_t v = 0;
    r.s.ExtractCompressed("v", v);
    EXPECT_EQ(v, INT8_MIN);
  }
}

TEST(WireEncoding, OverLongArraysAreRefused) {
  {
    Reading r({0x05, 'A', 'B', 'C', 'D', 'E'});
    // The filler lets the check after the exception tell a cleared array from an untouched one.
    char c[4] = {'x', 'x', 'x', 'x'};
    try {
      r.s.Extract("c", c);
      FAIL() << "no exception";
    } catch (const StreamUnderflow& e) {
      // Char arrays report bytes and byte arrays report items, and the type is spelled with a
      // different spacing; both texts are compared exactly.
      EXPECT_STREQ(e.what(),
                   "stream underflow: attempt to extract more bytes than available storage. "
                   "# in stream=5 type:char[4]");
    }
    // Built with an explicit length, since a C string comparison would stop at the first NUL.
    EXPECT_EQ(std::string(c, 4), std::string(4, '\0'));  // left cleared
  }
  {
    Reading r({0x05, 1, 2, 3, 4, 5});
    // Unlike the char array above, a byte array keeps its old contents when the length is refused.
    unsigned char b[4] = {9, 9, 9, 9};
    try {
      r.s.Extract("b", b);
      FAIL() << "no exception";
    } catch (const StreamUnderflow& e) {
      EXPECT_STREQ(e.what(),
                   "stream underflow: attempt to extract more items than available storage. "
                   "# in stream=5 type:unsigned char [4]");
    }
    EXPECT_EQ(b[0], 9);  // left untouched
  }
}

TEST(WireEncoding, ShortReadsRaiseTheReaderTexts) {
  struct Case {
    const char* what;
    Bytes body;
    std::function<void(ObjectStream&)> read;
    const char* text;
  };
  // Each body ends too early for its read: two bytes for an int32, a continuation bit with nothing
  // behind it, a string length of 2^32 - 1 with one letter, and the same number as a vector count
  // with no elements.
  const Case cases[] = {
      {"plain int32",
       {1, 2},
       [](ObjectStream& s) {
         int32_t v;
         s.Extract("v", v);
       },
       "stream underflow: ReadFromStream - unable to retrieve data"},
      {"compressed",
       {0x81},
       [](ObjectStream& s) {
         uint32_t v;
         s.ExtractCompressed("v", v);
       },
       "stream underflow: StreamBufferReader<FastStreamBuffer>::ReadNext - unable to retrieve "
       "data"},
      // A length far beyond the data is refused before anything is allocated.
      {"string length beyond the data",
       {0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 'a'},
       [](ObjectStream& s) {
         std::string v;
         s.Extract("v", v);
       },
       "stream underflow: ReadFromStream - unable to retrieve multiple data"},
      {"vector count beyond the data",
       {0x00, 0x00, 0x00, 0x85, 0x3C, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F},
       [](ObjectStream& s) {
         // The body first supplies an outermost header (code 0, an empty name, the number 700), so
         // that the read gets as far as the count.
         std::vector<int32_t> v;
         s.Extract("v", v);
       },
       "stream underflow: ReadFromStream - unable to retrieve data"},
  };
  for (const auto& c : cases) {
    Reading r(c.body);
    try {
      c.read(r.s);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const StreamUnderflow& e) {
      EXPECT_STREQ(e.what(), c.text) << c.what;
    }
  }
}

TEST(WireEncoding, PreludeChecks) {
  // Fewer than four bytes count as a short read; only a complete prelude is examined for its tag,
  // where one wrong letter is enough to refuse it.
  const std::pair<Bytes, const char*> cases[] = {
      {{}, "stream underflow: ReadFromStream - unable to retrieve multiple data"},
      {{'Q', 'E', 'L'}, "stream underflow: ReadFromStream - unable to retrieve multiple data"},
      {{'Q', 'E', 'X', 1, 0}, "stream underflow: QEL TAG is missing"},
      {{'X', 'E', 'L', 1, 0}, "stream underflow: QEL TAG is missing"},
  };
  for (const auto& [bytes, text] : cases) {
    // Built without Reading, which would put a valid prelude in front.
    FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Stands outside the try block because construction does not check the prelude; the first
    // Extract does.
    ObjectStream s(view, false);
    uint8_t v;
    try {
      s.Extract("v", v);
      ADD_FAILURE() << "no exception for " << bytes.size() << " bytes";
    } catch (const StreamUnderflow& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  // Nothing written: no prelude at all.
  FastStreamBuffer buf;
  // A stream opened for writing leaves its buffer empty until a member is inserted.
  ObjectStream s(buf, true);
  EXPECT_EQ(buf.length, 0u);
}

TEST(BinaryProto, PreludeFailuresAndTexts) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // The same kinds of damage as in the buffer tests, but read through an iostream, where the texts
  // differ and a missing tag is told apart from missing flags.
  const Case cases[] = {
      {"QE", "stream underflow: BinaryProto::DoCheckFirstExtract - unable to retrieve QEL tag"},
      {"QEL", "stream underflow: BinaryProto::DoCheckFirstExtract - unable to retrieve flags"},
      {"QEZ\x01", "stream underflow: QEL TAG is missing"},
      {"QEL\x01\x01", "stream underflow: Binary proto - unable to retrieve data"},
      {std::string("QEL\x01\x85", 5),
       "stream underflow: StreamBufReader::ReadNext - unable to retrieve next byte"},
  };
  for (const auto& c : cases) {
    std::stringstream ss(c.bytes);
    BinaryProto proto(true);
    ObjectStream s(ss, proto);
    try {
      // Two cases are five bytes long, so the last byte selects the compressed read. The size test
      // comes first to keep index 4 in range, and the cast is needed because a signed char holding
      // 0x85 would be negative and never equal it.
      if (c.bytes.size() == 5 && static_cast<uint8_t>(c.bytes[4]) == 0x85) {
        uint32_t v;
        s.ExtractCompressed("v", v);
      } else {
        int32_t v;
        s.Extract("v", v);
      }
      ADD_FAILURE() << "no exception";
    } catch (const StreamUnderflow& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // A string length beyond the data: the string is grown only as bytes arrive.
  std::stringstream ss(
      std::string("QEL\x01\x8F\xFF\xFF\xFF\x7F"
                  "abc",
                  12));
  // The 12 bytes above are 4 of prelude, 5 of length (2^32 - 1) and 3 letters. The literal is
  // split before abc because those letters are hex digits and would otherwise extend the \x7F
  // escape.
  BinaryProto proto(true);
  ObjectStream s(ss, proto);
  std::string v;
  EXPECT_THROW(s.Extract("v", v), StreamUnderflow);
}

TEST(StreamExceptions, PrefixRule) {
  EXPECT_STREQ(StreamUnderflow("ReadFromStream - unable to retrieve data").what(),
               "stream underflow: ReadFromStream - unable to retrieve data");
  EXPECT_STREQ(StreamUnderflow("stream underflow: Binary proto - unable to retrieve data").what(),
               "stream underflow: Binary proto - unable to retrieve data");
  // The prefix is left out only when the text begins with it; the same words further in do not
  // count.
  EXPECT_STREQ(StreamUnderflow("the stream underflow here").what(),
               "stream underflow: the stream underflow here");
  EXPECT_STREQ(StreamOverflow("x").what(), "stream overflow: x");
  // The words alone are enough to count as the prefix, even without the colon.
  EXPECT_STREQ(StreamOverflow("stream overflow x").what(), "stream overflow x");
}

TEST(StreamExceptions, IdentityTexts) {
  // No class is registered under 999, so the name part stays empty.
  EXPECT_STREQ(UnknownClass(VerClsId(999)).what(), "unknown class: , class code 999");
  // Only the code is given here; the name is looked up from the registration.
  EXPECT_STREQ(UnknownClass(VerClsId(60011)).what(),
               "unknown class: kx_stream_test::OneInt, class code 60011");
  EXPECT_STREQ(ClassMismatch(VerClsId(60011), VerClsId(60013)).what(),
               "stream underflow: Expected: kx_stream_test::OneInt, class code 60011, read in: "
               "kx_stream_test::Rich, class code 60013");
  // A class name read from the wire reaches the logs through these texts: its control bytes
  // are escaped, so that it cannot end the line.
  const ClassIdentity received{0, "Evil\r\nline"};
  EXPECT_STREQ(UnknownClass(received).what(), "unknown class: Evil\\x0D\\x0Aline, class code 0");
  EXPECT_STREQ(ClassMismatch(VerClsId(60011), received).what(),
               "stream underflow: Expected: kx_stream_test::OneInt, class code 60011, read in: "
               "Evil\\x0D\\x0Aline, class code 0");
  // The version built from 8 and 0 appears in the text as 800.
  EXPECT_STREQ(WrongProtocolVersion(VerClsId(7), ClsVersion(8, 0).Code()).what(),
               "stream underflow: unknown protocol version: ( 800 ) class code: 7");
  // Mismatch and version errors are underflows; an unknown class is not.
  try {
    // Caught by its base class; if it were no StreamUnderflow, it would escape and fail the test.
    throw WrongProtocolVersion(VerClsId(7), ClsVersion(7, 1).Code());
  } catch (const StreamUnderflow&) {
  }
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_FALSE((std::is_base_of_v<StreamUnderflow, UnknownClass>));
  std::ostringstream os;
  QELmException("refused").Print(os);
  EXPECT_EQ(os.str(), "refused");
}

// The messaging exceptions stand outside the standard hierarchy, so that a handler catching
// std::exception does not take them for one; the facade's text is its own, the base's stays empty.
TEST(StreamExceptions, MessagingExceptionsAreNoStandardExceptions) {
  EXPECT_FALSE((std::is_base_of_v<std::exception, KXMException>));
  std::string caught;
  try {
    try {
      // The inner handler must let this pass to the outer one; the text stored in caught shows
      // which of them ran.
      throw QELmException(std::string("Unable to acquire a free buffer"));
    } catch (const std::exception&) {
      caught = "std::exception";
    }
  } catch (const KXMException& e) {
    caught = "KXMException: " + e.GetMessage();
    // The qualified call bypasses virtual dispatch and reads the base's own text, while
    // e.GetMessage() above reached the derived class.
    EXPECT_EQ(e.KXMException::GetMessage(), "");
  }
  EXPECT_EQ(caught, "KXMException: Unable to acquire a free buffer");
  const QELmException original("refused");
  // Exceptions may be copied when thrown, so the text must survive a copy.
  const QELmException copy = original;
  EXPECT_EQ(copy.GetMessage(), "refused");
  // A text passed directly to the base is kept there, in contrast to the derived class.
  EXPECT_EQ(KXMException("library text").GetMessage(), "library text");
}

}  // namespace
}  // namespace kx_stream_test
