// An ODATA packet written and sent by the library, captured on the loopback interface by tshark:
// its PGM dissector must see an ODATA packet of the stream with a correct checksum; and the source
// path message the library writes, read from a capture file, an SPM with its fields.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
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
#include "testsupport/tshark_capture.h"
#include "testsupport/wait_until.h"

namespace {

// A message block of a pool of its own whose PGM area holds an ODATA header and `data` bytes.
struct ODataBlock {
  explicit ODataBlock(uint32_t data)
      : pool("cap", kx_smq_ns::test::Params(8, 64, 16, 4096, 1, true)) {
    if (!pool.pool || !kxm::message::StampMessageBlock(pool.pool, block)) return;
    header = kxm::message::MessageHeader::Of(block);
    const uint32_t payload = header.ComputedPayloadOffset();
    header.Set(kxm::message::msghdr::kPayloadOffset, payload);
    header.Set(kxm::message::msghdr::kUsedLength, payload + kxm::pgm::kODataHeaderSize + data);
    packet = header.At(payload);
  }
  kx_smq_ns::test::TestPool pool;
  kx_smq_ns::sIPCMessagePtr block;
  kxm::message::MessageHeader header;
  uint8_t* packet = nullptr;
};

TEST(PGMCapture, TsharkDecodesTheLibrarysODataPacketWithAGoodChecksum) {
  const int probe = socket(AF_INET, SOCK_RAW, kxm::net::kPgmProtocol);
  if (probe < 0)
    GTEST_SKIP() << "raw IPv4 sockets of protocol 113 need root or CAP_NET_RAW: "
                 << std::strerror(errno);
  close(probe);
  const std::string tshark = kx_test::FindTshark();
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/deps.d/pgm.txt)";

  ODataBlock odata(1001);
  ASSERT_NE(odata.packet, nullptr);
  auto& header = odata.header;
  for (uint32_t i = 0; i < 1001; ++i) odata.packet[24 + i] = uint8_t(i * 13 + 1);
  const kxm::pgm::PGMStreamIdentity identity{{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, 7000, 5301};
  ASSERT_TRUE(kxm::pgm::WritePGMODataHeader(header, identity, 4242, 4200));

  kx_test::TempDir dir;
  // A group of its own, so that other traffic on the loopback interface is not captured.
  const uint32_t group = 0xEFC00000u | (uint32_t(getpid()) & 0xFFFF);
  const std::string groupText = kxm::net::Address(group, 0).ToString();
  const pid_t capture = kx_test::SpawnProgram(
      kx_test::TsharkPgmCommand(tshark, "lo", groupText,
                                {"pgm.hdr.type", "pgm.hdr.cksum.status", "pgm.hdr.sport",
                                 "pgm.hdr.dport", "pgm.hdr.tsdulen", "pgm.hdr.gsi", "pgm.spm.sqn"},
                                {"-c", "1", "-a", "duration:120"}),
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
  const auto fields = kx_test::SplitText(out.substr(0, out.find('\n')), '|');
  ASSERT_EQ(fields.size(), 7u) << out;
  EXPECT_EQ(std::stoul(fields[0], nullptr, 0), 4u) << "ODATA";
  EXPECT_TRUE(kx_test::TsharkChecksumGood(fields[1])) << fields[1];
  EXPECT_EQ(fields[2], "7000");
  EXPECT_EQ(fields[3], "5301");
  EXPECT_EQ(fields[4], "1001");
  EXPECT_EQ(fields[5], "0a0b0c0d0e0f");
  EXPECT_EQ(std::stoul(fields[6], nullptr, 0), 4242u);
}

// A capture file of raw IPv4 frames around PGM packets, for tshark to read.
std::string CaptureFile(const std::vector<std::string>& packets) {
  auto put = [](std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char(value >> (8 * i)));  // little endian
  };
  std::string file;
  put(file, 0xA1B2C3D4, 4);
  put(file, 2, 2);
  put(file, 4, 2);
  put(file, 0, 8);
  put(file, 65535, 4);
  put(file, 228, 4);  // raw IPv4
  for (const std::string& pgm : packets) {
    const size_t length = pgm.size();
    std::string ip = {0x45,
                      0,
                      char((20 + length) >> 8),
                      char(20 + length),
                      0,
                      1,
                      0,
                      0,
                      64,
                      113,
                      0,
                      0,
                      10,
                      99,
                      char(160),
                      2,
                      char(239),
                      99,
                      char(160),
                      1};
    ip += pgm;
    put(file, 0, 8);
    put(file, uint32_t(ip.size()), 4);
    put(file, uint32_t(ip.size()), 4);
    file += ip;
  }
  return file;
}

// tshark's fields of each packet of a capture file, one row a packet; empty when it did not run.
std::vector<std::vector<std::string>> TsharkRead(const std::string& tshark,
                                                 const std::vector<std::string>& packets,
                                                 const std::vector<std::string>& fields) {
  kx_test::TempDir dir;
  kx_test::WriteText(dir.File("capture.pcap"), CaptureFile(packets));
  const kx_test::ChildEnd end = kx_test::WaitChild(
      kx_test::SpawnProgram(kx_test::TsharkPgmReadCommand(tshark, dir.File("capture.pcap"), fields),
                            {}, dir.File("out"), dir.File("err")),
      std::chrono::seconds(60));
  EXPECT_TRUE(end.m_finished && end.m_exitCode == 0) << kx_test::ReadText(dir.File("err"));
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : kx_test::SplitText(kx_test::ReadText(dir.File("out")), '\n'))
    rows.push_back(kx_test::SplitText(line, '|'));
  return rows;
}

// The source path message that announces a stream's edge, as the library writes it: tshark's PGM
// dissector reads an SPM of the stream with a good checksum, its sequence number, trailing and
// leading edges and the sending interface as the path.
TEST(PGMCapture, TsharkDecodesTheLibrarysSourcePathMessageWithAGoodChecksum) {
  const std::string tshark = kx_test::FindTshark();
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/deps.d/pgm.txt)";
  const kxm::pgm::PGMStreamIdentity identity{{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, 7000, 5301};
  uint8_t spm[kxm::pgm::spm::kSize];
  kxm::pgm::WritePGMSpm(spm, identity, 4242, 4200, 4242, 0x0A63A002);
  const auto rows = TsharkRead(
      tshark, {std::string(reinterpret_cast<const char*>(spm), sizeof spm)},
      {"pgm.hdr.type", "pgm.hdr.cksum.status", "pgm.hdr.sport", "pgm.hdr.dport", "pgm.hdr.gsi",
       "pgm.spm.sqn", "pgm.spm.trail", "pgm.spm.lead", "pgm.spm.path.ipv4"});
  ASSERT_EQ(rows.size(), 1u);
  const std::vector<std::string>& fields = rows[0];
  ASSERT_EQ(fields.size(), 9u);
  EXPECT_EQ(std::stoul(fields[0], nullptr, 0), 0u) << "SPM";
  EXPECT_TRUE(kx_test::TsharkChecksumGood(fields[1])) << fields[1];
  EXPECT_EQ(fields[2], "7000");
  EXPECT_EQ(fields[3], "5301");
  EXPECT_EQ(fields[4], "0a0b0c0d0e0f");
  EXPECT_EQ(std::stoul(fields[5], nullptr, 0), 4242u);
  EXPECT_EQ(std::stoul(fields[6], nullptr, 0), 4200u);
  EXPECT_EQ(std::stoul(fields[7], nullptr, 0), 4242u);
  EXPECT_EQ(fields[8], "10.99.160.2");
}

// A capture file (raw IPv4 frames) of two ODATA packets the library wrote: the first with a
// good checksum whose first byte is 0x00, the second with a data byte changed after the
// checksum was written. tshark prints the first checksum byte under the status field too, so
// the good packet's status reads "0;1": its verdict is good, the other's bad.
TEST(PGMCapture, TheVerdictIsReadBesideTheChecksumByteTsharkPrintsAsAStatus) {
  const std::string tshark = kx_test::FindTshark();
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/deps.d/pgm.txt)";
  constexpr uint32_t kData = 41;  // odd: the last byte is summed as a padded word
  ODataBlock odata(kData);
  ASSERT_NE(odata.packet, nullptr);
  auto& header = odata.header;
  uint8_t* packet = odata.packet;
  const kxm::pgm::PGMStreamIdentity identity{{0x0A, 0x63, 0xA0, 0x02, 0x8C, 0x1A}, 17487, 10400};
  // The first data word chosen so that the checksum starts with 0x00.
  bool found = false;
  for (uint32_t word = 0; word <= 0xFFFF && !found; ++word) {
    packet[24] = uint8_t(word >> 8);
    packet[25] = uint8_t(word);
    ASSERT_TRUE(kxm::pgm::WritePGMODataHeader(header, identity, 0, 0));
    found = packet[kxm::pgm::odata::kChecksum] == 0;
  }
  ASSERT_TRUE(found);
  const uint32_t length = kxm::pgm::kODataHeaderSize + kData;
  std::string good(reinterpret_cast<const char*>(packet), length), bad = good;
  bad[30] = char(bad[30] ^ 0x40);
  const auto rows = TsharkRead(tshark, {good, bad}, {"pgm.hdr.type", "pgm.hdr.cksum.status"});
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].size(), 2u);
  ASSERT_EQ(rows[1].size(), 2u);
  EXPECT_TRUE(kx_test::TsharkChecksumGood(rows[0][1])) << rows[0][1];
  EXPECT_FALSE(kx_test::TsharkChecksumGood(rows[1][1])) << rows[1][1];
}

}  // namespace
