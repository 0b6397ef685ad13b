/*
 * Pins the bytes a SeriesID is written as in the named and the fast form, and what a read makes of
 * messages that are longer, shorter, cut off or out of range. Expected named messages are put
 * together from a class header, an attachment list and DefaultNamedMembers; a test replaces the
 * part it is about and keeps the rest. Flags, extra code and a long full name travel as
 * attachments on the named path, which a write puts on and normally takes off again. One test
 * nests the series between two integers and compares the reads of the back ends with each other.
 */
#include "messages/trading/series_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"
#include "stream/test/back_ends.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::SeriesEnumsTransfer;
using kx_core_ns::SeriesFlag;
using kx_core_ns::SeriesID;
using kx_stream_ns::StreamUnderflow;

const Bytes kDate = Zeros(4);  // a nested zero date: empty attachment list, three zero fields

// Named members of a default series after its attachment list.
Bytes DefaultNamedMembers() {
  // Compressed numbers go in groups of seven bits, the highest first, with the top bit set on each
  // byte but the last: 500 is 3 * 128 + 116, hence 0x83, 0x74. 'F' (70) and 'D' (68) take a
  // leading zero group, 0x80. Tests below cut this list by position, for example five bytes off
  // the end for the name, so a change of its length moves their offsets.
  return Cat({{0x00},
              Le32(0),
              {0x00, 0x00, 0x00},  // prod
              kDate,
              kDate,         // exp, start_date
              {0x00, 0x00},  // strike, version
              Le32(' '),
              {0x80, 'F'},
              {0x00},  // callput, fractional, price_display_type
              {0x00},
              {0x83, 0x74},              // currency_code, comb_code 500
              {0x00, 0x00, 0x00, 0x00},  // precision .. srs_decimals
              {0x00, 0x01},
              kDate,                     // tick 0/1, contr_exp
              {0x80, 'D'},               // strike_display_flag
              {0x00, 0x00, 0x00, 0x00},  // seriesKey, seriesName, two dummies
              {0x00, 0x00}});            // no gateway data
}

// An enum transfer has a class header of its own even inside an attachment, then a compressed
// count and 32-bit entries. The count lets the tests send lists shorter or longer than the usual
// seven.
Bytes Transfer(std::vector<int32_t> entries) {
  Bytes out = Cat({NamedHeader(503), Compressed(static_cast<uint32_t>(entries.size()))});
  for (int32_t e : entries) out = Cat({out, Le32(static_cast<uint32_t>(e))});
  return out;
}

SeriesID Keyed(int32_t exchange, const char* key) {
  SeriesID s;
  s.prod.srs_exch_id = exchange;
  std::strncpy(s.seriesKey, key, sizeof s.seriesKey);
  return s;
}

TEST(SeriesID, DefaultGoldenBytesAndDefaultsSurvive) {
  SeriesID series;
  const Bytes named = Cat({NamedHeader(157), {0x00}, DefaultNamedMembers()});
  EXPECT_EQ(Named(series), named);

  // 20 + 2 + 2 + 4 + 4 + 12 + 1 + 67 gives the 112 that the block length announces. The nested
  // product and tick follow the block, each with its own attachment count and block length, and
  // then the variable parts.
  Bytes block =
      Cat({Zeros(20), Le16(500), Le16(0), Le32(0), {' ', 'F', 0, 0}, Zeros(12), {'D'}, Zeros(67)});
  ASSERT_EQ(block.size(), 112u);
  EXPECT_EQ(Fast(series), Cat({FastHeader(157), Le16(0), Le16(112), block,  // series
                               Le16(0), Le16(24), Zeros(24), Le16(0),       // prod
                               Le16(8), Le32(0), Le32(1),                   // tick
                               Le16(0), Le16(0), Le16(0)}));                // name, gateway

  ReadNamedEverywhere<SeriesID>(named, [](SeriesID& back) {
    EXPECT_EQ(back.comb_code, 500);
    EXPECT_EQ(back.callput, ' ');
    EXPECT_EQ(back.fractional, 'F');
    EXPECT_EQ(back.strike_display_flag, 'D');
    EXPECT_EQ(back.tick.d, 1);
    // An empty name and an empty gateway record create nothing in the reader: both pointers stay
    // null.
    EXPECT_EQ(back.FullSeriesName(), nullptr);
    EXPECT_EQ(back.GatewayData(), nullptr);
    EXPECT_FALSE(back.HasAttachmentList());
  });
}

TEST(SeriesID, FlagsTravelAsLettersInAttachment184) {
  SeriesID series;
  // 0x01 gives 'C', 0x04 gives 'A' and 0x30 gives 'Q'. The fourth entry is extra_code. Unset
  // fields still send a letter: 'D' and 'N' for the two switches, 'X' for the second period.
  series.series_flags = 0x01 | 0x04 | 0x30;  // call, American, period code Q
  series.extra_code = 77;
  const Bytes named = Named(series);
  EXPECT_EQ(named, Cat({NamedHeader(157),
                        {0x01},
                        Entry(184, Transfer({'C', 'A', 'Q', 77, 'D', 'N', 'X'})),
                        DefaultNamedMembers()}));
  EXPECT_FALSE(series.HasAttachmentList());

  ReadNamedEverywhere<SeriesID>(named, [](SeriesID& back) {
    EXPECT_EQ(back.series_flags, 0x35u);
    EXPECT_EQ(back.extra_code, 77);
    EXPECT_FALSE(back.HasAttachmentList());
  });
}

// Several bit patterns can read as one letter: 0x50 and 0x70 are both 'W', 0xA00 and 0xE00 both
// 'Y'. The two periods do not share their codes: shifted down, 'Y' is 4 in the first and 5 in the
// second, so letters must be looked up per field.
TEST(SeriesID, FlagLetters) {
  struct Case {
    SeriesFlag field;
    uint32_t flags;
    char letter;
  } const reads[] = {
      {SeriesFlag::kOptionType, 0x3, 'P'},     {SeriesFlag::kOptionType, 0x1, 'C'},
      {SeriesFlag::kOptionType, 0x0, 'X'},     {SeriesFlag::kExerciseStyle, 0xC, 'A'},
      {SeriesFlag::kExerciseStyle, 0x8, 'E'},  {SeriesFlag::kExerciseStyle, 0x0, 'X'},
      {SeriesFlag::kFirstPeriod, 0x70, 'W'},   {SeriesFlag::kFirstPeriod, 0x50, 'W'},
      {SeriesFlag::kFirstPeriod, 0x30, 'Q'},   {SeriesFlag::kFirstPeriod, 0x60, 'M'},
      {SeriesFlag::kFirstPeriod, 0x10, 'D'},   {SeriesFlag::kFirstPeriod, 0x40, 'Y'},
      {SeriesFlag::kFirstPeriod, 0x00, 'X'},   {SeriesFlag::kSwitchN, 0x80, 'N'},
      {SeriesFlag::kSwitchN, 0x00, 'D'},       {SeriesFlag::kSwitchH, 0x100, 'H'},
      {SeriesFlag::kSwitchH, 0x00, 'N'},       {SeriesFlag::kSecondPeriod, 0xE00, 'Y'},
      {SeriesFlag::kSecondPeriod, 0xA00, 'Y'}, {SeriesFlag::kSecondPeriod, 0x600, 'M'},
      {SeriesFlag::kSecondPeriod, 0xC00, 'Q'}, {SeriesFlag::kSecondPeriod, 0x400, 'W'},
      {SeriesFlag::kSecondPeriod, 0x200, 'D'}, {SeriesFlag::kSecondPeriod, 0x000, 'X'},
  };
  for (const auto& c : reads) {
    SeriesID s;
    s.series_flags = c.flags;
    EXPECT_EQ(s.GetFlagLetter(c.field), c.letter) << std::hex << c.flags;
  }

  // Writing starts from a full field, so a setter that only added bits would fail. Letters a field
  // does not know, such as 'Z' or '?', leave it at zero, as 'X' does.
  struct Set {
    SeriesFlag field;
    char letter;
    uint32_t flags;  // starting from all bits of the field set
  } const sets[] = {
      {SeriesFlag::kOptionType, 'P', 0x2},     {SeriesFlag::kOptionType, 'C', 0x1},
      {SeriesFlag::kOptionType, 'Z', 0x0},     {SeriesFlag::kExerciseStyle, 'E', 0x8},
      {SeriesFlag::kFirstPeriod, 'W', 0x50},   {SeriesFlag::kFirstPeriod, 'X', 0x00},
      {SeriesFlag::kSwitchN, 'N', 0x80},       {SeriesFlag::kSwitchN, 'D', 0x00},
      {SeriesFlag::kSwitchH, 'H', 0x100},      {SeriesFlag::kSwitchH, 'N', 0x000},
      {SeriesFlag::kSecondPeriod, 'Q', 0x800}, {SeriesFlag::kSecondPeriod, '?', 0x000},
  };
  // Indexed by the value of SeriesFlag, which is also the position in the transfer. The 0 at index
  // 3 is the place of extra_code, which has no flag bits.
  const uint32_t masks[] = {0x3, 0xC, 0x70, 0, 0x80, 0x100, 0xE00};
  for (const auto& c : sets) {
    SeriesID s;
    const uint32_t mask = masks[static_cast<int>(c.field)];
    // 0x1000 is outside all the masks and has to survive each set.
    s.series_flags = mask | 0x1000;
    s.SetFlagLetter(c.field, c.letter);
    EXPECT_EQ(s.series_flags, c.flags | 0x1000) << c.letter;
  }
}

TEST(SeriesID, LongerTransferFromANewerPeerStaysAndGoesOut) {
  SeriesID sender;
  sender.series_flags = 0x2;  // put
  SeriesEnumsTransfer newer;
  // Nine entries, two more than the usual seven. The known ones are filled anew from the series,
  // so the first 'X' goes out as 'P', while 91 and 92 are carried along unchanged.
  newer.m_transferredFlags = {'X', 'X', 'X', 0, 'D', 'N', 'X', 91, 92};
  bool stored = false;
  sender.SetAttachmentValue(SeriesID::kEnumsKey, newer, stored);
  ASSERT_TRUE(stored);
  const Bytes named = Named(sender);
  const Bytes entry = Entry(184, Transfer({'P', 'X', 'X', 0, 'D', 'N', 'X', 91, 92}));
  EXPECT_EQ(named, Cat({NamedHeader(157), {0x01}, entry, DefaultNamedMembers()}));
  // Unlike a transfer of the usual length, this one stays in the list after the write; otherwise
  // 91 and 92 would be lost with it.
  EXPECT_TRUE(sender.HasAttachmentList());

  SeriesID back;
  ReadNamed(back, named);
  EXPECT_EQ(back.GetFlagLetter(SeriesFlag::kOptionType), 'P');
  EXPECT_EQ(back.AttachmentCount(), 1u);
  // The change reaches the kept transfer at the next write: its seventh entry turns from 'X' to
  // 'M' and the others stay.
  back.SetFlagLetter(SeriesFlag::kSecondPeriod, 'M');
  EXPECT_EQ(Named(back), Cat({NamedHeader(157),
                              {0x01},
                              Entry(184, Transfer({'P', 'X', 'X', 0, 'D', 'N', 'M', 91, 92})),
                              DefaultNamedMembers()}));
}

// Without flags no transfer is filled: the kept one goes out unchanged once, then is dropped. A
// copy taken before that write still carries it (the envelope fuzz target relies on this).
TEST(SeriesID, LongerTransferWithoutFlagsGoesOutOnce) {
  const Bytes entry = Entry(184, Transfer({'X', 'X', 'X', 0, 'D', 'N', 'X', 91, 92}));
  const Bytes named = Cat({NamedHeader(157), {0x01}, entry, DefaultNamedMembers()});
  SeriesID back;
  ReadNamed(back, named);
  // The letters sent here all stand for unset fields, so the reader holds no flags and its next
  // write has nothing to fill in.
  ASSERT_EQ(back.series_flags, 0u);
  SeriesID copy;
  copy = back;
  EXPECT_EQ(Named(back), named);
  EXPECT_EQ(Named(back), Cat({NamedHeader(157), {0x00}, DefaultNamedMembers()}));
  EXPECT_EQ(Named(copy), named);
}

TEST(SeriesID, ShortTransferChangesOnlyTheEntriesItHolds) {
  const Bytes named =
      Cat({NamedHeader(157), {0x01}, Entry(184, Transfer({'P', 'E', 'M'})), DefaultNamedMembers()});
  SeriesID back;
  // 'P', 'E' and 'M' replace the first three fields: the call bit 0x1 gives way to 0x2, and 0x8
  // and 0x20 come in. Entries four to seven are absent, so extra_code and the bits 0x80 and 0xA00
  // keep what the reader held.
  back.series_flags = 0x80 | 0xA00 | 0x1;  // switch N, second period Y, call
  back.extra_code = 5;
  ReadNamed(back, named);
  EXPECT_EQ(back.series_flags, 0x2u | 0x8 | 0x20 | 0x80 | 0xA00);
  EXPECT_EQ(back.extra_code, 5);
  EXPECT_FALSE(back.HasAttachmentList());
}

TEST(SeriesID, FullNameTravelsInAttachment126) {
  const char* full = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // 30 characters
  SeriesID series;
  series.SetFullSeriesName(full);
  // Copying 19 characters leaves the last of the 20 bytes zero.
  std::strncpy(series.seriesName, full, 19);
  const Bytes named = Named(series);
  const Bytes members = DefaultNamedMembers();
  // The last five member bytes, which are the name, the two dummies and the two of the gateway
  // data, are replaced: the name is now a length of 19 and its characters, while all 30 go ahead
  // in attachment 126.
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(157),
                                 {0x01},
                                 Entry(126, Text(full)),
                                 Bytes(members.begin(), members.end() - 5),
                                 {19},
                                 Text(std::string(full, 19)),
                                 {0x00, 0x00, 0x00, 0x00}})));
  EXPECT_FALSE(series.HasAttachmentList());
  ReadNamedEverywhere<SeriesID>(named, [&](SeriesID& back) {
    EXPECT_EQ(std::string(back.seriesName), std::string(full, 19));
    ASSERT_NE(back.FullSeriesName(), nullptr);
    EXPECT_EQ(*back.FullSeriesName(), full);
    EXPECT_FALSE(back.HasAttachmentList());
  });

  // A full name equal to seriesName needs no attachment; a series read again without 126 takes
  // the received name, not the one it held.
  SeriesID shortName;
  shortName.SetFullSeriesName("ODAX");
  std::strcpy(shortName.seriesName, "ODAX");
  const Bytes plain = Named(shortName);
  EXPECT_EQ(plain[8], 0x00);  // an empty attachment list
  SeriesID reused;
  ReadNamed(reused, named);
  ReadNamed(reused, plain);
  EXPECT_STREQ(reused.seriesName, "ODAX");
  EXPECT_EQ(*reused.FullSeriesName(), "ODAX");

  SeriesID fast;
  ReadFast(fast, Fast(series));
  EXPECT_EQ(*fast.FullSeriesName(), full);
}

TEST(SeriesID, NarrowingOnReadIsRefused) {
  const Bytes members = DefaultNamedMembers();
  // Comes to 25, where the strike takes one byte and the version the next. The display flag begins
  // 22 bytes after the strike, at 47.
  const size_t strikeAt = 8 + 1 + 8 + 8;  // header, attachments, prod, two dates
  // Each value is too large for its member: 2147483648 is one more than 32 signed bits hold, and
  // 200 and 128 are above the 127 of a signed character.
  struct Case {
    const char* what;
    size_t at;
    Bytes wire;
  } const cases[] = {
      {"strike", strikeAt, Compressed(int64_t{2147483648LL})},
      {"version", strikeAt + 1, Compressed(int32_t{200})},
      {"strike_display_flag", strikeAt + 22, Compressed(int32_t{128})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes wire = Cat({NamedHeader(157), {0x00}, members});
    // The default flag 'D' takes two bytes on the wire, the default strike and version one each;
    // that many are cut out before the new value goes in.
    const size_t old = c.what == std::string("strike_display_flag") ? 2 : 1;
    wire.erase(wire.begin() + static_cast<long>(c.at),
               wire.begin() + static_cast<long>(c.at + old));
    wire.insert(wire.begin() + static_cast<long>(c.at), c.wire.begin(), c.wire.end());
    SeriesID back;
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { ReadNamed(back, wire); }),
              "compressed value is larger than type accepts");
  }

  // Negative values come back as written: the strike sign-extended, the characters through
  // their sign flag.
  for (char c : {'\x64', '\x7F', '\xFB', '\x80'}) {
    SeriesID s;
    s.strike = -1250;
    s.version = c;
    s.strike_display_flag = c;
    SeriesID back;
    ReadNamed(back, Named(s));
    EXPECT_EQ(back.strike, -1250);
    EXPECT_EQ(back.version, c);
    EXPECT_EQ(back.strike_display_flag, c);
  }
  // A peer writing the character sign-extended to 32 bits is read alike.
  Bytes wire = Cat({NamedHeader(157), {0x00}, members});
  wire.erase(wire.begin() + static_cast<long>(strikeAt + 1));
  const Bytes minusFive = Compressed(int32_t{-5});
  wire.insert(wire.begin() + static_cast<long>(strikeAt + 1), minusFive.begin(), minusFive.end());
  SeriesID back;
  ReadNamed(back, wire);
  EXPECT_EQ(back.version, '\xFB');
}

TEST(SeriesID, GatewayDataBothFormsAndItsBounds) {
  SeriesID series;
  ASSERT_TRUE(series.SetGatewayData("\x01\x02\x03\x04\x05", 5));
  // A length of 33 is refused, and the refusal leaves the five bytes set before in place, as the
  // golden bytes show.
  EXPECT_FALSE(series.SetGatewayData("", 33));
  const Bytes named = Named(series);
  const Bytes members = DefaultNamedMembers();
  const Bytes head(members.begin(), members.end() - 2);
  EXPECT_EQ(named, Cat({NamedHeader(157), {0x00}, head, {5, 5, 1, 2, 3, 4, 5}}));
  ReadNamedEverywhere<SeriesID>(named, [](SeriesID& back) {
    ASSERT_NE(back.GatewayData(), nullptr);
    EXPECT_EQ(back.GatewayData()->m_length, 5);
    EXPECT_EQ(back.GatewayData()->m_data[4], 5);
  });
  SeriesID fast;
  ReadFast(fast, Fast(series));
  ASSERT_NE(fast.GatewayData(), nullptr);
  EXPECT_EQ(fast.GatewayData()->m_data[0], 1);

  const Bytes header = Cat({NamedHeader(157), {0x00}, head});
  // The record's length and the count of its bytes are each put out of range: a length of 33, a
  // length of -1, 40 bytes behind a length of 4, and 3 bytes behind a length of 0. The last has no
  // storage at all, hence char[0] in the message.
  const Bytes tooLong = Cat({header, {33, 33}, Zeros(33)});
  const Bytes negative = Cat({header, Compressed(int16_t{-1}), {0}});
  const Bytes bytesTooLong = Cat({header, {4, 40}, Zeros(40)});
  const Bytes noRecordButBytes = Cat({header, {0, 3, 1, 2, 3}});
  for (const Bytes* wire : {&tooLong, &negative, &bytesTooLong, &noRecordButBytes}) {
    SeriesID back;
    EXPECT_THROW(ReadNamed(back, *wire), StreamUnderflow);
  }
  SeriesID back;
  EXPECT_EQ(ThrownText<StreamUnderflow>([&] { ReadNamed(back, noRecordButBytes); }),
            "stream underflow: attempt to extract more bytes than available storage. # in "
            "stream=3 type:char[0]");

  Bytes fastWire = Fast(series);
  // The last 9 bytes are the 16-bit length, a 16-bit byte count and the five bytes.
  const size_t gatewayAt = fastWire.size() - 9;
  ASSERT_EQ(fastWire[gatewayAt], 5);
  for (uint16_t length : {uint16_t{33}, uint16_t{0xFFFF}}) {
    Bytes bad = fastWire;
    bad[gatewayAt] = static_cast<uint8_t>(length);
    bad[gatewayAt + 1] = static_cast<uint8_t>(length >> 8);
    // The extra bytes make sure that a length of 33 is not refused merely because the message
    // ends.
    bad.resize(bad.size() + 40);
    SeriesID b;
    EXPECT_THROW(ReadFast(b, bad), StreamUnderflow) << length;
  }
}

// A series nested in another object's member list: in its usual shape it is read in the
// owner's run, in any other by its Stream.
struct SeriesHolder : kx_stream_ns::Streamable {
  int32_t before = 0;
  SeriesID srs;
  int32_t after = 0;
  // The integers on both sides show where the nested read begins and ends: one byte too many or
  // too few would spoil the value of after.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("before", &SeriesHolder::before, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("srs", &SeriesHolder::srs, kx_stream_ns::kNested),
      kx_stream_ns::Member("after", &SeriesHolder::after, kx_stream_ns::kPlain));
  kx_stream_ns::VerClsId GetVerClsId() const override { return kx_stream_ns::VerClsId(60101); }
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

TEST(SeriesID, NestedReadInARunLeavesWhatItsStreamLeaves) {
  struct Case {
    const char* what;
    // sent changes the series before it is written, held the reader's before it is read into. The
    // second matters because a read has to keep, replace or drop what is already there in the same
    // way on every path.
    void (*sent)(SeriesID&);
    void (*held)(SeriesID&);  // the reader's series before the read
  };
  const auto none = [](SeriesID&) {};
  const Case cases[] = {
      {"usual", none, none},
      {"full name", [](SeriesID& s) { s.SetFullSeriesName("a full name of more than 19"); }, none},
      {"flags", [](SeriesID& s) { s.SetFlagLetter(SeriesFlag::kOptionType, 'C'); }, none},
      {"product attachment", [](SeriesID& s) { s.prod.SetAttachment(77, "x"); }, none},
      {"series attachment", [](SeriesID& s) { s.SetAttachment(78, "y"); }, none},
      {"gateway record", [](SeriesID& s) { ASSERT_TRUE(s.SetGatewayData("gw", 2)); }, none},
      {"held gateway record", none, [](SeriesID& s) { ASSERT_TRUE(s.SetGatewayData("old", 3)); }},
      {"held full name, no name sent", [](SeriesID& s) { std::memset(s.seriesName, 0, 20); },
       [](SeriesID& s) { s.SetFullSeriesName("held name"); }},
      {"held attachments and flags", none,
       [](SeriesID& s) {
         s.SetAttachment(79, "z");
         s.prod.SetAttachment(80, "w");
         s.SetFlagLetter(SeriesFlag::kExerciseStyle, 'A');
       }},
      {"name of 20 characters", [](SeriesID& s) { std::memset(s.seriesName, 'n', 20); }, none},
  };
  for (const Case& c : cases) {
    SeriesHolder sent;
    sent.before = -7;
    sent.after = 1234567;
    sent.srs = Keyed(4, "FDAX DEC26 C 18500");
    sent.srs.prod.prod_group = {1, 2};
    std::strcpy(sent.srs.prod.prod_chr, "FDAX");
    sent.srs.exp = {18, 12, 2026};
    sent.srs.tick.n = 5;
    sent.srs.tick.d = 10;
    std::strcpy(sent.srs.seriesName, "FDAX Dec26 C18500");
    c.sent(sent.srs);
    const Bytes wire =
        kx_stream_test::WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertObject("h", sent); });
    // The protocol path reads member by member: the general reading the others must match.
    std::vector<std::pair<std::string, SeriesHolder>> reads;
    kx_stream_test::ReadOnEveryBackEnd(wire, [&](ObjectStream& s, const char* backEnd) {
      SeriesHolder back;
      // Each back end gets a new holder prepared in the same way, so what one read leaves cannot
      // influence the next.
      c.held(back.srs);
      s.ExtractObject("h", back);
      reads.emplace_back(backEnd, back);
    });
    ASSERT_EQ(reads.size(), 3u);
    // This depends on the order in which the back ends are called: the last of the three is the
    // one that reads member by member.
    const SeriesHolder& general = reads.back().second;
    EXPECT_EQ(general.after, 1234567) << c.what;
    for (const auto& [backEnd, back] : reads) {
      const SeriesID& a = back.srs;
      const SeriesID& b = general.srs;
      const std::string at = std::string(c.what) + ", " + backEnd;
      EXPECT_EQ(back.before, general.before) << at;
      EXPECT_EQ(back.after, general.after) << at;
      using BlockBase = kx_core_ns::detail::SeriesIdBlockCopyableBase;
      // The block base is compared as raw bytes, so a difference in any of its members shows. The
      // product, the tick, the optional parts and the attachments are compared one by one after
      // it.
      EXPECT_EQ(std::memcmp(static_cast<const BlockBase*>(&a), static_cast<const BlockBase*>(&b),
                            sizeof(BlockBase)),
                0)
          << at;
      EXPECT_EQ(std::memcmp(a.prod.prod_chr, b.prod.prod_chr, sizeof a.prod.prod_chr), 0) << at;
      EXPECT_EQ(a.prod.srs_exch_id, b.prod.srs_exch_id) << at;
      EXPECT_EQ(a.prod.prod_group, b.prod.prod_group) << at;
      EXPECT_EQ(a.tick.n, b.tick.n) << at;
      EXPECT_EQ(a.tick.d, b.tick.d) << at;
      // Either both pointers or neither must be set before they are followed.
      ASSERT_EQ(a.FullSeriesName() != nullptr, b.FullSeriesName() != nullptr) << at;
      if (a.FullSeriesName()) {
        EXPECT_EQ(*a.FullSeriesName(), *b.FullSeriesName()) << at;
      }
      ASSERT_EQ(a.GatewayData() != nullptr, b.GatewayData() != nullptr) << at;
      if (a.GatewayData()) {
        EXPECT_EQ(a.GatewayData()->m_length, b.GatewayData()->m_length) << at;
        EXPECT_EQ(std::memcmp(a.GatewayData()->m_data, b.GatewayData()->m_data, 32), 0) << at;
      }
      EXPECT_EQ(a.HasAttachmentList(), b.HasAttachmentList()) << at;
      EXPECT_EQ(a.AttachmentCount(), b.AttachmentCount()) << at;
      EXPECT_EQ(a.prod.HasAttachmentList(), b.prod.HasAttachmentList()) << at;
      EXPECT_EQ(a.prod.AttachmentCount(), b.prod.AttachmentCount()) << at;
    }
    if (std::string(c.what) != "usual") continue;
    // Each proper prefix of the usual message, from no bytes to all but the last, must end in
    // StreamUnderflow on each back end, so reading in a run has to notice a short message just as
    // the general reading does.
    for (size_t cut = 0; cut < wire.size(); ++cut) {
      kx_stream_test::ReadOnEveryBackEnd(
          Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)),
          [&](ObjectStream& s, const char* backEnd) {
            SeriesHolder back;
            EXPECT_THROW(s.ExtractObject("h", back), StreamUnderflow)
                << backEnd << " cut at " << cut;
          });
    }
  }
}

TEST(SeriesID, OrderIsExchangeThenKey) {
  // The two differ in strike and name, yet neither is less than the other: an ordered container
  // would take them for the same series.
  SeriesID a = Keyed(1, "FDAX DEC");
  SeriesID b = Keyed(1, "FDAX DEC");
  b.strike = 9;
  std::strcpy(b.seriesName, "other");
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  // The exchange decides before the key, since "Z" would come after "A", and it is compared as a
  // signed number, with -1 below 0.
  EXPECT_TRUE(Keyed(-1, "Z") < Keyed(0, "A"));
  EXPECT_TRUE(Keyed(1, "A") < Keyed(1, "B"));
}

TEST(SeriesID, CopyAndAssignment) {
  SeriesID source;
  source.SetFullSeriesName("a long name of a series");
  source.SetGatewayData("gw", 2);
  source.strike = 4;
  // Extension bytes of the series and its tick, as a newer peer sends them.
  Bytes fast = Fast(source);
  // Byte 10 is the low byte of the block length, as the attachment list is empty. 112 becomes 114
  // and two bytes go in right after the block, at 12 + 112, where the reader keeps them as the
  // extension.
  fast[10] = 114;
  fast.insert(fast.begin() + 12 + 112, {0xEE, 0xEF});
  ReadFast(source, fast);
  ASSERT_EQ(source.Extension().size(), 2u);

  // Copy construction leaves the extension behind, while the assignment below takes it along, as
  // the equal fast bytes show.
  SeriesID copied(source);
  EXPECT_TRUE(copied.Extension().empty());
  EXPECT_EQ(*copied.FullSeriesName(), "a long name of a series");
  EXPECT_EQ(copied.GatewayData()->m_length, 2);
  EXPECT_EQ(copied.strike, 4);

  SeriesID assigned;
  assigned = source;
  EXPECT_EQ(Fast(assigned), fast);

  SeriesID bare;
  // After this a non-null full name does not mean that there is a name, whereas a gateway pointer
  // that is null does mean there is no record.
  assigned = bare;
  ASSERT_NE(assigned.FullSeriesName(), nullptr);  // emptied, not freed
  EXPECT_TRUE(assigned.FullSeriesName()->empty());
  EXPECT_EQ(assigned.GatewayData(), nullptr);
}

TEST(SeriesID, ThroughTheRegistryAndClear) {
  SeriesID series = Keyed(3, "K");
  series.prod.SetAttachment(9, "p");
  series.SetAttachment(10, "s");
  ReadThroughRegistry<SeriesID>(Named(series), [](SeriesID& back) {
    EXPECT_EQ(back.prod.srs_exch_id, 3);
    EXPECT_TRUE(back.prod.HasAttachmentList());
    // Clear drops the attachments of the series and of its nested product but leaves the member
    // values: the exchange is still 3.
    back.Clear();
    EXPECT_FALSE(back.prod.HasAttachmentList());
    EXPECT_FALSE(back.HasAttachmentList());
    EXPECT_EQ(back.prod.srs_exch_id, 3);
  });
}

}  // namespace
}  // namespace kx_trading_test
