// The process-status table at 100 and 3,000 entries: a sweep in which half of the processes have
// ended, and a heartbeat round in which every process sends its packet once. Both should cost in
// proportion to the table, so the 3,000 / 100 ratios printed at the end should be near 30.
// The live processes are children that wait until the benchmark ends; each lends its pid to one
// entry per service code. The ended ones carry pids above the system's limit.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "bench/bench_ratios.h"
#include "config/aenum_types.h"
#include "core/log/log_stream.h"
#include "core/log/logger.h"
#include "messages/server/status_pkt.h"
#include "server/status_table.h"
#include "stream/carriers.h"
#include "stream/trn_code_values.h"

namespace {

using kx_core_ns::Reply;
using kx_core_ns::SAR_StatusPKT;
using kx_core_ns::StatusPKT;

constexpr uint32_t kEndedPidBase = 5000000;  // above any pid_max of Linux (2^22)
constexpr uint32_t kCodes = 20;              // service codes lent per live process

std::vector<pid_t> g_children;

// Live pids enough for `count` entries.
void EnsureChildren(int count) {
  while (g_children.size() * kCodes < static_cast<size_t>(count)) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
      ::pause();
      ::_exit(0);
    }
    g_children.push_back(child);
  }
}

StatusPKT Packet(uint32_t pid, uint32_t code) {
  StatusPKT packet;
  packet.pid = pid;
  packet.serverCode = code;
  packet.exchange = 0;
  return packet;
}

// Entry i: even ones are live processes, odd ones have ended. Code 3 is left out: its entries
// stand for another process.
StatusPKT Entry(int i) {
  const uint32_t slot = static_cast<uint32_t>(i / 2);
  const uint32_t code = 4 + slot % kCodes;
  if (i % 2 == 1) return Packet(kEndedPidBase + slot, code);
  return Packet(static_cast<uint32_t>(g_children[slot / kCodes]), code);
}

void Store(kx_server_ns::StatusTable& table, const std::vector<StatusPKT>& packets) {
  SAR_StatusPKT list(static_cast<uint32_t>(packets.size()));
  for (size_t i = 0; i < packets.size(); ++i) list.GetArray()[i] = packets[i];
  Reply reply;
  reply.header.trnCode = kx_stream_ns::KX_SRV_STAT_REPLY;
  reply.header.exchange = 0;
  reply.header.nElements = static_cast<int32_t>(packets.size());
  reply.SetPayload(&list, false);
  table.HandleStatusPackets(1, reply);
}

void Fill(kx_server_ns::StatusTable& table, int count) {
  table.Clear();
  std::vector<StatusPKT> packets;
  for (int i = 0; i < count; ++i) packets.push_back(Entry(i));
  Store(table, packets);
}

void BM_Sweep(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  EnsureChildren(count / 2);
  kx_server_ns::StatusTable table;
  for (auto _ : state) {
    state.PauseTiming();
    Fill(table, count);
    state.ResumeTiming();
    table.SweepAllExchanges();
  }
}
BENCHMARK(BM_Sweep)->Arg(100)->Arg(3000)->Unit(benchmark::kMicrosecond);

// Every process of the table refreshes its entry with a packet of its own.
void BM_HeartbeatRound(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  EnsureChildren(count / 2);
  kx_server_ns::StatusTable table;
  Fill(table, count);
  std::vector<std::vector<StatusPKT>> round;
  for (int i = 0; i < count; ++i) round.push_back({Entry(i)});
  for (auto _ : state)
    for (const auto& packet : round) Store(table, packet);
}
BENCHMARK(BM_HeartbeatRound)->Arg(100)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  kx_log::GetDefaultLogger().Start(std::make_shared<kxm::util::NullLogStream>(), "BENCH", "BENCH");
  const int result = kx_bench::RunWithRatios(
      argc, argv,
      {{"BM_Sweep/3000", "BM_Sweep/100"}, {"BM_HeartbeatRound/3000", "BM_HeartbeatRound/100"}});
  for (const pid_t child : g_children) ::kill(child, SIGTERM);
  for (const pid_t child : g_children) ::waitpid(child, nullptr, 0);
  return result;
}
