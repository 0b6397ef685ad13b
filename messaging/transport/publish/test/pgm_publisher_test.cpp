// The PGM publisher on a real pool, with the test playing the daemon: it reads the resolve
// request, fills the resolver, takes the forwarded messages over and reads the outbound store
// queue, so that the publisher turns direct exactly as it would with the real daemon.
#include "messaging/transport/publish/pgm_publisher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/pool/test/daemon_side_pool.h"
#include "messaging/transport/pool/test/record_fixture.h"
#include "messaging/transport/publish/pgm_client_settings.h"
#include "messaging/transport/publish/pgm_publisher_manager.h"
#include "messaging/transport/sys/kxm_client_stats_manager.h"
#include "messaging/transport/sys/multicast_socket.h"
#include "messaging/transport/sys/net_address.h"
#include "messaging/transport/sys/test/captured_log.h"
#include "testsupport/wait_until.h"

namespace kxm::pgm {
namespace {

using kx_smq_ns::RecordPtr;
using kx_smq_ns::RequestTypeKey;
using kx_smq_ns::SharedHandle;
using kx_smq_ns::SharedHandleRef;
using kx_smq_ns::SharedI32;
using kx_smq_ns::SharedObjectRef;
using kx_smq_ns::SharedU32;
using kx_smq_ns::SharedU8;
using kx_smq_ns::sIPCMessagePtr;
using kx_smq_ns::test::CountsOf;
using kx_smq_ns::test::DaemonSidePool;
using kxm::message::cSubject;
using kxm::message::MessageHeader;
using kxm::sys::testing::CapturedLog;
using namespace pgmrec;

constexpr uint64_t kResolverKey = RequestTypeKey(0x703, 48);
constexpr uint64_t kStateKey = RequestTypeKey(0x701, 24);
constexpr uint64_t kResolveKey = RequestTypeKey(0x704, 192);
constexpr uint64_t kForwardKey = RequestTypeKey(0x705, 16);
constexpr uint64_t kStoreKey = RequestTypeKey(0x702, 16);
constexpr uint32_t kGroup = 0xEF010203;  // 239.1.2.3
constexpr uint32_t kLoopback = 0x7F000001;
const PGMStreamIdentity kIdentity{{1, 2, 3, 4, 5, 6}, 4000, 7};

uint32_t Get32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
uint32_t GetNet32(const uint8_t* at) { return ntohl(Get32(at)); }
uint16_t GetNet16(const uint8_t* at) {
  uint16_t v;
  std::memcpy(&v, at, 2);
  return ntohs(v);
}
void Put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

cSubject Named(const char* text, uint8_t option = 1) {
  cSubject s;
  s.Init(text, 7, option);
  return s;
}

// The first interface address other than loopback (host order), 0 when there is none.
uint32_t OwnInterface() {
  std::vector<uint32_t> ips;
  kxm::net::getIPs(ips);
  for (uint32_t ip : ips)
    if (ip != kLoopback) return ip;
  return 0;
}

kx_smq_ns::MMSharedPoolPtr ClientPool() {
  return kxm::ipc::cPoolManager::Instance()->GetPool()->Pool();
}

// A framed message of `bytes` data bytes (one block per MTU), with an optional reply subject.
sIPCMessagePtr Message(size_t bytes, const cSubject* reply = nullptr) {
  sIPCMessagePtr m;
  EXPECT_TRUE(kxm::message::StampMessageBlock(ClientPool(), m));
  MessageHeader h = MessageHeader::Of(m);
  kxm::message::PrepareFirstBlock(h);
  kxm::message::KXMFrameHeader frame;
  frame.Init(h);
  EXPECT_TRUE(frame.WriteSubject(Named("KX.PGM.A")));
  if (reply) {
    EXPECT_TRUE(frame.WriteReplySubject(*reply));
  }
  EXPECT_TRUE(frame.SetLength(0));
  h.Set(kxm::message::msghdr::kUsedLength, h.DataOffset());
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7);
  kxm::message::cStreamingDataBufferWriter writer(m);
  EXPECT_TRUE(writer.Write(data.data(), data.size()));
  writer.Finish();
  return m;
}

std::vector<MessageHeader> Blocks(const sIPCMessagePtr& m) {
  std::vector<MessageHeader> out;
  kxm::message::cStreamingDataBufferReader walker(m);
  for (MessageHeader b = walker.Current(); b; b = walker.NextBlockChecked()) out.push_back(b);
  return out;
}

bool SameHandle(const SharedHandle& a, const SharedHandle& b) {
  return a.m_buffer == b.m_buffer && a.m_offset == b.m_offset;
}

// Packets the senders hand to the socket, kept instead of sent.
struct Captured {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint32_t> destinations;
  static Captured& Get() {
    static Captured c;
    return c;
  }
  static ssize_t Send(int, const void* buf, size_t len, int, const sockaddr* to, socklen_t) {
    Captured& c = Get();
    std::lock_guard<std::mutex> hold(c.lock);
    const auto* bytes = static_cast<const uint8_t*>(buf);
    c.packets.emplace_back(bytes, bytes + len);
    c.destinations.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(to)->sin_addr.s_addr));
    return static_cast<ssize_t>(len);
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return packets.size();
  }
};

class PGMPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Connect());
    daemon.AddQueue("PGMOutMgr");
    daemon.AddQueue("StatsQueue");
    store = &daemon.AddQueue("OutStore");
    // Run alone or after another test of the process (whose senders are then replaced).
    cPGMPublisherManager* manager = cPGMPublisherManager::Instance();
    ASSERT_TRUE(manager->SenderCount() == 0 ? manager->Initialize(2, 0) : manager->Reinitialize(0));
    manager->DestroyReplacedSenders();
    ASSERT_TRUE(kxm::stats::cKXMClientStatsManager::Instance()->ChangePool());
  }

  kx_smq_ns::QueueReader& Manager() { return *daemon.queues["PGMOutMgr"]; }

  // The next request in the daemon's PGM publisher manager queue, checked for its type.
  sIPCMessagePtr PopManager(uint64_t key) {
    sIPCMessagePtr r;
    EXPECT_TRUE(Manager().Pop(r));
    EXPECT_EQ(kx_smq_ns::TypeKeyOf(r), key);
    return r;
  }

  // Reads the resolve request the publisher sent and keeps a use of its resolver.
  void Resolve(cPGMPublisher& publisher) {
    ASSERT_TRUE(publisher.ResolvePGMStream(Named("KX.PGM.A")));
    sIPCMessagePtr request = PopManager(kResolveKey);
    ASSERT_TRUE(SharedObjectRef::Read(
        daemon.p.pool, SharedHandleRef(kx_smq_ns::RecordPayload(request)), resolver, kResolverKey));
    ASSERT_TRUE(SharedObjectRef::Read(
        daemon.p.pool, SharedHandleRef(resolver.Payload() + kResolverState), state, kStateKey));
    kx_smq_ns::ReleaseRequest(request);
  }

  // Fills the resolver as the daemon does when the stream is resolved.
  void Fill(uint32_t iface, const PGMStreamIdentity& identity = kIdentity) {
    uint8_t* r = resolver.Payload();
    std::memcpy(r + kResolverIdentity, &identity, sizeof identity);
    Put32(r + kResolverQueue, store->QueueHandle());
    Put32(r + kResolverGroup, kGroup);
    Put32(r + kResolverInterface, iface);
    SharedU8(r + kResolverResolved).Release(1);
  }

  SharedI32 Unresolved() { return SharedI32(resolver.Payload() + kResolverUnresolved); }

  // Takes over the forwarded messages waiting in the manager queue; returns how many.
  int TakeOverForwards() {
    int n = 0;
    sIPCMessagePtr r;
    while (Manager().Pop(r)) {
      EXPECT_EQ(kx_smq_ns::TypeKeyOf(r), kForwardKey);
      Unresolved().Sub(1);
      kx_smq_ns::ReleaseRequest(r);
      ++n;
    }
    return n;
  }

  // Resolves the publisher's stream on the interface and turns it direct with one message.
  void MakeDirect(cPGMPublisher& publisher, uint32_t iface,
                  const PGMStreamIdentity& identity = kIdentity) {
    Resolve(publisher);
    Fill(iface, identity);
    sIPCMessagePtr m = Message(10);
    (void)publisher.Publish(m, 1, 1);
    ASSERT_TRUE(publisher.IsDirect());
    sIPCMessagePtr stored;
    while (store->Pop(stored)) kx_smq_ns::ReleaseRequest(stored);
  }

  // Free buffers and entries of the pool once every allocator gave its free records back.
  kx_smq_ns::test::PoolCounts Settled() {
    for (uint32_t type : {0x701, 0x702, 0x703, 0x704, 0x705, 0x709})
      kxm::ipc::cPoolManager::Instance()->GetPool()->Allocator(type)->Drain();
    return CountsOf(daemon.p.pool);
  }

  DaemonSidePool daemon{"pgmpub"};
  kx_smq_ns::QueueReader* store = nullptr;
  RecordPtr resolver;
  RecordPtr state;
};

TEST_F(PGMPublisherTest, TheResolveRequestCarriesTheSubjectTheResolverAndItsStreamState) {
  cPGMPublisher publisher(0, true, false);
  EXPECT_EQ(publisher.Sender(), nullptr);  // nothing is bound before the stream is resolved
  EXPECT_EQ(publisher.OffloadSender(), nullptr);

  const cSubject subject = Named("KX.PGM.A", 0x85);
  ASSERT_TRUE(publisher.ResolvePGMStream(subject));
  sIPCMessagePtr request = PopManager(kResolveKey);
  const uint8_t* q = kx_smq_ns::RecordPayload(request);
  EXPECT_EQ(std::memcmp(q + kResolveSubject, &subject, sizeof subject), 0);
  EXPECT_EQ(q[kResolveOption], 0x05);
  SharedHandleRef inRequest(const_cast<uint8_t*>(q + kResolveResolver));
  EXPECT_TRUE(SameHandle(inRequest.Load(), publisher.ResolverHandle()));

  ASSERT_TRUE(SharedObjectRef::Read(daemon.p.pool, inRequest, resolver, kResolverKey));
  const uint8_t* r = resolver.Payload();
  EXPECT_EQ(Get32(r + kResolverUnresolved), 0u);
  EXPECT_EQ(r[kResolverUnrecoverable], 1);
  EXPECT_EQ(r[kResolverResolved], 0);
  SharedHandleRef stateRef(const_cast<uint8_t*>(r + kResolverState));
  EXPECT_TRUE(SameHandle(stateRef.Load(), publisher.StreamStateHandle()));
  ASSERT_TRUE(SharedObjectRef::Read(daemon.p.pool, stateRef, state, kStateKey));
  EXPECT_EQ(Get32(state.Payload() + kStateProcess), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(Get32(state.Payload() + kStateOne), 1u);
  EXPECT_EQ(Get32(state.Payload() + kStateNextSequence), 0u);
  kx_smq_ns::ReleaseRequest(request);

  // A second request only drops the publisher's resolver.
  EXPECT_FALSE(publisher.ResolvePGMStream(subject));
  EXPECT_FALSE(publisher.HasResolver());
  sIPCMessagePtr none;
  EXPECT_FALSE(Manager().Pop(none));
}

TEST_F(PGMPublisherTest, ForwardsUntilTheDaemonHasTakenEverythingOverThenTurnsDirect) {
  cPGMPublisher publisher(-1, false, false);
  Resolve(publisher);
  Put32(state.Payload() + kStateTrail, 7);

  // Forwarded: each block numbered from the stream state, the trailing edge the state's.
  sIPCMessagePtr large = Message(3000);
  const std::vector<MessageHeader> blocks = Blocks(large);
  ASSERT_EQ(blocks.size(), 3u);
  ASSERT_EQ(publisher.Publish(large, 0, 1), 0);
  EXPECT_EQ(Unresolved().Acquire(), 1);
  sIPCMessagePtr forward = PopManager(kForwardKey);
  const uint8_t* f = kx_smq_ns::RecordPayload(forward);
  EXPECT_EQ(SharedHandleRef(const_cast<uint8_t*>(f + kForwardMessage)).ReadTypeKey(*daemon.p.pool),
            kxm::message::kMessageBlockKey);
  EXPECT_TRUE(SameHandle(SharedHandleRef(const_cast<uint8_t*>(f + kForwardResolver)).Load(),
                         publisher.ResolverHandle()));
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    const uint8_t* area = blocks[i].At(blocks[i].PayloadOffset());
    EXPECT_EQ(area[odata::kType], kPgmTypeOData);
    EXPECT_EQ(GetNet32(area + odata::kSequence), i);
    EXPECT_EQ(GetNet32(area + odata::kTrail), 7u);
  }
  Unresolved().Sub(1);
  kx_smq_ns::ReleaseRequest(forward);

  // Resolved, but a message is still pending: the next one is forwarded too.
  sIPCMessagePtr pending = Message(10);
  ASSERT_EQ(publisher.Publish(pending, 0, 1), 0);
  Fill(OwnInterface());
  sIPCMessagePtr more = Message(10);
  ASSERT_EQ(publisher.Publish(more, 0, 1), 0);
  EXPECT_FALSE(publisher.IsDirect());
  EXPECT_EQ(TakeOverForwards(), 2);

  // Nothing pending any more: the next send adopts the stream and goes out directly.
  sIPCMessagePtr direct = Message(10);
  const int result = publisher.Publish(direct, 0, 1);
  EXPECT_TRUE(publisher.IsDirect());
  EXPECT_FALSE(publisher.HasResolver());
  EXPECT_EQ(std::memcmp(&publisher.Identity(), &kIdentity, sizeof kIdentity), 0);
  EXPECT_EQ(publisher.Destination().HostAddress(), kGroup);
  EXPECT_EQ(publisher.Interface().HostAddress(), OwnInterface());
  EXPECT_EQ(publisher.StreamQueueHandle(), store->QueueHandle());
  EXPECT_EQ(publisher.OffloadSender(), nullptr);  // channel -1 never offloads
  sIPCMessagePtr none;
  EXPECT_FALSE(Manager().Pop(none));
  if (publisher.Sender()) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Get32(state.Payload() + kStateNextSequence), 6u);  // numbers go on
  } else {
    EXPECT_EQ(result, 3);  // without CAP_NET_RAW no socket: the send fails plainly
  }
}

TEST_F(PGMPublisherTest, AnUnrecoverableStreamsForwardedBlocksTrailOneAboveTheirSequence) {
  cPGMPublisher publisher(-1, true, false);
  Resolve(publisher);
  Put32(state.Payload() + kStateNextSequence, 41);
  sIPCMessagePtr m = Message(3000);
  const std::vector<MessageHeader> blocks = Blocks(m);
  ASSERT_EQ(publisher.Publish(m, 0, 1), 0);
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    const uint8_t* area = blocks[i].At(blocks[i].PayloadOffset());
    EXPECT_EQ(GetNet32(area + odata::kSequence), 41 + i);
    EXPECT_EQ(GetNet32(area + odata::kTrail), 42 + i);
  }
  EXPECT_EQ(TakeOverForwards(), 1);
}

std::atomic<bool> g_waitLogged{false};
void NoteWait(kxm::sys::LogTarget, int, uint32_t id, const char*) {
  if (id == 10118166) g_waitLogged.store(true);
}

TEST_F(PGMPublisherTest, ElevenUnresolvedMessagesHoldTheNextSendUntilTheDaemonCatchesUp) {
  ASSERT_TRUE(kxm::sys::KXM_Log_Msg::Instance()->SetTracingLevel(2));
  const kxm::sys::LogSinkFn previous = kxm::sys::SetLogSink(&NoteWait);
  cPGMPublisher publisher(-1, false, false);
  Resolve(publisher);
  Unresolved().Release(11);
  std::atomic<int> result{-1};
  std::thread sender([&] {
    sIPCMessagePtr m = Message(10);
    result = publisher.Publish(m, 0, 1);
  });
  ASSERT_TRUE(kx_test::WaitUntil([] { return g_waitLogged.load(); }));
  Unresolved().Release(0);  // the daemon took everything over
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Unresolved().Acquire(), 1);  // then forwarded
  EXPECT_EQ(TakeOverForwards(), 1);

  // Nobody catches up: the send waits its second, then forwards all the same.
  Unresolved().Release(11);
  const auto start = std::chrono::steady_clock::now();
  sIPCMessagePtr m = Message(10);
  EXPECT_EQ(publisher.Publish(m, 0, 1), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(Unresolved().Acquire(), 12);
  kxm::sys::SetLogSink(previous);
}

TEST_F(PGMPublisherTest, AFailedResolutionFailsEverySendAndAManagerOnlyPublisherKeepsForwarding) {
  cPGMPublisher failed(-1, false, false);
  Resolve(failed);
  SharedU8(resolver.Payload() + kResolverFailed).Release(1);
  CapturedLog log;
  sIPCMessagePtr m = Message(10);
  EXPECT_EQ(failed.Publish(m, 0, 1), 3);
  EXPECT_EQ(log.ids(), std::vector<uint32_t>{10118167});
  sIPCMessagePtr none;
  EXPECT_FALSE(Manager().Pop(none));
  resolver.Release();
  state.Release();

  cPGMPublisher managerOnly(-1, false, true);
  Resolve(managerOnly);
  Fill(OwnInterface());
  for (int i = 0; i < 3; ++i) {
    sIPCMessagePtr each = Message(10);
    EXPECT_EQ(managerOnly.Publish(each, 0, 1), 0);
    EXPECT_EQ(TakeOverForwards(), 1);
  }
  EXPECT_FALSE(managerOnly.IsDirect());
  EXPECT_EQ(managerOnly.Sender(), nullptr);
}

TEST_F(PGMPublisherTest, AFullManagerQueueRefusesANonBlockingForwardAndHoldsABlockingOne) {
  cPGMPublisher publisher(-1, false, false);
  Resolve(publisher);
  Manager().SetCapacity(1);
  sIPCMessagePtr first = Message(10);
  ASSERT_EQ(publisher.Publish(first, 0, 0), 0);
  const auto before = Settled();
  sIPCMessagePtr refused = Message(10);
  EXPECT_EQ(publisher.Publish(refused, 0, 0), 2);
  EXPECT_EQ(Unresolved().Acquire(), 1);  // the refused one is not counted
  EXPECT_FALSE(refused.IsValid());
  EXPECT_EQ(Settled(), before);  // its request and message went back

  sIPCMessagePtr held = Message(10);
  std::atomic<int> result{-1};
  std::thread sender([&] { result = publisher.Publish(held, 0, 1); });
  sIPCMessagePtr got;
  ASSERT_TRUE(Manager().Pop(got));  // room: the waiting forward goes in
  kx_smq_ns::ReleaseRequest(got);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return result.load() != -1; }));
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Unresolved().Acquire(), 2);
}

bool Disconnected() { return false; }

TEST_F(PGMPublisherTest, EveryRecordGoesBackWhenResolvingOrForwardingFails) {
  const auto before = Settled();
  {
    // The daemon's manager queue refuses the resolve request.
    Manager().SetState(kx_smq_ns::kQueueStopped);
    cPGMPublisher publisher(-1, false, false);
    CapturedLog log;
    EXPECT_FALSE(publisher.ResolvePGMStream(Named("KX.PGM.A")));
    EXPECT_EQ(log.ids(), std::vector<uint32_t>{10118162});
    EXPECT_FALSE(publisher.HasResolver());
    EXPECT_FALSE(publisher.HasStreamState());
  }
  EXPECT_EQ(Settled(), before);
  Manager().SetState(kx_smq_ns::kQueueOpen);
  {
    cPGMPublisher publisher(-1, false, false);
    Resolve(publisher);
    const DaemonConnectedSource previous = SetDaemonConnectedSource(&Disconnected);
    sIPCMessagePtr m = Message(3000);
    EXPECT_EQ(publisher.Publish(m, 0, 1), 3);
    SetDaemonConnectedSource(previous);
    EXPECT_EQ(Unresolved().Acquire(), 0);
    resolver.Release();
    state.Release();
  }
  EXPECT_EQ(Settled(), before);
}

TEST_F(PGMPublisherTest, BindSenderChoosesTheSecondOffloadedSenderForChannelsFromZero) {
  cPGMPublisher publisher(1, false, false);
  EXPECT_FALSE(publisher.BindSender(5, false));  // not direct: only the channel is kept
  EXPECT_EQ(publisher.Channel(), 5);
  EXPECT_EQ(publisher.OffloadSender(), nullptr);

  cPGMPublisherManager* manager = cPGMPublisherManager::Instance();
  for (int32_t channel : {0, 1}) {
    ASSERT_TRUE(publisher.BindSender(channel, true));
    EXPECT_EQ(publisher.OffloadSender(), manager->GetOffloadedSender(1));
  }
  publisher.EnterSend();
  EXPECT_FALSE(publisher.BindSender(-1, true));  // a send in flight: nothing changes
  EXPECT_EQ(publisher.OffloadSender(), manager->GetOffloadedSender(1));
  publisher.LeaveSend();
  ASSERT_TRUE(publisher.BindSender(-1, true));
  EXPECT_EQ(publisher.OffloadSender(), nullptr);
}

TEST_F(PGMPublisherTest, DirectSendsWithoutASenderFailAndAreLogged11TimesAMinute) {
  cPGMPublisher publisher(-1, false, false);
  CapturedLog log;
  MakeDirect(publisher, kLoopback);  // the loopback interface gets no sender; its send fails
  EXPECT_EQ(publisher.Sender(), nullptr);
  for (int i = 0; i < 12; ++i) {
    sIPCMessagePtr m = Message(10);
    EXPECT_EQ(publisher.Publish(m, 0, 1), 3);
  }
  EXPECT_EQ(publisher.InFlight(), 0);
  std::vector<std::string> lines;
  for (const auto& line : log.lines())
    if (line.id == 10118305) lines.push_back(line.text);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Failed to send PGM data, PGM sender is invalid.");
  EXPECT_EQ(lines[10].rfind("Limited ", 0), 0u);
}

TEST_F(PGMPublisherTest, AMessageWhoseReplyInboxAddressIsZeroIsDropped) {
  cPGMPublisher publisher(-1, false, false);
  MakeDirect(publisher, kLoopback);
  cSubject reply;
  reply.m_kind = cSubject::kInboxAddress;
  reply.SetInboxWords(0, htonl(0x00010001));
  reply.SetService(7);
  CapturedLog log;
  for (int i = 0; i < 2; ++i) {
    sIPCMessagePtr m = Message(10, &reply);
    EXPECT_EQ(publisher.Publish(m, 0, 1), 3);
  }
  EXPECT_EQ(publisher.InFlight(), 0);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].id, 10118310u);
  EXPECT_EQ(log.lines()[0].text,
            "Trying to send PGM message containing inbox reply IP of zero, dropping message with "
            "subject: KX.PGM.A");
  EXPECT_EQ(log.lines()[1].text.rfind("Limited ", 0), 0u);
}

// Real sockets: the packets are taken at the socket call, so nothing leaves the machine.
class DirectSendTest : public PGMPublisherTest {
 protected:
  void SetUp() override {
    PGMPublisherTest::SetUp();
    iface = OwnInterface();
    if (iface == 0) GTEST_SKIP() << "no interface besides loopback to send from";
    if (geteuid() != 0) GTEST_SKIP() << "raw IPv4 sockets of protocol 113 need root or CAP_NET_RAW";
    previous = kxm::net::MulticastSocket::SetSendFunction(&Captured::Send);
  }
  void TearDown() override {
    if (previous) kxm::net::MulticastSocket::SetSendFunction(previous);
  }

  // Checks the packets captured from `first` on against the blocks of a message.
  void CheckPackets(size_t first, const std::vector<MessageHeader>& blocks, uint32_t sequence) {
    Captured& c = Captured::Get();
    std::lock_guard<std::mutex> hold(c.lock);
    ASSERT_EQ(c.packets.size(), first + blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      std::vector<uint8_t>& p = c.packets[first + i];
      SCOPED_TRACE(i);
      EXPECT_EQ(c.destinations[first + i], kGroup);
      ASSERT_EQ(p.size(), blocks[i].UsedLength() - blocks[i].PayloadOffset());
      EXPECT_EQ(GetNet16(&p[odata::kSourcePort]), kIdentity.m_sourcePort);
      EXPECT_EQ(GetNet16(&p[odata::kDestinationPort]), kIdentity.m_destinationPort);
      EXPECT_EQ(p[odata::kType], kPgmTypeOData);
      EXPECT_EQ(std::memcmp(&p[odata::kGsi], kIdentity.m_gsi, 6), 0);
      EXPECT_EQ(GetNet16(&p[odata::kTsduLength]), p.size() - kODataHeaderSize);
      EXPECT_EQ(GetNet32(&p[odata::kSequence]), sequence + i);
      EXPECT_EQ(GetNet32(&p[odata::kTrail]), 3u);
      uint16_t stored;
      std::memcpy(&stored, &p[odata::kChecksum], 2);
      EXPECT_EQ(PGMChecksum(p.data()), stored);
    }
  }

  uint32_t iface = 0;
  kxm::net::MulticastSocket::SendFn previous = nullptr;
};

TEST_F(DirectSendTest, AnOpenBatchHoldsPacketsUntilAnotherSenderOrGroupOrItsEndInOrder) {
  const kxm::net::Address local(iface, 0);
  const auto first = std::make_shared<cPGMSender>(local);
  const auto second = std::make_shared<cPGMSender>(local);
  cPGMSender unshared(local);  // not owned by a shared pointer: sends at once, after what is held
  const kxm::net::Address group(kGroup, 0), other(kGroup + 1, 0);
  Captured& c = Captured::Get();
  const size_t before = c.Count();
  const uint8_t packets[5][4] = {{'a'}, {'b'}, {'c'}, {'d'}, {'e'}};
  {
    cPacketBatch batch;
    EXPECT_TRUE(first->SendRaw(packets[0], 4, group));
    EXPECT_TRUE(first->SendRaw(packets[1], 4, group));
    EXPECT_EQ(c.Count(), before);
    EXPECT_TRUE(second->SendRaw(packets[2], 4, group));  // another sender: a and b go first
    EXPECT_EQ(c.Count(), before + 2);
    EXPECT_TRUE(second->SendRaw(packets[3], 4, other));  // another group: c goes first
    EXPECT_EQ(c.Count(), before + 3);
    EXPECT_TRUE(unshared.SendRaw(packets[4], 4, group));
    EXPECT_EQ(c.Count(), before + 5);
  }
  std::lock_guard<std::mutex> hold(c.lock);
  ASSERT_EQ(c.packets.size(), before + 5);
  const char order[] = "abcde";
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(c.packets[before + i], std::vector<uint8_t>({uint8_t(order[i]), 0, 0, 0}));
    EXPECT_EQ(c.destinations[before + i], order[i] == 'd' ? kGroup + 1 : kGroup);
  }
}

TEST_F(DirectSendTest, ARecoverableStreamSendsEveryBlockCountsItAndStoresTheMessage) {
  cPGMPublisher publisher(-1, false, false);
  MakeDirect(publisher, iface);
  ASSERT_NE(publisher.Sender(), nullptr);
  Put32(state.Payload() + kStateTrail, 3);
  const uint32_t next = Get32(state.Payload() + kStateNextSequence);
  const size_t first = Captured::Get().Count();

  sIPCMessagePtr m = Message(3000);
  const std::vector<MessageHeader> blocks = Blocks(m);
  const MessageHeader header = blocks[0];
  ASSERT_EQ(publisher.Publish(m, 0, 1), 0);
  EXPECT_EQ(publisher.InFlight(), 0);
  CheckPackets(first, blocks, next);
  EXPECT_EQ(header.Get(kxm::message::msghdr::kInterface), iface);
  EXPECT_EQ(header.Get(kxm::message::msghdr::kGroup), kGroup);

  // The daemon's store gets the message and the stream state.
  sIPCMessagePtr stored;
  ASSERT_TRUE(store->Pop(stored));
  ASSERT_EQ(kx_smq_ns::TypeKeyOf(stored), kStoreKey);
  uint8_t* s = kx_smq_ns::RecordPayload(stored);
  EXPECT_EQ(SharedHandleRef(s + kStoreMessage).ReadTypeKey(*daemon.p.pool),
            kxm::message::kMessageBlockKey);
  EXPECT_TRUE(SameHandle(SharedHandleRef(s + kStoreState).Load(), publisher.StreamStateHandle()));
  kx_smq_ns::ReleaseRequest(stored);

  // Sent packets and bytes in the stream's statistics block.
  RecordPtr block;
  ASSERT_TRUE(SharedObjectRef::Read(
      daemon.p.pool, SharedHandleRef(publisher.Statistics().OwnBlock()->Reference()), block));
  size_t bytes = 0;
  for (const MessageHeader& b : blocks) bytes += b.UsedLength() - b.PayloadOffset();
  EXPECT_EQ(Get32(block.Payload() + kxm::stats::counters::kMessages), blocks.size() + 1);
  EXPECT_GT(Get32(block.Payload() + kxm::stats::counters::kBytes), bytes);
  EXPECT_EQ(Get32(block.Payload() + kxm::stats::counters::kFailedPackets), 0u);
}

TEST_F(DirectSendTest, AFullStoreQueueRefusesANonBlockingSendAndGivesItsRequestBack) {
  cPGMPublisher publisher(-1, false, false);
  MakeDirect(publisher, iface);
  store->SetCapacity(1);
  sIPCMessagePtr first = Message(10);
  ASSERT_EQ(publisher.Publish(first, 0, 0), 0);
  const auto before = Settled();
  sIPCMessagePtr refused = Message(10);
  EXPECT_EQ(publisher.Publish(refused, 0, 0), 2);
  EXPECT_EQ(publisher.InFlight(), 0);
  EXPECT_EQ(Settled(), before);  // the store request and the message went back

  sIPCMessagePtr held = Message(10);
  std::atomic<int> result{-1};
  std::thread sender([&] { result = publisher.Publish(held, 0, 1); });
  sIPCMessagePtr stored;
  ASSERT_TRUE(store->Pop(stored));  // room: the waiting store request goes in
  kx_smq_ns::ReleaseRequest(stored);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return result.load() != -1; }));
  sender.join();
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(store->Pop(stored));
  kx_smq_ns::ReleaseRequest(stored);
}

TEST_F(DirectSendTest, ChannelZeroSendsThroughTheOffloadThreadUnlessTheCallerSaysNot) {
  cPGMPublisher publisher(0, true, false);
  MakeDirect(publisher, iface);
  ASSERT_EQ(publisher.OffloadSender(), cPGMPublisherManager::Instance()->GetOffloadedSender(1));
  ASSERT_TRUE(kx_test::WaitUntil([&] { return publisher.InFlight() == 0; }));
  Put32(state.Payload() + kStateTrail, 3);
  for (int noOffload : {0, 1}) {
    SCOPED_TRACE(noOffload);
    const uint32_t next = Get32(state.Payload() + kStateNextSequence);
    const size_t first = Captured::Get().Count();
    sIPCMessagePtr m = Message(2000);
    const std::vector<MessageHeader> blocks = Blocks(m);
    sIPCMessagePtr keep;
    ASSERT_TRUE(m.Duplicate(keep));  // the blocks stay readable after the send
    ASSERT_EQ(publisher.Publish(m, noOffload, 1), 0);
    ASSERT_TRUE(kx_test::WaitUntil([&] {
      return publisher.InFlight() == 0 && cPGMPublisherManager::Instance()->OffloadIdle();
    }));
    CheckPackets(first, blocks, next);
  }
  sIPCMessagePtr none;
  EXPECT_FALSE(store->Pop(none));  // an unrecoverable stream only sends
}

// Whichever route a process's next message takes, the edge of the stream it sent on before goes
// out right before that message, after that stream's last packet: another stream on the offload
// thread, the publishing thread after the offload thread, and a direct send after a message the
// daemon still holds (the send waits until the daemon has taken it over).
TEST_F(DirectSendTest, TheNextMessageOfAnotherStreamFollowsTheLastStreamsEdge) {
  const PGMStreamIdentity second{{1, 2, 3, 4, 5, 6}, 4001, 7}, third{{1, 2, 3, 4, 5, 6}, 4002, 7};
  cPGMPublisher a(0, false, false), b(0, false, false), c(0, false, false);
  MakeDirect(a, iface);
  MakeDirect(b, iface, second);
  // Resolved with a message pending: its messages go to the daemon until it has taken them.
  Resolve(c);
  sIPCMessagePtr hold = Message(10);
  ASSERT_EQ(c.Publish(hold, 0, 1), 0);
  Fill(iface, third);

  Captured& captured = Captured::Get();
  const auto sent = [&] {
    return a.InFlight() == 0 && b.InFlight() == 0 &&
           cPGMPublisherManager::Instance()->OffloadIdle();
  };
  // The index of the first packet from `from` on of type `type` and source port `port`.
  const auto find = [&](size_t from, uint8_t type, uint16_t port) {
    std::lock_guard<std::mutex> lock(captured.lock);
    for (size_t i = from; i < captured.packets.size(); ++i) {
      const std::vector<uint8_t>& p = captured.packets[i];
      if (p[odata::kType] == type && GetNet16(&p[odata::kSourcePort]) == port) return i;
    }
    return captured.packets.size();
  };
  const auto lead = [&](size_t i) {
    std::lock_guard<std::mutex> lock(captured.lock);
    return GetNet32(&captured.packets[i][spm::kLead]);
  };
  struct Step {
    const char* what;
    cPGMPublisher* before;
    cPGMPublisher* after;
    int afterNoOffload;
    uint16_t beforePort, afterPort;
  };
  const Step steps[] = {
      {"another stream on the offload thread", &a, &b, 0, kIdentity.m_sourcePort, 4001},
      {"the publishing thread after the offload thread", &a, &b, 1, kIdentity.m_sourcePort, 4001},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(kx_test::WaitUntil(sent));
    const size_t first = captured.Count();
    sIPCMessagePtr m = Message(2000);
    ASSERT_EQ(step.before->Publish(m, 0, 1), 0);
    sIPCMessagePtr n = Message(10);
    ASSERT_EQ(step.after->Publish(n, step.afterNoOffload, 1), 0);
    ASSERT_TRUE(kx_test::WaitUntil(sent));
    const size_t next = find(first, kPgmTypeOData, step.afterPort);
    ASSERT_GT(next, first + 1);
    const size_t last = next - 1;
    EXPECT_EQ(find(last, kPgmTypeSpm, step.beforePort), last);
    // The edge is the sequence number of the stream's last packet before it.
    std::lock_guard<std::mutex> lock(captured.lock);
    uint32_t lastSequence = ~0u;
    for (size_t i = first; i < last; ++i) {
      const std::vector<uint8_t>& p = captured.packets[i];
      if (p[odata::kType] == kPgmTypeOData && GetNet16(&p[odata::kSourcePort]) == step.beforePort)
        lastSequence = GetNet32(&p[odata::kSequence]);
    }
    const std::vector<uint8_t>& edge = captured.packets[last];
    EXPECT_EQ(GetNet32(&edge[spm::kLead]), lastSequence);
    ASSERT_EQ(edge.size(), spm::kSize);
    EXPECT_EQ(GetNet32(&edge[spm::kNla]), iface);
    EXPECT_EQ(captured.destinations[last], kGroup);
    uint16_t sum;
    std::memcpy(&sum, &edge[odata::kChecksum], 2);
    EXPECT_EQ(PGMChecksum(edge.data()), sum);
  }

  // A message the daemon has not taken yet holds a direct send back, which then announces it.
  sIPCMessagePtr late = Message(10);
  ASSERT_EQ(c.Publish(late, 0, 1), 0);
  const size_t first = captured.Count();
  std::thread daemonSide([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(TakeOverForwards(), 2);
  });
  sIPCMessagePtr direct = Message(10);
  ASSERT_EQ(a.Publish(direct, 1, 1), 0);
  daemonSide.join();
  const size_t edge = find(first, kPgmTypeSpm, third.m_sourcePort);
  EXPECT_LT(edge, find(first, kPgmTypeOData, kIdentity.m_sourcePort));
  EXPECT_EQ(lead(edge), 1u);  // the second of its messages
}

}  // namespace
}  // namespace kxm::pgm
