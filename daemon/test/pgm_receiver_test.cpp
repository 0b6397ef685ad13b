// The multicast receive path with crafted datagrams: checks, sequence tracking, reassembly into
// pool blocks and what reaches delivery.
#include "daemon/pgm_receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/test/pgm_wire.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/test/pool_fixture.h"

namespace kxmd {
namespace {

using kx_smq_ns::sIPCMessagePtr;
using kx_smq_ns::test::Params;
using kx_smq_ns::test::TestPool;
using Verdict = PgmReceiver::Verdict;
using namespace kxmd::test;

constexpr uint32_t kOwnAddress = 0x0A000001;   // 10.0.0.1
constexpr uint32_t kPeerAddress = 0x0A000002;  // 10.0.0.2

struct Received {
  cSubject subject;
  Bytes data;
  uint32_t blocks = 0;
};

class PgmReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p.pool);
    freeAtStart = FreeBuffers();
    Make({});
  }

  void Make(std::vector<std::pair<uint32_t, uint32_t>> allow) {
    PgmReceiveSettings settings;
    settings.m_ownAddress = kOwnAddress;
    settings.m_group = 0xEFC00001;
    std::memcpy(settings.m_ownGsi, ownGsi, 6);
    settings.m_inboxAddress = htonl(kOwnAddress);
    settings.m_allow = std::move(allow);
    receiver = std::make_unique<PgmReceiver>(
        p.pool, settings,
        [this](sIPCMessagePtr& message) {
          Received r;
          EXPECT_TRUE(kxm::message::ReadFrameSubject(MessageHeader::Of(message), r.subject));
          kxm::message::cStreamingDataBufferReader reader(message);
          r.data.resize(reader.Remaining());
          EXPECT_EQ(reader.Read(r.data.data(), r.data.size()), r.data.size());
          for (const uint8_t* b = message.Buffer().Address(); b != nullptr; ++r.blocks) {
            const uint32_t next = kxm::message::BlockLink::NextBuffer(b);
            b = next == kx_smq_ns::kNoHandle ? nullptr : p.pool->GetBufferAddress(next).Address();
          }
          received.push_back(r);
          message.Release();
          return true;
        },
        [this](const cSubject& subject) { dropped.push_back(subject.Name()); });
  }

  uint32_t FreeBuffers() const { return kx_smq_ns::lists::Count(p.pool->Bank0().FreeBufferList()); }

  // The datagrams of one message on the peer's stream.
  std::vector<Bytes> Message(const cSubject& subject, const Bytes& data, uint32_t sequence,
                             uint32_t mtu = 1460, const cSubject* reply = nullptr) {
    sIPCMessagePtr msg;
    EXPECT_TRUE(WriteMessage(p.pool, msg, subject, data, mtu, reply));
    std::vector<Bytes> out = Packets(msg, peer, sequence, kPeerAddress);
    msg.Release();
    return out;
  }

  Verdict Feed(const Bytes& d) { return receiver->HandleDatagram(d.data(), d.size()); }

  TestPool p{"pgmrx", Params(8, 256, 128, 2048, 1, true)};
  uint32_t freeAtStart = 0;
  uint8_t ownGsi[6] = {10, 0, 0, 1, 0x12, 0x34};
  kxm::pgm::PGMStreamIdentity peer{{10, 0, 0, 2, 0x56, 0x78}, 4100, 21};
  std::unique_ptr<PgmReceiver> receiver;
  std::vector<Received> received;
  std::vector<std::string> dropped;  // subjects told of a gap
};

TEST_F(PgmReceiverTest, MultiBlockMessageIsReassembledIntoPoolBlocksAndDelivered) {
  const Bytes data = Pattern(2500);
  const std::vector<Bytes> packets = Message(Named("KX.PRICES.A", 21), data, 100, 600);
  ASSERT_GE(packets.size(), 5u);
  for (size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_EQ(Feed(packets[i]), Verdict::kAccepted);
  EXPECT_EQ(Feed(packets.back()), Verdict::kDelivered);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_STREQ(received[0].subject.Name(), "KX.PRICES.A");
  EXPECT_EQ(received[0].subject.Service(), 21);  // from the destination port
  EXPECT_EQ(received[0].data, data);
  EXPECT_EQ(received[0].blocks, packets.size());
  // A one-block message right behind it on the same stream.
  EXPECT_EQ(Feed(Message(Named("KX.B", 21), Pattern(10), 100 + packets.size())[0]),
            Verdict::kDelivered);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].data, Pattern(10));
  EXPECT_EQ(FreeBuffers(), freeAtStart);  // every block went back
}

TEST_F(PgmReceiverTest, MalformedForeignAndOwnPacketsAreCountedAndNeverDelivered) {
  const Bytes good = Message(Named("KX.A", 21), Pattern(40), 7)[0];
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    Verdict verdict;
  };
  auto setTotal = [](Bytes& d) {
    const uint16_t total = htons(static_cast<uint16_t>(d.size()));
    std::memcpy(&d[2], &total, 2);
  };
  const Case cases[] = {
      // Frame faults first: they pass the packet checks and take their place in the stream.
      {"bad frame magic", [](Bytes& d) { d[20 + 24] = 'X', Reseal(d); }, Verdict::kMalformed},
      {"unknown frame flag", [](Bytes& d) { d[20 + 24 + 7] |= 1, Reseal(d); }, Verdict::kMalformed},
      {"subject without its NUL",
       [](Bytes& d) { std::memset(&d[20 + 24 + 12], 'A', d.size() - 56), Reseal(d); },
       Verdict::kMalformed},
      {"data length below the data present",
       [](Bytes& d) { d[20 + 24 + 12 + 5 + 3] = 39, Reseal(d); }, Verdict::kMalformed},
      {"data length above the limit", [](Bytes& d) { d[20 + 24 + 12 + 5 + 1] = 0x80, Reseal(d); },
       Verdict::kMalformed},
      {"flipped data byte", [](Bytes& d) { d.back() ^= 1; }, Verdict::kBadChecksum},
      {"short IP header", [](Bytes& d) { d.resize(12); }, Verdict::kMalformed},
      {"IP length beyond datagram", [](Bytes& d) { d.pop_back(); }, Verdict::kMalformed},
      {"IP header length beyond datagram",
       [&](Bytes& d) {
         d.resize(30);
         d[0] = 0x4F;
         setTotal(d);
       },
       Verdict::kMalformed},
      {"not IPv4", [](Bytes& d) { d[0] = 0x65; }, Verdict::kMalformed},
      {"not protocol 113", [](Bytes& d) { d[9] = 17; }, Verdict::kMalformed},
      {"shorter than an ODATA header",
       [&](Bytes& d) {
         d.resize(20 + 23);
         setTotal(d);
       },
       Verdict::kMalformed},
      {"truncated TSDU",
       [&](Bytes& d) {
         d.pop_back();
         setTotal(d);
       },
       Verdict::kMalformed},
      {"PGM options", [](Bytes& d) { d[20 + 5] = 1, Reseal(d); }, Verdict::kMalformed},
      {"a NAK", [](Bytes& d) { d[20 + 4] = 8, Reseal(d); }, Verdict::kIgnored},
      {"own source address",
       [](Bytes& d) {
         const uint32_t own = htonl(kOwnAddress);
         std::memcpy(&d[12], &own, 4);
       },
       Verdict::kOwn},
      {"sent to another address",
       [](Bytes& d) {
         const uint32_t other = htonl(0xEFC00002);
         std::memcpy(&d[16], &other, 4);
       },
       Verdict::kForeign},
      {"own global source id", [&](Bytes& d) { std::memcpy(&d[20 + 8], ownGsi, 6), Reseal(d); },
       Verdict::kOwn},
  };
  EXPECT_EQ(Feed(good), Verdict::kDelivered);
  uint32_t sequence = 8;
  for (const Case& c : cases) {
    Bytes d = good;
    const uint32_t number = htonl(sequence++);
    std::memcpy(&d[20 + kxm::pgm::odata::kSequence], &number, 4);
    Reseal(d);
    c.change(d);
    EXPECT_EQ(Feed(d), c.verdict) << c.what;
  }
  EXPECT_EQ(received.size(), 1u);
  const PgmReceiver::Counts counts = receiver->GetCounts();
  EXPECT_EQ(counts.received, std::size(cases) + 1);
  EXPECT_EQ(counts.badChecksum, 1u);
  EXPECT_EQ(counts.own, 2u);
  EXPECT_EQ(counts.delivered, 1u);
  // The stream goes on behind what was refused.
  EXPECT_EQ(Feed(Message(Named("KX.A", 21), Pattern(3), sequence)[0]), Verdict::kDelivered);
  EXPECT_EQ(received.size(), 2u);
  EXPECT_EQ(FreeBuffers(), freeAtStart);
}

TEST_F(PgmReceiverTest, AllowListAcceptsOnlyItsSourceNetworks) {
  Make({{0x0A000000, 0xFFFFFF00}});  // 10.0.0.0/24
  const cSubject subject = Named("KX.A", 21);
  EXPECT_EQ(Feed(Message(subject, Pattern(5), 1)[0]), Verdict::kDelivered);
  sIPCMessagePtr msg;
  ASSERT_TRUE(WriteMessage(p.pool, msg, subject, Pattern(5)));
  const Bytes stranger = Packets(msg, peer, 2, 0x0A000102)[0];  // 10.0.1.2
  msg.Release();
  EXPECT_EQ(Feed(stranger), Verdict::kForeign);
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(PgmReceiverTest, GapDropsThePartialMessageAndDuplicatesAreDroppedOnce) {
  const cSubject subject = Named("KX.A", 21);
  const std::vector<Bytes> cut = Message(subject, Pattern(1500), 10, 600);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(Feed(cut[0]), Verdict::kAccepted);
  // Block 11 is lost: block 12 is the end of a message that cannot be completed.
  EXPECT_EQ(Feed(cut[2]), Verdict::kIgnored);
  const Bytes next = Message(subject, Pattern(20, 3), 13)[0];
  EXPECT_EQ(Feed(next), Verdict::kDelivered);
  EXPECT_EQ(Feed(next), Verdict::kDuplicate);
  EXPECT_EQ(Feed(cut[1]), Verdict::kDuplicate);  // late: behind the stream's position
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, Pattern(20, 3));
  const PgmReceiver::Counts counts = receiver->GetCounts();
  EXPECT_EQ(counts.gaps, 1u);
  EXPECT_EQ(counts.duplicates, 2u);
  EXPECT_EQ(FreeBuffers(), freeAtStart);
  EXPECT_EQ(dropped, std::vector<std::string>{"KX.A"});
}

TEST_F(PgmReceiverTest, AWholeMessageLostBetweenTwoIsToldAsAGapOfItsStreamsSubject) {
  // Message 6 is lost whole between two that arrive.
  EXPECT_EQ(Feed(Message(Named("KX.B", 21), Pattern(8), 5)[0]), Verdict::kDelivered);
  EXPECT_EQ(Feed(Message(Named("KX.B", 21), Pattern(8), 7)[0]), Verdict::kDelivered);
  EXPECT_EQ(Feed(Message(Named("KX.B", 21), Pattern(8), 8)[0]), Verdict::kDelivered);
  EXPECT_EQ(received.size(), 3u);
  EXPECT_EQ(receiver->GetCounts().gaps, 1u);
  EXPECT_EQ(dropped, std::vector<std::string>{"KX.B"});
}

TEST_F(PgmReceiverTest, InboxSubjectsAreDeliveredOnlyForThisHost) {
  cSubject mine, theirs;
  mine.SetInboxWords(htonl(kOwnAddress), htonl(7));
  theirs.SetInboxWords(htonl(0x0A000009), htonl(7));
  EXPECT_EQ(Feed(Message(theirs, Pattern(1500), 1, 600)[0]), Verdict::kForeign);
  // The rest of the foreign message is skipped, not taken for new messages.
  const std::vector<Bytes> rest = Message(theirs, Pattern(1500), 1, 600);
  EXPECT_EQ(Feed(rest[1]), Verdict::kIgnored);
  EXPECT_EQ(Feed(rest[2]), Verdict::kIgnored);
  EXPECT_EQ(Feed(Message(mine, Pattern(8), 4)[0]), Verdict::kDelivered);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].subject.GetKind(), cSubject::kInboxAddress);
  EXPECT_EQ(received[0].subject.AddressWord(), htonl(kOwnAddress));
}

TEST_F(PgmReceiverTest, SilentStreamLosesItsHalfBuiltMessage) {
  const std::vector<Bytes> packets = Message(Named("KX.A", 21), Pattern(1500), 1, 600);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver->HandleDatagram(packets[0].data(), packets[0].size(), start),
            Verdict::kAccepted);
  EXPECT_LT(FreeBuffers(), freeAtStart);
  receiver->Expire(start + PgmReceiver::kPartialTimeout + std::chrono::seconds(1));
  EXPECT_EQ(FreeBuffers(), freeAtStart);
  EXPECT_EQ(receiver->StreamCount(), 1u);
}

}  // namespace
}  // namespace kxmd
