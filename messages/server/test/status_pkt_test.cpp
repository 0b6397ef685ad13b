// Status packets: golden bytes of both forms, the flag and nested-packet attachments that never
// stay on the object, lists that end early or nest too deep, and the packet list's defaults.
#include "messages/server/status_pkt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "messages/trading/test/wire.h"
#include "stream/class_registry.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::SAR_StatusPKT;
using kx_core_ns::StatusPKT;

// The named members of a packet whose fields are all zero: 13 values, two of them addresses.
Bytes ZeroMembers() { return Cat({Zeros(32), {0x00}, Zeros(4), Zeros(12), {0x00}, Zeros(4)}); }

// Attachment 137 holding the flags as the stream of one 32-bit member "value".
Bytes FlagsEntry(uint32_t flags) { return Entry(137, Cat({{'Q', 'E', 'L', 1}, Le32(flags)})); }

StatusPKT Filled(uint32_t seed) {
  StatusPKT p;
  p.status = 19;
  p.clnt_status = 6;
  p.serverCode = 7;
  p.iCltCode = 3;
  p.updateCounter = 1000 + seed;
  p.exchange = 12;
  p.priority = 5;
  p.load = 0xDEADBEEF;
  p.cltAddr.s_addr = htonl(0x0A000001);
  p.seq = seed;
  p.pid = 4242;
  p.connectionId = 9;
  p.srvAddr.s_addr = htonl(0x0A000002);
  p.statusFlags = 8;
  p.reserved[7] = 0x77;
  return p;
}

void ExpectSame(const StatusPKT& a, const StatusPKT& b, bool withReserved) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.clnt_status, b.clnt_status);
  EXPECT_EQ(a.serverCode, b.serverCode);
  EXPECT_EQ(a.iCltCode, b.iCltCode);
  EXPECT_EQ(a.updateCounter, b.updateCounter);
  EXPECT_EQ(a.exchange, b.exchange);
  EXPECT_EQ(a.priority, b.priority);
  EXPECT_EQ(a.load, b.load);
  EXPECT_EQ(a.cltAddr.s_addr, b.cltAddr.s_addr);
  EXPECT_EQ(a.seq, b.seq);
  EXPECT_EQ(a.pid, b.pid);
  EXPECT_EQ(a.connectionId, b.connectionId);
  EXPECT_EQ(a.srvAddr.s_addr, b.srvAddr.s_addr);
  EXPECT_EQ(a.statusFlags, b.statusFlags);
  if (withReserved) {
    EXPECT_EQ(a.reserved[7], b.reserved[7]);
  }
  ASSERT_EQ(a.nestedPackets.size(), b.nestedPackets.size());
  // Nested packets travel in their named form on both paths: no reserved bytes there.
  for (size_t i = 0; i < a.nestedPackets.size(); ++i)
    ExpectSame(a.nestedPackets[i], b.nestedPackets[i], false);
}

TEST(StatusPKT, DefaultPacketGoldenBytesAndNoAttachmentLeftBehind) {
  StatusPKT p;
  const Bytes named = Named(p);
  EXPECT_EQ(named, Cat({NamedHeader(75), {0x01}, FlagsEntry(0), ZeroMembers()}));
  EXPECT_FALSE(p.HasAttachmentList());  // 137 is gone after the write

  const Bytes fast = Fast(p);
  EXPECT_EQ(fast, Cat({FastHeader(75), Le16(0), Le16(64), Zeros(64)}));

  ReadNamedEverywhere<StatusPKT>(named, [](StatusPKT& back) {
    EXPECT_EQ(back.statusFlags, 0u);
    EXPECT_TRUE(back.nestedPackets.empty());
    EXPECT_FALSE(back.HasAttachmentList());
  });
}

TEST(StatusPKT, FlagsAndNestedPacketsRoundTripInBothForms) {
  StatusPKT p = Filled(1);
  p.nestedPackets = {Filled(2), Filled(3)};
  p.nestedPackets[1].nestedPackets = {Filled(4)};
  p.SetAttachment(300, "kept");

  const Bytes named = Named(p);
  std::string value;
  EXPECT_FALSE(p.GetAttachment(137, value));
  EXPECT_FALSE(p.GetAttachment(250, value));
  EXPECT_EQ(p.AttachmentCount(), 1u);
  ReadNamedEverywhere<StatusPKT>(named, [&](StatusPKT& back) {
    ExpectSame(back, p, false);  // the reserved bytes are no named member
    EXPECT_EQ(back.AttachmentCount(), 1u);
    EXPECT_TRUE(back.GetAttachment(300, value));
  });

  StatusPKT fast;
  ReadFast(fast, Fast(p));
  ExpectSame(fast, p, true);
  EXPECT_EQ(fast.AttachmentCount(), 1u);
  EXPECT_EQ(p.AttachmentCount(), 1u);

  // The flags travel in the fast block, never as attachment 137 there.
  StatusPKT flagsOnly;
  flagsOnly.statusFlags = 8;
  EXPECT_EQ(Fast(flagsOnly),
            Cat({FastHeader(75), Le16(0), Le16(64), Zeros(52), Le32(8), Zeros(8)}));
}

TEST(StatusPKT, OlderPeerWithoutFlagsAndListsThatEndEarly) {
  // An older peer sends no attachment 137: a fresh packet reads 0, a used one keeps its flags.
  const Bytes older = Cat({NamedHeader(75), {0x00}, ZeroMembers()});
  StatusPKT fresh;
  ReadNamed(fresh, older);
  EXPECT_EQ(fresh.statusFlags, 0u);
  StatusPKT used;
  used.statusFlags = 8;
  ReadNamed(used, older);
  EXPECT_EQ(used.statusFlags, 8u);

  // A nested list cut inside its second packet keeps the first and the message reads on.
  std::vector<StatusPKT> list = {Filled(2), Filled(3)};
  list[1].nestedPackets = {Filled(4)};
  const std::string encoded = CoreClass::EncodeValue(list);
  StatusPKT withCut = Filled(1);
  withCut.SetAttachment(250, encoded.substr(0, encoded.size() - 6));
  StatusPKT back;
  ReadNamed(back, Named(withCut));
  EXPECT_EQ(back.seq, 1u);
  ASSERT_EQ(back.nestedPackets.size(), 2u);
  EXPECT_EQ(back.nestedPackets[0].seq, 2u);
  EXPECT_EQ(back.nestedPackets[1].updateCounter, 1003u);
  EXPECT_FALSE(back.HasAttachmentList());
  // The packet read in part keeps none of the attachments it had read.
  EXPECT_FALSE(back.nestedPackets[1].HasAttachmentList());
}

TEST(StatusPKT, NestingDeeperThanTheBoundIsDroppedNotFollowed) {
  StatusPKT p;
  StatusPKT* level = &p;
  for (int i = 0; i < 200; ++i) {
    level->nestedPackets.resize(1);
    level = &level->nestedPackets[0];
  }
  level->seq = 99;
  StatusPKT back;
  ReadNamed(back, Named(p));
  int depth = 0;
  for (const StatusPKT* at = &back; !at->nestedPackets.empty(); at = &at->nestedPackets[0]) ++depth;
  EXPECT_GT(depth, 32);
  EXPECT_LE(depth, 65);
}

TEST(SAR_StatusPKT, FactoryListWritesItsTwentyDefaultPackets) {
  kx_stream_ns::Streamable* created = kx_stream_ns::CreateStreamable(kx_stream_ns::VerClsId(119));
  auto* list = dynamic_cast<SAR_StatusPKT*>(created);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetSize(), 20u);
  EXPECT_FALSE(list->IsAllocated());
  const Bytes named = Named(*list);
  Bytes packets;
  for (int i = 0; i < 20; ++i) packets = Cat({packets, {0x01}, FlagsEntry(0), ZeroMembers()});
  EXPECT_EQ(named, Cat({NamedHeader(119), {20, 20}, packets}));
  kx_stream_ns::DestroyStreamable(created);

  SAR_StatusPKT filled(2);
  filled.GetArray()[1] = Filled(5);
  filled.GetArray()[1].nestedPackets = {Filled(6)};
  ReadNamedEverywhere<SAR_StatusPKT>(Named(filled), [&](SAR_StatusPKT& back) {
    ASSERT_EQ(back.GetSize(), 2u);
    ExpectSame(back.GetArray()[1], filled.GetArray()[1], false);
  });
}

}  // namespace
}  // namespace kx_trading_test
