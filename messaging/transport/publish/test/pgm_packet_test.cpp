// PGM ODATA headers, their checksum and the senders' token bucket and interface collection.
#include "messaging/transport/publish/pgm_packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "messaging/transport/pool/test/pool_fixture.h"
#include "messaging/transport/publish/pgm_sender.h"
#include "messaging/transport/publish/pgm_sender_collection.h"
#include "messaging/transport/sys/net_address.h"
#include "messaging/transport/sys/test/captured_log.h"

namespace kxm::pgm {
namespace {

using kx_smq_ns::test::Params;
using kx_smq_ns::test::TestPool;
using kxm::message::MessageHeader;
using kxm::sys::testing::CapturedLog;

// The one's-complement sum of a packet (header and TSDU) with its stored checksum: 0xFFFF when
// the checksum is right.
uint16_t SumWithStoredChecksum(const uint8_t* packet, uint32_t length) {
  // Words are added in memory order, without a byte swap: a one's-complement sum is the same in
  // either order up to a swap of its bytes, and 0xFFFF reads alike both ways. Carries are folded
  // back, so 0x1FFFE becomes 0xFFFF.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < length; i += 2) {
    uint16_t word = 0;
    // The last word of an odd length takes one byte; the zeroed word supplies its padding.
    std::memcpy(&word, packet + i, i + 1 < length ? 2 : 1);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

class PGMBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p.pool);
    ASSERT_TRUE(kxm::message::StampMessageBlock(p.pool, block));
    header = MessageHeader::Of(block);
  }
  // A PGM area at `payload` followed by `data` bytes of a pattern.
  void Fill(uint32_t payload, uint32_t data) {
    header.Set(kxm::message::msghdr::kPayloadOffset, payload);
    // The used length counts from the start of the block, not from the payload: 200 + 24 + 1000 =
    // 1224.
    header.Set(kxm::message::msghdr::kUsedLength, payload + kODataHeaderSize + data);
    for (uint32_t i = 0; i < data; ++i)
      *header.At(payload + kODataHeaderSize + i) = uint8_t(i * 7 + 3);
  }

  TestPool p{"pgm", Params(8, 64, 16, 4096, 1, true)};
  kx_smq_ns::sIPCMessagePtr block;
  MessageHeader header;
  PGMStreamIdentity identity{{1, 2, 3, 4, 5, 6}, 7000, 5301};
};

TEST_F(PGMBlockTest, ODataHeaderCarriesTheStreamAndAChecksumThatSumsToAllOnes) {
  Fill(200, 1000);  // length 1224: TSDU 1000, a 1024-byte packet
  ASSERT_TRUE(WritePGMODataHeader(header, identity, 0x01020304, 0x0A0B0C0D));
  const uint8_t* pkt = header.At(200);
  EXPECT_EQ(PGMPacketLength(header), 1024u);
  // Network byte order: ports 7000 (0x1B58) and 5301 (0x14B5), type 4, the six identity bytes, the
  // data length 1000 (0x03E8), sequence and trailing edge. The checksum bytes are copied from the
  // packet itself and checked by the sum below.
  const uint8_t expected[24] = {0x1B, 0x58, 0x14, 0xB5, 4, 0, pkt[6], pkt[7], 1,    2,    3,   4, 5,
                                6,    0x03, 0xE8, 1,    2, 3, 4,      0x0A,   0x0B, 0x0C, 0x0D};
  EXPECT_EQ(std::vector<uint8_t>(pkt, pkt + 24), std::vector<uint8_t>(expected, expected + 24));
  EXPECT_EQ(SumWithStoredChecksum(pkt, 1024), 0xFFFF);
}

TEST_F(PGMBlockTest, OddTsduSumsItsLastByteAsTheFirstByteOfAPaddedWord) {
  Fill(476, 3);
  ASSERT_TRUE(WritePGMODataHeader(header, identity, 1, 0));
  uint8_t* pkt = header.At(476);
  EXPECT_EQ(SumWithStoredChecksum(pkt, 27), 0xFFFF);
  // Changing only the odd last byte by one changes the checksum by one in that byte's position.
  uint16_t before;
  std::memcpy(&before, pkt + 6, 2);
  pkt[26] += 1;
  // PGMChecksum gets no length, so it must find the 27 bytes through the header, and it leaves the
  // stored checksum out of the sum.
  const uint16_t after = PGMChecksum(pkt);
  uint8_t b[2], a[2];
  std::memcpy(b, &before, 2);
  std::memcpy(a, &after, 2);
  EXPECT_EQ(b[1], a[1]);
  // Offset 26 is even, so the byte is the first of its word. The stored bytes go from AE D8 to AD
  // D8: the sum rises by one there and its complement falls by one.
  EXPECT_EQ(uint8_t(b[0] - 1), a[0]);
}

TEST_F(PGMBlockTest, BlocksWithoutAPgmAreaAreRefusedAndLogged) {
  CapturedLog log;
  header.Set(kxm::message::msghdr::kPayloadOffset, 0);
  EXPECT_FALSE(WritePGMODataHeader(header, identity, 1, 0));
  header.Set(kxm::message::msghdr::kPayloadOffset, 476);
  header.Set(kxm::message::msghdr::kUsedLength, 476 + 10);  // shorter than a header
  EXPECT_FALSE(WritePGMODataHeader(header, identity, 1, 0));
  // The payload offset of 476 is still set, so only the end beyond the block's capacity is wrong.
  // This state also serves the SendMessage call below.
  header.Set(kxm::message::msghdr::kUsedLength, header.Capacity() + 1);
  EXPECT_FALSE(WritePGMODataHeader(header, identity, 1, 0));
  cPGMSender sender(kxm::net::Address(0x7F000001, 0), PGMClientSettings{});
  uint32_t length = 0;
  EXPECT_FALSE(sender.SendMessage(header, kxm::net::Address(0xEF000001, 0), length));
  EXPECT_EQ(log.ids(), (std::vector<uint32_t>{10118237, 10118237, 10118237, 10118238}));
}

TEST(PGMChecksum, HeaderLengthFollowsThePacketType) {
  struct Case {
    uint8_t type;
    uint32_t length;
  };
  // 0 marks a type without a known header length; 2 and 0x21 are such types.
  for (const Case c : {Case{0, 36}, Case{8, 36}, Case{9, 36}, Case{10, 36}, Case{4, 24},
                       Case{5, 24}, Case{2, 0}, Case{0x21, 0}})
    EXPECT_EQ(PGMHeaderLength(c.type), c.length) << int(c.type);
}

TEST(PGMTokenBucket, CapacityAndRefillFollowRateAndScale) {
  struct Case {
    uint32_t rate, scale, capacity, refill;
  };
  // Capacity is rate x 131072 / scale and the refill per millisecond rate x 131072 / 1000, both
  // cut to whole bytes: 300 gives 39321600 and 39321, and scale 10 divides only the capacity. With
  // scale 1000 the two are equal.
  for (const Case c : {Case{300, 1, 39321600, 39321}, Case{300, 10, 3932160, 39321},
                       Case{1, 1000, 131, 131}, Case{300, 0, 39321600, 39321},  // scale held to 1
                       Case{300, 5000, 39321, 39321}})                          // and to 1000
  {
    cPGMSender sender(kxm::net::Address(0x7F000001, 0),
                      PGMClientSettings{true, c.rate, c.scale, 0});
    EXPECT_EQ(sender.BucketCapacity(), c.capacity) << c.rate << "/" << c.scale;
    EXPECT_EQ(sender.RefillRate(), c.refill) << c.rate << "/" << c.scale;
    EXPECT_EQ(sender.Tokens(), c.capacity);
    EXPECT_FALSE(sender.ShapingOff());
  }
}

TEST(PGMTokenBucket, APacketLargerThanTheBucketGoesOnceTheBucketIsFull) {
  // 131 bytes of bucket and a 1024-byte packet: it must not wait for ever.
  cPGMSender sender(kxm::net::Address(0x7F000001, 0), PGMClientSettings{true, 1, 1000, 0});
  std::vector<uint8_t> packet(1024, 0);
  const kxm::net::Address group(0xEF010203, 0);
  // Each pass needs the bucket full again, about 1 ms at 131 bytes per millisecond, and then
  // empties it; the count stops at 0 although 1024 bytes exceed the 131 held.
  for (int i = 0; i < 3; ++i) {
    (void)sender.SendShaped(packet.data(), 1024,
                            group);  // the send itself may fail without a socket
    EXPECT_EQ(sender.Tokens(), 0u);
  }
}

TEST(PGMTokenBucket, AnEmptiedBucketHoldsTheNextPacketUntilRefilled) {
  // 131072 bytes refilled at 131 bytes per millisecond: 1310 bytes need at least 10 ms.
  cPGMSender sender(kxm::net::Address(0x7F000001, 0), PGMClientSettings{true, 1, 1, 0});
  // Exactly one full bucket, so it goes at once and leaves nothing for the 1310 bytes that follow.
  std::vector<uint8_t> packet(131072, 0);
  const kxm::net::Address group(0xEF010203, 0);
  // Measured from before the first packet: however long its send takes, the two together ask for
  // 1310 bytes more than a full bucket holds.
  const auto start = std::chrono::steady_clock::now();
  (void)sender.SendShaped(packet.data(), 131072, group);
  (void)sender.SendShaped(packet.data(), 1310, group);
  // One millisecond under the 10 computed, which allows for rounding of time; only a lower bound,
  // so a slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9));
}

TEST(PGMSenderCollection, LoopbackAndForeignInterfacesGetNoSender) {
  CapturedLog log;
  cPGMSenderCollection senders;
  EXPECT_EQ(senders.GetSender(kxm::net::Address(0x7F000001, 0)), nullptr);
  EXPECT_EQ(senders.GetSender(kxm::net::Address(0xC0000201, 0)), nullptr);  // 192.0.2.1
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].id, 10118235u);
  EXPECT_EQ(log.lines()[1].id, 10118236u);
  EXPECT_EQ(log.lines()[1].text,
            "cPGMSenderCollection was asked for a PGMSender on non-local interface with IP "
            "192.0.2.1");
  EXPECT_EQ(senders.Size(), 0u);
}

TEST(PGMSenderCollection, ThreadsAskingForANewInterfaceAtOnceShareOneSender) {
  std::vector<uint32_t> ips;
  kxm::net::getIPs(ips);
  if (ips.empty() || ips.front() == 0x7F000001) GTEST_SKIP() << "no interface besides loopback";
  {
    // Tried in its own block, so that the probe is gone before the threads start. Without it, a
    // null sender for lack of rights would look like a failure of the sharing.
    kxm::net::MulticastSocket probe;
    if (!probe.Create(kxm::net::Address(ips.front(), 0), 64, true, false))
      GTEST_SKIP() << "raw IPv4 sockets of protocol 113 need root or CAP_NET_RAW";
  }
  cPGMSenderCollection senders;
  // Sized before the threads start: each writes its own element and the vector never reallocates,
  // so no lock is needed.
  std::vector<std::shared_ptr<cPGMSender>> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back(
        [&, iface = kxm::net::Address(ips.front(), 0)] { g = senders.GetSender(iface); });
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Equal pointers alone would not reveal a second sender left in the collection; the size does.
  EXPECT_EQ(senders.Size(), 1u);
}

}  // namespace
}  // namespace kxm::pgm
