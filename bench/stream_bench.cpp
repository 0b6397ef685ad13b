// Encodes and decodes a representative record (a dozen integer, string and array members)
// through ObjectStream and the same fields through protobuf, and prints the time ratios.
#include <benchmark/benchmark.h>

#include "bench/stream_bench_record.h"
#include "stream/object_stream.h"
#include "stream_bench.pb.h"

using namespace kx_stream_ns;

namespace {

struct Record : kx_bench::BenchRecordOn<Streamable> {
  VerClsId GetVerClsId() const override { return VerClsId(501); }
};

Record MakeRecord() {
  Record r;
  r.Fill(0);
  return r;
}

kxbench::Record MakeProto() {
  kxbench::Record p;
  MakeRecord().ToProto(p);
  return p;
}

void BM_ObjectStreamEncode(benchmark::State& state) {
  Record r = MakeRecord();
  FastStreamBuffer buf;
  for (auto _ : state) {
    ObjectStream s(buf, true);
    s.InsertObject("record", r);
    benchmark::DoNotOptimize(buf.data);
  }
  state.counters["bytes"] = buf.length;
}

void BM_ObjectStreamDecode(benchmark::State& state) {
  Record r = MakeRecord();
  FastStreamBuffer buf;
  {
    ObjectStream s(buf, true);
    s.InsertObject("record", r);
  }
  Record back;
  for (auto _ : state) {
    FastStreamBuffer view(buf.data, buf.length);
    ObjectStream s(view, false);
    s.ExtractObject("record", back);
    benchmark::DoNotOptimize(back.count);
  }
}

void BM_ProtobufEncode(benchmark::State& state) { kx_bench::ProtobufEncode(state, MakeProto()); }

void BM_ProtobufDecode(benchmark::State& state) {
  kx_bench::ProtobufDecode(state, MakeProto(), false);
}

BENCHMARK(BM_ObjectStreamEncode);
BENCHMARK(BM_ProtobufEncode);
BENCHMARK(BM_ObjectStreamDecode);
BENCHMARK(BM_ProtobufDecode);

}  // namespace

int main(int argc, char** argv) {
  return kx_bench::RunWithRatios(argc, argv,
                                 {{"BM_ObjectStreamEncode", "BM_ProtobufEncode"},
                                  {"BM_ObjectStreamDecode", "BM_ProtobufDecode"}});
}
