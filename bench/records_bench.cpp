// What the record layer adds per message: a message block with its frame, written and read
// through the streaming writer and reader, against the pool's raw buffer push and pop of the same
// bytes. Pairs run interleaved; the ratio and the time added of the medians are printed, with the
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
#include "bench/bench_ratios.h"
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

// Made on first use and destroyed at exit, which unlinks the pool's shared memory.
Loop& TheLoop() {
  static Loop loop;
  return loop;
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

}  // namespace

int main(int argc, char** argv) {
  kx_bench::RatioOptions options;
  options.realTime = true;
  return kx_bench::RunWithRatios(argc, argv, {{"Record/64", "Raw/64"}, {"Record/1024", "Raw/1024"}},
                                 options, [](const kx_bench::Medians& m) {
                                   for (const char* size : {"64", "1024"}) {
                                     const std::string arg = std::string("/") + size;
                                     std::printf("%s bytes: the record layer adds %.1f ns\n", size,
                                                 m.Of("Record" + arg) - m.Of("Raw" + arg));
                                   }
                                 });
}
