// The process-status table on a settable clock, publishing into a recorder: the freshness rule,
// the generate count with its warnings, the sweep's down lines, refused packets, the heartbeat
// log, and the golden bytes of the broadcast while the server is still starting.
#include "server/status_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/aenum_types.h"
#include "core/hooks/setting_seam.h"
#include "core/sys/environment.h"
#include "messages/trading/test/wire.h"
#include "server/server_clock.h"
#include "server/server_state.h"
#include "server/status_publisher.h"
#include "server/test/server_test_support.h"
#include "testsupport/temp_dir.h"

namespace {

using kx_core_ns::Reply;
using kx_core_ns::SAR_StatusPKT;
using kx_core_ns::StatusPKT;
using kx_server_ns::StatusTable;

// Takes the place of the real publisher and keeps one record per Publish call, in call order.
// Everything a test looks at is copied out during the call, so nothing depends on the reply
// afterwards.
class RecordingSink : public kx_server_ns::StatusReplySink {
 public:
  struct Sent {
    std::string subject;
    int32_t trnCode = 0;
    int32_t exchange = 0;
    int32_t nElements = 0;
    std::vector<uint32_t> pids;
    std::vector<uint8_t> bytes;  // the named form, as a sender writes it
  };
  void Publish(const std::string& subject, const kx_stream_ns::QELmSubject&,
               Reply& reply) override {
    Sent record{subject, reply.header.trnCode, reply.header.exchange, reply.header.nElements, {},
                {}};
    // The payload is a status list only for status replies; for others, such as the process
    // records, the cast gives null and pids stays empty.
    if (auto* list = reply.PayloadAs<SAR_StatusPKT>()) {
      for (uint32_t i = 0; i < list->GetSize(); ++i) record.pids.push_back(list->GetArray()[i].pid);
    }
    record.bytes = kx_trading_test::Named(reply);
    sent.push_back(record);
  }
  std::vector<Sent> sent;
};

// The exchange here is the packet's own field. The reply header has another, set through
// StatusReply, so a test for exchange 78 passes 78 in both places.
StatusPKT Packet(uint32_t pid, uint32_t serverCode, int32_t exchange = 0) {
  StatusPKT packet;
  packet.pid = pid;
  packet.serverCode = serverCode;
  packet.exchange = exchange;
  packet.status = 6;
  return packet;
}

// The list is supplied by the caller because the reply is given its address: it must stay alive as
// long as the reply is in use.
Reply StatusReply(int32_t exchange, const std::vector<StatusPKT>& packets, SAR_StatusPKT& list) {
  list = SAR_StatusPKT(static_cast<uint32_t>(packets.size()));
  for (size_t i = 0; i < packets.size(); ++i) list.GetArray()[i] = packets[i];
  Reply reply;
  reply.header.trnCode = kx_server_ns::KX_SRV_STAT_REPLY;
  reply.header.exchange = exchange;
  reply.header.nElements = static_cast<int32_t>(packets.size());
  reply.SetPayload(&list, false);
  return reply;
}

// A process id that no longer runs: a child that ended and was reaped.
uint32_t GonePid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // binary, so buffered output is not written twice.
  if (child == 0) ::_exit(0);
  // Until it is reaped, an ended child remains as a zombie whose process id still exists, so it
  // would not yet count as gone.
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<uint32_t>(child);
}

// Runs a status table on a clock that moves only when a test advances it. Add feeds packets in as
// a received reply would, Broadcast does one publish and sweep cycle, and Entries and the log show
// what is left.
class StatusTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx_server_test::CapturedLogs::Instance();
    kx_server_ns::SetServerClock(&clock);
    header.trnCode = kx_server_ns::KX_SRV_STAT_REPLY;
  }
  void TearDown() override { kx_server_ns::SetServerClock(nullptr); }
  void Add(int32_t exchange, const std::vector<StatusPKT>& packets) {
    // Lives on this stack frame until HandleStatusPackets has returned, which is as long as the
    // reply needs it.
    SAR_StatusPKT list;
    table.HandleStatusPackets(1, StatusReply(exchange, packets, list));
  }
  // One broadcast: publish, then sweep; the pids of the exchange-0 reply.
  std::vector<uint32_t> Broadcast() {
    sink.sent.clear();
    // Publishing comes before the sweep, so a fresh entry whose process has ended is still sent
    // once and is then removed in the same cycle.
    table.PublishProcessStatus(sink, "KXQEL.SrvSts.", kx_stream_ns::QELmSubject(), header, true);
    table.SweepAllExchanges();
    for (const auto& s : sink.sent)
      if (s.exchange == 0 && s.trnCode == kx_server_ns::KX_SRV_STAT_REPLY) return s.pids;
    return {};
  }
  // Gives 0 both for an exchange without a record and for a record without entries.
  size_t Entries(int32_t exchange) {
    for (const auto& r : table.Snapshot())
      if (r.exchange == exchange) return r.entries.size();
    return 0;
  }

  kx_server_ns::ManualServerClock clock;
  StatusTable table;
  RecordingSink sink;
  kx_core_ns::Header header;
  // The test's own process is certain to be running, so entries under this id are removed for
  // their age and not because the process ended.
  const uint32_t self = static_cast<uint32_t>(::getpid());
  kx_server_test::CapturedLogs& logs = kx_server_test::CapturedLogs::Instance();
};

TEST_F(StatusTableTest, ASilentLiveProcessIsPublishedTenSecondsThenRemovedWithItsDownLine) {
  // The first argument switches the heartbeat log, the second is the generate count; with 0 a
  // silent entry gets no extra broadcasts.
  table.SetDebugFlags(false, 0);
  Add(0, {Packet(self, 2)});
  EXPECT_TRUE(logs.WaitFor("ORDER is up. Exch:KX Pid:" + std::to_string(self) + " [1]"));
  EXPECT_EQ(Broadcast(), std::vector<uint32_t>{self});
  EXPECT_EQ(sink.sent.at(0).subject, "KXQEL.SrvSts.0");
  // An entry is fresh below 10000 ms: at 9999 it is still sent, and one millisecond later it is
  // left out and swept.
  clock.Advance(9999);
  EXPECT_EQ(Broadcast(), std::vector<uint32_t>{self});
  clock.Advance(1);
  EXPECT_EQ(Broadcast(), std::vector<uint32_t>{});
  EXPECT_EQ(Entries(0), 0u);
  EXPECT_TRUE(logs.WaitFor("Server ORDER is down. Exch:KX Pid:" + std::to_string(self) + " [1]"));
}

TEST_F(StatusTableTest, WithGenerateTwoTwoMoreBroadcastsCarryTheEntryWithTheirWarnings) {
  // A generate count of 2 lets a stale entry be sent twice more. The warnings show what is left
  // after each sending, [1] and then [0]; the third broadcast omits the entry and its sweep
  // removes it.
  table.SetDebugFlags(false, 2);
  Add(0, {Packet(self, 4)});
  clock.Advance(10000);
  const std::string warning = "GATEWAY status generated. Exch:KX Pid:" + std::to_string(self);
  EXPECT_EQ(Broadcast(), std::vector<uint32_t>{self});
  EXPECT_TRUE(logs.WaitFor(warning + " [1]"));
  EXPECT_EQ(Broadcast(), std::vector<uint32_t>{self});
  EXPECT_TRUE(logs.WaitFor(warning + " [0]"));
  // A count that has reached 0 does not remove the entry by itself; it stays until the next
  // broadcast finds nothing left to spend.
  EXPECT_EQ(Entries(0), 1u);
  EXPECT_EQ(Broadcast(), std::vector<uint32_t>{});
  EXPECT_EQ(Entries(0), 0u);
  EXPECT_TRUE(logs.WaitFor("Server GATEWAY is down. Exch:KX Pid:" + std::to_string(self)));

  // A fresh packet brings a stale entry back and resets its count.
  Add(0, {Packet(self, 4)});
  clock.Advance(10000);
  // This stale broadcast uses one of the two, leaving 1. The next packet makes the entry fresh and
  // restores the count to 2, and the broadcast after it spends nothing, so the snapshot shows 2.
  EXPECT_EQ(Broadcast(), std::vector<uint32_t>{self});
  Add(0, {Packet(self, 4)});
  EXPECT_EQ(Broadcast(), std::vector<uint32_t>{self});
  EXPECT_EQ(table.Snapshot().at(0).entries.at(0).generateCount, 2);
}

TEST_F(StatusTableTest, AnEndedProcessGoesAtTheNextBroadcastEvenWhileFresh) {
  // A generous generate count must not keep an ended process: the count covers silence, not a
  // process that is gone.
  table.SetDebugFlags(false, 5);
  const uint32_t gone = GonePid();
  Add(0, {Packet(self, 2), Packet(gone, 7)});
  EXPECT_EQ(Broadcast(), (std::vector<uint32_t>{self, gone}));  // fresh: published as it came
  EXPECT_EQ(Entries(0), 1u);
  // The number in brackets is the entry count before the removal, here 2.
  EXPECT_TRUE(logs.WaitFor("Server PRODUCT is down. Exch:KX Pid:" + std::to_string(gone) + " [2]"));
}

TEST_F(StatusTableTest, OneSweepRemovesEveryDeadEntryInOrderWithItsCountAndKeepsTheRest) {
  table.SetDebugFlags(false, 0);
  const uint32_t gone[] = {GonePid(), GonePid(), GonePid()};
  // Codes 7 and 10 stop reporting and go stale; the rest stay fresh; three processes ended.
  Add(0, {Packet(self, 7), Packet(self, 10)});
  // Ages the first two entries to exactly the limit; the six packets added next are stamped with
  // the new time and stay fresh.
  clock.Advance(10000);
  Add(0, {Packet(self, 2), Packet(gone[0], 4), Packet(gone[1], 5), Packet(self, 6), Packet(self, 8),
          Packet(gone[2], 9)});
  ASSERT_EQ(Entries(0), 8u);
  // Entry order: 7, 10, 2, 4, 5, 6, 8, 9. Each down line counts the entries before its removal.
  const struct {
    uint32_t pid;
    uint32_t code;
  } down[] = {{self, 7}, {self, 10}, {gone[0], 4}, {gone[1], 5}, {gone[2], 9}};
  Broadcast();
  const std::string text = logs.Text();
  size_t at = 0;
  // Falls by one with each removal, so the five down lines must end in [8], [7], [6], [5] and [4].
  int count = 8;
  for (const auto& d : down) {
    std::string service;
    kx_core_ns::GetServiceName(static_cast<int32_t>(d.code), service);
    const std::string line = "Server " + service +
                             " is down. Exch:KX Pid:" + std::to_string(d.pid) + " [" +
                             std::to_string(count--) + "]";
    // Searching on from the previous hit makes the order of the lines part of the check, not just
    // their presence.
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line;
  }
  std::vector<uint32_t> kept;
  const auto records = table.Snapshot();
  for (const auto& entry : records.at(0).entries) kept.push_back(entry.packet.serverCode);
  EXPECT_EQ(kept, (std::vector<uint32_t>{2, 6, 8}));
  // The entries left are still found by process and code.
  Add(0, {Packet(self, 6)});
  // The packet must update the entry already held for this process and code; a lookup gone stale
  // after the removals would add a fourth.
  EXPECT_EQ(Entries(0), 3u);
  // Returns 1 when the entry is found and 0 when there is none; code 7 went in the sweep.
  EXPECT_EQ(table.SetStatusEntryStatus(0, self, 8, 14), 1);
  EXPECT_EQ(table.SetStatusEntryStatus(0, self, 7, 14), 0);
}

TEST_F(StatusTableTest, ProcessRecordsArePublishedAs18491UntilTheSweepEmptiesThem) {
  kx_core_ns::SAR_ProcessInfo infos(2);
  infos.GetArray()[0].iInfoCode = 1;
  infos.GetArray()[1].iInfoCode = 2;
  std::strcpy(infos.GetArray()[1].szProcInfo, "ordersrv");
  Reply reply;
  // Records arrive under code 18490 and go out under 18491, to the subject that ends in their
  // exchange number.
  reply.header.trnCode = 18490;
  reply.header.exchange = 78;
  reply.SetPayload(&infos, false);
  table.StoreProcessInfo(reply);
  table.StoreProcessInfo(reply);  // kept as they come, no duplicate check

  header.trnNumber = 5;
  sink.sent.clear();
  table.PublishProcessStatus(sink, "KXQEL.SrvSts.", kx_stream_ns::QELmSubject(), header, true);
  ASSERT_EQ(sink.sent.size(), 1u);  // no status entries: only the process records
  EXPECT_EQ(sink.sent[0].subject, "KXQEL.SrvSts.78");
  EXPECT_EQ(sink.sent[0].trnCode, 18491);
  EXPECT_EQ(sink.sent[0].exchange, 78);
  // Two stores of two records each make four elements in a single reply.
  EXPECT_EQ(sink.sent[0].nElements, 4);

  // The sweep drops the process records whatever their age, so they are not sent again unless they
  // are stored anew.
  table.SweepAllExchanges();
  sink.sent.clear();
  table.PublishProcessStatus(sink, "KXQEL.SrvSts.", kx_stream_ns::QELmSubject(), header, true);
  EXPECT_TRUE(sink.sent.empty());
}

TEST_F(StatusTableTest, RefusedPacketsAndEntriesKeptApart) {
  // An exchange number the table does not accept leaves no record behind, not even an empty one.
  Add(9999, {Packet(self, 2, 9999)});
  EXPECT_TRUE(table.Snapshot().empty());

  // The refusal is per packet: code 24 is dropped while the other two from the same reply are
  // stored.
  Add(0, {Packet(self, 24), Packet(self, 2), Packet(self, 5)});
  EXPECT_TRUE(logs.WaitFor("Bad server status ignored Exch:0 Srv:24."));
  EXPECT_EQ(Entries(0), 2u);  // same pid, two server codes

  // A client entry (code 3) whose own process is gone stands for the server entry before it.
  const uint32_t gone = GonePid();
  // The first packet refreshes an entry that already exists, so only the client is new and the
  // total becomes three.
  Add(0, {Packet(self, 2), Packet(gone, 3)});
  const auto records = table.Snapshot();
  ASSERT_EQ(records.at(0).entries.size(), 3u);
  // The address field carries a process id here: that of the server entry the client depends on.
  EXPECT_EQ(records.at(0).entries.at(2).packet.cltAddr.s_addr, self);

  // A header claiming more packets than came is read only as far as they go.
  SAR_StatusPKT list;
  Reply reply = StatusReply(0, {Packet(self, 9)}, list);
  // The header claims 50 but the list holds one packet, so the entries go from three to four.
  reply.header.nElements = 50;
  table.HandleStatusPackets(1, reply);
  EXPECT_EQ(Entries(0), 4u);
  EXPECT_EQ(table.SetStatusEntryStatus(0, self, 9, 14), 1);
  EXPECT_EQ(table.SetStatusEntryStatus(0, self, 10, 14), 0);
}

// The setting hook is a plain function pointer and cannot carry state, so the directory reaches it
// through this variable.
std::string g_logDir;
bool ReadLogDir(const char* key, std::string& out) {
  // False reports the key as not set, so the log directory is the one setting this hook answers.
  if (std::string(key) != "Cofrax.Core.LogfileDir") return false;
  out = g_logDir;
  return true;
}

TEST_F(StatusTableTest, TheHeartbeatLogGainsOneLinePerPublishedEntry) {
  kx_test::TempDir dir;
  g_logDir = dir.Path().string();
  const auto previous = kx_core_ns::SetSettingFunctions({&ReadLogDir, nullptr, nullptr});
  // The directory is cached, so the cache must be dropped after the hook changes. It is dropped
  // again after the hook is put back, or later tests could go on using this temporary directory.
  kx_coreutils_ns::ResetDirectoryCache();
  table.SetDebugFlags(true, 0);
  Add(0, {Packet(self, 2), Packet(self, 5)});
  Add(78, {Packet(self, 2, 78)});
  Broadcast();
  const std::string text = kx_test::ReadText(dir.File("HB.log"));
  // Put back before the assertions, since a failing ASSERT returns at once and would leave the
  // hook in place for later tests.
  kx_core_ns::SetSettingFunctions(previous);
  kx_coreutils_ns::ResetDirectoryCache();
  std::vector<std::string> lines;
  // Lines end in CR LF, so the search resumes two characters after each end; text without that
  // ending would not be counted.
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0].substr(0, 4), "HB: ");
  // Each line ends with the server code and the exchange, so " 2 0" is code 2 on exchange 0.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 4), " 2 0");
  EXPECT_EQ(lines[1].substr(lines[1].size() - 4), " 5 0");
  EXPECT_EQ(lines[2].substr(lines[2].size() - 5), " 2 78");
}

TEST(StatusHeader, TheConfigurationSendSwitchAlwaysAdvertisesRevisionOne) {
  kx_server_ns::ResetServerState();
  auto& state = kx_server_ns::GetServerState();
  EXPECT_EQ(kx_server_ns::BuildStatusHeader().trnNumber, 0);  // starting
  state.disableCofraxSend = true;
  // The server is still starting, which alone would give 0 as above; the switch takes precedence.
  EXPECT_EQ(kx_server_ns::BuildStatusHeader().trnNumber, 1);
  std::string version;
  EXPECT_TRUE(kx_server_ns::BuildStatusHeader().GetAttachment(194, version));
  EXPECT_EQ(version, "VelmServVRMF=7.17.72.40");
  kx_server_ns::ResetServerState();
}

TEST_F(StatusTableTest, GoldenBytesOfTheBroadcastWhileStarting) {
  kx_server_ns::ResetServerState();
  StatusPKT own = kx_server_ns::BuildOwnStatusPacket(0, false);
  // The real process id and address differ between runs and machines, so fixed values replace
  // them. 4242 is 0x1092 and appears low byte first as 92 10. No such process has to exist,
  // because the packet is fresh and no sweep runs.
  own.pid = 4242;
  // htonl puts the bytes in network order, so the address appears as 0A 00 00 02.
  own.srvAddr.s_addr = htonl(0x0A000002);
  Add(0, {own});
  // Built by the server's own function instead of taken from the fixture, because the expected
  // bytes include the version attachment.
  const kx_core_ns::Header status = kx_server_ns::BuildStatusHeader();
  sink.sent.clear();
  table.PublishProcessStatus(sink, "KXQEL.SrvSts.", kx_stream_ns::QELmSubject(), status, true);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0].subject, "KXQEL.SrvSts.0");
  // Reply (13): the status list (119) with the one packet: status 18, server code 7, update
  // counter 1, cltAddr 1, seq 1, pid 4242, srvAddr 10.0.0.2, flags 8 in attachment 137; then
  // the header (7) with attachment 194 "VelmServVRMF=7.17.72.40", trnCode 18005, trnNumber 0,
  // exchange 0 and one element.
  EXPECT_EQ(kx_trading_test::Hex(sink.sent[0].bytes),
            "51 45 4C 01 0D 00 85 3C 00 80 4C 51 45 4C 01 77 00 85 3C 01 01 01 89 00 08 51 45 4C "
            "01 08 00 00 00 12 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 01 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 92 10 00 00 00 00 00 00 00 0A "
            "00 00 02 02 C2 00 17 56 65 6C 6D 53 65 72 76 56 52 4D 46 3D 37 2E 31 37 2E 37 32 2E "
            "34 30 C9 00 0C 51 45 4C 01 00 00 00 00 00 00 00 00 81 8C 55 00 00 00 00 00 00 00 01 "
            "00 00 00 00 00 00 00 00 ");
}

}  // namespace
