// An ODATA packet written and sent by the library, captured on the loopback interface by tshark:
// its PGM dissector must see an ODATA packet of the stream with a correct checksum.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/test/pool_fixture.h"
#include "messaging/transport/publish/pgm_packet.h"
#include "messaging/transport/publish/pgm_sender.h"
#include "messaging/transport/sys/multicast_socket.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

std::string FindTshark() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
    const std::filesystem::path p = std::filesystem::path(dir) / "tshark";
    if (std::filesystem::exists(p)) return p.string();
  }
  return {};
}

std::vector<std::string> Split(const std::string& line, char by) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, by);) out.push_back(field);
  return out;
}

TEST(PGMCapture, TsharkDecodesTheLibrarysODataPacketWithAGoodChecksum) {
  const int probe = socket(AF_INET, SOCK_RAW, kxm::net::kPgmProtocol);
  if (probe < 0)
    GTEST_SKIP() << "raw IPv4 sockets of protocol 113 need root or CAP_NET_RAW: "
                 << std::strerror(errno);
  close(probe);
  const std::string tshark = FindTshark();
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/deps.d/pgm.txt)";

  kx_smq_ns::test::TestPool pool("cap", kx_smq_ns::test::Params(8, 64, 16, 4096, 1, true));
  ASSERT_TRUE(pool.pool);
  kx_smq_ns::sIPCMessagePtr block;
  ASSERT_TRUE(kxm::message::StampMessageBlock(pool.pool, block));
  auto header = kxm::message::MessageHeader::Of(block);
  const uint32_t payload = header.ComputedPayloadOffset();
  header.Set(kxm::message::msghdr::kPayloadOffset, payload);
  header.Set(kxm::message::msghdr::kUsedLength, payload + kxm::pgm::kODataHeaderSize + 1001);
  for (uint32_t i = 0; i < 1001; ++i) *header.At(payload + 24 + i) = uint8_t(i * 13 + 1);
  const kxm::pgm::PGMStreamIdentity identity{{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, 7000, 5301};
  ASSERT_TRUE(kxm::pgm::WritePGMODataHeader(header, identity, 4242, 4200));

  kx_test::TempDir dir;
  // A group of its own, so that other traffic on the loopback interface is not captured.
  const uint32_t group = 0xEFC00000u | (uint32_t(getpid()) & 0xFFFF);
  const std::string groupText = kxm::net::Address(group, 0).ToString();
  const pid_t capture = kx_test::SpawnProgram({tshark,
                                               "-i",
                                               "lo",
                                               "-n",
                                               "-l",
                                               "-c",
                                               "1",
                                               "-a",
                                               "duration:120",
                                               "-f",
                                               "ip proto 113 and dst host " + groupText,
                                               "-o",
                                               "pgm.check_checksum:TRUE",
                                               "-T",
                                               "fields",
                                               "-E",
                                               "separator=|",
                                               "-E",
                                               "aggregator=;",
                                               "-e",
                                               "pgm.hdr.type",
                                               "-e",
                                               "pgm.hdr.cksum.status",
                                               "-e",
                                               "pgm.hdr.sport",
                                               "-e",
                                               "pgm.hdr.dport",
                                               "-e",
                                               "pgm.hdr.tsdulen",
                                               "-e",
                                               "pgm.hdr.gsi",
                                               "-e",
                                               "pgm.spm.sqn"},
                                              {}, dir.File("out"), dir.File("err"));
  ASSERT_GT(capture, 0);
  ASSERT_TRUE(kx_test::WaitUntil([&] {
    return kx_test::ReadText(dir.File("err")).find("Capturing on") != std::string::npos;
  })) << kx_test::ReadText(dir.File("err"));

  kxm::pgm::cPGMSender sender(kxm::net::Address(0x7F000001, 0), kxm::pgm::PGMClientSettings{});
  ASSERT_TRUE(sender.HasSocket());
  // Sent until tshark has its packet: the capture filter may start a moment after its message.
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    uint32_t length = 0;
    ASSERT_TRUE(sender.SendMessage(header, kxm::net::Address(group, 0), length));
    EXPECT_EQ(length, 1025u);
    ended = waitpid(capture, &status, WNOHANG) == capture;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) kx_test::WaitChild(capture, std::chrono::seconds(1));
  ASSERT_TRUE(ended) << kx_test::ReadText(dir.File("err"));
  const std::string out = kx_test::ReadText(dir.File("out"));
  const auto fields = Split(out.substr(0, out.find('\n')), '|');
  ASSERT_EQ(fields.size(), 7u) << out;
  EXPECT_EQ(std::stoul(fields[0], nullptr, 0), 4u) << "ODATA";
  // The dissector's verdict is the status 1 (good) beside its informational one; 0 is bad.
  const auto verdicts = Split(fields[1], ';');
  EXPECT_NE(std::find(verdicts.begin(), verdicts.end(), "1"), verdicts.end()) << fields[1];
  EXPECT_EQ(std::find(verdicts.begin(), verdicts.end(), "0"), verdicts.end()) << fields[1];
  EXPECT_EQ(fields[2], "7000");
  EXPECT_EQ(fields[3], "5301");
  EXPECT_EQ(fields[4], "1001");
  EXPECT_EQ(fields[5], "0a0b0c0d0e0f");
  EXPECT_EQ(std::stoul(fields[6], nullptr, 0), 4242u);
}

}  // namespace
