// A velmserv program under hostile input from a third program: on every subject it listens on
// (status, peers, administration, local servers, forwarded login replies and its own inbox) it
// receives random bytes, frames that claim to be serialised objects but are garbage, truncated
// frames, frames with oversized counts, and for every route of each listener's dispatch table
// objects of the route's class with a wrong payload class or an element count far beyond what
// they carry. Every bad frame is logged and dropped; the server keeps answering validation
// requests, keeps broadcasting its status, and stops cleanly afterwards; on two hosts, both servers
// do so for what a program on the first host sends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "messages/server/core_diag.h"
#include "messages/server/status_pkt.h"
#include "messaging/api/qelm_sender.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "server/listener_routes.h"
#include "stream/carriers.h"
#include "stream/class_registry.h"
#include "stream/data_streaming.h"
#include "stream/header.h"
#include "stream/object_stream.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace {

using kx_test::WaitUntil;
using namespace kx_velmserv_test;
using Bytes = std::vector<uint8_t>;

constexpr const char* kDecodeFailure = "QELMessaging, line: ";

Bytes Serialised(kx_stream_ns::Streamable& object) {
  kx_stream_ns::MemoryStreamingWriter writer;
  {
    kx_stream_ns::ObjectStream stream(writer);
    stream.InsertObject("object", object);
  }
  return writer.Bytes();
}

// Publishes bytes as they stand as the data of one message.
void SendRaw(kx_stream_ns::QELmSender& sender, const Bytes& bytes) {
  kx_smq_ns::sIPCMessagePtr message;
  sender.PrepareMessage(message, nullptr);
  {
    kxm::message::cStreamingDataBufferWriter writer(message);
    ASSERT_TRUE(writer.Write(bytes.data(), bytes.size()));
    writer.Finish();
  }
  sender.PublishMessage(message, 0);
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  return stat >> pidText >> name >> state && state != "Z" && state != "X";
}

// A status reply as a peer sends it, with `packets` status packets.
kx_core_ns::Reply StatusReply(uint32_t packets) {
  kx_core_ns::Reply reply;
  reply.header.trnCode = 18005;
  reply.header.nElements = static_cast<int32_t>(packets);
  kx_core_ns::SAR_StatusPKT list(packets);
  for (uint32_t i = 0; i < packets; ++i) {
    list.GetArray()[i].status = 4;
    list.GetArray()[i].serverCode = 7;
    list.GetArray()[i].srvAddr.s_addr = Address("127.0.0.9");
  }
  reply.SetPayload(&list, true);
  return reply;
}

// Frames that fail in the decoder: each must leave a decoding error in the server's log.
struct BadFrame {
  const char* what;
  std::function<Bytes(std::mt19937&)> make;
};

std::vector<BadFrame> BadFrames() {
  const auto random = [](std::mt19937& rng, size_t n) {
    Bytes bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
  };
  return {
      {"the serialised tag followed by random bytes",
       [random](std::mt19937& rng) {
         Bytes bytes = random(rng, 300);
         bytes[0] = 'Q', bytes[1] = 'E', bytes[2] = 'L';
         return bytes;
       }},
      {"a status reply cut after its tag",
       [](std::mt19937&) {
         auto reply = StatusReply(2);
         Bytes bytes = Serialised(reply);
         bytes.resize(4);
         return bytes;
       }},
      {"a status reply cut in its middle",
       [](std::mt19937&) {
         auto reply = StatusReply(2);
         Bytes bytes = Serialised(reply);
         bytes.resize(bytes.size() / 2);
         return bytes;
       }},
      {"a status reply short of its last byte",
       [](std::mt19937&) {
         auto reply = StatusReply(2);
         Bytes bytes = Serialised(reply);
         bytes.pop_back();
         return bytes;
       }},
      // The first byte where the encodings of one and of two packets differ belongs to the
      // packet count or to a length that covers it: set to all ones it claims far more than
      // the frame holds.
      {"a status reply whose packet count is oversized",
       [](std::mt19937&) {
         auto one = StatusReply(1), two = StatusReply(2);
         const Bytes shorter = Serialised(one);
         Bytes bytes = Serialised(two);
         size_t at = 0;
         while (at < shorter.size() && shorter[at] == bytes[at]) ++at;
         for (size_t i = at; i < at + 5 && i < bytes.size(); ++i) bytes[i] = 0xff;
         bytes.resize(shorter.size());
         return bytes;
       }},
  };
}

class HostileMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    UseDaemon(daemon);
  }

  kx_test::KxmdStandIn daemon;
};

// The objects sent on a route: an object of the route's class, its element count far beyond
// what it carries; for the envelopes also one with a payload of an unrelated class and one
// whose status packets are fewer than its header counts; and a plain header with the route's
// code (the wrong class for the code).
std::vector<std::unique_ptr<kx_stream_ns::Streamable, void (*)(kx_stream_ns::Streamable*)>>
RouteObjects(const kx_server_ns::DispatchRow& row) {
  using Owned = std::unique_ptr<kx_stream_ns::Streamable, void (*)(kx_stream_ns::Streamable*)>;
  const auto destroy = [](kx_stream_ns::Streamable* object) {
    kx_stream_ns::DestroyStreamable(object);
  };
  const int32_t code = row.trnCode == kx_server_ns::kAnyTrnCode ? 0 : row.trnCode;
  std::vector<Owned> objects;
  const auto make = [&](uint32_t payloadKind) {
    Owned object(kx_stream_ns::CreateStreamable(kx_stream_ns::VerClsId(row.classCode)), destroy);
    kx_core_ns::Header* header = dynamic_cast<kx_core_ns::Header*>(object.get());
    auto* carrier = dynamic_cast<kx_core_ns::BlindCarrierMessage*>(object.get());
    if (carrier != nullptr) header = &carrier->header;
    if (header != nullptr) {
      header->trnCode = code;
      header->nElements = 0x7fffffff;
      header->requestId = static_cast<int32_t>(Address("127.0.0.9"));
    }
    if (carrier != nullptr && payloadKind == 1) {
      kx_core_ns::CoreDiag text("not the payload of this code");
      carrier->SetPayload(&text, true);
    }
    if (carrier != nullptr && payloadKind == 2) {
      kx_core_ns::SAR_StatusPKT one(1);
      carrier->SetPayload(&one, true);
    }
    objects.push_back(std::move(object));
  };
  // A currency table opens its audit log on construction, which needs a configuration this
  // process does not have: only the header with its code is sent.
  if (row.classCode != kx_server_ns::kCurrencyTableClass) make(0);
  if (row.classCode == kx_server_ns::kRequestClass || row.classCode == kx_server_ns::kReplyClass) {
    make(1);
    make(2);
  }
  if (row.classCode != kx_core_ns::Header::kClassCode) {
    Owned header(new kx_core_ns::Header, [](kx_stream_ns::Streamable* o) { delete o; });
    static_cast<kx_core_ns::Header*>(header.get())->trnCode = code;
    objects.push_back(std::move(header));
  }
  return objects;
}

// A subject the server listens on, the sender to it, the routes its listener takes, and the
// servers whose logs must show each bad frame.
struct Target {
  std::string name;
  kx_stream_ns::QELmSender sender;
  std::span<const kx_server_ns::DispatchRow> routes;
  std::vector<const ServerRun*> receivers;
};

size_t DecodeFailures(const ServerRun& server) {
  return Occurrences(server.AllText(), kDecodeFailure);
}

// Random bytes, an empty frame, every bad frame and every route's wrong objects, to one target.
void Assault(Target& target, std::mt19937& rng) {
  SCOPED_TRACE(target.name);
  // Random bytes without the serialised tag reach the listener as opaque data, which no route
  // takes.
  Bytes noise(257);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
  noise[0] = 'x';
  SendRaw(target.sender, noise);
  SendRaw(target.sender, Bytes{});
  for (const BadFrame& frame : BadFrames()) {
    SCOPED_TRACE(frame.what);
    std::vector<size_t> before;
    for (const ServerRun* server : target.receivers) before.push_back(DecodeFailures(*server));
    SendRaw(target.sender, frame.make(rng));
    for (size_t i = 0; i < target.receivers.size(); ++i)
      EXPECT_TRUE(WaitUntil([&] { return DecodeFailures(*target.receivers[i]) > before[i]; }))
          << target.receivers[i]->AllText();
  }
  for (const kx_server_ns::DispatchRow& row : target.routes) {
    for (auto& object : RouteObjects(row)) {
      try {
        target.sender.Send(*object);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "class " << row.classCode << " code " << row.trnCode << ": " << e.what();
      }
    }
  }
}

// The reply subject of the latest status broadcast of the server with that process id.
kx_stream_ns::QELmSubject InboxOf(Subscriber& subscriber, pid_t pid) {
  kx_stream_ns::QELmSubject inbox;
  for (const Seen& seen : subscriber.On("KXQEL.SrvSts.0", 18005))
    for (const auto& packet : seen.packets)
      if (packet.pid == static_cast<uint32_t>(pid) && seen.replySubject.IsSet())
        inbox = seen.replySubject;
  return inbox;
}

size_t BroadcastsOf(Subscriber& subscriber, pid_t pid) {
  return CountSeen(subscriber.On("KXQEL.SrvSts.0", 18005), [&](const Seen& seen) {
    for (const auto& packet : seen.packets)
      if (packet.pid == static_cast<uint32_t>(pid)) return true;
    return false;
  });
}

TEST_F(HostileMessagesTest, EveryListenedSubjectDropsBadFramesAndWrongObjectsAndTheServerServesOn) {
  // With logins never checked here the server listens for the answers of forwarded logins too,
  // and reads the relay configuration from the modules' configuration directory.
  kx_test::TempDir modules;
  ServerRun server(daemon, daemon.ConfigPort(),
                   {{"Cofrax.Core.Messaging.Proximity-Specific.Local.Interface", "127.0.0.1"},
                    {"Cofrax.Core.Velm.VelmServer.Security.Check-Logins", "never"},
                    {"Cofrax.Core.ConfigDir", modules.Path().string()}});
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLine("Ready to run, completing initialization")) << server.AllText();
  ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>", "KXQEL.VS.VQ.>"}));
  ScriptedClient client(session.Session());
  int32_t validation = 100;
  // The server answers a validation request: its administration listener and dispatch run.
  const auto answers = [&] { return ValidationAnswered(client, session.subscriber, ++validation); };
  ASSERT_TRUE(answers()) << server.AllText();
  ASSERT_TRUE(WaitUntil([&] { return InboxOf(session.subscriber, server.Pid()).IsSet(); }))
      << server.AllText();
  const kx_stream_ns::QELmSubject inbox = InboxOf(session.subscriber, server.Pid());

  kx_stream_ns::QELmSession& s = session.Session();
  const std::vector<const ServerRun*> one{&server};
  std::vector<Target> targets;
  targets.push_back({"KXQEL.SrvSts.0", s.CreateSender("KXQEL.SrvSts.0"),
                     kx_server_ns::ServerStatusRoutes(), one});
  targets.push_back(
      {"KXQEL.VS.VS.0", s.CreateSender("KXQEL.VS.VS.0"), kx_server_ns::PeerRoutes(), one});
  targets.push_back({"KXQEL.VQ.VS.1", s.CreateSender("KXQEL.VQ.VS.1"),
                     kx_server_ns::AdministrationRoutes(), one});
  targets.push_back({"_LOCAL.KXQEL.Server2VelmSrvr", s.CreateSender("_LOCAL.KXQEL.Server2VelmSrvr"),
                     kx_server_ns::LocalServerRoutes(), one});
  targets.push_back({"_LOCAL.KXQEL.Velmora2Client", s.CreateSender("_LOCAL.KXQEL.Velmora2Client"),
                     kx_server_ns::InboxRoutes(), one});
  targets.push_back(
      {"the server's inbox", s.CreateSender(inbox), kx_server_ns::InboxRoutes(), one});

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (Target& target : targets) {
    Assault(target, rng);
    ASSERT_TRUE(answers()) << server.AllText();
    ASSERT_TRUE(Alive(server.Pid())) << server.AllText();
  }

  // The status cycle goes on.
  const size_t broadcasts = BroadcastsOf(session.subscriber, server.Pid());
  EXPECT_TRUE(WaitUntil([&] {
    return BroadcastsOf(session.subscriber, server.Pid()) >= broadcasts + 2;
  })) << server.AllText();
  targets.clear();
  session.Close();
  const kx_test::ChildEnd end = server.Stop();
  EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0)
      << "signal " << end.m_signal << " exit " << end.m_exitCode << "\n"
      << server.AllText();
}

// The same from a program on host A of two hosts: what it sends on the subjects both servers
// listen on crosses to B; both log and drop it, both keep answering and broadcasting.
TEST(HostileMessagesTwoHostsTest, BothServersDropWhatAThirdProgramSendsAndServeOn) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  const ServerRun& a = servers.Server(0);
  const ServerRun& b = servers.Server(1);
  ASSERT_TRUE(a.WaitForLine(" on " + servers.Hosts().At(1).m_address + " is coming up"))
      << servers.AllText();
  ASSERT_TRUE(servers.BecomeClientOf(0));
  ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>", "KXQEL.VS.VQ.>"}));
  ScriptedClient client(session.Session());
  int32_t validation = 100;
  ASSERT_TRUE(ValidationAnswered(client, session.subscriber, ++validation)) << servers.AllText();
  ASSERT_TRUE(WaitUntil([&] {
    return InboxOf(session.subscriber, a.Pid()).IsSet() &&
           InboxOf(session.subscriber, b.Pid()).IsSet();
  })) << servers.AllText();

  kx_stream_ns::QELmSession& s = session.Session();
  const std::vector<const ServerRun*> both{&a, &b};
  std::vector<Target> targets;
  targets.push_back({"KXQEL.SrvSts.0", s.CreateSender("KXQEL.SrvSts.0"),
                     kx_server_ns::ServerStatusRoutes(), both});
  targets.push_back(
      {"KXQEL.VS.VS.0", s.CreateSender("KXQEL.VS.VS.0"), kx_server_ns::PeerRoutes(), both});
  targets.push_back({"KXQEL.VQ.VS.1", s.CreateSender("KXQEL.VQ.VS.1"),
                     kx_server_ns::AdministrationRoutes(), both});
  targets.push_back({"A's inbox",
                     s.CreateSender(InboxOf(session.subscriber, a.Pid())),
                     kx_server_ns::InboxRoutes(),
                     {&a}});
  targets.push_back({"B's inbox",
                     s.CreateSender(InboxOf(session.subscriber, b.Pid())),
                     kx_server_ns::InboxRoutes(),
                     {&b}});

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (Target& target : targets) {
    Assault(target, rng);
    ASSERT_TRUE(ValidationAnswered(client, session.subscriber, ++validation)) << servers.AllText();
    ASSERT_TRUE(Alive(a.Pid()) && Alive(b.Pid())) << servers.AllText();
  }
  // Both status cycles go on and reach host A.
  const size_t fromA = BroadcastsOf(session.subscriber, a.Pid());
  const size_t fromB = BroadcastsOf(session.subscriber, b.Pid());
  EXPECT_TRUE(WaitUntil([&] {
    return BroadcastsOf(session.subscriber, a.Pid()) >= fromA + 2 &&
           BroadcastsOf(session.subscriber, b.Pid()) >= fromB + 2;
  })) << servers.AllText();
  targets.clear();
  session.Close();
  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
}

}  // namespace
