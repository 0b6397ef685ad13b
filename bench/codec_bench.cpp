// Encodes and decodes the transaction Header (named and fast forms) and a message whose fast
// form is one 56-byte block, beside protobuf messages with the same fields, and counts the heap
// allocations of each iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/stream_bench_record.h"
#include "stream/block_copyable.h"
#include "stream/header.h"
#include "stream/object_stream.h"
#include "stream_bench.pb.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Every allocation of the program is counted. (Out of line, so that the compiler does not pair
// the replaced operator new with the free inside delete.)
[[gnu::noinline]] void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace kx_stream_ns;
using kx_core_ns::Header;

namespace {

// Allocations per iteration of the loop that ran since `start`.
void CountAllocations(benchmark::State& state, uint64_t start) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - start) /
                                                static_cast<double>(state.iterations()));
}

struct BlockBase {
  int64_t a, b, c, d, e, f, g;
};
static_assert(sizeof(BlockBase) == 56);

// A core message whose fast form is its class header, an empty attachment list and the block.
struct BlockMessage : CoreClass, BlockCopyableExtension<BlockBase> {
  KX_CLASS_IDENTITY(60205, "BlockMessage")
  void InsertFaster(FastInsertContext& c) override {
    CoreClass::InsertFaster(c);
    InsertBlockFaster(c);
  }
  void ExtractFaster(FastExtractContext& c) override {
    CoreClass::ExtractFaster(c);
    ExtractBlockFaster(c);
  }
};

void FillHeader(Header& h) {
  h.exchange = 12;
  h.trnCode = 18370;
  h.trnNumber = 912;
  h.connectionId = 40001;
  h.requestId = 77;
  h.nElements = 50;
  h.iOpaque = 0x1234567890LL;
  h.extValue = 5;
}

kxbench::Header HeaderProto() {
  Header h;
  FillHeader(h);
  kxbench::Header p;
  p.set_exchange(h.exchange);
  p.set_trn_code(h.trnCode);
  p.set_trn_number(h.trnNumber);
  p.set_connection_id(h.connectionId);
  p.set_request_id(h.requestId);
  p.set_n_elements(h.nElements);
  p.set_opaque(h.iOpaque);
  p.set_ext_value(h.extValue);
  return p;
}

void FillBlock(BlockMessage& m) {
  m.a = 1;
  m.b = -2;
  m.c = 300000;
  m.d = 1LL << 40;
  m.e = -5;
  m.f = 6;
  m.g = 7;
}

kxbench::Block BlockProto() {
  BlockMessage m;
  FillBlock(m);
  kxbench::Block p;
  p.set_a(m.a);
  p.set_b(m.b);
  p.set_c(m.c);
  p.set_d(m.d);
  p.set_e(m.e);
  p.set_f(m.f);
  p.set_g(m.g);
  return p;
}

void BM_HeaderNamedEncode(benchmark::State& state) {
  Header h;
  FillHeader(h);
  FastStreamBuffer buf;
  const uint64_t start = g_allocations.load();
  for (auto _ : state) {
    ObjectStream s(buf, true);
    s.InsertObject("header", h);
    benchmark::DoNotOptimize(buf.data);
  }
  CountAllocations(state, start);
  state.counters["bytes"] = buf.length;
}

void BM_HeaderNamedDecode(benchmark::State& state) {
  Header h;
  FillHeader(h);
  FastStreamBuffer buf;
  {
    ObjectStream s(buf, true);
    s.InsertObject("header", h);
  }
  Header back;
  const uint64_t start = g_allocations.load();
  for (auto _ : state) {
    FastStreamBuffer view(buf.data, buf.length);
    ObjectStream s(view, false);
    s.ExtractObject("header", back);
    benchmark::DoNotOptimize(back.extValue);
  }
  CountAllocations(state, start);
}

template <typename T>
void FastEncode(benchmark::State& state, T& object) {
  FastStreamBuffer buf;
  const uint64_t start = g_allocations.load();
  for (auto _ : state) {
    buf.length = 0;
    FastInsertContext c(buf);
    object.InsertFaster(c);
    benchmark::DoNotOptimize(buf.data);
  }
  CountAllocations(state, start);
  state.counters["bytes"] = buf.length;
}

template <typename T>
void FastDecode(benchmark::State& state, T& object) {
  FastStreamBuffer buf;
  {
    FastInsertContext c(buf);
    object.InsertFaster(c);
  }
  T back;
  const uint64_t start = g_allocations.load();
  for (auto _ : state) {
    FastStreamBuffer view(buf.data, buf.length);
    StreamPrelude prelude;
    FastExtractContext c(view, &prelude);
    back.ExtractFaster(c);
    benchmark::DoNotOptimize(&back);
  }
  CountAllocations(state, start);
}

void BM_HeaderFastEncode(benchmark::State& state) {
  Header h;
  FillHeader(h);
  FastEncode(state, h);
}

void BM_HeaderFastDecode(benchmark::State& state) {
  Header h;
  FillHeader(h);
  FastDecode(state, h);
}

void BM_BlockFastEncode(benchmark::State& state) {
  BlockMessage m;
  FillBlock(m);
  FastEncode(state, m);
}

void BM_BlockFastDecode(benchmark::State& state) {
  BlockMessage m;
  FillBlock(m);
  FastDecode(state, m);
}

template <typename Proto>
void ProtoEncode(benchmark::State& state, const Proto& p) {
  const uint64_t start = g_allocations.load();
  kx_bench::ProtobufEncode(state, p);
  CountAllocations(state, start);
}

template <typename Proto>
void ProtoDecode(benchmark::State& state, const Proto& p) {
  const uint64_t start = g_allocations.load();
  kx_bench::ProtobufDecode(state, p, false);
  CountAllocations(state, start);
}

void BM_ProtobufHeaderEncode(benchmark::State& state) { ProtoEncode(state, HeaderProto()); }
void BM_ProtobufHeaderDecode(benchmark::State& state) { ProtoDecode(state, HeaderProto()); }
void BM_ProtobufBlockEncode(benchmark::State& state) { ProtoEncode(state, BlockProto()); }
void BM_ProtobufBlockDecode(benchmark::State& state) { ProtoDecode(state, BlockProto()); }

BENCHMARK(BM_HeaderNamedEncode);
BENCHMARK(BM_HeaderNamedDecode);
BENCHMARK(BM_HeaderFastEncode);
BENCHMARK(BM_HeaderFastDecode);
BENCHMARK(BM_BlockFastEncode);
BENCHMARK(BM_BlockFastDecode);
BENCHMARK(BM_ProtobufHeaderEncode);
BENCHMARK(BM_ProtobufHeaderDecode);
BENCHMARK(BM_ProtobufBlockEncode);
BENCHMARK(BM_ProtobufBlockDecode);

}  // namespace

int main(int argc, char** argv) {
  return kx_bench::RunWithRatios(argc, argv,
                                 {{"BM_HeaderNamedEncode", "BM_ProtobufHeaderEncode"},
                                  {"BM_HeaderNamedDecode", "BM_ProtobufHeaderDecode"},
                                  {"BM_HeaderFastEncode", "BM_ProtobufHeaderEncode"},
                                  {"BM_HeaderFastDecode", "BM_ProtobufHeaderDecode"},
                                  {"BM_BlockFastEncode", "BM_ProtobufBlockEncode"},
                                  {"BM_BlockFastDecode", "BM_ProtobufBlockDecode"}});
}
