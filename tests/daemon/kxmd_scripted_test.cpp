// A scripted client against the kxmd stand-in: listening (with an inbox address), resolving,
// forwarding until resolved, statistics, subjects dropped once unused, and the clean-up when a
// client process dies.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "messaging/transport/pool/pool_lists.h"
#include "tests/daemon/scripted_client.h"
#include "testsupport/wait_until.h"

namespace kxmd_test {
namespace {

using kx_test::KxmdStandIn;
using kx_test::WaitUntil;

// The destination count of the subject record a resolver was given (-1 before that).
int DestinationsOf(const kx_smq_ns::MMSharedPoolPtr& pool, const sIPCMessagePtr& resolver) {
  kx_smq_ns::RecordPtr subject, list;
  if (!kx_smq_ns::SharedObjectRef::Read(
          pool, kx_smq_ns::SharedHandleRef(kx_smq_ns::RecordPayload(resolver) + 8), subject) ||
      !kx_smq_ns::SharedObjectRef::Read(pool, kx_smq_ns::SharedHandleRef(subject.Payload()), list))
    return -1;
  return Shared(list.Payload(), 0);
}

TEST(KxmdScripted, ListenResolveForwardDeliverAndCountBackToZero) {
  KxmdStandIn daemon({"--stats-interval-ms=100"});
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  ScriptedClient client;
  ASSERT_TRUE(client.Connect(daemon.Port(), "scripted"));

  // An inbox listen is answered with success and an address of this host and process.
  sIPCMessagePtr inboxDestination = client.Destination(7);
  sIPCMessagePtr answer = client.Listen(inboxDestination, Inbox(), true);
  ASSERT_TRUE(answer.IsValid()) << daemon.LogText();
  uint8_t* a = kx_smq_ns::RecordPayload(answer);
  EXPECT_EQ(kx_smq_ns::TypeKeyOf(answer), kx_smq_ns::RequestTypeKey(request::kStartListen, 216));
  EXPECT_EQ(Word(a, 12), 2u);
  cSubject assigned;
  std::memcpy(static_cast<void*>(&assigned), a + 16, sizeof assigned);
  EXPECT_EQ(assigned.GetKind(), cSubject::kInboxAddress);
  EXPECT_NE(assigned.Address(), 0u);
  EXPECT_EQ(assigned.ProcessId(), static_cast<uint16_t>(getpid()));
  EXPECT_NE(assigned.Counter(), 0u);
  kx_smq_ns::ReleaseRequest(answer);

  sIPCMessagePtr destination = client.Destination(0x1234);
  ASSERT_TRUE(client.Listen(destination, Named("KX.Test.>"), true).IsValid());
  sIPCMessagePtr resolver = client.Take(request::kPublisherResolver);
  ASSERT_TRUE(client.Resolve(resolver, Named("KX.Test.Prices")));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Forward(resolver, Named("KX.Test.Prices")));
  for (int i = 0; i < 3; ++i) {
    sIPCMessagePtr got;
    ASSERT_TRUE(client.Receive().PopWait(got, 30000)) << i;
    EXPECT_EQ(got.Entry().Word1().Relaxed(), 0x1234u);
    EXPECT_EQ(got.Entry().Word2().Relaxed(), ~0x1234u);
  }
  uint8_t* r = kx_smq_ns::RecordPayload(resolver);
  EXPECT_TRUE(WaitUntil([&] { return Shared(r, 0) == 0; }));
  EXPECT_FALSE(kx_smq_ns::SharedHandleRef(r + 8).Empty());
  EXPECT_EQ(DestinationsOf(client.Pool(), resolver), 1);

  // A subject nobody listens to resolves to an empty chain and takes the message.
  sIPCMessagePtr other = client.Take(request::kPublisherResolver);
  ASSERT_TRUE(client.Forward(other, Named("KX.Other")));
  EXPECT_TRUE(WaitUntil([&] { return Shared(kx_smq_ns::RecordPayload(other), 0) == 0; }));
  EXPECT_EQ(DestinationsOf(client.Pool(), other), 0);

  // Stopping the listener takes its destination out of the chain at once.
  ASSERT_TRUE(client.StopListen(destination, Named("KX.Test.>")));
  EXPECT_TRUE(WaitUntil([&] { return DestinationsOf(client.Pool(), resolver) == 0; },
                        std::chrono::milliseconds(5000)));
  // ... and lets go of the destination record: only the client's own use is left.
  EXPECT_TRUE(WaitUntil([&] {
    return destination.Buffer().SlotUsage(kx_smq_ns::SlotOffsetOf(destination)).Acquire() == 1;
  }));

  kx_smq_ns::RequestAllocator messages(0xA00, 24), blocks(0xA06, 256);
  ASSERT_TRUE(messages.OpenLocal(client.Pool()) && blocks.OpenLocal(client.Pool()));
  sIPCMessagePtr block;
  ASSERT_TRUE(client.AnnounceStats(4, 12, messages, blocks, block));
  const uint64_t counts[2] = {3, 300};
  std::memcpy(kx_smq_ns::RecordPayload(block) + 16, counts, sizeof counts);
  const std::string line = "Statistics of scripted (pid " + std::to_string(getpid()) +
                           ") type 4 key 12: 3 messages, 300 bytes";
  EXPECT_TRUE(WaitUntil([&] { return daemon.LogText().find(line) != std::string::npos; }))
      << daemon.LogText();
  kx_smq_ns::ReleaseRequest(block);
  messages.CloseLocal();
  blocks.CloseLocal();
  kx_smq_ns::ReleaseRequest(resolver);
  kx_smq_ns::ReleaseRequest(other);
}

uint32_t FreeBuffers(const kx_smq_ns::MMSharedPoolPtr& pool) {
  return kx_smq_ns::lists::Count(pool->Bank0().FreeBufferList());
}

TEST(KxmdScripted, RequestReplyOnFreshInboxesGivesEveryRecordBack) {
  KxmdStandIn daemon({"--sweep-interval-ms=50"});
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  ScriptedClient client;
  ASSERT_TRUE(client.Connect(daemon.Port(), "requester"));
  // One round: listen on a fresh inbox, a reply publisher forwards one message to it and goes
  // before it takes the subject over, the inbox closes.
  const auto round = [&client]() -> bool {
    sIPCMessagePtr destination = client.Destination(5);
    sIPCMessagePtr answer = client.Listen(destination, Inbox(), true);
    if (!answer.IsValid() || Word(kx_smq_ns::RecordPayload(answer), 12) != 2) return false;
    cSubject inbox;
    std::memcpy(static_cast<void*>(&inbox), kx_smq_ns::RecordPayload(answer) + 16, sizeof inbox);
    kx_smq_ns::ReleaseRequest(answer);
    sIPCMessagePtr resolver = client.Take(request::kPublisherResolver);
    sIPCMessagePtr reply;
    const bool delivered =
        client.Forward(resolver, inbox) && client.Receive().PopWait(reply, 30000);
    reply.Release();
    kx_smq_ns::ReleaseRequest(resolver);
    const bool stopped = client.StopListen(destination, inbox);
    kx_smq_ns::ReleaseRequest(destination);
    return delivered && stopped;
  };
  // The first round lets every allocator cut its first buffer.
  ASSERT_TRUE(round()) << daemon.LogText();
  const uint32_t before = FreeBuffers(client.Pool());
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(round()) << "round " << i << "\n" << daemon.LogText();
  // The subjects go with the next sweeps; each allocator keeps the buffer it cuts records from.
  EXPECT_TRUE(WaitUntil([&] { return FreeBuffers(client.Pool()) == before; }))
      << FreeBuffers(client.Pool()) << " free buffers, " << before << " before";
}

TEST(KxmdScripted, KilledClientLosesItsDestinationsAndQueues) {
  KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  ScriptedClient publisher;
  ASSERT_TRUE(publisher.Connect(daemon.Port(), "publisher"));
  sIPCMessagePtr resolver = publisher.Take(request::kPublisherResolver);
  ASSERT_TRUE(publisher.Resolve(resolver, Named("KX.Dead.Feed")));
  ASSERT_TRUE(WaitUntil([&] { return DestinationsOf(publisher.Pool(), resolver) == 0; }));

  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ScriptedClient subscriber;
    char ok =
        subscriber.Connect(daemon.Port(), "subscriber") &&
                subscriber.Listen(subscriber.Destination(1), Named("KX.Dead.*"), true).IsValid()
            ? 'y'
            : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::close(hold[1]);
    (void)!::read(hold[0], &ok, 1);  // until the test lets go of the pipe (or ends)
    ::_exit(0);
  }
  ::close(hold[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  // The daemon took the connection as the child's (its clean-up follows the connection).
  const std::string accepted = "Client subscriber (pid " + std::to_string(child) + ") connected";
  EXPECT_TRUE(WaitUntil([&] { return daemon.LogText().find(accepted) != std::string::npos; }))
      << daemon.LogText();
  EXPECT_TRUE(WaitUntil([&] { return DestinationsOf(publisher.Pool(), resolver) == 1; }));
  kx_smq_ns::QueueKey childQueues;
  childQueues.m_pid = static_cast<uint32_t>(child);
  kx_smq_ns::QueueRecord record;
  EXPECT_TRUE(publisher.Pool()->FindQueue(childQueues, record));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(WaitUntil([&] { return DestinationsOf(publisher.Pool(), resolver) == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return !publisher.Pool()->FindQueue(childQueues, record); }))
      << "queue " << record.Name() << " state " << record.State().Acquire() << "\n"
      << daemon.LogText();
  kx_smq_ns::ReleaseRequest(resolver);
}

}  // namespace
}  // namespace kxmd_test
