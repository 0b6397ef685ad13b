// kxmd's multicast side driven by real records pushed into its PGM publisher manager queue: a
// stream that cannot resolve without a usable interface, and between two hosts (network
// namespaces, root only) a resolved stream whose forwarded message reaches a listener of the
// other host's daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "messaging/transport/pool/message_block_stream.h"
#include "tests/daemon/scripted_client.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace kxmd_test {
namespace {

using kx_test::KxmdStandIn;
using kx_test::WaitUntil;

constexpr uint16_t kService = 21;
constexpr uint32_t kDataBytes = 1500;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

cSubject Prices() {
  cSubject s;
  s.Init("KX.Remote.Prices", kService, 0);
  return s;
}

uint8_t Flag(const sIPCMessagePtr& resolver, uint32_t offset) {
  return std::atomic_ref<uint8_t>(kx_smq_ns::RecordPayload(resolver)[offset]).load();
}

// A resolver and a stream state as the publisher takes them.
void TakeStreamRecords(ScriptedClient& client, sIPCMessagePtr& resolver,
                       sIPCMessagePtr& streamState) {
  resolver = client.Take(request::kPgmResolver);
  streamState = client.Take(request::kPgmStreamState);
  ASSERT_TRUE(resolver.IsValid() && streamState.IsValid());
  std::memset(kx_smq_ns::RecordPayload(resolver), 0, 32);
  std::memset(kx_smq_ns::RecordPayload(resolver) + 40, 0, 8);
  std::memset(kx_smq_ns::RecordPayload(streamState), 0, 24);
}

// A message of kDataBytes on the subject, in blocks of at most 600 bytes of payload.
bool LongMessage(ScriptedClient& client, sIPCMessagePtr& message) {
  if (!client.Message(Prices(), message)) return false;
  std::string data(kDataBytes, '\0');
  for (uint32_t i = 0; i < kDataBytes; ++i) data[i] = static_cast<char>(i * 13 + 1);
  kxm::message::cStreamingDataBufferWriter writer(message, 600);
  const bool written = writer.Write(data.data(), data.size());
  writer.Finish();
  return written;
}

uint32_t BufferUses(const sIPCMessagePtr& message) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(message.Buffer().Address() + 8))
      .load();
}

TEST(KxmdMulticast, WithoutUsableInterfaceStreamsFailAndForwardsAndStoresAreReleased) {
  KxmdStandIn daemon({"--multicast-interface=127.0.0.1"});
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  ScriptedClient client;
  ASSERT_TRUE(client.Connect(daemon.Port(), "pgm"));
  sIPCMessagePtr resolver, streamState;
  TakeStreamRecords(client, resolver, streamState);
  ASSERT_TRUE(client.PgmResolve(resolver, streamState, Prices()));
  ASSERT_TRUE(WaitUntil([&] { return Flag(resolver, 41) == 1; })) << daemon.LogText();
  EXPECT_EQ(Flag(resolver, 40), 0);

  // A forwarded message is dropped (not sent) and leaves the unresolved count.
  sIPCMessagePtr message, kept;
  ASSERT_TRUE(LongMessage(client, message));
  ASSERT_TRUE(message.Duplicate(kept));
  uint32_t sequence = 0;
  ASSERT_TRUE(client.PgmForward(resolver, message, sequence));
  uint8_t* r = kx_smq_ns::RecordPayload(resolver);
  EXPECT_TRUE(WaitUntil([&] { return Shared(r, 0) == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return BufferUses(kept) == 1; }));
  // A store request gives back the message and the stream state at once.
  sIPCMessagePtr stored;
  ASSERT_TRUE(kept.Duplicate(stored));
  ASSERT_TRUE(client.PgmStore(stored, streamState));
  EXPECT_TRUE(WaitUntil([&] { return BufferUses(kept) == 1; }));
  EXPECT_TRUE(WaitUntil([&] {
    return streamState.Buffer().SlotUsage(kx_smq_ns::SlotOffsetOf(streamState)).Acquire() == 2;
  }));  // the test's own use and the resolver's
  kept.Release();
  kx_smq_ns::ReleaseRequest(resolver);
  kx_smq_ns::ReleaseRequest(streamState);
}

// Inside a host: "listen" waits for the message on a listener of the local daemon; "publish"
// resolves a stream and forwards the message through the daemon.
int Listen() {
  ScriptedClient client;
  if (!client.Connect(static_cast<uint16_t>(std::stoi(Env("KX_MCAST_PORT"))), "listener"))
    return 10;
  sIPCMessagePtr destination = client.Destination(0x77);
  cSubject pattern;
  pattern.Init("KX.Remote.>", kService, 0);
  if (!client.Listen(destination, pattern, true).IsValid()) return 11;
  kx_test::WriteText(Env("KX_MCAST_DIR") + "/listening", "1");
  sIPCMessagePtr got;
  if (!client.Receive().PopWait(got, 60000)) return 12;
  cSubject subject;
  if (!kxm::message::ReadFrameSubject(kxm::message::MessageHeader::Of(got), subject)) return 13;
  kxm::message::cStreamingDataBufferReader reader(got);
  std::string data(reader.Remaining(), '\0');
  if (reader.Read(data.data(), data.size()) != data.size()) return 14;
  kx_test::WriteText(Env("KX_MCAST_DIR") + "/received",
                     std::string(subject.Name()) + " " + std::to_string(subject.Service()) + " " +
                         std::to_string(data.size()) + " " +
                         std::to_string(static_cast<uint8_t>(data.back())));
  return 0;
}

int Publish() {
  ScriptedClient client;
  if (!client.Connect(static_cast<uint16_t>(std::stoi(Env("KX_MCAST_PORT"))), "publisher"))
    return 20;
  sIPCMessagePtr resolver, streamState;
  TakeStreamRecords(client, resolver, streamState);
  if (!client.PgmResolve(resolver, streamState, Prices())) return 21;
  if (!WaitUntil([&] { return Flag(resolver, 40) == 1 || Flag(resolver, 41) == 1; })) return 22;
  if (Flag(resolver, 40) != 1) return 23;
  const uint8_t* r = kx_smq_ns::RecordPayload(resolver);
  uint8_t gsi[6];
  uint16_t ports[2];
  std::memcpy(gsi, r + 4, 6);
  std::memcpy(ports, r + 10, 4);
  const uint32_t iface = ntohl(::inet_addr(Env("KX_MCAST_ADDRESS").c_str()));
  const uint32_t group = ntohl(::inet_addr(Env("KX_MCAST_GROUP").c_str()));
  const uint32_t ifaceNet = htonl(iface);
  const std::string fields = std::to_string(Word(r, 16) == client.PgmOutQueue()) + " " +
                             std::to_string(Word(r, 20) == group) + " " +
                             std::to_string(Word(r, 24) == iface) + " " +
                             std::to_string(std::memcmp(gsi, &ifaceNet, 4) == 0) + " " +
                             std::to_string(ports[0] != 0) + " " + std::to_string(ports[1]);
  kx_test::WriteText(Env("KX_MCAST_DIR") + "/resolver", fields);
  sIPCMessagePtr message;
  if (!LongMessage(client, message)) return 24;
  uint32_t sequence = 0;  // a stream starts at 0: one first seen further on lost its head
  if (!client.PgmForward(resolver, message, sequence)) return 25;
  if (!WaitUntil([&] { return Shared(kx_smq_ns::RecordPayload(resolver), 0) == 0; })) return 26;
  kx_smq_ns::ReleaseRequest(resolver);
  kx_smq_ns::ReleaseRequest(streamState);
  return 0;
}

TEST(KxmdMulticastChild, Role) {
  const std::string role = Env("KX_MCAST_ROLE");
  if (role.empty()) GTEST_SKIP() << "started by the KxmdMulticast two-host test";
  EXPECT_EQ(role == "listen" ? Listen() : Publish(), 0) << role;
}

TEST(KxmdMulticast, AForwardedMessageReachesAListenerOfTheOtherHost) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  kx_test::TwoHosts hosts;
  ASSERT_TRUE(hosts.Ready()) << hosts.Error();
  kx_test::TempDir dir;
  std::unique_ptr<KxmdStandIn> daemons[2];
  for (int host = 0; host < 2; ++host) {
    daemons[host] =
        hosts.StartKxmd(host, {"--multicast-interface=" + hosts.At(host).m_address,
                               "--multicast-group=" + hosts.Group(), "--stats-interval-ms=200"});
    ASSERT_TRUE(daemons[host]->Started()) << daemons[host]->LogText();
  }
  auto environment = [&](int host, const std::string& role) {
    return std::vector<std::string>{
        "KX_MCAST_ROLE=" + role, "KX_MCAST_PORT=" + std::to_string(daemons[host]->Port()),
        "KX_MCAST_ADDRESS=" + hosts.At(host).m_address, "KX_MCAST_GROUP=" + hosts.Group(),
        "KX_MCAST_DIR=" + dir.Path().string()};
  };
  const pid_t listener = hosts.SpawnSelf(1, "KxmdMulticastChild.Role", environment(1, "listen"),
                                         dir.File("listener.err"));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.File("listening")); }))
      << kx_test::ReadText(dir.File("listener.err"));
  const kx_test::ChildEnd publisher = hosts.RunSelf(
      0, "KxmdMulticastChild.Role", environment(0, "publish"), dir.File("publisher.err"));
  const kx_test::ChildEnd received = kx_test::WaitChild(listener);
  EXPECT_EQ(publisher.m_exitCode, 0)
      << kx_test::ReadText(dir.File("publisher.err")) << daemons[0]->LogText();
  EXPECT_EQ(received.m_exitCode, 0)
      << kx_test::ReadText(dir.File("listener.err")) << daemons[1]->LogText();
  // Outbound queue, group, interface, source id from the interface, a source port, and the
  // service as the destination port.
  EXPECT_EQ(kx_test::ReadText(dir.File("resolver")), "1 1 1 1 1 21");
  const char last = static_cast<char>((kDataBytes - 1) * 13 + 1);
  EXPECT_EQ(kx_test::ReadText(dir.File("received")),
            "KX.Remote.Prices 21 1500 " + std::to_string(static_cast<uint8_t>(last)));
  // The other host counted the packets as whole and good; the sender did not take its own back.
  EXPECT_TRUE(WaitUntil([&] {
    return daemons[1]->LogText().find("PGM received 3: delivered 1, malformed 0, bad checksum 0") !=
           std::string::npos;
  })) << daemons[1]->LogText();
  EXPECT_TRUE(WaitUntil([&] {
    return daemons[0]->LogText().find("forwarded 1 messages in 3 packets, 0 send errors") !=
           std::string::npos;
  })) << daemons[0]->LogText();
  EXPECT_EQ(daemons[0]->LogText().find("PGM received 1"), std::string::npos);
}

}  // namespace
}  // namespace kxmd_test
