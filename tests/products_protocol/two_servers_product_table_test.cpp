// Two velmserv programs on the two hosts of the harness. Host 0's server holds a product table of
// exchange EXCH0 with a higher update counter; host 1's server sees it in host 0's status
// packets, loads the table by file transfer, ends with the same file byte for byte and then
// publishes the table's counter and checksum in its own status packets. And a local price server
// on host 1 (this process) feeds host 1's server its table by messages, which host 1's server
// passes on to host 0's. And a load into a full file system fails on both servers and the next
// one succeeds.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "config/exchange_ids.h"
#include "messaging/api/qelm_callback.h"
#include "products/product_table.h"
#include "products/pt_environment.h"
#include "products/pt_service.h"
#include "products/test/pt_table_builder.h"
#include "server/server_state.h"
#include "stream/carriers.h"
#include "stream/trn_code_values.h"
#include "tests/products_protocol/price_server.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/run_on_loop.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"
#include "transfer/transfer_environment.h"

namespace {

namespace fs = std::filesystem;
using kx_test::ReadText;
using kx_test::WaitUntil;
using kx_velmserv_test::TwoServers;

constexpr int32_t kServedCounter = 17;
// The sample configuration serves exchange EXCH0 (0); the harness's environment is "uat".
constexpr const char* kTableFile = "KXProdTbl_EXCH0_UAT.dat";

// A table file of exchange 0: one tick table, `perType` products of each listed type.
std::string TableFile(int32_t counter, const std::vector<std::pair<int, int>>& perType) {
  std::string lines =
      "3\r\n" + std::to_string(counter) + "\r\n8\r\n1\r\nT1; 2\r\n100 1\r\n500 5\r\n";
  std::string products;
  int count = 0;
  for (const auto& [type, n] : perType)
    for (int i = 0; i < n; ++i, ++count) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "P%d_%03d; %d %d 10 0 2 1 0 0 1 100 USD; T1; A%d; Product|%d|of|type|%d;\r\n",
                    type, i, type, 100 + i, i, i, type);
      products += line;
    }
  return lines + "0 EXCH0; " + std::to_string(count) + "\r\n" + products;
}

// The newest status packet that host `host`'s server published for exchange 0.
struct Packet {
  bool seen = false;
  uint32_t counter = 0;
  uint32_t checksum = 0;
};

Packet Newest(kx_velmserv_test::Subscriber& subscriber, uint32_t address) {
  Packet newest;
  for (const auto& seen : subscriber.On("KXQEL.SrvSts.0", 18005))
    for (const auto& packet : seen.packets)
      if (packet.srvAddr.s_addr == address && packet.status == kx_server_ns::kStatusServing)
        newest = {true, packet.priority, packet.load};
  return newest;
}

TEST(TwoServersProductTableTest, ThePeerWithTheOlderTableLoadsTheNewerFileWhole) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  const fs::path served = servers.Server(0).Config() / kTableFile;
  const fs::path loaded = servers.Server(1).Config() / kTableFile;
  kx_test::WriteText(served, TableFile(kServedCounter, {{1, 120}, {2, 10}}));
  // An older table on host 1, with products host 0's table lacks.
  kx_test::WriteText(loaded, TableFile(3, {{3, 5}}));

  ASSERT_TRUE(servers.BecomeClientOf(1));
  kx_velmserv_test::ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>"}));
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();

  const std::string first = servers.Hosts().At(0).m_address;
  EXPECT_TRUE(servers.Server(1).WaitForLine(
      "Requesting the EXCH0 Product Table (3) from Velmserver " + first + " (17)"))
      << servers.AllText();
  EXPECT_TRUE(servers.Server(0).WaitForLine("to load the EXCH0 Product Table"))
      << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] { return ReadText(loaded) == ReadText(served); })) << servers.AllText();
  EXPECT_FALSE(fs::exists(loaded.string() + "_tmp"));

  // Host 1's packets, which carried its own table before, now carry host 0's counter and
  // checksum.
  const uint32_t a = servers.ServerAddress(0), b = servers.ServerAddress(1);
  Packet reference;
  ASSERT_TRUE(WaitUntil([&] { return (reference = Newest(session.subscriber, a)).seen; }))
      << servers.AllText();
  EXPECT_EQ(reference.counter, static_cast<uint32_t>(kServedCounter));
  EXPECT_NE(reference.checksum, 0u);
  EXPECT_TRUE(WaitUntil([&] {
    const Packet own = Newest(session.subscriber, b);
    return own.counter == reference.counter && own.checksum == reference.checksum;
  })) << servers.AllText();
  EXPECT_EQ(ReadText(loaded), ReadText(served));

  session.Close();
  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
}

// A server's configuration folder on a small tmpfs of its own (root only), holding what the
// folder held; Fill leaves `room` bytes free.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path dir) : m_dir(std::move(dir)) {
    const fs::path kept = m_dir.string() + ".files";
    fs::rename(m_dir, kept);
    fs::create_directory(m_dir);
    if (::mount("tmpfs", m_dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      m_error = std::string("mount -t tmpfs: ") + std::strerror(errno);
      fs::remove(m_dir);
      fs::rename(kept, m_dir);
      return;
    }
    m_mounted = true;
    fs::copy(kept, m_dir, fs::copy_options::recursive);
  }
  ~SmallDisk() {
    if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
  }
  const std::string& Error() const { return m_error; }
  bool Fill(size_t room) {
    struct statvfs s {};
    if (::statvfs(m_dir.c_str(), &s) != 0) return false;
    const size_t free = static_cast<size_t>(s.f_bavail) * s.f_frsize;
    if (free <= room) return false;
    std::FILE* file = std::fopen(Filler().c_str(), "wb");
    if (!file) return false;
    const std::string block(4096, 'x');
    bool ok = true;
    for (size_t left = free - room; ok && left > 0;) {
      const size_t n = std::min(left, block.size());
      ok = std::fwrite(block.data(), 1, n, file) == n;
      left -= n;
    }
    return std::fclose(file) == 0 && ok;
  }
  void Free() { fs::remove(Filler()); }
  fs::path Filler() const { return m_dir / "filler"; }

 private:
  fs::path m_dir;
  bool m_mounted = false;
  std::string m_error;
};

// Host 1 loads host 0's table into a folder with too little room: the write fails, host 1 ends
// its load and tells host 0, which ends its side; the old file stays. Once there is room, host 1
// loads again and ends with host 0's file.
TEST(TwoServersProductTableTest, ALoadThatCannotBeWrittenEndsOnBothServersAndTheNextOneSucceeds) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  const fs::path served = servers.Server(0).Config() / kTableFile;
  const fs::path loaded = servers.Server(1).Config() / kTableFile;
  kx_test::WriteText(served, TableFile(kServedCounter, {{1, 1500}}));  // about 120 KB
  kx_test::WriteText(loaded, TableFile(3, {{3, 5}}));
  const std::string old = ReadText(loaded);
  SmallDisk disk(servers.Server(1).Config());
  if (!disk.Error().empty()) GTEST_SKIP() << "needs root to mount a small tmpfs: " << disk.Error();
  ASSERT_TRUE(disk.Fill(32 * 1024));

  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();
  const std::string request =
      "Requesting the EXCH0 Product Table (3) from Velmserver " + servers.Hosts().At(0).m_address;
  EXPECT_TRUE(servers.Server(1).WaitForLine(request)) << servers.AllText();
  ASSERT_TRUE(servers.Server(1).WaitForLine("Writing to file")) << servers.AllText();
  EXPECT_TRUE(servers.Server(0).WaitForLine("aborted by other side (Error: -7)"))
      << servers.AllText();
  EXPECT_EQ(ReadText(loaded), old);
  for (const auto& entry : fs::directory_iterator(servers.Server(1).Config()))
    EXPECT_EQ(entry.path().string().find(kTableFile + std::string("_tmp")), std::string::npos)
        << entry.path();

  disk.Free();
  EXPECT_TRUE(servers.Server(1).WaitForLine(request, 2)) << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] { return ReadText(loaded) == ReadText(served); })) << servers.AllText();
  EXPECT_EQ(servers.Server(0).AllText().find("Ignoring unexpected reply"), std::string::npos)
      << servers.AllText();

  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
}

// The local price server on host 1 is this process.
using kx_products_test::PriceServer;
using kx_products_test::PriceServerEnvironment;

int NoEvents(int32_t, int32_t, int32_t, kx_core_ns::PTEvent*, intptr_t) { return 1; }

// Host 1's server loads the local price server's table by messages, in chunks of 50, 50, 20 and
// 10 products, raises its counter and passes the changes to host 0's server, whose file ends
// equal to its own.
TEST(TwoServersProductTableTest, APriceServersTableLoadedByMessagesReachesThePeer) {
  KX_SKIP_UNLESS_TWO_HOSTS();
  TwoServers servers;
  ASSERT_TRUE(servers.Ready()) << servers.Error();
  const fs::path first = servers.Server(0).Config() / kTableFile;
  const fs::path second = servers.Server(1).Config() / kTableFile;
  kx_test::WriteText(first, TableFile(3, {}));
  kx_test::WriteText(second, TableFile(3, {}));

  ASSERT_TRUE(servers.BecomeClientOf(1));
  kx_velmserv_test::ScriptedSession session;
  ASSERT_TRUE(session.Open({"KXQEL.SrvSts.>", "KXQEL.VS.VS.0"}));
  PriceServerEnvironment environment(servers.ServerAddress(1));
  kx_core_ns::SetTransferEnvironment(&environment);
  kx_core_ns::SetPTEnvironment(&environment);
  // 120 products of one type and 10 of another, the tick table of the files above.
  kx_core_ns::AddExchangeId(0);
  kx_products_test::BuildTable(0, {{1, 120}, {2, 10}}, 17);
  kx_test::RunOnLoop(session.Session(), [&] {
    ASSERT_EQ(kx_core_ns::PTAttachToProdTblEventLoop(&session.Session(), NoEvents, 0), 1);
  });
  PriceServer priceServer;
  ASSERT_NE(session.Session().CreateListener(kx_velmserv_test::kLocalServers, priceServer).Entry(),
            nullptr);
  ASSERT_TRUE(servers.StartBoth()) << servers.AllText();

  // The price server reports itself to host 1's server on that server's inbox.
  const uint32_t b = servers.ServerAddress(1);
  kx_stream_ns::QELmSubject inbox;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& seen : session.subscriber.On("KXQEL.SrvSts.0", 18005))
      for (const auto& packet : seen.packets)
        if (packet.srvAddr.s_addr == b && packet.status == kx_server_ns::kStatusServing) {
          inbox = seen.replySubject;
          return true;
        }
    return false;
  })) << servers.AllText();
  kx_core_ns::SAR_StatusPKT packets(1);
  packets.GetArray()[0].serverCode = 1;
  packets.GetArray()[0].status = 4;
  kx_core_ns::Reply report;
  report.header.trnCode = kx_stream_ns::KX_SRV_STAT_REPLY;
  report.header.nElements = 1;
  report.SetPayload(&packets, false);
  session.Send(inbox.ToString(), report);

  EXPECT_TRUE(servers.Server(1).WaitForLine("Requesting the EXCH0 Product Table from Price Server"))
      << servers.AllText();
  EXPECT_TRUE(
      servers.Server(1).WaitForLine("Accepted 130 product(s) from price server, exchange 0"))
      << servers.AllText();
  EXPECT_TRUE(WaitUntil([&] {
    const std::string text = ReadText(second);
    return text.find("0 EXCH0; 130\r\n") != std::string::npos && text == ReadText(first);
  })) << servers.AllText();
  std::vector<int32_t> chunks;
  for (const auto& seen : session.subscriber.On("KXQEL.VS.VS.0", kx_stream_ns::KX_PRODTBL_REPLY))
    chunks.push_back(seen.nElements);
  EXPECT_EQ(chunks, (std::vector<int32_t>{50, 50, 20, 10}));
  EXPECT_EQ(ReadText(second).substr(0, 6), "3\r\n4\r\n");

  kx_test::RunOnLoop(session.Session(), [] { kx_core_ns::PTDetachFromProdTblEventLoop(); });
  priceServer.CloseAndWait(true);
  session.Close();
  kx_core_ns::SetPTEnvironment(nullptr);
  kx_core_ns::SetTransferEnvironment(nullptr);
  for (int host = 0; host < 2; ++host) {
    const kx_test::ChildEnd end = servers.Server(host).Stop();
    EXPECT_TRUE(end.m_finished && !end.m_signalled && end.m_exitCode == 0) << servers.AllText();
  }
}

}  // namespace
