// Aggregated-data messages and opaque data: the members each action carries, the series sent
// under another exchange, the pooled message, the aggregant map and the opaque bytes.
#include "messages/server/kxqap_message.h"

#include <gtest/gtest.h>

#include "messages/server/opaque_data_message.h"
#include "messages/trading/test/wire.h"
#include "stream/class_registry.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::KXQAPAggregant;
using kx_core_ns::KXQAPAggregantMap;
using kx_core_ns::KXQAPMessage;
using kx_core_ns::OpaqueDataMessage;
using kx_core_ns::SeriesID;

// The low half goes first, which matches a little-endian 64-bit number: 0x100000002 becomes 02 00
// 00 00 01 00 00 00.
Bytes Le64(uint64_t v) {
  return Cat({Le32(static_cast<uint32_t>(v)), Le32(static_cast<uint32_t>(v >> 32))});
}

// The leading zero is the aggregant's own empty attachment list. A nested aggregant has no class
// header, so these nine bytes are all it adds to its parent.
Bytes NestedAggregant(uint32_t value, int32_t alg) {
  return Cat({{0x00}, Le32(value), Le32(static_cast<uint32_t>(alg))});
}

// Every optional member gets a nonzero value whatever the action is, so a member that the action
// leaves out shows up as missing bytes and not as zeros. The sequence number needs more than 32
// bits, so a truncated write would be noticed.
KXQAPMessage Message(int32_t action, int32_t subscribe, int32_t resubscribe) {
  KXQAPMessage m(action, subscribe, resubscribe);
  m.requestId = 7;
  m.updates_subject = "UPD";
  m.series.Reset(new SeriesID());
  m.ltp = 99;
  m.kxqap_update.main_kxq = 5;
  m.kxqap_db.Reset(new KXQAPAggregantMap());
  m.kxqap_db.Get()->entries[-2].main_kxq = 8;
  m.kxqap_db.Get()->entries[4].main_kxq = 9;
  m.bEOD = true;
  m.seq = 0x100000002ull;
  return m;
}

// The action code decides two things: whether the subscribe codes follow it, and which aggregate
// part stands between ltp and bEOD. Action 2 adds the subscribe code, and the resubscribe code
// only when subscribe is not 0. Action 3 carries the single update, 4 and 8 carry the map, and 5
// carries neither.
TEST(KXQAPMessage, MembersFollowTheActionAndSubscribeCodes) {
  SeriesID series;
  // The entries follow signed key order, so -2, written as 0xFFFFFFFE, comes before 4. The first
  // byte is the number of entries.
  const Bytes map =
      Cat({{0x02}, Le32(0xFFFFFFFEu), NestedAggregant(8, 0), Le32(4), NestedAggregant(9, 0)});
  struct Case {
    int32_t action, subscribe;
    Bytes codes, carried;
  } const cases[] = {
      {2, 1, Cat({Le32(2), Le32(1), Le32(6)}), {}},
      {2, 0, Cat({Le32(2), Le32(0)}), {}},
      {3, 1, Le32(3), NestedAggregant(5, 0)},
      {4, 1, Le32(4), map},
      {8, 1, Le32(8), map},
      {5, 1, Le32(5), {}},
  };
  for (const Case& c : cases) {
    // The trace number joins both codes: action 2 with subscribe 1 reports 21.
    SCOPED_TRACE(c.action * 10 + c.subscribe);
    // The resubscribe code is 6 in each case, yet its bytes are expected only for action 2 with
    // subscribe 1.
    KXQAPMessage m = Message(c.action, c.subscribe, 6);
    const Bytes named = Cat({NamedHeader(259),
                             {0x00},
                             c.codes,
                             Le32(7),
                             Chars("UPD"),
                             Nested(series),
                             Le32(99),
                             c.carried,
                             {0x01},
                             Le64(0x100000002ull)});
    EXPECT_EQ(Named(m), named);
    ReadNamedEverywhere<KXQAPMessage>(named, [&](KXQAPMessage& back) {
      EXPECT_EQ(back.action_code, c.action);
      EXPECT_EQ(back.ltp, 99u);
      EXPECT_EQ(back.seq, 0x100000002ull);
      if (c.action == 4) {
        // The pointer is asserted first because the next line dereferences it.
        ASSERT_NE(back.kxqap_db.Get(), nullptr);
        EXPECT_EQ(back.kxqap_db.Get()->entries.at(4).main_kxq, 9u);
      }
    });
  }
}

// Writing puts seriesExchId into the series bytes in place of the series' own exchange, and the
// sender's object still holds 3 afterwards. The reader sees 11 in both places.
TEST(KXQAPMessage, SeriesGoesUnderTheRequestedExchangeWithoutChangingTheSendersSeries) {
  KXQAPMessage m = Message(5, 0, 0);
  m.series.Get()->prod.srs_exch_id = 3;
  m.seriesExchId = 11;
  const Bytes named = Named(m);
  EXPECT_EQ(m.series.Get()->prod.srs_exch_id, 3);
  ReadNamedEverywhere<KXQAPMessage>(named, [](KXQAPMessage& back) {
    EXPECT_EQ(back.series.Get()->prod.srs_exch_id, 11);
    EXPECT_EQ(back.seriesExchId, 11);
  });
}

// Releasing a message to the pool resets only part of it. The subscribe codes, the single update
// and the attachments are gone, while the action, request id, subject, price, flag, sequence
// number and map stay. Code that takes a message from the pool must therefore set those itself.
TEST(KXQAPMessage, PooledMessageKeepsWhatClearLeaves) {
  kx_stream_ns::QELFactoryBase* factory = kx_stream_ns::ClassRegistry::Instance().Find(
      kx_stream_ns::VerClsId(KXQAPMessage::kClassCode));
  ASSERT_NE(factory, nullptr);
  auto* m = static_cast<KXQAPMessage*>(factory->Create());
  *m = Message(4, 1, 1);
  // An attachment is added so that the last check can show that the list is dropped on release.
  m->SetAttachment(300, "x");
  factory->Release(m);
  auto* again = static_cast<KXQAPMessage*>(factory->Create());
  // The checks below say something about clearing only if the pool returned this same object, so
  // the test stops here otherwise.
  ASSERT_EQ(again, m);
  EXPECT_EQ(again->action_code, 4);
  EXPECT_EQ(again->subscribe_code, 0);
  EXPECT_EQ(again->resubscribe_code, 0);
  EXPECT_EQ(again->requestId, 7u);
  EXPECT_EQ(again->updates_subject, "UPD");
  EXPECT_EQ(again->ltp, 99u);
  EXPECT_TRUE(again->bEOD);
  EXPECT_EQ(again->seq, 0x100000002ull);
  EXPECT_EQ(again->kxqap_db.Get()->entries.size(), 2u);
  EXPECT_EQ(again->kxqap_update.main_kxq, 0u);
  EXPECT_FALSE(again->HasAttachmentList());
  factory->Release(again);
}

// A class of code 0 is named by its name in the class header.
Bytes NamedAggregant(uint32_t value, int32_t alg) {
  return Cat({{'Q', 'E', 'L', 1},
              Le16(0),
              Chars("KXQAPAggregant"),
              {0x85, 0x3C},
              NestedAggregant(value, alg)});
}

// An aggregant read with alg 5 writes 5 again, while one made afterwards writes 0, so the value is
// not shared between objects.
TEST(KXQAPAggregant, AlgIsKeptPerAggregant) {
  ReadThroughRegistry<KXQAPAggregant>(NamedAggregant(1, 5), [](KXQAPAggregant& read) {
    EXPECT_EQ(read.alg, 5);
    EXPECT_EQ(Named(read), NamedAggregant(1, 5));
    KXQAPAggregant other;
    EXPECT_EQ(Named(other), NamedAggregant(0, 0));
  });
}

TEST(KXQAPAggregantMap, LaterEntryOfOneKeyWins) {
  SeriesID series;
  KXQAPMessage m;
  // With action 4 no subscribe code follows, so the first Le32(0) is the request id. The map's
  // count of 2 counts entries in the stream, not distinct keys: both have key 1, and the value 4
  // replaces 3.
  ReadNamed(m, Cat({NamedHeader(259),
                    {0x00},
                    Le32(4),
                    Le32(0),
                    {0x00},
                    Nested(series),
                    Le32(0),
                    {0x02},
                    Le32(1),
                    NestedAggregant(3, 0),
                    Le32(1),
                    NestedAggregant(4, 0),
                    {0x00},
                    Le64(0)}));
  ASSERT_EQ(m.kxqap_db.Get()->entries.size(), 1u);
  EXPECT_EQ(m.kxqap_db.Get()->entries.at(1).main_kxq, 4u);
}

TEST(OpaqueDataMessage, OpaqueBytesTravelInTheFastFormOnly) {
  kx_core_ns::Header plain;
  plain.trnCode = 9;
  const Bytes header = Fast(plain);
  const Bytes opaque = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The fast form puts a 16-bit length and then the opaque bytes behind the ordinary header.
  Bytes fast = Cat({header, Le16(10), opaque});
  // Bytes 4 and 5 hold the class code, low byte first. The plain header wrote its own code there,
  // so it is replaced by 513, which is 0x0201: first 0x01, then 0x02.
  fast[4] = 513 & 0xFF;
  fast[5] = 513 >> 8;
  OpaqueDataMessage received;
  ReadFast(received, fast);
  EXPECT_EQ(received.trnCode, 9);
  EXPECT_EQ(received.OpaqueBytes(), opaque);
  EXPECT_EQ(Fast(received), fast);

  // The first 8 bytes of the named form are the class header, which differs between the two
  // classes. The remaining header members must match, and no opaque bytes follow them.
  const Bytes headerNamed = Named(plain);
  EXPECT_EQ(Named(received),
            Cat({NamedHeader(513), Bytes(headerNamed.begin() + 8, headerNamed.end())}));
}

}  // namespace
}  // namespace kx_trading_test
