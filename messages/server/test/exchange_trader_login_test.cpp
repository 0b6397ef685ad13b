// Stored exchange-trader logins: golden bytes decode with the password left empty, the keyed
// collection, refused writing and fast forms, short data.
#include "messages/server/exchange_trader_login.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::QELExchangeTraderLogin;
using kx_core_ns::QELExchangeTraderLogins;

// A record's members after its class header or attachment list.
Bytes RecordMembers(const Bytes& cipher) {
  // The order is that of the wire. The two values after the time stamp, 0x11223344 and 0x55667788,
  // are not compared in ExpectRecord, but they must be present or the fields behind them would be
  // read from the wrong place. The cipher comes last as a compressed count and its raw bytes, so
  // an empty cipher is a lone zero byte.
  return Cat({Chars("MEMBER1"),
              Chars("GRP"),
              Chars("TRADER1"),
              Le32(2),
              Chars("CLEARING"),
              Le32(1000),
              Le32(1700000000),
              Le32(0x11223344),
              Le32(0x55667788),
              {0x00, 10, 0, 0, 7},
              Le32(4321),
              {0x00, 10, 0, 0, 8},
              Le32(8765),
              Chars("HMBR"),
              Chars("HG"),
              Chars("HTRD"),
              Chars("CUSTOMER"),
              Compressed(static_cast<uint32_t>(cipher.size())),
              cipher});
}

// Compares a decoded record with the values RecordMembers writes; the two must be changed
// together. Only the cipher varies between callers.
void ExpectRecord(const QELExchangeTraderLogin& r, const Bytes& cipher) {
  const kx_connectivity_ns::LoginData& l = r.m_login;
  EXPECT_STREQ(l.memberId, "MEMBER1");
  EXPECT_STREQ(l.groupId, "GRP");
  EXPECT_STREQ(l.traderId, "TRADER1");
  EXPECT_EQ(l.acct, 2);
  EXPECT_STREQ(l.clearingFirm, "CLEARING");
  EXPECT_EQ(l.loginType, 1000);
  EXPECT_EQ(l.timeStamp, 1700000000u);
  // The address is held in network order: the stream bytes 10, 0, 0, 7 are 0x0A000007 as a number,
  // which htonl turns back into that byte order on any host.
  EXPECT_EQ(l.cltAddress.s_addr, htonl(0x0A000007));
  EXPECT_EQ(l.cltPid, 4321u);
  EXPECT_EQ(l.srvAddress.s_addr, htonl(0x0A000008));
  EXPECT_EQ(l.srvPid, 8765u);
  EXPECT_STREQ(l.szHndOffMbr, "HMBR");
  EXPECT_STREQ(l.szHndOffGrp, "HG");
  EXPECT_STREQ(l.szHndOffTrd, "HTRD");
  EXPECT_STREQ(l.szCustId, "CUSTOMER");
  EXPECT_EQ(Bytes(r.m_encryptedPassword.begin(), r.m_encryptedPassword.end()), cipher);
  // The stored cipher is not deciphered.
  EXPECT_EQ(Bytes(l.passwd, l.passwd + sizeof l.passwd), Zeros(sizeof l.passwd));
}

TEST(ExchangeTraderLogin, GoldenBytesDecodeEveryFieldAndLeaveThePasswordEmpty) {
  // The registry must know the classes before it can decode by class code. Each test that needs
  // this registers them itself and so can run alone; in a full run the call is therefore repeated
  // and has to allow that.
  kx_core_ns::RegisterExchangeTraderLoginClasses();
  const Bytes cipher = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  const Bytes bytes = Cat({NamedHeader(243), {0x00}, RecordMembers(cipher)});
  ReadNamedEverywhere<QELExchangeTraderLogin>(
      bytes, [&](QELExchangeTraderLogin& r) { ExpectRecord(r, cipher); });
  ReadThroughRegistry<QELExchangeTraderLogin>(
      bytes, [&](QELExchangeTraderLogin& r) { ExpectRecord(r, cipher); });
}

TEST(ExchangeTraderLogins, CollectionDecodesItsKeyedRecordsAndAnEmptyOne) {
  kx_core_ns::RegisterExchangeTraderLoginClasses();
  const Bytes cipher = {0x42};
  // After the count of 2, each entry is its key, an attachment list and the members, with no class
  // header of its own. The second record has an empty cipher, so a reader that kept the first
  // one's would fail.
  const Bytes two = Cat({NamedHeader(245),
                         {0x00},
                         {0x02},
                         Chars("first"),
                         {0x00},
                         RecordMembers(cipher),
                         Chars("second"),
                         {0x00},
                         RecordMembers({})});
  ReadThroughRegistry<QELExchangeTraderLogins>(two, [&](QELExchangeTraderLogins& c) {
    // A failed ASSERT_EQ leaves only this lambda, which still keeps the lookups below from running
    // on a collection of the wrong size.
    ASSERT_EQ(c.m_logins.size(), 2u);
    ExpectRecord(c.m_logins.at("first"), cipher);
    ExpectRecord(c.m_logins.at("second"), {});
  });

  QELExchangeTraderLogins empty;
  // The old entry shows that reading replaces the contents: a count of zero must empty the map and
  // not merely add nothing.
  empty.m_logins["stale"] = QELExchangeTraderLogin();
  ReadNamed(empty, Cat({NamedHeader(245), {0x00}, {0x00}}));
  EXPECT_TRUE(empty.m_logins.empty());
}

TEST(ExchangeTraderLogin, WritingAndFastFormsAreRefused) {
  QELExchangeTraderLogin record;
  QELExchangeTraderLogins collection;
  // The casts give both pointers one type, as the braced list requires, and the calls below go
  // through the common base class.
  for (Streamable* object :
       {static_cast<Streamable*>(&record), static_cast<Streamable*>(&collection)}) {
    FastStreamBuffer buf;
    ObjectStream s(buf, true);
    EXPECT_EQ(ThrownText<std::logic_error>([&] { s.InsertObject("object", *object); }),
              "Insertion is not supported on this type");
    EXPECT_EQ(ThrownText<std::logic_error>([&] { Fast(*object); }),
              "Faster is not supported with this object");
  }
}

TEST(ExchangeTraderLogin, ShortDataAndCountsBeyondTheDataAreRefused) {
  // The cipher count says 3, but dropping the last byte leaves only 2 to read.
  const Bytes whole = Cat({NamedHeader(243), {0x00}, RecordMembers({1, 2, 3})});
  QELExchangeTraderLogin record;
  EXPECT_THROW(ReadNamed(record, Bytes(whole.begin(), whole.end() - 1)),
               kx_stream_ns::StreamUnderflow);
  // The pair 01 01 is the cipher's count and its single byte. Its replacement FF 7F is a
  // compressed count of 127 * 128 + 127 = 16383 with nothing behind it.
  const Bytes hugeCipher =
      Cat({NamedHeader(243), {0x00}, Replace(RecordMembers({1}), {0x01, 0x01}, {0xFF, 0x7F})});
  EXPECT_THROW(ReadNamed(record, hugeCipher), kx_stream_ns::StreamUnderflow);
  QELExchangeTraderLogins collection;
  // The collection's count is followed by no record at all, so the read must end in an underflow.
  EXPECT_THROW(ReadNamed(collection, Cat({NamedHeader(245), {0x00}, {0xFF, 0x7F}})),
               kx_stream_ns::StreamUnderflow);
}

}  // namespace
}  // namespace kx_trading_test
