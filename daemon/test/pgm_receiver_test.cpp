// The multicast receive path with crafted datagrams: checks, sequence tracking, reassembly into
// pool blocks and what reaches delivery.
#include "daemon/pgm_receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
const std::string kEveryone = "(every listener)";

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
          events.push_back(std::string("got ") + r.subject.Name());
          message.Release();
          return true;
        },
        [this](const cSubject* subject) {
          dropped.push_back(subject ? subject->Name() : kEveryone);
          events.push_back("lost " + dropped.back());
        });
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
  std::vector<std::string> dropped;  // subjects told of a loss (kEveryone: all listeners)
  std::vector<std::string> events;   // losses told and messages delivered, in order
};

TEST_F(PgmReceiverTest, MultiBlockMessageIsReassembledIntoPoolBlocksAndDelivered) {
  const Bytes data = Pattern(2500);
  const std::vector<Bytes> packets = Message(Named("KX.PRICES.A", 21), data, 0, 600);
  ASSERT_GE(packets.size(), 5u);
  for (size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_EQ(Feed(packets[i]), Verdict::kAccepted);
  EXPECT_EQ(Feed(packets.back()), Verdict::kDelivered);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_STREQ(received[0].subject.Name(), "KX.PRICES.A");
  EXPECT_EQ(received[0].subject.Service(), 21);  // from the destination port
  EXPECT_EQ(received[0].data, data);
  EXPECT_EQ(received[0].blocks, packets.size());
  // A one-block message right behind it on the same stream.
  EXPECT_EQ(Feed(Message(Named("KX.B", 21), Pattern(10), packets.size())[0]), Verdict::kDelivered);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].data, Pattern(10));
  EXPECT_EQ(FreeBuffers(), freeAtStart);  // every block went back
}

TEST_F(PgmReceiverTest, MalformedForeignAndOwnPacketsAreCountedAndNeverDelivered) {
  const Bytes good = Message(Named("KX.A", 21), Pattern(40), 0)[0];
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
  uint32_t sequence = 1;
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
  EXPECT_EQ(Feed(Message(subject, Pattern(5), 0)[0]), Verdict::kDelivered);
  sIPCMessagePtr msg;
  ASSERT_TRUE(WriteMessage(p.pool, msg, subject, Pattern(5)));
  const Bytes stranger = Packets(msg, peer, 1, 0x0A000102)[0];  // 10.0.1.2
  msg.Release();
  EXPECT_EQ(Feed(stranger), Verdict::kForeign);
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(PgmReceiverTest, GapDropsThePartialMessageAndDuplicatesAreDroppedOnce) {
  const cSubject subject = Named("KX.A", 21);
  const std::vector<Bytes> cut = Message(subject, Pattern(1500), 0, 600);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(Feed(cut[0]), Verdict::kAccepted);
  // Block 1 is lost: block 2 is the end of a message that cannot be completed.
  EXPECT_EQ(Feed(cut[2]), Verdict::kIgnored);
  const Bytes next = Message(subject, Pattern(20, 3), 3)[0];
  EXPECT_EQ(Feed(next), Verdict::kDelivered);
  EXPECT_EQ(Feed(next), Verdict::kDuplicate);
  // Late, behind the stream's position: the stream goes back to it and tells its loss again.
  EXPECT_EQ(Feed(cut[1]), Verdict::kIgnored);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, Pattern(20, 3));
  const PgmReceiver::Counts counts = receiver->GetCounts();
  EXPECT_EQ(counts.gaps, 2u);
  EXPECT_EQ(counts.duplicates, 1u);
  EXPECT_EQ(FreeBuffers(), freeAtStart);
  EXPECT_EQ(dropped, (std::vector<std::string>{"KX.A", "KX.A"}));
}

TEST_F(PgmReceiverTest, AWholeMessageLostBetweenTwoIsToldAsAGapOfItsStreamsSubject) {
  // Message 1 is lost whole between two that arrive.
  EXPECT_EQ(Feed(Message(Named("KX.B", 21), Pattern(8), 0)[0]), Verdict::kDelivered);
  EXPECT_EQ(Feed(Message(Named("KX.B", 21), Pattern(8), 2)[0]), Verdict::kDelivered);
  EXPECT_EQ(Feed(Message(Named("KX.B", 21), Pattern(8), 3)[0]), Verdict::kDelivered);
  EXPECT_EQ(received.size(), 3u);
  EXPECT_EQ(receiver->GetCounts().gaps, 1u);
  EXPECT_EQ(dropped, std::vector<std::string>{"KX.B"});
}

TEST_F(PgmReceiverTest, InboxSubjectsAreDeliveredOnlyForThisHost) {
  cSubject mine, theirs;
  mine.SetInboxWords(htonl(kOwnAddress), htonl(7));
  theirs.SetInboxWords(htonl(0x0A000009), htonl(7));
  EXPECT_EQ(Feed(Message(theirs, Pattern(1500), 0, 600)[0]), Verdict::kForeign);
  // The rest of the foreign message is skipped, not taken for new messages.
  const std::vector<Bytes> rest = Message(theirs, Pattern(1500), 0, 600);
  EXPECT_EQ(Feed(rest[1]), Verdict::kIgnored);
  EXPECT_EQ(Feed(rest[2]), Verdict::kIgnored);
  EXPECT_EQ(Feed(Message(mine, Pattern(8), 3)[0]), Verdict::kDelivered);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].subject.GetKind(), cSubject::kInboxAddress);
  EXPECT_EQ(received[0].subject.AddressWord(), htonl(kOwnAddress));
}

TEST_F(PgmReceiverTest, SilentStreamLosesItsHalfBuiltMessageAndTellsItsListeners) {
  const std::vector<Bytes> packets = Message(Named("KX.A", 21), Pattern(1500), 0, 600);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver->HandleDatagram(packets[0].data(), packets[0].size(), start),
            Verdict::kAccepted);
  EXPECT_LT(FreeBuffers(), freeAtStart);
  receiver->Expire(start + PgmReceiver::kPartialTimeout - std::chrono::seconds(1));
  EXPECT_TRUE(dropped.empty());
  receiver->Expire(start + PgmReceiver::kPartialTimeout + std::chrono::seconds(1));
  EXPECT_EQ(FreeBuffers(), freeAtStart);
  EXPECT_EQ(receiver->StreamCount(), 1u);
  EXPECT_EQ(dropped, std::vector<std::string>{"KX.A"});
}

// Every stream starts at sequence number 0: one first seen at another number lost what came
// before it here. The loss is told before anything after it is delivered: to the subject of the
// message its first packet starts, or to every listener when that packet is the rest of a message
// (the loss is not told again at the message after it).
TEST_F(PgmReceiverTest, AStreamFirstSeenPastItsStartHasLostItsHead) {
  const cSubject subject = Named("KX.A", 21);
  struct Case {
    const char* what;
    std::function<void()> feed;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"its first packet",
       [&] { EXPECT_EQ(Feed(Message(subject, Pattern(8), 0)[0]), Verdict::kDelivered); },
       {"got KX.A"}},
      {"a message's first block past the start",
       [&] { EXPECT_EQ(Feed(Message(subject, Pattern(8), 5)[0]), Verdict::kDelivered); },
       {"lost KX.A", "got KX.A"}},
      {"the rest of a message, then a whole one",
       [&] {
         const std::vector<Bytes> cut = Message(subject, Pattern(1500), 4, 600);
         ASSERT_EQ(cut.size(), 3u);
         EXPECT_EQ(Feed(cut[2]), Verdict::kIgnored);
         EXPECT_EQ(Feed(Message(subject, Pattern(8), 7)[0]), Verdict::kDelivered);
       },
       {"lost " + kEveryone, "got KX.A"}},
  };
  for (const Case& c : cases) {
    Make({});
    events.clear();
    c.feed();
    EXPECT_EQ(events, c.events) << c.what;
  }
  EXPECT_EQ(FreeBuffers(), freeAtStart);
}

// At its bound the table forgets the stream heard from longest ago: a flood of made-up streams
// of the peer (one 32-byte packet each) pushes a client's stream out, and its next message, past a
// lost one, is told as a loss rather than taken for a new stream's start. Silence alone forgets
// nothing.
TEST_F(PgmReceiverTest, AStreamForgottenUnderAFloodTellsItsLossAndSilenceForgetsNothing) {
  const cSubject subject = Named("KX.A", 21);
  auto now = std::chrono::steady_clock::now();
  const auto feedAt = [&](const Bytes& d) {
    return receiver->HandleDatagram(d.data(), d.size(), now);
  };
  EXPECT_EQ(feedAt(Message(subject, Pattern(8), 0)[0]), Verdict::kDelivered);
  now += std::chrono::hours(1);
  receiver->Expire(now);
  EXPECT_EQ(feedAt(Message(subject, Pattern(8), 1)[0]), Verdict::kDelivered);
  EXPECT_TRUE(dropped.empty());

  now += std::chrono::seconds(1);
  for (uint32_t i = 0; i < PgmReceiver::kMaxStreams; ++i) {
    const kxm::pgm::PGMStreamIdentity madeUp{
        {10, 0, 0, 2, 0x56, 0x78}, static_cast<uint16_t>(5000 + i), 21};
    EXPECT_EQ(feedAt(RawData(madeUp, 0, Pattern(8), kPeerAddress)), Verdict::kIgnored);
  }
  EXPECT_EQ(receiver->StreamCount(), PgmReceiver::kMaxStreams);
  EXPECT_TRUE(dropped.empty());
  // Message 2 is lost; message 3 arrives at a stream the table no longer knows.
  events.clear();
  EXPECT_EQ(feedAt(Message(subject, Pattern(8), 3)[0]), Verdict::kDelivered);
  EXPECT_EQ(events, (std::vector<std::string>{"lost KX.A", "got KX.A"}));
}

// A source path message announces the stream's last sequence number. One at or past the packet
// expected tells the loss of the stream's tail at once, to its subject, or to every listener for a
// stream of which nothing arrived; data that comes after its announcement is still delivered, and
// the gap that the sender's next packet shows is not told again. A packet behind the announced
// edge (one that the announcement overtook, or behind an edge made up) tells its gap again.
TEST_F(PgmReceiverTest, AnAnnouncedEdgePastWhatArrivedTellsTheLostTail) {
  const cSubject subject = Named("KX.A", 21);
  EXPECT_EQ(Feed(Message(subject, Pattern(8), 0)[0]), Verdict::kDelivered);
  EXPECT_EQ(Feed(Announcement(peer, 0, kPeerAddress)), Verdict::kAnnounced);
  EXPECT_TRUE(dropped.empty());
  // Messages 1 and 2 are lost; message 3 is the sender's next.
  EXPECT_EQ(Feed(Announcement(peer, 2, kPeerAddress)), Verdict::kAnnounced);
  EXPECT_EQ(Feed(Announcement(peer, 2, kPeerAddress)), Verdict::kAnnounced);
  EXPECT_EQ(dropped, std::vector<std::string>{"KX.A"});
  EXPECT_EQ(Feed(Message(subject, Pattern(8, 3), 3)[0]), Verdict::kDelivered);
  EXPECT_EQ(dropped, std::vector<std::string>{"KX.A"});
  // Message 4 is lost; message 5 comes after all, behind the announcement of 6, and 6 after it.
  EXPECT_EQ(Feed(Announcement(peer, 6, kPeerAddress)), Verdict::kAnnounced);
  EXPECT_EQ(dropped.size(), 2u);
  EXPECT_EQ(Feed(Message(subject, Pattern(8, 5), 5)[0]), Verdict::kDelivered);
  EXPECT_EQ(Feed(Message(subject, Pattern(8, 6), 6)[0]), Verdict::kDelivered);
  EXPECT_EQ(received.size(), 4u);
  EXPECT_EQ(dropped, (std::vector<std::string>{"KX.A", "KX.A", "KX.A"}));
  EXPECT_EQ(receiver->GetCounts().announcements, 4u);

  // A stream known only by its announcement; it goes on from there.
  const kxm::pgm::PGMStreamIdentity other{{10, 0, 0, 2, 0x56, 0x78}, 4101, 21};
  events.clear();
  EXPECT_EQ(Feed(Announcement(other, 4, kPeerAddress)), Verdict::kAnnounced);
  sIPCMessagePtr msg;
  ASSERT_TRUE(WriteMessage(p.pool, msg, Named("KX.C", 21), Pattern(8)));
  const Bytes next = Packets(msg, other, 5, kPeerAddress)[0];
  msg.Release();
  EXPECT_EQ(Feed(next), Verdict::kDelivered);
  EXPECT_EQ(events, (std::vector<std::string>{"lost " + kEveryone, "got KX.C"}));
  EXPECT_EQ(FreeBuffers(), freeAtStart);
}

TEST_F(PgmReceiverTest, MalformedAnnouncementsAreRefusedAndTellNothing) {
  const Bytes good = Announcement(peer, 9, kPeerAddress);
  const auto resize = [](Bytes& d, size_t n) {
    d.resize(n);
    const uint16_t total = htons(static_cast<uint16_t>(n));
    std::memcpy(&d[2], &total, 2);
    Reseal(d);
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    Verdict verdict;
  };
  const Case cases[] = {
      {"a byte short", [&](Bytes& d) { resize(d, d.size() - 1); }, Verdict::kMalformed},
      {"a byte over", [&](Bytes& d) { resize(d, d.size() + 1); }, Verdict::kMalformed},
      {"options", [](Bytes& d) { d[20 + 5] = 1, Reseal(d); }, Verdict::kMalformed},
      {"a TSDU length", [](Bytes& d) { d[20 + 15] = 4, Reseal(d); }, Verdict::kMalformed},
      {"flipped edge byte", [](Bytes& d) { d[20 + 27] ^= 1; }, Verdict::kBadChecksum},
      {"own global source id", [&](Bytes& d) { std::memcpy(&d[20 + 8], ownGsi, 6), Reseal(d); },
       Verdict::kOwn},
  };
  for (const Case& c : cases) {
    Bytes d = good;
    c.change(d);
    EXPECT_EQ(Feed(d), c.verdict) << c.what;
  }
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(receiver->StreamCount(), 0u);
  EXPECT_EQ(Feed(good), Verdict::kAnnounced);
  EXPECT_EQ(dropped, std::vector<std::string>{kEveryone});
}

// A host's daemon sends under a global source id of its run: one not seen from that host before
// (another run: what the last one held unsent went with it) is told to every listener once, before
// the packet that shows it. A host may send under a few at once; one it sent under before is no
// news, and the first ids of hosts not seen before are none either.
TEST_F(PgmReceiverTest, ANewRunOfAKnownHostsDaemonIsToldToEveryListener) {
  const auto from = [&](uint8_t run, uint32_t sequence, uint32_t source = kPeerAddress) {
    const kxm::pgm::PGMStreamIdentity identity{
        {10, 0, 0, static_cast<uint8_t>(source), 0x56, run}, 4100, 21};
    sIPCMessagePtr msg;
    EXPECT_TRUE(WriteMessage(p.pool, msg, Named("KX.A", 21), Pattern(8)));
    const Bytes packet = Packets(msg, identity, sequence, source)[0];
    msg.Release();
    return Feed(packet);
  };
  EXPECT_EQ(from(1, 0), Verdict::kDelivered);
  EXPECT_EQ(from(1, 0, 0x0A000003), Verdict::kDelivered);  // another host's first
  EXPECT_EQ(from(1, 1), Verdict::kDelivered);
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(from(2, 0), Verdict::kDelivered);  // the daemon restarted
  EXPECT_EQ(events, (std::vector<std::string>{"got KX.A", "got KX.A", "got KX.A",
                                              "lost " + kEveryone, "got KX.A"}));
  EXPECT_EQ(from(1, 2), Verdict::kDelivered);  // still among the host's runs
  EXPECT_EQ(dropped.size(), 1u);
  // Past the runs a host is followed under, the oldest gives way and is news again.
  for (uint8_t run = 3; run <= PgmReceiver::kRunsPerSource + 1; ++run)
    EXPECT_EQ(from(run, 0), Verdict::kDelivered);
  EXPECT_EQ(dropped.size(), PgmReceiver::kRunsPerSource);
  EXPECT_EQ(from(1, 3), Verdict::kDelivered);
  EXPECT_EQ(dropped.size(), PgmReceiver::kRunsPerSource + 1);
  EXPECT_EQ(receiver->GetCounts().gaps, dropped.size());
}

// A made-up packet numbered ahead of a live stream (anyone on the group can send one) moves the
// stream's position; the stream's own packets that follow must not be dropped for ever as
// repeats. Far ahead: the stream's next packet lies too far behind to be a late one and takes the
// stream back, its loss told. A few ahead: the packets in between count as late ones (their loss
// was told at the jump), and the stream's packet under the made-up one's number differs from it,
// so it takes the stream back; at the bound of packets kept, and one past it. A true repeat is
// still dropped once.
TEST_F(PgmReceiverTest, AMadeUpPacketNumberedAheadOfAStreamStopsItOnlyUntilItsNextPackets) {
  const cSubject subject = Named("KX.A", 21);
  const auto message = [&](uint32_t sequence, uint8_t seed) {
    return Message(subject, Pattern(8, seed), sequence)[0];
  };
  for (const uint32_t jump :
       {100000u, 5u, PgmReceiver::kRecentPackets, PgmReceiver::kRecentPackets + 1}) {
    SCOPED_TRACE(jump);
    Make({});
    received.clear();
    dropped.clear();
    EXPECT_EQ(Feed(message(0, 1)), Verdict::kDelivered);
    EXPECT_EQ(Feed(message(1, 1)), Verdict::kDelivered);
    EXPECT_EQ(Feed(message(1 + jump, 9)), Verdict::kDelivered);  // made up
    EXPECT_EQ(dropped.size(), 1u);
    EXPECT_EQ(Feed(message(2, 1)), Verdict::kDelivered);
    EXPECT_EQ(dropped.size(), 2u);
    EXPECT_EQ(Feed(message(2, 1)), Verdict::kDuplicate);  // a true repeat
    EXPECT_EQ(Feed(message(3, 1)), Verdict::kDelivered);
    EXPECT_EQ(Feed(message(4, 1)), Verdict::kDelivered);
    EXPECT_EQ(dropped, (std::vector<std::string>{"KX.A", "KX.A"}));
    EXPECT_EQ(received.size(), 6u);
  }
  EXPECT_EQ(FreeBuffers(), freeAtStart);
}

// Made-up empty packets numbered next on a stream, their checksum made 0 (the one value a
// packet's checksum and data length can share with nothing kept), move its position; the stream's
// own packets under those numbers take it back and are delivered, their loss told.
TEST_F(PgmReceiverTest, MadeUpEmptyPacketsNumberedNextDropNoneOfTheStreamsOwn) {
  const cSubject subject = Named("KX.A", 21);
  const auto message = [&](uint32_t sequence) {
    return Message(subject, Pattern(8, static_cast<uint8_t>(sequence)), sequence)[0];
  };
  const auto emptyWithChecksumZero = [&](uint32_t sequence) {
    Bytes d = RawData(peer, sequence, {}, kPeerAddress);
    uint8_t* packet = d.data() + 20;
    for (uint32_t trail = 0; trail <= 0xFFFF; ++trail) {
      const uint16_t word = static_cast<uint16_t>(trail);
      std::memcpy(packet + kxm::pgm::odata::kTrail, &word, 2);
      if (kxm::pgm::PGMChecksum(packet, static_cast<uint32_t>(d.size() - 20)) == 0) break;
    }
    std::memset(packet + kxm::pgm::odata::kChecksum, 0, 2);
    return d;
  };
  EXPECT_EQ(Feed(message(0)), Verdict::kDelivered);
  EXPECT_EQ(Feed(message(1)), Verdict::kDelivered);
  for (uint32_t sequence = 2; sequence < 5; ++sequence)
    EXPECT_NE(Feed(emptyWithChecksumZero(sequence)), Verdict::kBadChecksum);
  for (uint32_t sequence = 2; sequence < 6; ++sequence)
    EXPECT_EQ(Feed(message(sequence)), Verdict::kDelivered) << sequence;
  EXPECT_EQ(received.size(), 6u);
  EXPECT_EQ(dropped, std::vector<std::string>{"KX.A"});
  EXPECT_EQ(FreeBuffers(), freeAtStart);
}

// A made-up announcement of an edge ahead of a live stream is told as a loss; it hides no later
// loss of the stream, however far ahead it named, and a stream made known first by a made-up
// announcement is placed by its own first packet rather than dropping it as late.
TEST_F(PgmReceiverTest, AMadeUpAnnouncementHidesNoLaterLossOfItsStream) {
  const cSubject subject = Named("KX.A", 21);
  const auto message = [&](uint32_t sequence) {
    return Message(subject, Pattern(8, static_cast<uint8_t>(sequence)), sequence)[0];
  };
  for (const uint32_t ahead : {20u, 100000u, 0x7fffffffu}) {
    SCOPED_TRACE(ahead);
    Make({});
    dropped.clear();
    EXPECT_EQ(Feed(message(0)), Verdict::kDelivered);
    EXPECT_EQ(Feed(message(1)), Verdict::kDelivered);
    EXPECT_EQ(Feed(Announcement(peer, 1 + ahead, kPeerAddress)), Verdict::kAnnounced);
    EXPECT_EQ(dropped.size(), 1u);
    EXPECT_EQ(Feed(message(2)), Verdict::kDelivered);
    EXPECT_EQ(dropped.size(), 1u);
    // Message 3 is lost.
    EXPECT_EQ(Feed(message(4)), Verdict::kDelivered);
    EXPECT_EQ(dropped, (std::vector<std::string>{"KX.A", "KX.A"}));
  }
  // An edge made up at the end of a later loss: messages 2 to 6 arrive, 7 to 10 are lost.
  Make({});
  dropped.clear();
  EXPECT_EQ(Feed(message(0)), Verdict::kDelivered);
  EXPECT_EQ(Feed(message(1)), Verdict::kDelivered);
  EXPECT_EQ(Feed(Announcement(peer, 10, kPeerAddress)), Verdict::kAnnounced);
  for (uint32_t sequence = 2; sequence <= 6; ++sequence)
    EXPECT_EQ(Feed(message(sequence)), Verdict::kDelivered);
  EXPECT_EQ(dropped.size(), 1u);
  EXPECT_EQ(Feed(message(11)), Verdict::kDelivered);
  EXPECT_EQ(dropped, (std::vector<std::string>{"KX.A", "KX.A"}));
  Make({});
  events.clear();
  EXPECT_EQ(Feed(Announcement(peer, 30, kPeerAddress)), Verdict::kAnnounced);
  EXPECT_EQ(Feed(message(5)), Verdict::kDelivered);
  EXPECT_EQ(Feed(message(6)), Verdict::kDelivered);
  // Message 7 is lost.
  EXPECT_EQ(Feed(message(8)), Verdict::kDelivered);
  EXPECT_EQ(events, (std::vector<std::string>{"lost " + kEveryone, "lost KX.A", "got KX.A",
                                              "got KX.A", "lost KX.A", "got KX.A"}));
  EXPECT_EQ(FreeBuffers(), freeAtStart);
}

}  // namespace
}  // namespace kxmd
