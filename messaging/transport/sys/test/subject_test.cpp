/*
 * Checks cSubject and its helpers, the text recogniser and the integer parsers, against fixed
 * values. Most subjects are built from text by Make, while a few tests call Init directly to pass
 * a null text or binary bytes. The tests then follow a subject from its parsed kind and number
 * fields to its printed form, its order and its hash. They share no state, so they can run in any
 * sequence. Several expectations pin exact bytes, sizes or log texts, so a change to the record
 * layout or to a message has to be made here as well.
 */
#include "messaging/transport/sys/subject.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "messaging/transport/sys/hash.h"
#include "messaging/transport/sys/parse_int64.h"
#include "messaging/transport/sys/test/captured_log.h"
#include "stream/stream_exceptions.h"

namespace kxm::message {
namespace {

// Builds the subject through Init, so a text that Init refuses throws out of this helper. The
// defaults, service 0 and option 1, suit tests in which only the text matters.
cSubject Make(const char* text, uint16_t service = 0, uint8_t option = 1) {
  cSubject s;
  s.Init(text, service, option);
  return s;
}

// Pins the size at 180 bytes and keeps the type copyable as raw bytes. A new field, a virtual
// method or a std::string member would fail here.
TEST(Subject, LayoutIsTheSharedRecordFormat) {
  EXPECT_EQ(sizeof(cSubject), 180u);
  EXPECT_TRUE(std::is_trivially_copyable_v<cSubject>);
}

TEST(Subject, TextsParseIntoKindsAndPrintBack) {
  struct Case {
    const char* text;
    cSubject::Kind kind;
    bool wildcard;
    bool empty;
    const char* printed;
  };
  // The rows mark the borders between kinds. The prefix is case-sensitive, so "_ib.abc" is a plain
  // name. "_INBOX." with no numbers parses as three zeros and is empty, yet one nonzero field, as
  // in "_INBOX.0.1.0", makes it non-empty. A "*" in a named inbox such as "_IX.q.*" does not make
  // it a wildcard.
  const Case cases[] = {
      {"_INBOX.A01020B.1F4.2a", cSubject::kInboxAddress, false, false, "_INBOX.A01020B.1F4.2a"},
      {"_INBOX.", cSubject::kInboxAddress, false, true, "_INBOX.0.0.0"},
      {"_INBOX.0.1.0", cSubject::kInboxAddress, false, false, "_INBOX.0.1.0"},
      {"_IB.abc.10.0.0.1", cSubject::kNamedInbox, false, false, "_IB.abc.10.0.0.1"},
      {"_ib.abc", cSubject::kNamed, false, false, "_ib.abc"},
      {"KXQEL.VS.VS.>", cSubject::kNamed, true, false, "KXQEL.VS.VS.>"},
      {"KXQEL.*.X", cSubject::kNamed, true, false, "KXQEL.*.X"},
      {"_IX.q.*", cSubject::kNamedInbox, false, false, "_IX.q.*"},
      {"_LOCAL.KXQEL.Velmora2Client", cSubject::kNamed, false, false,
       "_LOCAL.KXQEL.Velmora2Client"},
      {"", cSubject::kNamed, false, true, ""},
  };
  for (const Case& c : cases) {
    const cSubject s = Make(c.text, 7);
    EXPECT_EQ(s.GetKind(), c.kind) << c.text;
    EXPECT_EQ(s.Wildcard(), c.wildcard) << c.text;
    EXPECT_EQ(s.IsEmpty(), c.empty) << c.text;
    char buf[64];
    EXPECT_STREQ(s.AsString(buf, sizeof buf), c.printed) << c.text;
    EXPECT_EQ(s.Service(), 7);
    EXPECT_EQ(s.Option(), 1);
  }
}

TEST(Subject, InboxTextHoldsAddressProcessAndCounterInNetworkOrder) {
  const cSubject s = Make("_INBOX.A01020B.1F4.2a");
  EXPECT_EQ(s.Address(), (10u << 24) | (1u << 16) | (2u << 8) | 11u);
  EXPECT_EQ(s.ProcessId(), 500);
  EXPECT_EQ(s.Counter(), 42);
  const uint8_t* addr = reinterpret_cast<const uint8_t*>(&s.m_address);
  EXPECT_EQ(addr[0], 10);  // network order in memory
  EXPECT_EQ(addr[3], 11);
  EXPECT_EQ(ntohl(s.m_inboxId), (500u << 16) | 42u);
}

// A null text gives kNone, unlike the empty text, which gives an empty kNamed subject.
TEST(Subject, KindNoneAndUnknownKindsPrintInvalid) {
  cSubject s;
  s.Init(nullptr, 0, 1);
  EXPECT_EQ(s.GetKind(), cSubject::kNone);
  EXPECT_TRUE(s.IsEmpty());
  char buf[16];
  EXPECT_STREQ(s.AsString(buf, sizeof buf), "INVALID");
  EXPECT_STREQ(s.InboxText(), "INVALID");
}

// After the four-character prefix, bytes 4 to 7 hold the address, 8 and 9 the process and 10 and
// 11 the counter, all in network order. Printing turns them into hex and appends the text from
// byte 12 unchanged.
TEST(Subject, BinaryNamedInboxPrintsItsNumbers) {
  cSubject s;
  char name[32] = "_IX.";
  const uint32_t addr = htonl(0x0A01020B);
  const uint16_t pid = htons(0x1F4), counter = htons(0x12A);  // no zero byte: names end at NUL
  std::memcpy(name + 4, &addr, 4);
  std::memcpy(name + 8, &pid, 2);
  std::memcpy(name + 10, &counter, 2);
  std::strcpy(name + 12, ".tail");
  s.Init(name, 0, 1);
  EXPECT_EQ(s.GetKind(), cSubject::kNamedInbox);
  char buf[64];
  EXPECT_STREQ(s.AsString(buf, sizeof buf), "_IX.a01020b.1f4.12a.tail");
}

// Six bytes hold five characters and the terminator, so "KXQEL" is what remains. The log line
// carries the full subject, not the cut one.
TEST(Subject, TooSmallBufferIsCutAndLogged) {
  sys::testing::CapturedLog log;
  const cSubject s = Make("KXQEL.SrvSts.Something");
  char buf[6];
  EXPECT_STREQ(s.AsString(buf, sizeof buf), "KXQEL");
  ASSERT_EQ(log.ids(), std::vector<uint32_t>{10118650});
  EXPECT_EQ(log.lines()[0].text,
            "cSubject::AsString; passed in 6 byte buffer too small to fit subject: "
            "KXQEL.SrvSts.Something");
}

// A refused text must change nothing: the old name survives a failed Init, and the kind stays
// kNamed after a failed SetFromText with an "_IB." text.
TEST(Subject, NamesOfMoreThan127CharactersAreRefusedAndLeaveTheSubject) {
  const std::string fits(127, 'a'), over(128, 'b');
  cSubject s = Make(fits.c_str());
  EXPECT_EQ(std::strlen(s.Name()), 127u);
  EXPECT_THROW(s.Init(over.c_str(), 3, 1), kx_stream_ns::QELmException);
  EXPECT_EQ(std::string(s.Name()), fits);
  EXPECT_THROW(s.SetFromText(("_IB." + over).c_str()), kx_stream_ns::QELmException);
  EXPECT_EQ(s.GetKind(), cSubject::kNamed);
}

// Option outranks service, service outranks kind, and kind outranks value. "Z" with service 9
// still comes first because 0x80 & 0x7F is 0, and "_IB.x" follows every plain name of service 1
// because its kind ranks higher. Inboxes go by address, then process, then counter.
TEST(Subject, OrderComparesOptionServiceKindThenValue) {
  // Each subject is below the next one.
  const cSubject ordered[] = {Make("Z", 9, 0x80),  // only the option's low 7 bits count: option 0
                              Make("_INBOX.1.0.5", 1, 1),
                              Make("_INBOX.1.1.0", 1, 1),
                              Make("_INBOX.2.0.0", 1, 1),
                              Make("A", 1, 1),
                              Make("B", 1, 1),
                              Make("B.", 1, 1),
                              Make("\xE9", 1, 1),  // names compare as unsigned bytes
                              Make("_IB.x", 1, 1),
                              Make("A", 2, 1)};
  // Neighbours are compared in both directions, so a Compare that is not antisymmetric fails too.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(ordered[i].Compare(ordered[i + 1]), 0) << i;
    EXPECT_GT(ordered[i + 1].Compare(ordered[i]), 0) << i;
  }
  EXPECT_EQ(Make("A", 2, 1).Compare(Make("A", 2, 0x81)), 0);
  // Subjects of kind kNone are equal whatever their leftover address field holds.
  cSubject none1, none2;
  none2.m_address = 5;
  EXPECT_EQ(none1.Compare(none2), 0);
}

// The value hash is XORed with service * 256 + option: service 0x12 and option 1 give 0x1201. An
// inbox hashes one 64-bit number made of address, process and counter, here 0x0A01020B, 0x01F4 and
// 0x002A side by side.
TEST(Subject, HashFollowsTheKind) {
  // lookup3 of this text with seed 0 is 0x17770551 (the algorithm's published check value).
  const cSubject named = Make("Four score and seven years ago", 0x12, 1);
  EXPECT_EQ(named.Hash(), 0x17770551u ^ 0x1201u);
  const cSubject inbox = Make("_INBOX.A01020B.1F4.2a", 3, 1);
  EXPECT_EQ(inbox.Hash(), sys::HashInt64(0x0A01020B01F4002Aull) ^ 0x301u);
  cSubject none;
  EXPECT_EQ(none.Hash(), 0u);
}

// The dot belongs to the prefix, so "_INBOX" alone is refused, while "_IB." passes with nothing
// after it.
TEST(Subject, InboxTextsAreRecognised) {
  EXPECT_TRUE(IsInboxText("_IX.a"));
  EXPECT_TRUE(IsInboxText("_IB."));
  EXPECT_TRUE(IsInboxText("_INBOX.1.2.3"));
  EXPECT_FALSE(IsInboxText("_INBOX"));
  EXPECT_FALSE(IsInboxText("KX.A"));
  EXPECT_FALSE(IsInboxText(nullptr));
}

TEST(ParseInt64, ReadsDigitsOfTheBaseAndStops) {
  const char* end = nullptr;
  EXPECT_EQ(sys::ParseInt64("1F4.x", 16, &end), 0x1F4);
  EXPECT_EQ(*end, '.');
  EXPECT_EQ(sys::ParseInt64("-2a", 16), -0x2A);
  EXPECT_EQ(sys::ParseInt64("10400x", 10), 10400);
  EXPECT_EQ(sys::ParseInt64("x", 10), 0);
  // Base 8 yields 0 even though "12" holds valid octal digits.
  EXPECT_EQ(sys::ParseInt64("12", 8), 0);
  const char* const minus = "-x";
  EXPECT_EQ(sys::ParseInt64(minus, 10, &end), 0);
  EXPECT_EQ(end, minus);  // no digits: the end stays at the text
  EXPECT_EQ(sys::ParseDecimalUInt64("18446744073709551615z", &end), UINT64_MAX);
  EXPECT_EQ(*end, 'z');
  // Sixteen hex digits fill all 64 bits, so the result wraps to -1 instead of being clamped.
  EXPECT_EQ(sys::ParseHexInt64("ffffffffffffffff"), -1);
}

}  // namespace
}  // namespace kxm::message
