/*
 * Pins the bytes of three small routing and session messages in both forms and checks how their
 * readers treat unusual input. That covers attachments the class does not know, a block longer
 * than expected, repeated keys, and a count larger than the data. The table tests also fix the
 * order in which entries are written and the largest table the fast form accepts.
 */
#include "messages/trading/identity_routing_table.h"

#include <gtest/gtest.h>

#include "messages/trading/session_id.h"
#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::SessionId;
using kx_orders_and_fills_ns::DownloadRoutingIdentity;
using kx_orders_and_fills_ns::IdentityMap;
using kx_orders_and_fills_ns::IdentityRoutingTable;

TEST(SessionId, GoldenBytesAndBlockOnlyBytes) {
  SessionId id;
  EXPECT_EQ(Named(id), Cat({NamedHeader(495), {0x00}, Le32(0), Le32(0)}));
  // The fast block is 12 bytes, while the named form writes only the two ids, 8 bytes; m_blockOnly
  // lies in the part that is not named.
  EXPECT_EQ(Fast(id), Cat({FastHeader(495), Le16(0), Le16(12), Zeros(12)}));

  id.m_previousSessionId = -2;
  id.m_currentSessionId = 70000;
  id.m_blockOnly[0] = 9;
  const Bytes named = Named(id);
  EXPECT_EQ(named, Cat({NamedHeader(495), {0x00}, Le32(0xFFFFFFFE), Le32(70000)}));
  ReadNamedEverywhere<SessionId>(named, [](SessionId& back) {
    EXPECT_EQ(back.m_previousSessionId, -2);
    EXPECT_EQ(back.m_currentSessionId, 70000);
    EXPECT_EQ(back.m_blockOnly[0], 0);  // never named
  });
  SessionId fast;
  ReadFast(fast, Fast(id));
  EXPECT_EQ(fast.m_currentSessionId, 70000);
  EXPECT_EQ(fast.m_blockOnly[0], 9);
}

TEST(DownloadRoutingIdentity, GoldenBytesAndSendersAttachmentsDropped) {
  DownloadRoutingIdentity id;
  id.m_routingIdentity = 0x01020304;
  EXPECT_EQ(Named(id), Cat({NamedHeader(537), {0x00}, Le32(0x01020304)}));
  // The block length is 0 here: the identity is written after the block and not inside it.
  EXPECT_EQ(Fast(id), Cat({FastHeader(537), Le16(0), Le16(0), Le32(0x01020304)}));

  // Attachments 5 and 6 have no field to go to. They must be skipped by their lengths so that the
  // reader still finds 77 behind them.
  const Bytes named =
      Cat({NamedHeader(537), {0x02}, Entry(5, Text("x")), Entry(6, Text("")), Le32(77)});
  ReadNamedEverywhere<DownloadRoutingIdentity>(
      named, [](DownloadRoutingIdentity& back) { EXPECT_EQ(back.m_routingIdentity, 77u); });
  ReadThroughRegistry<DownloadRoutingIdentity>(
      named, [](DownloadRoutingIdentity& back) { EXPECT_EQ(back.m_routingIdentity, 77u); });

  DownloadRoutingIdentity fast;
  // The bytes hold one attachment, number 5 with the 2 bytes "ab", and then a block of 3 bytes
  // where the class itself writes none. The extra bytes are kept in Extension(), and 78 is read
  // after them.
  ReadFast(
      fast,
      Cat({FastHeader(537), Le16(1), Le16(5), Le16(2), Text("ab"), Le16(3), {1, 2, 3}, Le32(78)}));
  EXPECT_EQ(fast.m_routingIdentity, 78u);
  EXPECT_EQ(fast.Extension(), (Bytes{1, 2, 3}));
}

TEST(IdentityRoutingTable, GoldenBytesInKeyOrder) {
  IdentityRoutingTable table;
  // The first zero byte is the attachment count, the second the number of entries.
  EXPECT_EQ(Named(table), Cat({NamedHeader(535), {0x00, 0x00}}));
  EXPECT_EQ(Fast(table), Cat({FastHeader(535), Le16(0), Le16(0), Le16(0)}));

  // The keys are given out of order and must be written ascending as unsigned values: 3, 7,
  // 0xFFFFFFFF. Taken as signed, the last would be -1 and come first.
  table.m_identityContainer = {{7, 1}, {3, 9}, {0xFFFFFFFF, 5}};
  const Bytes named = Cat({NamedHeader(535),
                           {0x00, 0x03},
                           Le32(3),
                           Le32(9),
                           Le32(7),
                           Le32(1),
                           Le32(0xFFFFFFFF),
                           Le32(5)});
  EXPECT_EQ(Named(table), named);
  ReadNamedEverywhere<IdentityRoutingTable>(named, [&](IdentityRoutingTable& back) {
    EXPECT_EQ(back.m_identityContainer, table.m_identityContainer);
  });
  const Bytes fast = Cat({FastHeader(535), Le16(0), Le16(0), Le16(3), Le32(3), Le32(9), Le32(7),
                          Le32(1), Le32(0xFFFFFFFF), Le32(5)});
  EXPECT_EQ(Fast(table), fast);
  IdentityRoutingTable back;
  // The entry already present must be gone after the read, because reading replaces the table and
  // does not add to it.
  back.m_identityContainer = {{1, 1}};
  ReadFast(back, fast);
  EXPECT_EQ(back.m_identityContainer, table.m_identityContainer);
}

TEST(IdentityRoutingTable, ReadingReplacesRepeatsAndStopsShort) {
  IdentityRoutingTable table;
  table.m_identityContainer = {{1, 1}, {2, 2}};
  ReadNamed(table, Cat({NamedHeader(535), {0x00, 0x00}}));
  EXPECT_TRUE(table.m_identityContainer.empty());

  // Two entries are announced, both with key 7. The later value 2 wins and the table ends up with
  // one entry.
  ReadNamed(table, Cat({NamedHeader(535), {0x00, 0x02}, Le32(7), Le32(1), Le32(7), Le32(2)}));
  EXPECT_EQ(table.m_identityContainer, (IdentityMap{{7, 2}}));

  // A count of a million over two entries: those read stay, then the stream runs out.
  const Bytes shortStream =
      Cat({NamedHeader(535), {0x00}, Compressed(uint32_t{1000000}), Le32(4), Le32(5), Le32(6)});
  // The data holds one whole pair, 4 with 5, and then key 6 without a value, which is where the
  // read fails. A caller that catches the exception is left with a partly filled table.
  IdentityRoutingTable partial;
  EXPECT_THROW(ReadNamed(partial, shortStream), kx_stream_ns::StreamUnderflow);
  EXPECT_EQ(partial.m_identityContainer.at(4), 5u);
}

TEST(IdentityRoutingTable, FastFormRefusesMoreThan65535Entries) {
  IdentityRoutingTable table;
  // 65536 entries are one too many for the 16-bit count. Erasing one leaves 65535, the largest
  // size that fits, and that table must make the whole trip.
  for (uint32_t i = 0; i < 65536; ++i) table.m_identityContainer[i] = i;
  EXPECT_THROW(Fast(table), kx_stream_ns::StreamOverflow);
  table.m_identityContainer.erase(0);
  IdentityRoutingTable back;
  ReadFast(back, Fast(table));
  EXPECT_EQ(back.m_identityContainer.size(), 65535u);
}

}  // namespace
}  // namespace kx_trading_test
