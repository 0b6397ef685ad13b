// Encodes and decodes the transaction Header (named and fast forms) and a message whose fast
// form is one 56-byte block, beside protobuf messages with the same fields, and counts the heap
// allocations of each iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/alloc_counter.h"
#include "bench/bench_ratios.h"
#include "bench/stream_bench_record.h"
#include "stream/block_copyable.h"
#include "stream/header.h"
#include "stream/object_stream.h"
#include "stream_bench.pb.h"

using namespace kx_stream_ns;
using kx_core_ns::Header;

namespace {

// Allocations per iteration of the loop that ran since `start`.
void CountAllocations(benchmark::State& state, uint64_t start) {
  // The count covers the whole process, so allocations of other threads during the run are
  // included. One-off allocations, such as a buffer growing to its working size, are spread over
  // the iterations: 3 allocations in 1000 iterations show as 0.003, while one in each iteration
  // shows as 1.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(kx_bench::AllocationCount() - start) /
                         static_cast<double>(state.iterations()));
}

struct BlockBase {
  int64_t a, b, c, d, e, f, g;
};
// Seven 8-byte integers with no padding. A field added or resized here stops the build, a reminder
// that FillBlock and BlockProto list the same seven fields by hand.
static_assert(sizeof(BlockBase) == 56);

// A core message whose fast form is its class header, an empty attachment list and the block.
struct BlockMessage final : CoreClass, BlockCopyableExtension<BlockBase> {
  KX_CLASS_IDENTITY(60205, "BlockMessage")
  void InsertFaster(FastInsertContext& c) override {
    // The base part is written before the block, and ExtractFaster reads the two in this same
    // order. Changing the order in one method alone would make the block be read from the wrong
    // place.
    CoreClass::InsertFaster(c);
    InsertBlockFaster(c);
  }
  void ExtractFaster(FastExtractContext& c) override {
    CoreClass::ExtractFaster(c);
    ExtractBlockFaster(c);
  }
};

// Both the Header and its protobuf counterpart get their values from here, so a change applies to
// both sides of a ratio. The value of iOpaque needs 37 bits and so exercises a field wider than 32
// bits.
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

// Copies from a filled Header instead of repeating the constants. A field newly set in FillHeader
// has to be copied here as well, or the two sides no longer carry the same data.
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
  // This value needs 41 bits, so the block does not consist of small numbers only.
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

// The object written by name, and read back by name into a second object.
template <typename T>
void NamedEncode(benchmark::State& state, T& object) {
  FastStreamBuffer buf;
  const uint64_t start = kx_bench::AllocationCount();
  for (auto _ : state) {
    ObjectStream s(buf, true);
    s.InsertObject("object", object);
    benchmark::DoNotOptimize(buf.data);
  }
  CountAllocations(state, start);
  state.counters["bytes"] = buf.length;
}

template <typename T>
void NamedDecode(benchmark::State& state, T& object) {
  FastStreamBuffer buf;
  {
    // The inner scope destroys the writing stream before the bytes are read. The encoding also
    // comes before the allocation count is taken, so it does not weigh on the decode figures.
    ObjectStream s(buf, true);
    s.InsertObject("object", object);
  }
  // One target object serves all iterations: its construction is not counted, and each decode
  // after the first writes over an object that is already filled.
  T back;
  const uint64_t start = kx_bench::AllocationCount();
  for (auto _ : state) {
    // A new view in each iteration presents the same encoded bytes from the start, whatever the
    // previous iteration did to its own view.
    FastStreamBuffer view(buf.data, buf.length);
    ObjectStream s(view, false);
    s.ExtractObject("object", back);
    benchmark::DoNotOptimize(&back);
  }
  CountAllocations(state, start);
}

template <typename T>
void FastEncode(benchmark::State& state, T& object) {
  FastStreamBuffer buf;
  const uint64_t start = kx_bench::AllocationCount();
  for (auto _ : state) {
    // Setting the length back to 0 reuses the buffer object, so the length reported after the loop
    // is that of one encoded object and not the sum over the iterations.
    buf.length = 0;
    InsertFasterStream(buf, object);
    benchmark::DoNotOptimize(buf.data);
  }
  CountAllocations(state, start);
  state.counters["bytes"] = buf.length;
}

template <typename T>
void FastDecode(benchmark::State& state, T& object) {
  FastStreamBuffer buf;
  {
    // The input is made by calling InsertFaster on a context directly, while the loop reads it
    // with ExtractFasterStream, so both entry points have to agree on the layout.
    FastInsertContext c(buf);
    object.InsertFaster(c);
  }
  T back;
  const uint64_t start = kx_bench::AllocationCount();
  for (auto _ : state) {
    FastStreamBuffer view(buf.data, buf.length);
    ExtractFasterStream(view, back);
    benchmark::DoNotOptimize(&back);
  }
  CountAllocations(state, start);
}

// Runs `run` (one of the bodies above) over a filled Header or block message.
template <typename T, void (*Fill)(T&)>
void Over(benchmark::State& state, void (*run)(benchmark::State&, T&)) {
  // The object is built and filled before the body takes its starting allocation count. It is
  // passed as a non-const reference because InsertFaster is not a const method.
  T object;
  Fill(object);
  run(state, object);
}

void BM_HeaderNamedEncode(benchmark::State& state) {
  Over<Header, FillHeader>(state, NamedEncode<Header>);
}
void BM_HeaderNamedDecode(benchmark::State& state) {
  Over<Header, FillHeader>(state, NamedDecode<Header>);
}
void BM_HeaderFastEncode(benchmark::State& state) {
  Over<Header, FillHeader>(state, FastEncode<Header>);
}
void BM_HeaderFastDecode(benchmark::State& state) {
  Over<Header, FillHeader>(state, FastDecode<Header>);
}
void BM_BlockFastEncode(benchmark::State& state) {
  Over<BlockMessage, FillBlock>(state, FastEncode<BlockMessage>);
}
void BM_BlockFastDecode(benchmark::State& state) {
  Over<BlockMessage, FillBlock>(state, FastDecode<BlockMessage>);
}

template <typename Proto>
void ProtoEncode(benchmark::State& state, const Proto& p) {
  // The message is an argument and thus complete before this line, so building it is not counted.
  // What ProtobufEncode allocates outside its own loop is counted and spread over the iterations.
  const uint64_t start = kx_bench::AllocationCount();
  kx_bench::ProtobufEncode(state, p);
  CountAllocations(state, start);
}

template <typename Proto>
void ProtoDecode(benchmark::State& state, const Proto& p) {
  const uint64_t start = kx_bench::AllocationCount();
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
  // The names must equal the registered ones exactly, since a pair with a side that has no time
  // prints no line. The named and the fast form of Header are both divided by the same protobuf
  // benchmark, so their ratios can be compared with each other.
  return kx_bench::RunWithRatios(argc, argv,
                                 {{"BM_HeaderNamedEncode", "BM_ProtobufHeaderEncode"},
                                  {"BM_HeaderNamedDecode", "BM_ProtobufHeaderDecode"},
                                  {"BM_HeaderFastEncode", "BM_ProtobufHeaderEncode"},
                                  {"BM_HeaderFastDecode", "BM_ProtobufHeaderDecode"},
                                  {"BM_BlockFastEncode", "BM_ProtobufBlockEncode"},
                                  {"BM_BlockFastDecode", "BM_ProtobufBlockDecode"}});
}
