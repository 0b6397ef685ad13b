// Small order-service messages: the members an order-key notice carries per type, a record list
// replaced on reading, and golden bytes of the plain ones.
#include "messages/server/order_service_messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::FillSeqReq;
using kx_core_ns::Integer;
using kx_core_ns::Key;
using kx_core_ns::OrderFileType;
using kx_core_ns::OrderFileTypes;
using kx_core_ns::OrderKeyMessage;
using kx_core_ns::OrderSrvSyncReq;

// Type 1 carries nothing more, and type 2 carries the retail flag and the key. Type 3 carries the
// flag alone, and so do 0 and -5, so a value without a rule of its own is handled like 3.
TEST(OrderKeyMessage, TypeDecidesTheMembersThatFollow) {
  struct Case {
    int32_t type;
    Bytes members;  // after the type
  };
  for (const Case& c : {Case{1, {}}, Case{2, Cat({{0x01}, Chars("K1")})}, Case{3, {0x01}},
                        Case{0, {0x01}}, Case{-5, {0x01}}}) {
    SCOPED_TRACE(c.type);
    OrderKeyMessage m(OrderKeyMessage::msgtype_t{c.type}, true, "K1");
    const Bytes named = Named(m);
    EXPECT_EQ(Hex(named),
              Hex(Cat({NamedHeader(325), {0x00}, Le32(static_cast<uint32_t>(c.type)), c.members})));
    // A reader keeps what the type does not carry.
    OrderKeyMessage back(OrderKeyMessage::msgtype_t{9}, false, "old");
    // The reader starts with type 9, retail false and key "old". Type 1 leaves both later members
    // alone, so retail stays false there, while the other types bring true. Only type 2 replaces
    // the key.
    ReadNamed(back, named);
    EXPECT_EQ(back.msgtype, c.type);
    EXPECT_EQ(back.retail, c.type != 1);
    EXPECT_EQ(back.key, c.type == 2 ? "K1" : "old");
  }
  // A default notice has type 3 and retail false, so one zero byte follows the type.
  OrderKeyMessage factoryDefault;
  EXPECT_EQ(Hex(Named(factoryDefault)), Hex(Cat({NamedHeader(325), {0x00}, Le32(3), {0x00}})));
}

TEST(OrderFileTypes, ReadingReplacesTheRecords) {
  OrderFileType record;
  record.szTrader = "T1";
  record.stDate = {14, 12, 2026};
  record.stTime = {5, 6, 7, 8};
  record.stIP.s_addr = htonl(0x0A000001);
  record.trnCode = 18230;
  // The record, its date and its time each start with an empty attachment list. The year is
  // compressed, unlike the single bytes before it, and the transaction code comes last.
  const Bytes recordBytes = Cat({{0x00},
                                 {0x00},
                                 {14, 12},
                                 Compressed(int32_t{2026}),
                                 {0x00},
                                 {5, 6, 7, 8},
                                 {0x00, 10, 0, 0, 1},
                                 Chars("T1"),
                                 Le32(18230)});
  EXPECT_EQ(Hex(Nested(record)), Hex(recordBytes));

  OrderFileTypes three;
  three.files = {record, record, record};
  OrderFileTypes back;
  // The target holds five records before a read of three, so leftovers or appended records would
  // give a size other than 3. The stream with a count of 0 further down must empty it.
  back.files.resize(5);
  ReadNamed(back, Named(three));
  ASSERT_EQ(back.files.size(), 3u);
  EXPECT_EQ(back.files[2].szTrader, "T1");
  EXPECT_EQ(back.files[2].stDate.m_year, 2026);

  ReadNamed(back, Cat({NamedHeader(337), {0x00}, {0x00}}));
  EXPECT_TRUE(back.files.empty());
}

TEST(OrderServiceMessages, PlainMembersGoldenBytes) {
  FillSeqReq fill;
  fill.seqNo = 8;
  // memcpy copies the 16 characters without a terminating zero, and all 16 must be written.
  std::memcpy(fill.member, "0123456789ABCDEF", 16);
  EXPECT_EQ(Hex(Named(fill)),
            Hex(Cat({NamedHeader(35), {0x00}, Le32(8), Chars("0123456789ABCDEF")})));

  OrderSrvSyncReq sync;
  sync.sender.s_addr = htonl(0x0A000001);
  sync.PID = 77;
  EXPECT_EQ(Hex(Named(sync)), Hex(Cat({NamedHeader(39), {0x00}, {0x00, 10, 0, 0, 1}, Le32(77)})));

  Integer integer;
  integer.i = -2;
  // -2 goes out in two's complement, as 0xFFFFFFFE.
  EXPECT_EQ(Hex(Named(integer)), Hex(Cat({NamedHeader(43), {0x00}, Le32(0xFFFFFFFE)})));

  Key key;
  std::strcpy(key.ServerKey, "SRV");
  // The eight characters fill LowBound completely with no terminating zero, and the write still
  // stops at the end of the field.
  std::memcpy(key.LowBound, "00000000", 8);
  std::strcpy(key.HighBound, "9");
  const Bytes named = Named(key);
  EXPECT_EQ(Hex(named),
            Hex(Cat({NamedHeader(59), {0x00}, Chars("SRV"), Chars("00000000"), Chars("9")})));
  // A bound longer than its field is refused.
  Key back;
  // The second text has nine characters for the eight bytes of LowBound.
  EXPECT_THROW(
      ReadNamed(back, Cat({NamedHeader(59), {0x00}, Chars("SRV"), Chars("000000000"), Chars("")})),
      kx_stream_ns::StreamUnderflow);
}

}  // namespace
}  // namespace kx_trading_test
