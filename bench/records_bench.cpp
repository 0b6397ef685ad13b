// What the record layer adds per message: a message block with its frame, written and read
// through the streaming writer and reader, against the pool's raw buffer push and pop of the same
// bytes. Pairs run interleaved; the median ratio and the median time added are printed, with the
// heap allocations counted on the record path.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "messaging/transport/pool/pool_owner.h"
#include "messaging/transport/pool/smq_queue.h"

namespace {

using namespace kx_smq_ns;
using kxm::message::cSubject;

// A pool with one queue read and written by this process.
struct Loop {
  std::string name = "bench_records_" + std::to_string(getpid());
  std::unique_ptr<SMQPoolOwner> owner;
  MMSharedPoolPtr pool;
  QueueReader reader;
  QueueWriter writer;
  cSubject subject;

  Loop() {
    SMQStatus status;
    owner = SMQPoolOwner::Create(name, BankParams{4, 64, 64, 2048, true, 1}, status);
    pool = MMSharedPool::OpenPool(name, false).pool;
    if (!pool || !reader.CreateQueue(pool, QueueKey{queue::kAnyHandle, "records", 0, ""}))
      std::abort();
    reader.OpenForWriters(0xFFFFFFFF);
    if (!writer.Open(pool, QueueKey{queue::kAnyHandle, "records", 0, ""})) std::abort();
    subject.Init("KX.Bench.Prices", 0, 1);
  }
  ~Loop() {
    reader.ReleaseQueue();
    pool.Reset();
  }
};

Loop& TheLoop() {
  static Loop* loop = new Loop();
  return *loop;
}

void Raw(benchmark::State& state) {
  Loop& l = TheLoop();
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(n, 0x5A), back(n);
  for (auto _ : state) {
    sIPCMessagePtr m;
    if (!l.pool->AllocateBuffer(m, 0)) std::abort();
    std::memcpy(m.Data(), data.data(), n);
    if (l.writer.Push(m) != SMQ_OK) std::abort();
    sIPCMessagePtr got;
    if (!l.reader.Pop(got)) std::abort();
    std::memcpy(back.data(), got.Data(), n);
    benchmark::DoNotOptimize(back.data());
  }
}

void Record(benchmark::State& state) {
  Loop& l = TheLoop();
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(n, 0x5A), back(n);
  const uint64_t before = kx_bench::AllocationCount();
  for (auto _ : state) {
    sIPCMessagePtr m;
    if (!kxm::message::StampMessageBlock(l.pool, m)) std::abort();
    const kxm::message::MessageHeader h = kxm::message::MessageHeader::Of(m);
    kxm::message::PrepareFirstBlock(h);
    kxm::message::KXMFrameHeader frame;
    frame.Init(h);
    if (!frame.WriteSubject(l.subject) || !frame.SetLength(0)) std::abort();
    kxm::message::cStreamingDataBufferWriter out(m);
    if (!out.Write(data.data(), n)) std::abort();
    out.Finish();
    if (l.writer.Push(m) != SMQ_OK) std::abort();
    sIPCMessagePtr got;
    if (!l.reader.Pop(got)) std::abort();
    kxm::message::cStreamingDataBufferReader in(got);
    if (in.Read(back.data(), n) != n) std::abort();
    benchmark::DoNotOptimize(back.data());
  }
  state.counters["allocs_per_msg"] = static_cast<double>(kx_bench::AllocationCount() - before) /
                                     static_cast<double>(state.iterations());
}

BENCHMARK(Raw)->Arg(64)->Arg(1024);
BENCHMARK(Record)->Arg(64)->Arg(1024);

// Keeps each run's real time per iteration.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) last[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> last;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  constexpr int kRepetitions = 9;
  Collector reporter;
  for (const char* size : {"64", "1024"}) {
    std::vector<double> ratios, added;
    const std::string raw = std::string("Raw/") + size, record = std::string("Record/") + size;
    for (int i = 0; i < kRepetitions; ++i) {
      benchmark::RunSpecifiedBenchmarks(&reporter, "^" + raw + "$");
      benchmark::RunSpecifiedBenchmarks(&reporter, "^" + record + "$");
      const double a = reporter.last[record], b = reporter.last[raw];
      if (b > 0) ratios.push_back(a / b);
      added.push_back(a - b);
    }
    std::printf("%s bytes: record / raw = %.2f (median of %d), record layer adds %.1f ns\n", size,
                Median(ratios), kRepetitions, Median(added));
  }
  benchmark::Shutdown();
  return 0;
}
