/*
 * Checks that a class streamed through a constexpr member list writes the same bytes as one that
 * makes the stream calls by hand, and that these bytes read back to the same values. A listed
 * class passes its kMembers to StreamMembers, and a derived class inherits the fields but
 * overrides Stream with single calls. Tests copy the listed fields into the derived object, write
 * both through WriteOnEveryBackEnd and hand the bytes to ReadOnEveryBackEnd. Other tests write
 * wire values that the listed class could not hold itself, or cut the bytes short, and check which
 * are refused. The order of a list is the wire order, so a list and its hand-written twin must
 * change together.
 */
#include "stream/members.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "stream/stream_exceptions.h"
#include "stream/test/back_ends.h"
#include "stream/test/test_classes.h"

namespace kx_stream_test {
namespace {

// The underlying type fixes the value at 32 bits, and the negative enumerator shows whether the
// sign survives the stream.
enum class Side : int32_t { kBuy = 1, kSell = -2 };

// One member of every encoding, with a rule between them.
struct Listed : Streamable {
  bool flag = false;
  Side side = Side::kBuy;
  uint16_t plain16 = 0;
  int64_t compressed64 = 0;
  uint32_t count = 0;
  int32_t widened = 0;
  char version = 0;
  uint8_t callput = 0;
  std::string text;
  char code[6] = {};
  char run[5] = {};
  unsigned char key[3] = {};
  OneInt nested;
  kx_coreutils_ns::KXDate date{};
  in_addr addr{};
  OneInt fixed[2];
  std::vector<std::string> words;
  std::vector<int32_t> numbers;
  uint8_t guid[4] = {};
  // Has no encoding of its own: StreamRuled streams it. Its place on the wire comes from the
  // MemberRule entry, between callput and text, and not from its place among the fields.
  int32_t ruled = 0;

  // The wire holds the field plus one: 41 is written as 42, and the read takes one off again. The
  // two branches mirror each other, so a change to one without the other breaks the round trip.
  void StreamRuled(ObjectStream& s, int insert) {
    if (insert)
      s.InsertCompressed("ruled", ruled + 1);
    else {
      s.ExtractCompressed("ruled", ruled);
      --ruled;
    }
  }

  // The fields and StreamRuled have to be declared above this line, because the initializer of a
  // static member sees only the part of the class declared so far. Reordering entries changes the
  // wire format, while reordering the fields does not.
  static constexpr auto kMembers = MemberList(
      Member("flag", &Listed::flag, kPlain), Member("side", &Listed::side, kPlain),
      Member("plain16", &Listed::plain16, kPlain),
      Member("compressed64", &Listed::compressed64, kCompressed),
      Member("count", &Listed::count, kCompressed),
      Member("widened", &Listed::widened, kCompressedAs<int64_t>),
      Member("version", &Listed::version, kCompressedAs<int32_t>),
      Member("callput", &Listed::callput, kPlainAs<int32_t>), MemberRule(&Listed::StreamRuled),
      Member("text", &Listed::text, kText), Member("code", &Listed::code, kChars),
      Member("run", &Listed::run, kCharRun), Member("key", &Listed::key, kByteArray),
      Member("nested", &Listed::nested, kNested), Member("date", &Listed::date, kNested),
      Member("addr", &Listed::addr, kNested), Member("fixed", &Listed::fixed, kElements),
      Member("words", &Listed::words, kSequence), Member("numbers", &Listed::numbers, kSequence),
      Member("guid", &Listed::guid, kRaw));

  VerClsId GetVerClsId() const override { return VerClsId(60031); }
  // A nonzero insert writes and zero reads, both through the one list, so the two directions
  // cannot drift apart in order. The base part goes first, as it does in HandWritten; the bytes
  // can match only while both keep that order.
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }

  // The same members written call by call.
  void WriteByHand(ObjectStream& s) {
    s.Insert("flag", flag);
    s.Insert("side", side);
    s.Insert("plain16", plain16);
    s.InsertCompressed("compressed64", compressed64);
    s.InsertCompressed("count", count);
    // The braces widen the field to the type that its kMembers entry names, here int64_t for
    // kCompressedAs<int64_t>. They also make the compiler reject a conversion that could narrow.
    s.InsertCompressed("widened", int64_t{widened});
    s.InsertCompressed("version", int32_t{version});
    s.Insert("callput", int32_t{callput});
    StreamRuled(s, 1);
    s.InsertString("text", text);
    s.InsertChars("code", code);
    // kCharRun corresponds to the call with an explicit size and kLengthSigned, while kChars
    // corresponds to the call above with the array alone.
    s.InsertChars("run", run, sizeof run, kLengthSigned);
    s.InsertByteArray("key", key, sizeof key);
    s.InsertObject("nested", nested);
    s.InsertStreamable("date", date);
    s.InsertInAddr("addr", addr);
    InsertElementArray(s, "fixed", fixed);
    s.InsertStringVector("words", words);
    s.Insert("numbers", numbers);
    s.InsertRawBytes("guid", guid, sizeof guid);
  }

  // Picks values that show a wrong width, sign or length: compressed64 does not fit 32 bits, 300
  // needs two compressed bytes (2 * 128 + 44), widened is negative, and words has an empty string
  // between two others.
  void Fill() {
    flag = true;
    side = Side::kSell;
    plain16 = 0xBEEF;
    compressed64 = -5000000000LL;
    count = 300;
    widened = -1;
    version = 'x';
    callput = 2;
    ruled = 41;
    text = "limit";
    std::memcpy(code, "AB", 2);
    // The length is given because a string copy would stop at the inner NUL. The array ends up as
    // A, NUL, B, NUL, NUL.
    std::memcpy(run, "A\0B", 3);
    key[0] = 9;
    key[2] = 0xFF;
    nested.value = 7;
    date = {1, 2, 2026};
    addr.s_addr = htonl(0x7F000001);
    fixed[1].value = -3;
    words = {"a", "", "ccc"};
    numbers = {1, -70000};
    std::memcpy(guid, "\x01\x02\x03\x04", 4);
  }

  // Compares the character arrays over their full size, so the bytes behind the text count too:
  // after reading code as "AB", the other four bytes must still be NUL.
  bool operator==(const Listed& o) const {
    return flag == o.flag && side == o.side && plain16 == o.plain16 &&
           compressed64 == o.compressed64 && count == o.count && widened == o.widened &&
           version == o.version && callput == o.callput && ruled == o.ruled && text == o.text &&
           std::memcmp(code, o.code, sizeof code) == 0 &&
           std::memcmp(run, o.run, sizeof run) == 0 && std::memcmp(key, o.key, sizeof key) == 0 &&
           nested.value == o.nested.value && date == o.date && addr.s_addr == o.addr.s_addr &&
           fixed[0].value == o.fixed[0].value && fixed[1].value == o.fixed[1].value &&
           words == o.words && numbers == o.numbers && std::memcmp(guid, o.guid, 4) == 0;
  }
};

// The same class written call by call.
struct HandWritten : Listed {
  // Writes whatever insert says, so an object of this type can be sent but not read into; the
  // tests read into a plain Listed.
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    WriteByHand(s);
    return s;
  }
};

TEST(Members, ListWritesTheBytesOfHandWrittenCallsAndReadsThemBack) {
  Listed original;
  original.Fill();
  HandWritten hand;
  // Assigns only the Listed part. The object keeps its own Stream override, so the same field
  // values go out through the hand-written calls.
  static_cast<Listed&>(hand) = original;
  const Bytes byList =
      WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertObject("listed", original); });
  const Bytes byHand = WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertObject("hand", hand); });
  // The two objects were inserted under different names, so equal bytes also show that the name
  // given to InsertObject does not reach the wire.
  EXPECT_EQ(byList, byHand);
  ReadOnEveryBackEnd(byList, [&](ObjectStream& s, const char* backEnd) {
    Listed back;
    s.ExtractObject("listed", back);
    EXPECT_TRUE(back == original) << backEnd;
  });
}

// A 32-bit field over a 64-bit value, and a character over a 32-bit one.
struct Narrowed : Streamable {
  int32_t checked = 0;
  char small = 0;
  uint8_t lowBits = 0;
  // kCompressedAs refuses a positive value that is too large for the field, whereas
  // kCompressedLowBits cuts without complaint: 0x1FF arrives in lowBits as 0xFF.
  static constexpr auto kMembers =
      MemberList(Member("checked", &Narrowed::checked, kCompressedAs<int64_t>),
                 Member("small", &Narrowed::small, kCompressedAs<int32_t>),
                 Member("lowBits", &Narrowed::lowBits, kCompressedLowBits<int32_t>));
  VerClsId GetVerClsId() const override { return VerClsId(60033); }
  // Leaves out the base call, so the encoding is just the three members. That lets the test write
  // three bare values and read them back as a whole object.
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

TEST(Members, NarrowingRefusesValuesAboveTheFieldAndKeepsLowBitsOtherwise) {
  // The first three values go on the wire in types wider than the fields that receive them. When
  // refused is true, the want values are not looked at.
  struct Case {
    int64_t checked;
    int32_t small;
    int32_t lowBits;
    bool refused;
    int32_t wantChecked;
    char wantSmall;
    uint8_t wantLowBits;
  };
  // The limits are tried from both sides: 2147483647 fits checked and 2147483648 does not, 127
  // fits small and 128 does not. The low 32 bits of -0x100000001 are 0xFFFFFFFF, which reads as
  // -1. In the last row checked reads well and the refusal comes from small.
  const Case cases[] = {
      {-1, 127, 0x1FF, false, -1, 127, 0xFF},  {2147483647, -128, 0, false, 2147483647, -128, 0},
      {-0x100000001LL, 0, 0, false, -1, 0, 0},  // negative: only the low 32 bits are kept
      {2147483648LL, 0, 0, true, 0, 0, 0},     {0, 128, 0, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes wire = WriteOnEveryBackEnd([&](ObjectStream& s) {
      s.InsertCompressed("checked", c.checked);
      s.InsertCompressed("small", c.small);
      s.InsertCompressed("lowBits", c.lowBits);
    });
    ReadOnEveryBackEnd(wire, [&](ObjectStream& s, const char* backEnd) {
      Narrowed n;
      if (c.refused) {
        // A plain try block is used since the message is compared as well as the type. ADD_FAILURE
        // is reached only if the extraction returns normally.
        try {
          s.ExtractObject("n", n);
          ADD_FAILURE() << backEnd << " accepted " << c.checked << "/" << c.small;
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "compressed value is larger than type accepts") << backEnd;
        }
        // Ends only this back end's lambda. What the fields hold after a refusal is not checked.
        return;
      }
      s.ExtractObject("n", n);
      EXPECT_EQ(n.checked, c.wantChecked) << backEnd;
      EXPECT_EQ(n.small, c.wantSmall) << backEnd;
      EXPECT_EQ(n.lowBits, c.wantLowBits) << backEnd;
    });
  }
}

TEST(Members, CharArrayLongerThanTheFieldIsRefusedWithTheFrameworkText) {
  const Bytes wire =
      WriteOnEveryBackEnd([](ObjectStream& s) { s.InsertString("text", "seven!!"); });
  ReadOnEveryBackEnd(wire, [](ObjectStream& s, const char* backEnd) {
    char field[6];
    try {
      // Streams one member without any class or list around it; the 0 selects reading. Seven bytes
      // meet a field of six, and the error text is expected to name both the stream length and the
      // field type.
      StreamMember(s, 0, "field", field, kChars);
      ADD_FAILURE() << backEnd;
    } catch (const StreamUnderflow& e) {
      EXPECT_NE(std::string(e.what()).find("# in stream=7 type:char[6]"), std::string::npos)
          << backEnd << ": " << e.what();
    }
  });
}

// Bounded members in a row, a date and a time among them: written and read in place as a run.
struct Dated : Streamable {
  int32_t before = 0;
  kx_coreutils_ns::KXDate date{};
  kx_coreutils_ns::KXTime time{};
  int64_t after = 0;
  uint16_t last = 0;
  static constexpr auto kMembers =
      MemberList(Member("before", &Dated::before, kCompressed),
                 Member("date", &Dated::date, kNested), Member("time", &Dated::time, kNested),
                 Member("after", &Dated::after, kCompressed), Member("last", &Dated::last, kPlain));
  VerClsId GetVerClsId() const override { return VerClsId(60034); }
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

// The same object with an attachment on its date, written call by call.
struct DatedWithAttachment : Dated {
  // Replaces the single date call with its parts: an attachment count, one key and value, then
  // day, month and year as compressed 32-bit integers. The other members go out as in Dated, so a
  // Dated must be able to read the result.
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    s.InsertCompressed("before", before);
    s.InsertCompressed("attachment", uint32_t{1});
    s.Insert("key", int16_t{5});
    s.InsertString("value", "peer");
    s.InsertCompressed("Day", int32_t{date.m_day});
    s.InsertCompressed("Month", int32_t{date.m_month});
    s.InsertCompressed("Year", int32_t{date.m_year});
    s.InsertStreamable("time", time);
    s.InsertCompressed("after", after);
    s.Insert("last", last);
    return s;
  }
};

TEST(Members, RunsReadWhatTheBytesHoldAndRefuseEveryCutShort) {
  DatedWithAttachment sent;
  sent.before = -300;
  sent.date = {14, 12, 2026};
  sent.time = {999, 59, 30, 23};
  sent.after = 1LL << 40;
  sent.last = 0xBEEF;
  Dated plain;
  static_cast<Dated&>(plain) = sent;
  const Bytes runs = WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertObject("d", plain); });
  const Bytes attached = WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertObject("d", sent); });
  // The int16_t key takes 2 bytes and "peer" takes 5, a length byte and four characters, which
  // makes 7. The count of 1 is a single byte, and it adds nothing to the difference because the
  // date without an attachment has a byte there as well.
  ASSERT_EQ(attached.size(), runs.size() + 7);  // the count, key and 5-byte value
  // Both encodings must give the same Dated: the attachment is read past and leaves no trace in
  // the compared fields.
  for (const Bytes& wire : {runs, attached}) {
    ReadOnEveryBackEnd(wire, [&](ObjectStream& s, const char* backEnd) {
      Dated back;
      s.ExtractObject("d", back);
      EXPECT_EQ(back.before, sent.before) << backEnd;
      EXPECT_EQ(back.date, sent.date) << backEnd;
      EXPECT_EQ(std::memcmp(&back.time, &sent.time, 5), 0) << backEnd;
      EXPECT_EQ(back.after, sent.after) << backEnd;
      EXPECT_EQ(back.last, sent.last) << backEnd;
    });
    // Tries each proper prefix, from no bytes up to all but the last one. The final member needs
    // its last byte, so no prefix can hold a complete object, and for the second encoding some
    // cuts fall inside the attachment.
    for (size_t cut = 0; cut < wire.size(); ++cut) {
      ReadOnEveryBackEnd(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)),
                         [&](ObjectStream& s, const char* backEnd) {
                           Dated back;
                           EXPECT_THROW(s.ExtractObject("d", back), StreamUnderflow)
                               << backEnd << " cut at " << cut;
                         });
    }
  }
}

// Character arrays in a write run, around a rule whose writing is members: the bytes of the
// call-by-call writes, whatever the arrays hold.
struct CharRun : Streamable {
  int32_t before = 0;
  char three[3] = {};
  char eight[8] = {};
  char twelve[12] = {};
  char signedRun[13] = {};
  int32_t ruled = 0;
  char wide[64] = {};
  char twenty[20] = {};
  char forty[40] = {};
  uint32_t after = 0;

  // Goes through a 64-bit value in both directions, so the insert branch writes what the entry in
  // kMembers describes as kCompressedAs<int64_t>. Were the two to differ, the list and
  // CharRunByHand would no longer give equal bytes.
  void StreamRuled(ObjectStream& s, int insert) {
    int64_t value = ruled;
    if (insert) {
      s.InsertCompressed("ruled", value);
      return;
    }
    s.ExtractCompressed("ruled", value);
    ruled = static_cast<int32_t>(value);
  }
  // The sizes 3, 8, 12, 13, 20, 40 and 64 mix arrays shorter than, equal to and longer than 8 and
  // 16 bytes, including sizes that are no multiple of 8. The second argument of MemberRule states
  // as members what the rule writes.
  static constexpr auto kMembers = MemberList(
      Member("before", &CharRun::before, kCompressed), Member("three", &CharRun::three, kChars),
      Member("eight", &CharRun::eight, kChars), Member("twelve", &CharRun::twelve, kChars),
      Member("signedRun", &CharRun::signedRun, kCharRun),
      MemberRule(&CharRun::StreamRuled,
                 MemberList(Member("ruled", &CharRun::ruled, kCompressedAs<int64_t>))),
      Member("wide", &CharRun::wide, kChars), Member("twenty", &CharRun::twenty, kChars),
      Member("forty", &CharRun::forty, kChars), Member("after", &CharRun::after, kCompressed));
  VerClsId GetVerClsId() const override { return VerClsId(60037); }
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

struct CharRunByHand : CharRun {
  // Only writes, ignoring insert. The calls follow kMembers entry by entry, with the rule called
  // directly where the list has MemberRule.
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    s.InsertCompressed("before", before);
    s.InsertChars("three", three);
    s.InsertChars("eight", eight);
    s.InsertChars("twelve", twelve);
    s.InsertChars("signedRun", signedRun, sizeof signedRun, kLengthSigned);
    StreamRuled(s, 1);
    s.InsertChars("wide", wide);
    s.InsertChars("twenty", twenty);
    s.InsertChars("forty", forty);
    s.InsertCompressed("after", after);
    return s;
  }
};

TEST(Members, CharactersInAWriteRunGiveTheBytesOfSingleWrites) {
  // Each pattern fills every array: the bytes up to the array's size, the rest NUL.
  const std::string patterns[] = {
      std::string(),                             // empty: length 0
      std::string(64, 'x'),                      // full, no NUL
      std::string("ab"),                         // trailing NULs are trimmed
      std::string("a\0b", 3),                    // a NUL with a byte after it: all bytes go
      std::string("a\0\0\0\0\0\0\0\0\x01", 10),  // the byte after NULs in the next word
      std::string("\x80\x01\xff\x7f abcdefgh"),  // bytes with the top bit set
      std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0z", 14),
      // Past the first 16 bytes: in the overlapping last 16 of a 20- or 40-byte array.
      std::string("a") + std::string(16, '\0') + "b",
      std::string(19, 'y'),
      std::string(20, 'y') + std::string(15, '\0') + "z",
  };
  // A pattern longer than an array is cut to fit, so one pattern tests different things by size.
  // With the z at index 13, the arrays of up to 13 bytes are all NUL while the longer ones have
  // one last nonzero byte. With the z at index 35, only forty and wide contain it.
  for (const std::string& pattern : patterns) {
    // A new object for each pattern matters: the copy below touches only the pattern's bytes, and
    // the NULs after them come from the member initializers.
    CharRun listed;
    listed.before = 5;
    listed.ruled = -70000;
    listed.after = 20000;
    for (auto [field, n] : {std::pair<char*, size_t>{listed.three, 3},
                            {listed.eight, 8},
                            {listed.twelve, 12},
                            {listed.signedRun, 13},
                            {listed.wide, 64},
                            {listed.twenty, 20},
                            {listed.forty, 40}})
      std::memcpy(field, pattern.data(), std::min(n, pattern.size()));
    CharRunByHand hand;
    static_cast<CharRun&>(hand) = listed;
    const Bytes byList = WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertObject("c", listed); });
    const Bytes byHand = WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertObject("c", hand); });
    // Compares the wire itself and not just the values, so a different length or a different
    // trimming of trailing NULs would fail here even if it read back correctly.
    EXPECT_EQ(byList, byHand) << "pattern of " << pattern.size() << " bytes";
    ReadOnEveryBackEnd(byList, [&](ObjectStream& s, const char* backEnd) {
      CharRun back;
      s.ExtractObject("c", back);
      EXPECT_EQ(std::memcmp(back.wide, listed.wide, sizeof back.wide), 0) << backEnd;
      EXPECT_EQ(std::memcmp(back.twenty, listed.twenty, sizeof back.twenty), 0) << backEnd;
      EXPECT_EQ(std::memcmp(back.forty, listed.forty, sizeof back.forty), 0) << backEnd;
      EXPECT_EQ(back.ruled, listed.ruled) << backEnd;
      // This member comes last, so it reads correctly only if the arrays and the rule before it
      // consumed exactly their own bytes.
      EXPECT_EQ(back.after, listed.after) << backEnd;
    });
  }
}

// A rule whose writing is a member is read by the rule, also inside a run: here the rule keeps
// the low bits of a wide value the member's encoding would refuse.
struct RuledRead : Streamable {
  int32_t before = 0;
  int32_t ruled = 0;
  uint32_t after = 0;
  // Reading takes the full 64-bit value and the cast keeps its low 32 bits, so a value too large
  // for the field is shortened here and not refused.
  void StreamRuled(ObjectStream& s, int insert) {
    int64_t value = ruled;
    if (insert) {
      s.InsertCompressed("ruled", value);
      return;
    }
    s.ExtractCompressed("ruled", value);
    ruled = static_cast<int32_t>(value);
  }
  static constexpr auto kMembers =
      MemberList(Member("before", &RuledRead::before, kCompressed),
                 MemberRule(&RuledRead::StreamRuled,
                            MemberList(Member("ruled", &RuledRead::ruled, kCompressedAs<int64_t>))),
                 Member("after", &RuledRead::after, kCompressed));
  VerClsId GetVerClsId() const override { return VerClsId(60038); }
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

// Sends a value that RuledRead could not produce from its own 32-bit field. Only the middle call
// differs from what the list would write.
struct RuledWide : RuledRead {
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    s.InsertCompressed("before", before);
    // 2^32 + 5 has 5 in its low 32 bits. Read through kCompressedAs<int64_t> it would be refused
    // as too large; read through the rule it becomes 5.
    s.InsertCompressed("ruled", (int64_t{1} << 32) + 5);
    s.InsertCompressed("after", after);
    return s;
  }
};

TEST(Members, ARuleWhoseWritingIsAMemberReadsByTheRuleInARun) {
  RuledWide wide;
  wide.before = 7;
  wide.after = 9;
  const Bytes bytes = WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertObject("r", wide); });
  ReadOnEveryBackEnd(bytes, [&](ObjectStream& s, const char* backEnd) {
    RuledRead back;
    s.ExtractObject("r", back);
    EXPECT_EQ(back.before, 7) << backEnd;
    EXPECT_EQ(back.ruled, 5) << backEnd;
    // Shows that the run goes on at the right byte after the rule has read its wide value.
    EXPECT_EQ(back.after, 9u) << backEnd;
  });
}

// Members whose length comes from the wire, read in a run against the bytes at hand.
struct Lengths : Streamable {
  int32_t before = 0;
  char code[4] = {};
  char mgt[4] = {};
  std::string text;
  std::vector<std::string> names;
  std::vector<int32_t> groups;
  char side = 0;
  char wide[64] = {};
  uint32_t after = 0;
  // Three encodings for characters stand side by side: kChars keeps all the bytes sent, kTextChars
  // keeps text with room for a closing NUL, and kCompressedInRange reads a number that must fit
  // the field at both ends.
  static constexpr auto kMembers = MemberList(
      Member("before", &Lengths::before, kCompressed), Member("code", &Lengths::code, kChars),
      Member("mgt", &Lengths::mgt, kTextChars), Member("text", &Lengths::text, kText),
      Member("names", &Lengths::names, kSequence), Member("groups", &Lengths::groups, kSequence),
      Member("side", &Lengths::side, kCompressedInRange<int32_t>),
      Member("wide", &Lengths::wide, kChars), Member("after", &Lengths::after, kPlain));
  VerClsId GetVerClsId() const override { return VerClsId(60036); }
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

// The bytes of Lengths from values of any length, written call by call.
struct LengthsByHand : Lengths {
  // Stand in for code, mgt, wide and side, whose fixed sizes could not hold the oversized values.
  // The other values are sent from the inherited fields.
  std::string codeBytes, mgtBytes, wideBytes;
  int32_t sideValue = 0;
  uint32_t groupCount = 0;  // more than groups.size() claims elements that are not there
  // Passes 1 to the base call and ignores its own flag, so it only writes. The object is read back
  // as a Lengths.
  ObjectStream& Stream(ObjectStream& s, int) override {
    Streamable::Stream(s, 1);
    s.InsertCompressed("before", before);
    s.InsertString("code", codeBytes);
    s.InsertString("mgt", mgtBytes);
    s.InsertString("text", text);
    s.InsertStringVector("names", names);
    // A sequence is a compressed count followed by its elements. Taking the larger number lets a
    // case announce 1000 elements and send one, while a groupCount of 0 gives the true count.
    s.InsertCompressed("size",
                       std::max<uint32_t>(groupCount, static_cast<uint32_t>(groups.size())));
    for (int32_t g : groups) s.Insert("(item)", g);
    s.InsertCompressed("side", sideValue);
    s.InsertString("wide", wideBytes);
    s.Insert("after", after);
    return s;
  }
};

TEST(Members, LengthsReadInRunsAsTheGeneralReadingDoesAndAreRefusedAsIt) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string code, mgt, text;
    std::vector<std::string> names;
    std::vector<int32_t> groups;
    uint32_t groupCount;
    int32_t side;
    std::string wide;
    // Null when read; else a part of the stream exception's text, or the whole text of
    // another.
    const char* refusal;
  };
  // 130 and the 200 used below are both above 127, the largest value that a single compressed byte
  // holds, so these lengths need a second byte.
  const std::string long130(130, 'n');
  // Lengths are tried at the field size and one above it: 4 and 5 for code and mgt, 64 and 65 for
  // wide. The same goes for side, where -128 and 127 are read, 128 is refused as larger and -129
  // as smaller. Unlike kCompressedAs in Narrowed, this encoding does not cut a negative value that
  // is too low.
  const Case cases[] = {
      {"usual", "EUR", "GRP", "T-991", {"P-1"}, {1, 2}, 0, 'B', "EX-20261214-000123", nullptr},
      {"empty", "", "", "", {}, {}, 0, -128, "", nullptr},
      {"full fields", "ABCD", "ABCD", "x", {"a", "b"}, {7}, 0, 127, std::string(64, 'w'), nullptr},
      {"NUL inside", "A\0CD"s, "A\0C"s, "t\0u"s, {"\0"s}, {}, 0, 0, "a\0b"s, nullptr},
      {"two-byte lengths", "E", "G", std::string(200, 't'), {long130, "s"}, {}, 0, 1, "w", nullptr},
      {"code too long", "ABCDE", "", "", {}, {}, 0, 0, "", "attempt to extract more bytes"},
      {"text field too long", "", "ABCDE", "", {}, {}, 0, 0, "", "attempt to extract more bytes"},
      {"wide too long",
       "",
       "",
       "",
       {},
       {},
       0,
       0,
       std::string(65, 'w'),
       "attempt to extract more bytes"},
      {"side above",
       "",
       "",
       "",
       {},
       {},
       0,
       128,
       "",
       "compressed value is larger than type accepts"},
      {"side below",
       "",
       "",
       "",
       {},
       {},
       0,
       -129,
       "",
       "compressed value is smaller than type accepts"},
      {"groups beyond the bytes", "", "", "", {}, {3}, 1000, 0, "", ""},
  };
  for (const Case& c : cases) {
    LengthsByHand sent;
    sent.before = -5;
    sent.codeBytes = c.code;
    sent.mgtBytes = c.mgt;
    sent.text = c.text;
    sent.names = c.names;
    sent.groups = c.groups;
    sent.groupCount = c.groupCount;
    sent.sideValue = c.side;
    sent.wideBytes = c.wide;
    sent.after = 0xA1B2C3D4;
    const Bytes wire = WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertObject("l", sent); });
    // The protocol path reads member by member; the buffer reads in runs; the chain of small
    // blocks goes in and out of runs.
    ReadOnEveryBackEnd(wire, [&](ObjectStream& s, const char* backEnd) {
      Lengths back;
      std::strcpy(back.code, "old");  // every field is replaced
      // Three elements are more than any case sends, so the read has to shrink the vector as well
      // as overwrite it.
      back.names = {"held", "held", "held"};
      try {
        s.ExtractObject("l", back);
      } catch (const StreamUnderflow& e) {
        EXPECT_NE(c.refusal, nullptr) << c.what << ", " << backEnd << ": " << e.what();
        if (c.refusal) {
          EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos)
              << c.what << ", " << backEnd << ": " << e.what();
        }
        return;
      } catch (const std::runtime_error& e) {
        EXPECT_NE(c.refusal, nullptr) << c.what << ", " << backEnd << ": " << e.what();
        if (c.refusal) {
          EXPECT_STREQ(e.what(), c.refusal) << c.what << ", " << backEnd;
        }
        return;
      }
      EXPECT_EQ(c.refusal, nullptr) << c.what << ", " << backEnd << " accepted";
      EXPECT_EQ(back.before, -5) << c.what << ", " << backEnd;
      EXPECT_EQ(std::memcmp(back.code, c.code.data(), c.code.size()), 0) << c.what << backEnd;
      // Checks that the rest of the field is cleared. When "E" is read over the earlier "old", the
      // l and d must be gone.
      EXPECT_TRUE(std::all_of(back.code + c.code.size(), std::end(back.code),
                              [](char ch) { return ch == 0; }))
          << c.what << ", " << backEnd;
      // At most 3 characters, up to the first NUL.
      const std::string mgt = c.mgt.substr(0, 3).c_str();
      // Takes all four bytes of the field, NULs included. "ABCD" must leave A, B, C, NUL, and
      // "A\0C" must leave A and three NULs, since the text ends at its first NUL.
      EXPECT_EQ(std::string(back.mgt, sizeof back.mgt), mgt + std::string(4 - mgt.size(), '\0'))
          << c.what << ", " << backEnd;
      EXPECT_EQ(back.text, c.text) << c.what << ", " << backEnd;
      EXPECT_EQ(back.names, c.names) << c.what << ", " << backEnd;
      EXPECT_EQ(back.groups, c.groups) << c.what << ", " << backEnd;
      EXPECT_EQ(back.side, static_cast<char>(c.side)) << c.what << ", " << backEnd;
      // Only the bytes that were sent are compared here; the remainder of wide is not checked.
      EXPECT_EQ(std::string(back.wide, c.wide.size()), c.wide) << c.what << ", " << backEnd;
      EXPECT_EQ(back.after, 0xA1B2C3D4) << c.what << ", " << backEnd;
    });
    // Refused cases are left out because a cut behind the bad value would still raise that value's
    // own error, for example the range error of side, and not StreamUnderflow.
    if (c.refusal) continue;
    for (size_t cut = 0; cut < wire.size(); ++cut) {
      ReadOnEveryBackEnd(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)),
                         [&](ObjectStream& s, const char* backEnd) {
                           Lengths back;
                           EXPECT_THROW(s.ExtractObject("l", back), StreamUnderflow)
                               << c.what << ", " << backEnd << " cut at " << cut;
                         });
    }
  }
}

// Two characters as compressed integers: a run on the buffer, single reads elsewhere.
struct CompressedChars : Streamable {
  char first = 'x';
  char second = 'y';
  static constexpr auto kMembers =
      MemberList(Member("first", &CompressedChars::first, kCompressedChar),
                 Member("second", &CompressedChars::second, kCompressedChar));
  VerClsId GetVerClsId() const override { return VerClsId(60041); }
  // Has no base call, so two bare compressed integers are a complete object. The test can thus
  // write wire values that no char field would produce.
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

TEST(Members, CompressedCharactersKeepTheLowByteAndTheirOwnNegativeForm) {
  struct Case {
    const char* what;
    int32_t wire;  // written as a compressed signed 32-bit value
    char want;
  };
  // A sign-extended value gives its low byte: -129 is 0xFFFFFF7F, so 127, and -200 is 0xFFFFFF38,
  // so 56. The 8-bit form has just the top bit and seven low bits set, and stands for those bits
  // minus 128: 0x7B is 123, and 123 - 128 is -5. INT32_MIN therefore gives -128, although its low
  // byte is 0.
  const Case cases[] = {
      {"positive", 65, 'A'},
      {"-1 sign-extended", -1, -1},
      {"-128 sign-extended", -128, -128},
      {"-129: low byte 127", -129, 127},
      {"-200: low byte 56", -200, 56},
      {"-65536: low byte 0", -65536, 0},
      {"the 8-bit form of -5 (sign bit and 7 bits)", INT32_MIN + 0x7B, -5},
      {"the 8-bit form of -128", INT32_MIN, -128},
  };
  for (const Case& c : cases) {
    const Bytes wire = WriteOnEveryBackEnd([&](ObjectStream& s) {
      // The same value is written twice so that both members are tested, the second one after a
      // read that has to stop at the right byte.
      s.InsertCompressed("first", c.wire);
      s.InsertCompressed("second", c.wire);
    });
    ReadOnEveryBackEnd(wire, [&](ObjectStream& s, const char* backEnd) {
      CompressedChars back;
      s.ExtractObject("c", back);
      EXPECT_EQ(back.first, c.want) << c.what << ", " << backEnd;
      EXPECT_EQ(back.second, c.want) << c.what << ", " << backEnd;
    });
  }
  // A character written by the class reads back as it was, whatever its sign.
  for (int v = -128; v < 128; ++v) {
    CompressedChars sent;
    sent.first = static_cast<char>(v);
    // Pairs each value with one of the opposite sign: -128 goes with 127 and 0 with -1. Both
    // members thus run through the whole range, and each object mixes a negative with a
    // non-negative character.
    sent.second = static_cast<char>(-v - 1);
    const Bytes wire = WriteOnEveryBackEnd([&](ObjectStream& s) { sent.Stream(s, 1); });
    ReadOnEveryBackEnd(wire, [&](ObjectStream& s, const char* backEnd) {
      CompressedChars back;
      back.Stream(s, 0);
      EXPECT_EQ(back.first, sent.first) << v << ", " << backEnd;
      EXPECT_EQ(back.second, sent.second) << v << ", " << backEnd;
    });
  }
}

TEST(Members, CompressedValuesAtTheByteCountSteps) {
  struct Case {
    int64_t value;
    bool isSigned;
    Bytes want;
  };
  // Each byte carries seven bits, highest group first, with the top bit set while more bytes
  // follow. In the signed form the first byte gives one more bit to the sign, so it holds only up
  // to 63. Thus 64 becomes 0x80 0x40, and 8192 is 64 * 128 and needs a third byte, since 64 no
  // longer fits beside the sign. Unsigned 128 becomes 0x81 0x00.
  const Case cases[] = {
      {63, true, {0x3F}},           {64, true, {0x80, 0x40}},
      {8191, true, {0xBF, 0x7F}},   {8192, true, {0x80, 0xC0, 0x00}},
      {127, false, {0x7F}},         {128, false, {0x81, 0x00}},
      {16383, false, {0xFF, 0x7F}}, {16384, false, {0x81, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    const Bytes wire = WriteOnEveryBackEnd([&](ObjectStream& s) {
      // The argument type selects the form, and the cast must match it: 64 would take one byte as
      // unsigned but takes two as signed.
      if (c.isSigned)
        s.InsertCompressed("v", static_cast<int32_t>(c.value));
      else
        s.InsertCompressed("v", static_cast<uint32_t>(c.value));
    });
    // Compares only the end of the output, as many bytes as are expected, so anything written
    // ahead of the value does not affect the result.
    EXPECT_EQ(Bytes(wire.end() - static_cast<std::ptrdiff_t>(c.want.size()), wire.end()), c.want)
        << c.value;
  }
}

}  // namespace
}  // namespace kx_stream_test
