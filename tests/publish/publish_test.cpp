// Senders and client publishers on a real pool, with the daemon's subscription manager served
// when a test says so: the local path forwarding until the subject is resolved and then pushing
// directly, blocking on too many unresolved sends, the 32 KiB limit, the choice of paths, the
// proxy path, shared publishers and their clean-up, and the sender's refusals.
#include <atomic>
#include <functional>
#include <thread>

#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/publish/pgm_client_settings.h"
#include "messaging/transport/publish/pgm_publisher_manager.h"
#include "messaging/transport/publish/proxy_publisher.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "stream/stream_exceptions.h"
#include "tests/publish/publish_fixture.h"
#include "testsupport/wait_until.h"

namespace kxm_publish_test {
namespace {

using kx_stream_ns::QELmSender;
using kx_test::WaitUntil;
using kxm::client::cPublisherManager;

// The text of the messaging exception `action` throws; empty when it throws none.
std::string ThrownText(const std::function<void()>& action) {
  // Only the messaging exception is turned into text; any other exception leaves this function and
  // fails the calling test. An empty result can therefore be compared like any other text.
  try {
    action();
  } catch (const kx_stream_ns::KXMException& e) {
    return e.GetMessage();
  }
  return {};
}

// A plain function, so that its address can be handed to SetDaemonConnectedSource. It reads the
// flag that SetUp turns on, so a test that calls SetBoolSetting(false) also changes what the proxy
// path believes about the daemon.
bool DaemonFlag() { return kxm::client::cKXMClientConfigInfo::GetBoolSetting(); }

TEST_F(PublishTest, ForwardsUntilResolvedThenPushesDirectly) {
  // Listen pumps its own request before it returns, so the subscription is in place and the
  // manager's queue is empty. What the later Pump counts comes from the sender alone.
  const size_t sub = Listen(Named("KX.Pub.A"));
  QELmSender sender(Named("KX.Pub.A"), 0, 0);
  kxm::subscription::cLocalPublisher* local = sender.Publisher()->LocalPath();
  ASSERT_NE(local, nullptr);
  for (uint32_t i = 0; i < 3; ++i) {
    Blob b(i, 10);
    sender.Send(b);
  }
  // No Pump has run since the sender was made, so all three messages still wait in the
  // subscription manager's queue and the subscriber has seen none of them.
  EXPECT_EQ(local->UnresolvedSends(), 3);
  EXPECT_TRUE(Received(sub).empty());
  EXPECT_EQ(Pump(), 4) << "the resolve request and three forwards";
  EXPECT_EQ(Received(sub), (std::vector<uint32_t>{0, 1, 2}));
  // Serving the forwards brings the count back to 0, but the local path looks at the resolution
  // only when it publishes again. Resolved and direct are thus two separate states here.
  EXPECT_EQ(local->UnresolvedSends(), 0);
  EXPECT_FALSE(local->IsDirect()) << "taken over by the next publish";

  // Message 3 is the publish that takes the resolution over. It must already go directly itself,
  // or the Pump below would find it as a forward.
  for (uint32_t i = 3; i < 6; ++i) {
    Blob b(i, 10);
    sender.Send(b);
  }
  EXPECT_TRUE(local->IsDirect());
  EXPECT_FALSE(local->HasResolver());
  EXPECT_EQ(Pump(), 0) << "nothing goes through the subscription manager any more";
  EXPECT_EQ(Received(sub), (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_EQ(local->GetSubscriberCount(), 1);
}

// Resolving to zero subscribers is still a resolution: the first send asks, Pump answers, and the
// second send makes the path direct. The sends must not throw although nobody receives them.
TEST_F(PublishTest, SubjectWithoutSubscribersTakesEveryMessage) {
  QELmSender sender(Named("KX.Pub.Nobody"), 0, 0);
  Blob b(1, 10);
  sender.Send(b);
  Pump();
  sender.Send(b);
  sender.Send(b);
  EXPECT_TRUE(sender.Publisher()->LocalPath()->IsDirect());
  EXPECT_EQ(sender.Publisher()->LocalPath()->GetSubscriberCount(), 0);
}

TEST_F(PublishTest, TwelfthUnresolvedSendBlocksUntilTheForwardsAreProcessed) {
  ASSERT_TRUE(kxm::sys::KXM_Log_Msg::Instance()->SetTracingLevel(2));
  const size_t sub = Listen(Named("KX.Pub.Block"));
  QELmSender sender(Named("KX.Pub.Block"), 0, 0);
  for (uint32_t i = 0; i < 11; ++i) {
    Blob b(i, 10);
    sender.Send(b);  // counts 0 to 10 before each: none blocks
  }
  EXPECT_EQ(Lines::Count(10118813), 0);
  // Written by the sending thread and read by the test thread, hence atomic.
  std::atomic<bool> done{false};
  // The twelfth send needs a thread of its own: it blocks inside Send, while this thread has to
  // run the Pump that resolves the subject.
  std::thread twelfth([&] {
    Blob b(11, 10);
    sender.Send(b);
    done = true;
  });
  // Seeing the line shows that the send has reached its wait. Without this step Pump could serve
  // the eleven forwards first, and the twelfth would find the subject resolved and never block.
  ASSERT_TRUE(WaitUntil([] { return Lines::Count(10118813) == 1; }));
  EXPECT_NE(Lines::Last(10118813).find("'KX.Pub.Block' reached 11 unresolved send count"),
            std::string::npos)
      << Lines::Last(10118813);
  // Serves the resolve request and the eleven forwards, which gives the waiting send its
  // resolution.
  Pump();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  twelfth.join();
  // If the twelfth message went out as a forward after all, this second round delivers it; if it
  // was pushed directly there is nothing to serve. On either route it must arrive after the other
  // eleven.
  Pump();
  std::vector<uint32_t> expected(12);
  for (uint32_t i = 0; i < 12; ++i) expected[i] = i;
  EXPECT_EQ(Received(sub), expected);
  kxm::sys::KXM_Log_Msg::Instance()->SetTracingLevel(1);
}

TEST_F(PublishTest, BlockedSendGoesOnAfterASecondWithoutResolution) {
  // Everything runs on one thread and nobody pumps during the loop, so the test ends only because
  // the wait for a resolution is bounded.
  QELmSender sender(Named("KX.Pub.Slow"), 0, 0);
  for (uint32_t i = 0; i < 12; ++i) {
    Blob b(i, 10);
    sender.Send(b);  // the twelfth waits its second, then is forwarded like the others
  }
  EXPECT_EQ(sender.Publisher()->LocalPath()->UnresolvedSends(), 12);
  // One resolve request plus twelve forwards: the blocked send was queued like the others, neither
  // dropped nor sent twice.
  EXPECT_EQ(Pump(), 13);
  EXPECT_EQ(sender.Publisher()->LocalPath()->UnresolvedSends(), 0);
}

TEST_F(PublishTest, DataOf32768BytesIsPublishedAndOneMoreIsRefused) {
  const size_t sub = Listen(Named("KX.Pub.Big"));
  QELmSender sender(Named("KX.Pub.Big"), 0, 0);
  Blob exact(1, 0), over(2, 0);
  // The limit applies to the encoded object, not to its text, so FitTo measures the encoding and
  // adjusts the filler. 32768 is 32 * 1024, the largest accepted size, and 32769 is the smallest
  // refused one.
  ASSERT_TRUE(exact.FitTo(32768));
  ASSERT_TRUE(over.FitTo(32769));
  sender.Send(exact);
  const std::string text = ThrownText([&] { sender.Send(over); });
  // rfind with start position 0 can match only at the very beginning, so this checks a prefix. The
  // number after msgSize= is left open.
  EXPECT_EQ(text.rfind("Send from QELMessaging:297 Failed; sendResult=4 msgSize=", 0), 0u) << text;
  EXPECT_NE(text.find(" subj=KX.Pub.Big"), std::string::npos) << text;
  EXPECT_NE(Lines::Last(10118537).find("message size(32769) greater than 32K."), std::string::npos);
  // The two ways of sending report different numbers in their text, 297 for Send and 333 for
  // SendWithReply, but share result 4 for a message that is too large.
  const std::string withReply =
      ThrownText([&] { sender.SendWithReply(kx_stream_ns::QELmSubject(), over); });
  EXPECT_EQ(withReply.rfind("Send from QELMessaging:333 Failed; sendResult=4", 0), 0u) << withReply;

  Pump();
  sIPCMessagePtr got;
  ASSERT_TRUE(receive[sub]->Pop(got));
  // The length in the header and the bytes DataOf gathers over the block chain come from different
  // places, so both are checked.
  EXPECT_EQ(kxm::message::MessageHeader::Of(got).DataLength(), 32768u);
  EXPECT_EQ(DataOf(got).size(), 32768u);
  EXPECT_EQ(SeqOf(got), 1u);
  got.Release();
  EXPECT_FALSE(receive[sub]->Pop(got)) << "the refused messages went nowhere";
}

TEST_F(PublishTest, SenderRefusalsLeaveItUsable) {
  // A publisher needs a concrete subject. Both wildcard forms, the trailing ">" and the "*" in the
  // middle, make the constructor throw.
  EXPECT_EQ(ThrownText([] { QELmSender s(Named("KX.Pub.>"), 0, 0); }),
            "Could not initialize cKXMPublisher while constructing QELmSender");
  EXPECT_EQ(ThrownText([] { QELmSender s(Named("KX.*.Pub"), 0, 0); }),
            "Could not initialize cKXMPublisher while constructing QELmSender");

  QELmSender sender(Named("KX.Pub.C"), 0, 0);
  const auto publisher = sender.Publisher();
  QELmSender& alias = sender;  // self-assignment through a reference, as callers may do
  // Assignment that let go of its own publisher or library reference before copying would lose
  // them here. Both must survive, and the sender must still send.
  sender = alias;
  EXPECT_EQ(sender.Publisher(), publisher);
  EXPECT_TRUE(sender.HoldsLibrary());
  Blob b(1, 10);
  EXPECT_NO_THROW(sender.Send(b));

  // A copy shares the publisher but holds a library reference of its own, so closing the original
  // below leaves the copy working.
  QELmSender copy = sender;
  EXPECT_EQ(copy.Publisher(), publisher);
  sender.Close();
  EXPECT_FALSE(sender.HoldsLibrary());
  EXPECT_EQ(ThrownText([&] { sender.Send(b); }), "Can not send on an uninitialized Sender");
  EXPECT_EQ(ThrownText([&] { sender.SendWithReply(copy.GetSubject(), b); }),
            "Can not send on an uninitialized Sender");
  // Close leaves an empty subject, yet its option reads 1 rather than 0.
  EXPECT_TRUE(sender.GetSubjectRef().IsEmpty());
  EXPECT_EQ(sender.GetSubjectRef().Option(), 1);
  EXPECT_FALSE(sender.GetSubject().IsSet());
  EXPECT_EQ(copy.GetSubject().ToString(), "KX.Pub.C");
  EXPECT_NO_THROW(copy.Send(b)) << "the copy keeps the shared publisher";

  // The copy still holds one library reference, and assigning from a closed sender must give back
  // exactly that one. A leak would leave the count at its old value, a double release would lower
  // it by 2.
  const int32_t before = kx_stream_ns::detail::QELmLibraryCount();
  copy = sender;  // takes the closed sender's state: no publisher, no library reference
  EXPECT_FALSE(copy.HoldsLibrary());
  EXPECT_EQ(kx_stream_ns::detail::QELmLibraryCount(), before - 1);

  // Both senders have given up their references, so this drops the fixture's own. The next
  // constructor then fails while starting the library, which has a different text from the
  // publisher failures above.
  library.Release();
  EXPECT_EQ(ThrownText([] { QELmSender s(Named("KX.Pub.D"), 0, 0); }),
            "Could not initialize KXM while constructing QELmSender");
}

TEST_F(PublishTest, SendersShareAPublisherUntilItHasBeenIdleForTheTimeout) {
  Configure("true", "", 3);
  cPublisherManager* publishers = cPublisherManager::Instance();
  // Held by pointer so that each sender can be destroyed in the middle of the test. The first two
  // differ in nothing and share a publisher; the third has 1 as its second argument and gets
  // another.
  auto a = std::make_unique<QELmSender>(Named("KX.Pub.S"), 0, 0);
  auto b = std::make_unique<QELmSender>(Named("KX.Pub.S"), 0, 0);
  auto c = std::make_unique<QELmSender>(Named("KX.Pub.S"), 1, 0);
  EXPECT_EQ(a->Publisher(), b->Publisher());
  EXPECT_NE(a->Publisher(), c->Publisher()) << "recoverability is part of the identity";
  // A raw pointer, because a shared one would count as a user and keep the publisher from becoming
  // idle.
  kxm::client::cPublisher* shared = a->Publisher().get();
  a.reset();
  b.reset();
  c.reset();
  // The manager keeps both publishers after their last sender has gone and lists them for
  // clean-up.
  EXPECT_EQ(publishers->PublisherCount(), 2u);
  EXPECT_EQ(publishers->CleanupListSize(), 2u);

  publishers->CleanupPublishers();
  publishers->CleanupPublishers();
  EXPECT_EQ(publishers->PublisherCount(), 2u) << "kept for PublisherTimeoutIntvl passes";
  QELmSender again(Named("KX.Pub.S"), 0, 0);
  EXPECT_EQ(again.Publisher().get(), shared) << "reused in the grace period";
  // Closed between the second and the third pass, so this publisher's idle time starts over while
  // that of the other one goes on.
  again.Close();
  publishers->CleanupPublishers();
  EXPECT_EQ(publishers->PublisherCount(), 1u) << "the idle unrecoverable one went";
  EXPECT_EQ(publishers->CleanupListSize(), 1u) << "the reused one was stamped again";
  // Counted from the start of the test, these are passes four and five. The reused publisher
  // outlasts them and goes in the sixth, while the one that was not reused went in the third.
  publishers->CleanupPublishers();
  publishers->CleanupPublishers();
  EXPECT_EQ(publishers->PublisherCount(), 1u);
  publishers->CleanupPublishers();
  EXPECT_EQ(publishers->PublisherCount(), 0u);
  EXPECT_EQ(publishers->CleanupListSize(), 0u);
}

TEST_F(PublishTest, WhileTheDaemonIsAwayOnlyExistingPublishersServe) {
  QELmSender first(Named("KX.Pub.E"), 0, 0);
  // The flag stays false at the end of this test; SetUp turns it on again for the next one.
  kxm::client::cKXMClientConfigInfo::SetBoolSetting(false);
  EXPECT_EQ(ThrownText([] { QELmSender s(Named("KX.Pub.F"), 0, 0); }),
            "Could not initialize cKXMPublisher while constructing QELmSender");
  EXPECT_NE(Lines::Last(10118550).find("Unable to create publisher KX.Pub.F Daemon is not"),
            std::string::npos);
  // An identity that already has a publisher is served from the manager's list, so the missing
  // daemon does not matter to it.
  QELmSender second(Named("KX.Pub.E"), 0, 0);
  EXPECT_EQ(second.Publisher(), first.Publisher());
}

// One row gives a subject, its service and the local default, then the expected outcome. When
// created is false the two path fields are not looked at.
struct PathCase {
  const char* name;
  uint16_t service;
  const char* local;  // the "local=" default of the configuration
  bool created, localPath, proxyPath;
};

TEST_F(PublishTest, PathsFollowTheSubjectAndTheConfiguration) {
  // Every row runs with service 7 as the proxied one, so "KX.Pub.NotProxied" lacks the proxy path
  // only because its service is 8. The "_LOCAL." and "_KXM." rows get no proxy although their
  // service is 7, and service 9950 is local even when the default is false.
  const PathCase cases[] = {
      {"_LOCAL.Pub.A", 7, "true", true, true, false},
      {"_KXM.Pub.A", 7, "true", true, true, false},
      {"_KXM.INFO.SYSTEM.LISTEN.START.X", 7, "true", true, false, false},
      {"KX.Pub.Proxied", 7, "true", true, true, true},
      {"KX.Pub.NotProxied", 8, "true", true, true, false},
      // A service that is not local needs a multicast stream, which cannot be asked for
      // without the daemon's PGM publisher manager queue.
      {"KX.Pub.Remote", 7, "false", false, false, false},
      {"_LOCAL.Pub.Remote", 7, "false", true, true, false},
      {"KX.Pub.Always", 9950, "false", true, true, false},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration must be set before the publisher is asked for. Each row has a subject of
    // its own, so the manager cannot hand back a publisher built under an earlier row's settings.
    Configure(c.local, "7");
    const auto publisher =
        cPublisherManager::Instance()->GetPublisher(Named(c.name, c.service), false, 0, true);
    ASSERT_EQ(static_cast<bool>(publisher), c.created);
    if (!publisher) continue;
    EXPECT_EQ(publisher->HasLocalPath(), c.localPath);
    EXPECT_EQ(publisher->HasProxyPath(), c.proxyPath);
    EXPECT_FALSE(publisher->HasPGMPath());
  }

  cSubject inbox;
  inbox.m_kind = cSubject::kInboxAddress;
  // The second word carries the process id in its upper half and 1 in its lower half, both words
  // in network byte order. For process 1234 (0x04D2) it is 0x04D20001 before the conversion.
  inbox.SetInboxWords(htonl(0x7F000001), htonl((static_cast<uint32_t>(getpid()) << 16) | 1));
  inbox.SetService(7);
  // The last row's configuration still applies: services are not local by default and 7 is
  // proxied. This process's own inbox gets a local path and no proxy path all the same.
  const auto own = cPublisherManager::Instance()->GetPublisher(inbox, false, 0, true);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->HasLocalPath());
  EXPECT_FALSE(own->HasProxyPath());
}

TEST_F(PublishTest, ARemoteServiceGetsAMulticastPathThatForwardsToTheDaemon) {
  // The queue has to exist before the multicast manager is initialized, and both before the sender
  // is made. Without them a service that is not local gets no publisher at all.
  daemon.AddQueue("PGMOutMgr");
  ASSERT_TRUE(kxm::pgm::cPGMPublisherManager::Instance()->Initialize(2, 0));
  Configure("false", "");
  QELmSender sender(Named("KX.Pub.Remote"), 0, 0);
  ASSERT_TRUE(sender.Publisher()->HasPGMPath());
  Blob b(1, 10);
  sender.Send(b);
  // The resolve request, then the message forwarded until the stream is resolved.
  std::vector<uint32_t> types;
  sIPCMessagePtr entry;
  // Pump serves only the subscription manager's queue, so the requests for the multicast side are
  // taken out by hand and released here.
  while (daemon.queues["PGMOutMgr"]->Pop(entry)) {
    // The request type sits in the upper 32 bits of the 64-bit key; the shift drops the rest.
    types.push_back(static_cast<uint32_t>(kx_smq_ns::TypeKeyOf(entry) >> 32));
    kx_smq_ns::ReleaseRequest(entry);
  }
  EXPECT_EQ(types, (std::vector<uint32_t>{0x704, 0x705}));
}

TEST_F(PublishTest, ProxyPathWaitsForRoomOnlyWhenBlocking) {
  const auto previous = kxm::pgm::SetDaemonConnectedSource(&DaemonFlag);
  Configure("true", "7");
  const size_t sub = Listen(Named("KX.Pub.Proxy"));
  QELmSender sender(Named("KX.Pub.Proxy"), 0, 0);
  ASSERT_TRUE(sender.Publisher()->HasProxyPath());
  kx_smq_ns::QueueReader& proxyQueue = *daemon.queues["ProxyQueue"];
  // Every send also goes to the local path, where nothing is resolved yet. Five sends stay well
  // below the eleven unresolved ones at which that path would block, so any wait here comes from
  // the proxy queue.
  for (uint32_t i = 0; i < 4; ++i) {
    Blob b(i, 10);
    sender.Send(b);  // fills the proxy queue (room for 4)
  }
  std::atomic<bool> done{false};
  // A full proxy queue holds this send back until a slot is free, so it runs beside the thread
  // that empties one. The result is the same whether the send starts before or after the pop.
  std::thread fifth([&] {
    Blob b(4, 10);
    sender.Send(b);
    done = true;
  });
  sIPCMessagePtr taken;
  ASSERT_TRUE(proxyQueue.PopWait(taken, 30000));
  EXPECT_EQ(SeqOf(taken), 0u);
  taken.Release();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  fifth.join();

  // A separate proxy publisher on the same queue, which is full again: message 0 was taken out and
  // message 4 took its place.
  kxm::proxy::cProxyPublisher direct;
  sIPCMessagePtr message;
  ASSERT_TRUE(kxm::message::StampMessageBlock(kxm::ipc::cPoolManager::Instance()->GetPool()->Pool(),
                                              message));
  EXPECT_EQ(direct.PublishData(message, 0), 2) << "full, and the caller does not block";
  kxm::client::cKXMClientConfigInfo::SetBoolSetting(false);
  // The queue is still full and the caller would block, so an immediate 3 shows that the missing
  // daemon is noticed without waiting for room.
  EXPECT_EQ(direct.PublishData(message, 1), 3) << "no daemon: not sent, not logged";
  EXPECT_TRUE(message.IsValid()) << "the message stays with the caller";
  message.Release();

  Pump();
  EXPECT_EQ(Received(sub), (std::vector<uint32_t>{0, 1, 2, 3, 4})) << "the local path too";
  int proxied = 0;
  while (proxyQueue.Pop(taken)) {
    ++proxied;
    taken.Release();
  }
  // Messages 1 to 4 remain; 0 was popped earlier and the two refused attempts added nothing.
  EXPECT_EQ(proxied, 4);
  kxm::pgm::SetDaemonConnectedSource(previous);
}

TEST_F(PublishTest, MessageFromAnotherPoolIsRefusedByTheLocalPath) {
  QELmSender sender(Named("KX.Pub.Other"), 0, 0);
  kx_smq_ns::test::TestPool other("pubother", kx_smq_ns::test::Params(8, 64, 16, 4096, 1, true));
  sIPCMessagePtr message;
  ASSERT_TRUE(kxm::message::StampMessageBlock(other.pool, message));
  // The local path accepts only messages of the pool it works with. After the refusal the caller
  // still owns the message and releases it while the other pool exists.
  EXPECT_EQ(sender.Publisher()->LocalPath()->PublishData(message), 3);
  EXPECT_TRUE(message.IsValid());
  EXPECT_EQ(Lines::Count(10118824), 1);
  message.Release();
}

// The sender keeps the pool between sends: a new connection of the pool manager must reach it.
TEST_F(PublishTest, AfterAReconnectionASenderTakesItsBuffersFromTheNewPool) {
  kx_smq_ns::test::DaemonSidePool next("pubnext");
  QELmSender sender(Named("KX.Pub.Pools"), 0, 0);
  const auto poolNow = [] { return kxm::ipc::cPoolManager::Instance()->GetPool()->Pool(); };
  const kx_smq_ns::MMSharedPoolPtr first = poolNow();
  // The second round is the one in which a pool kept from the first can be used, and it must still
  // be the right one.
  for (int round = 0; round < 2; ++round) {
    sIPCMessagePtr message;
    sender.PrepareMessage(message, nullptr);
    EXPECT_TRUE(message.Pool() == first);
  }
  ASSERT_TRUE(next.Connect());
  // If both connections gave the same pool, the checks below would pass without showing anything.
  ASSERT_FALSE(poolNow() == first);
  sIPCMessagePtr message;
  sender.PrepareMessage(message, nullptr);
  EXPECT_TRUE(message.Pool() == poolNow());
  // Released while its own pool is still the connected one, before the variable is used again for
  // the first pool.
  message.Release();
  ASSERT_TRUE(daemon.Connect());  // the fixture's pool again, for the tear-down
  sender.PrepareMessage(message, nullptr);
  EXPECT_TRUE(message.Pool() == poolNow());
}

// A freshly stamped message without reply subject takes the publisher's frame built once: the
// same bytes as a frame written anew, and on a block too small for it the same failure.
TEST_F(PublishTest, AFrameCopiedFromThePublishersTemplateEqualsOneWrittenAnew) {
  using kxm::message::MessageHeader;
  namespace msghdr = kxm::message::msghdr;
  cSubject inbox;
  inbox.m_kind = cSubject::kInboxAddress;
  inbox.SetInboxWords(htonl(0x7F000001), 77);
  inbox.SetService(7);
  const struct {
    cSubject subject;
    int unrecoverable;
  } cases[] = {{Named("KX.Pub.Frame"), 0}, {Named("KX.Pub.Frame"), 1}, {inbox, 0}};
  const auto pool = kxm::ipc::cPoolManager::Instance()->GetPool()->Pool();
  for (const auto& c : cases) {
    QELmSender sender(c.subject, c.unrecoverable, 0);
    kxm::client::cPublisher* publisher = sender.Publisher().get();
    ASSERT_TRUE(publisher->FrameTemplate().Ready());
    // One block takes the template, one is framed in full for comparison, and the third is made
    // too small further down.
    sIPCMessagePtr copied, written, small;
    ASSERT_TRUE(kxm::message::StampMessageBlock(pool, copied));
    ASSERT_TRUE(kxm::message::StampMessageBlock(pool, written));
    ASSERT_TRUE(kxm::message::StampMessageBlock(pool, small));
    ASSERT_TRUE(publisher->InitializeStampedMessage(copied, nullptr, nullptr));
    ASSERT_TRUE(publisher->InitializeMessage(written, nullptr, nullptr));
    const MessageHeader a = MessageHeader::Of(copied), b = MessageHeader::Of(written);
    // The comparison below uses one length for both blocks, so unequal frame sizes have to end the
    // test first.
    ASSERT_EQ(a.DataOffset(), b.DataOffset());
    EXPECT_EQ(std::memcmp(a.Base(), b.Base(), a.DataOffset()), 0);
    // Only the frame has been written, so the used length ends where the data will begin.
    EXPECT_EQ(a.UsedLength(), a.DataOffset());
    cSubject read;
    ASSERT_TRUE(kxm::message::ReadFrameSubject(a, read));
    // Two buffers, because both texts have to exist at the same time for the comparison.
    char got[256], sent[256];
    EXPECT_STREQ(read.AsString(got, sizeof got), c.subject.AsString(sent, sizeof sent));
    EXPECT_EQ(a.Get(msghdr::kOptionsOffset) != 0, c.unrecoverable != 0);

    // Only the capacity recorded in the header shrinks; the block itself is unchanged. The
    // template must refuse it, and InitializeStampedMessage must report the failure too instead of
    // writing the frame another way.
    MessageHeader::Of(small).Set(msghdr::kCapacity, 400);
    EXPECT_FALSE(publisher->FrameTemplate().Apply(MessageHeader::Of(small)));
    EXPECT_FALSE(publisher->InitializeStampedMessage(small, nullptr, nullptr));
  }
}

TEST_F(PublishTest, EmptyReplySubjectIsRefusedWhenFramingAMessage) {
  QELmSender sender(Named("KX.Pub.Reply"), 0, 0);
  cSubject reply;
  reply.m_kind = cSubject::kInboxAddress;
  // A host word alone does not make a reply address: with a second word of 0 the subject counts as
  // empty.
  reply.SetInboxWords(htonl(0x7F000001), 0);
  sIPCMessagePtr message;
  ASSERT_TRUE(kxm::message::StampMessageBlock(kxm::ipc::cPoolManager::Instance()->GetPool()->Pool(),
                                              message));
  EXPECT_FALSE(sender.Publisher()->InitializeMessage(message, &reply, nullptr));
  EXPECT_EQ(Lines::Count(10118524), 1);
  message.Release();
}

// A subject beginning "_IB." goes to every path until the local path holds the subject and
// finds a local subscriber: from that publish on the proxy is skipped. Without a local subscriber
// the proxy keeps every message.
TEST_F(PublishTest, AnInboxBroadcastSkipsTheProxyOnceALocalSubscriberIsFound) {
  const auto previous = kxm::pgm::SetDaemonConnectedSource(&DaemonFlag);
  Configure("true", "7");
  kx_smq_ns::QueueReader& proxyQueue = *daemon.queues["ProxyQueue"];
  const auto proxied = [&] {
    // Emptying the queue after each subject matters, because it has room for 4 and the subject
    // without a listener puts all four of its messages there.
    std::vector<uint32_t> seqs;
    sIPCMessagePtr taken;
    while (proxyQueue.Pop(taken)) {
      seqs.push_back(SeqOf(taken));
      taken.Release();
    }
    return seqs;
  };
  const std::string heard = "_IB." + std::string(32, 'a') + ".127.0.0.1";
  const std::string unheard = "_IB." + std::string(32, 'b') + ".127.0.0.1";
  // Only the first name has a listener, which is the one difference between the two rounds.
  const size_t sub = Listen(Named(heard.c_str()));
  for (const std::string& name : {heard, unheard}) {
    SCOPED_TRACE(name);
    QELmSender sender(Named(name.c_str()), 0, 0);
    ASSERT_TRUE(sender.Publisher()->InboxBroadcast());
    ASSERT_TRUE(sender.Publisher()->HasProxyPath());
    for (uint32_t i = 0; i < 4; ++i) {
      Blob b(i, 10);
      sender.Send(b);
      Pump();  // the first publish asks for the subject; the second takes it over
    }
    const bool local = name == heard;
    EXPECT_EQ(sender.Publisher()->LocalSuffices(), local);
    // For the heard subject message 0 goes out before anything is known and reaches the proxy too.
    // Message 1 takes the resolution over, finds the subscriber and skips the proxy, as do 2 and
    // 3.
    EXPECT_EQ(proxied(), (local ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, 1, 2, 3}));
  }
  EXPECT_EQ(Received(sub), (std::vector<uint32_t>{0, 1, 2, 3}));
  kxm::pgm::SetDaemonConnectedSource(previous);
}

// Every refusal of framing and publishing, and of the proxy path, with the line it writes.
TEST_F(PublishTest, EachRefusalOfFramingAndPublishingWritesItsOwnLine) {
  namespace msghdr = kxm::message::msghdr;
  using kxm::message::MessageHeader;
  const auto previous = kxm::pgm::SetDaemonConnectedSource(&DaemonFlag);
  Configure("true", "7");
  kx_smq_ns::test::DaemonSidePool next("puberr");  // has no proxy queue
  const auto poolNow = [] { return kxm::ipc::cPoolManager::Instance()->GetPool()->Pool(); };
  QELmSender sender(Named("KX.Pub.Refusals"), 0, 0);  // local and proxy paths
  kxm::client::cPublisher& publisher = *sender.Publisher();
  kxm::client::cPublisher idle;  // never initialised
  // Gives a completely framed message with one header field cleared, so that a single check can
  // fail. Field 0 means that nothing is cleared.
  const auto zeroed = [&](uint32_t field) {
    sIPCMessagePtr m;
    EXPECT_TRUE(kxm::message::StampMessageBlock(poolNow(), m));
    EXPECT_TRUE(publisher.InitializeMessage(m, nullptr, nullptr));
    if (field != 0) MessageHeader::Of(m).Set(field, 0);
    return m;
  };
  const auto publish = [&](kxm::client::cPublisher& p, uint32_t field, int blocking) {
    sIPCMessagePtr m = zeroed(field);
    return p.PublishData(m, 0, blocking);
  };
  // The framing calls return a bool, which their cases turn into 3 so that all rows can be
  // compared alike. The id is the line that the refusal must write.
  struct Case {
    const char* what;
    std::function<int()> run;
    int result;
    uint32_t id;
  };
  // The rows run in order on shared queues and pools. A row that fills a queue, takes the stack
  // entries or changes the pool has to undo it where later rows depend on it.
  const Case cases[] = {
      {"framing on a publisher never initialised",
       [&] {
         sIPCMessagePtr m;
         EXPECT_TRUE(kxm::message::StampMessageBlock(poolNow(), m));
         return idle.InitializeMessage(m, nullptr, nullptr) ? 0 : 3;
       },
       3, 10118523},
      {"an inbox reply subject without its second word",
       [&] {
         cSubject reply;
         reply.m_kind = cSubject::kInboxAddress;
         reply.SetInboxWords(htonl(0x7F000001), 0);
         sIPCMessagePtr m;
         EXPECT_TRUE(kxm::message::StampMessageBlock(poolNow(), m));
         return publisher.InitializeMessage(m, &reply, nullptr) ? 0 : 3;
       },
       3, 10118524},
      {"publishing on a publisher never initialised", [&] { return publish(idle, 0, 1); }, 3,
       10118525},
      {"no payload offset", [&] { return publish(publisher, msghdr::kPayloadOffset, 1); }, 3,
       10118526},
      {"no data offset", [&] { return publish(publisher, msghdr::kDataOffset, 1); }, 3, 10118527},
      {"no subject offset", [&] { return publish(publisher, msghdr::kSubjectOffset, 1); }, 3,
       10118528},
      {"no stack entry for the local path's copy",
       [&] {
         // The message is made first, because the loop after it takes every free stack entry of
         // the pool. They are handed back once the result is known.
         sIPCMessagePtr m = zeroed(0);
         std::vector<kx_smq_ns::EntryRef> entries;
         for (kx_smq_ns::EntryRef e; poolNow()->AllocateStackEntry(e);) entries.push_back(e);
         const int result = publisher.PublishData(m, 0, 1);
         for (const kx_smq_ns::EntryRef& e : entries) poolNow()->ReturnQueueEntry(e);
         return result;
       },
       3, 10118529},
      {"a message of another pool on the local path",
       [&] {
         sIPCMessagePtr m;
         // Framing does not look at the pool, so this message becomes complete and is refused only
         // when it is published.
         EXPECT_TRUE(kxm::message::StampMessageBlock(next.p.pool, m));
         EXPECT_TRUE(publisher.InitializeMessage(m, nullptr, nullptr));
         return publisher.PublishData(m, 0, 1);
       },
       3, 10118530},
      {"a full proxy queue and a caller that does not block",
       [&] {
         // These four blocking sends fill the proxy queue and rely on finding it empty; a message
         // left there by an earlier row would make one of them wait for room.
         for (int i = 0; i < 4; ++i) EXPECT_EQ(publish(publisher, 0, 1), 0);
         const int result = publish(publisher, 0, 0);
         // Serves the forwards the local path queued meanwhile; the loop below empties the proxy
         // queue for the rows that follow.
         Pump();
         sIPCMessagePtr taken;
         while (daemon.queues["ProxyQueue"]->Pop(taken)) taken.Release();
         return result;
       },
       2, 10118534},
      {"a proxy publisher whose pool has no proxy queue",
       [&] {
         // The pool changes before the proxy publisher is made, so it never finds a queue. In the
         // next row the order is reversed: the publisher attaches first and its pool is replaced
         // afterwards.
         EXPECT_TRUE(next.Connect());
         kxm::proxy::cProxyPublisher unattached;
         sIPCMessagePtr m;
         EXPECT_TRUE(kxm::message::StampMessageBlock(poolNow(), m));
         const int result = unattached.PublishData(m, 1);
         EXPECT_TRUE(daemon.Connect());
         return result;
       },
       3, 10119041},
      {"a proxy publisher of a replaced pool",
       [&] {
         kxm::proxy::cProxyPublisher left;
         EXPECT_TRUE(next.Connect());
         sIPCMessagePtr m;
         EXPECT_TRUE(kxm::message::StampMessageBlock(poolNow(), m));
         const int result = left.PublishData(m, 1);
         // Later rows stamp their messages from the connected pool and use its queues, so the
         // fixture's pool has to be back.
         EXPECT_TRUE(daemon.Connect());
         return result;
       },
       3, 10119042},
      // A proxy copy is made only when a multicast path follows: a subscriber keeps the local
      // copy, and the one stack entry left went to it.
      {"no stack entry for the proxy path's copy",
       [&] {
         daemon.AddQueue("PGMOutMgr");
         EXPECT_TRUE(kxm::pgm::cPGMPublisherManager::Instance()->Initialize(2, 0));
         Configure("false", "7");
         Listen(Named("KX.Pub.ProxyCopy"));
         QELmSender three(Named("KX.Pub.ProxyCopy"), 0, 0);
         EXPECT_TRUE(three.Publisher()->HasPGMPath());
         // The first send asks for the subject and the second takes the answer over, so the
         // publish under test meets a resolved local path with a subscriber. The two messages also
         // leave room in the proxy queue, so that a full queue is not what fails.
         for (uint32_t i = 0; i < 2; ++i) {
           Blob b(i, 10);
           three.Send(b);
           Pump();
         }
         sIPCMessagePtr m;
         EXPECT_TRUE(kxm::message::StampMessageBlock(poolNow(), m));
         EXPECT_TRUE(three.Publisher()->InitializeMessage(m, nullptr, nullptr));
         std::vector<kx_smq_ns::EntryRef> entries;
         for (kx_smq_ns::EntryRef e; poolNow()->AllocateStackEntry(e);) entries.push_back(e);
         // Exactly one entry goes back: the local copy uses it up and the proxy copy finds none.
         // It also leaves the list, or the loop below would return it a second time.
         poolNow()->ReturnQueueEntry(entries.back());
         entries.pop_back();
         const int result = three.Publisher()->PublishData(m, 0, 1);
         for (const kx_smq_ns::EntryRef& e : entries) poolNow()->ReturnQueueEntry(e);
         return result;
       },
       3, 10118532},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Recorded lines are kept for the whole process, across tests, so only the difference says
    // something about this row. It must be exactly one: neither a silent refusal nor a repeated
    // line.
    const int before = Lines::Count(c.id);
    EXPECT_EQ(c.run(), c.result);
    EXPECT_EQ(Lines::Count(c.id), before + 1);
  }
  EXPECT_NE(Lines::Last(10118534).find("proxy publish unexpected failure 2"), std::string::npos);
  EXPECT_NE(Lines::Last(10119042).find("SMQ err 6"), std::string::npos);
  kxm::pgm::SetDaemonConnectedSource(previous);
}

}  // namespace
}  // namespace kxm_publish_test
