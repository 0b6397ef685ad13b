// Requests for quote: the added fields as attachments on the named path and in the block on the
// fast one, the exchange MGT taken from the internal one, and nothing left in the lists.
#include "messages/trading/rfqc.h"

#include <gtest/gtest.h>

#include <cstring>

#include "messages/trading/test/wire.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::RFQC;
using kx_core_ns::RFQCRes;
using kx_core_ns::SeriesID;

// The attachment value of a single byte: four fixed lead bytes, then the byte, so 5 becomes 'Q',
// 'E', 'L', 1, 5.
Bytes ByteValue(uint8_t v) { return {'Q', 'E', 'L', 1, v}; }

// The routing attachments of an RFQC whose routing part is empty but for the exchange MGT.
Bytes RoutingEntries(const std::string& member, const std::string& group,
                     const std::string& trader) {
  // The keys stand in the order they are written, which is not ascending: 204 comes last. The
  // three numbers and the empty 204 go out even when unset.
  return Cat({Entry(138, Field(member, 12)), Entry(139, Field(group, 4)),
              Entry(140, Field(trader, 12)), Entry(252, U32Value(0)), Entry(253, U32Value(0)),
              Entry(257, U32Value(0)), Entry(204, {})});
}

// The members from "srs" on.
Bytes Members(RFQC& r, const Bytes& mgt) {
  // mgt holds the wire bytes of the three internal MGT texts; three zero bytes are three empty
  // texts.
  SeriesID series = r.srs;
  return Cat({Nested(series), Le32(static_cast<uint32_t>(r.qty)),
              Le32(static_cast<uint32_t>(r.prc)), Le32(static_cast<uint32_t>(r.action)), mgt,
              Chars(r.user_name)});
}

TEST(RFQC, EmptyAddedCharactersStayOffTheWire) {
  RFQC r;
  r.qty = 10;
  r.m_quoteType = 2;
  const Bytes named = Named(r);
  // 0x0B is 11 entries: the seven of the routing part and 127, 219, 228 and 237. The empty
  // characters 214, 215 and 227 have no entry, while a zero number, a zero byte and an empty text
  // do.
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(169),
                                 {0x0B},
                                 RoutingEntries("", "", ""),
                                 Entry(127, U32Value(2)),
                                 Entry(219, ByteValue(0)),
                                 Entry(228, U32Value(0)),
                                 Entry(237, {}),
                                 Members(r, {0x00, 0x00, 0x00})})));
  // Were the entries left in the list, the request would hold each value twice, there and in its
  // members.
  EXPECT_FALSE(r.HasAttachmentList());
  ReadNamedEverywhere<RFQC>(named, [](RFQC& back) {
    EXPECT_FALSE(back.HasAttachmentList());
    EXPECT_EQ(back.qty, 10);
    EXPECT_EQ(back.m_quoteType, 2);
    EXPECT_EQ(back.m_attachedChars214[0], 0);
    EXPECT_EQ(back.m_attachedChars227[0], 0);
  });
}

TEST(RFQC, AddedFieldsTravelWholeAndReadBack) {
  RFQC r;
  r.SetKXMGT("AB", "C", "DE");
  r.SetExchangeMGT("XM", "XG", "XT");
  std::memcpy(r.m_attachedChars214, "ABC", 3);
  std::memcpy(r.m_attachedChars215, "WXYZ", 4);
  // Without a NUL the length must come from the field's size of 64, not from a search for the end.
  // The check below compares by length for the same reason.
  std::memset(r.m_attachedChars227, 'q', 64);  // no NUL
  r.m_attachedByte219 = 5;
  r.m_attachedValue228 = -7;
  r.m_attachedText237 = "text";
  r.user_name = "user";
  const Bytes named = Named(r);
  // 0x0E is 14: the seven routing entries and seven added ones, now that 214, 215 and 227 are
  // filled. The value -7 goes out as 0xFFFFFFF9, its 32-bit two's complement.
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(169),
                                 {0x0E},
                                 RoutingEntries("XM", "XG", "XT"),
                                 Entry(127, U32Value(0)),
                                 Entry(214, Text("ABC")),
                                 Entry(215, Text("WXYZ")),
                                 Entry(219, ByteValue(5)),
                                 Entry(227, Bytes(64, 'q')),
                                 Entry(228, U32Value(0xFFFFFFF9)),
                                 Entry(237, Text("text")),
                                 Members(r, Cat({Chars("AB"), Chars("C"), Chars("DE")}))})));
  EXPECT_FALSE(r.HasAttachmentList());
  // Serves the named reads and the fast one, so both forms must leave the same values.
  auto check = [](RFQC& back) {
    EXPECT_FALSE(back.HasAttachmentList());
    EXPECT_EQ(std::memcmp(back.m_attachedChars214, "ABC", 3), 0);
    EXPECT_EQ(std::memcmp(back.m_attachedChars215, "WXYZ", 4), 0);
    EXPECT_EQ(std::string(back.m_attachedChars227, 64), std::string(64, 'q'));
    EXPECT_EQ(back.m_attachedByte219, 5);
    EXPECT_EQ(back.m_attachedValue228, -7);
    EXPECT_EQ(back.m_attachedText237, "text");
    EXPECT_STREQ(back.ExchangeTrader(), "XT");
    EXPECT_EQ(back.user_name, "user");
  };
  ReadNamedEverywhere<RFQC>(named, check);

  // The fast form carries them in the block; only the text rides in the header.
  const Bytes fast = Fast(r);
  // One attachment, key 237 with length 4, then the block length 92. Only this front is compared
  // byte by byte; the rest is covered by reading it back.
  const Bytes head = Cat({FastHeader(169), Le16(1), Le16(237), Le16(4), Text("text"), Le16(92)});
  ASSERT_GT(fast.size(), head.size());
  EXPECT_EQ(Hex(Bytes(fast.begin(), fast.begin() + static_cast<long>(head.size()))), Hex(head));
  RFQC back;
  ReadFast(back, fast);
  check(back);
}

TEST(RFQC, EmptyExchangeTraderTakesTheInternalMgt) {
  RFQC r;
  r.SetKXMGT("AB", "C", "DE");
  // Member and group are given and only the trader is empty, yet all three are replaced: XM and XG
  // do not reach the reader.
  r.SetExchangeMGT("XM", "XG", "");
  RFQC back;
  ReadNamed(back, Named(r));
  EXPECT_STREQ(back.ExchangeMember(), "AB");
  EXPECT_STREQ(back.ExchangeGroup(), "C");
  EXPECT_STREQ(back.ExchangeTrader(), "DE");
}

TEST(RFQCRes, TextAndCharactersAsAttachmentsThatLeaveNoTrace) {
  RFQCRes res;
  res.rfq_sts = 3;
  res.m_attachedText226 = "why";
  res.rfq.qty = 1;
  // Copied before the first write, so its bytes are an independent reference for the nested
  // request.
  RFQC request = res.rfq;
  const Bytes nested = Nested(request);
  const Bytes named = Named(res);
  // There is one entry only, since 229 is still empty. The nested request comes before the status
  // 3.
  EXPECT_EQ(Hex(named),
            Hex(Cat({NamedHeader(189), {0x01}, Entry(226, Text("why")), nested, Le32(3)})));
  std::memcpy(res.m_attachedChars229, "sixty-four", 10);
  const Bytes withChars = Named(res);
  // Once set, 229 goes out as the second entry at its full width of 64, not cut to the ten
  // characters in use. Only the front of the message is compared.
  const Bytes attached =
      Cat({NamedHeader(189), {0x02}, Entry(226, Text("why")), Entry(229, Field("sixty-four", 64))});
  EXPECT_EQ(Hex(Bytes(withChars.begin(), withChars.begin() + static_cast<long>(attached.size()))),
            Hex(attached));
  EXPECT_FALSE(res.HasAttachmentList());
  EXPECT_FALSE(res.rfq.HasAttachmentList());
  ReadNamedEverywhere<RFQCRes>(withChars, [](RFQCRes& back) {
    EXPECT_FALSE(back.HasAttachmentList());
    EXPECT_FALSE(back.rfq.HasAttachmentList());
    EXPECT_EQ(back.m_attachedText226, "why");
    EXPECT_STREQ(back.m_attachedChars229, "sixty-four");
    EXPECT_EQ(back.rfq_sts, 3);
    EXPECT_EQ(back.rfq.qty, 1);
  });

  // Fast: 226 in the header's attachments, the 64 characters inside the block.
  Bytes block(68, 0);
  // 68 is 4 bytes of status and the 64 characters. The nested request follows without its 8-byte
  // class header.
  std::memcpy(block.data(), &res.rfq_sts, 68);
  const Bytes requestFast = Fast(request);
  EXPECT_EQ(Hex(Fast(res)),
            Hex(Cat({FastHeader(189), Le16(1), Le16(226), Le16(3), Text("why"), Le16(68), block,
                     Bytes(requestFast.begin() + 8, requestFast.end())})));
  RFQCRes back;
  ReadFast(back, Fast(res));
  EXPECT_FALSE(back.HasAttachmentList());
  EXPECT_EQ(back.m_attachedText226, "why");
  EXPECT_STREQ(back.m_attachedChars229, "sixty-four");
}

}  // namespace
}  // namespace kx_trading_test
