// Encodes and decodes a representative record (a dozen integer, string and array members)
// through ObjectStream and the same fields through protobuf, and prints the time ratios; the
// record's member list is paired with the same members written call by call.
#include <benchmark/benchmark.h>

#include "bench/stream_bench_record.h"
#include "stream/object_stream.h"
#include "stream_bench.pb.h"

using namespace kx_stream_ns;

namespace {

// Both records share everything but Stream: BenchRecordOn supplies the members, Fill and the
// list-driven Stream, and HandRecord derives from this type so that it fills the same values.
struct Record : kx_bench::BenchRecordOn<Streamable> {
  VerClsId GetVerClsId() const override { return VerClsId(501); }
};

// The same record with Stream written call by call: the member list must cost no more.
struct HandRecord : Record {
  // Names, order and encodings must follow kMembers in BenchRecordOn, or the two forms stop doing
  // equal work. The call goes to Streamable::Stream and not to Record::Stream, which would stream
  // the whole member list before the calls below.
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    if (insert) {
      s.InsertCompressed("exchange", exchange);
      s.InsertCompressed("service", service);
      s.Insert("member", member);
      s.InsertCompressed("count", count);
      s.Insert("limit", limit);
      s.InsertCompressed("position", position);
      s.Insert("active", active);
      s.InsertString("trader", trader);
      s.InsertString("description", description);
      s.Insert("code", code);
      s.Insert("products", products);
      s.InsertStringVector("accounts", accounts);
    } else {
      s.ExtractCompressed("exchange", exchange);
      s.ExtractCompressed("service", service);
      s.Extract("member", member);
      s.ExtractCompressed("count", count);
      s.Extract("limit", limit);
      s.ExtractCompressed("position", position);
      s.Extract("active", active);
      s.Extract("trader", trader);
      s.Extract("description", description);
      s.Extract("code", code);
      s.Extract("products", products);
      s.ExtractStringVector("accounts", accounts);
    }
    return s;
  }
};

Record MakeRecord() {
  Record r;
  r.Fill(0);
  return r;
}

kxbench::Record MakeProto() {
  kxbench::Record p;
  // The message is filled from the same Fill(0) record, so both encodings carry equal values.
  MakeRecord().ToProto(p);
  return p;
}

template <typename R>
void Encode(benchmark::State& state) {
  R r;
  r.Fill(0);
  FastStreamBuffer buf;
  for (auto _ : state) {
    // A stream is built in each iteration, so its set-up is part of the measured time; the record
    // and buffer are made once outside it.
    ObjectStream s(buf, true);
    s.InsertObject("record", r);
    benchmark::DoNotOptimize(buf.data);
  }
  state.counters["bytes"] = buf.length;
}

template <typename R>
void Decode(benchmark::State& state) {
  R r;
  r.Fill(0);
  FastStreamBuffer buf;
  {
    // The inner scope destroys the writing stream before the loop reads buf.
    ObjectStream s(buf, true);
    s.InsertObject("record", r);
  }
  // One target serves all iterations, so its strings and vectors can keep their storage between
  // decodes.
  R back;
  for (auto _ : state) {
    // A new view over the same bytes lets each iteration decode from the start without encoding
    // again.
    FastStreamBuffer view(buf.data, buf.length);
    ObjectStream s(view, false);
    s.ExtractObject("record", back);
    benchmark::DoNotOptimize(back.count);
  }
}

void BM_ObjectStreamEncode(benchmark::State& state) { Encode<Record>(state); }
void BM_ObjectStreamDecode(benchmark::State& state) { Decode<Record>(state); }
void BM_HandWrittenEncode(benchmark::State& state) { Encode<HandRecord>(state); }
void BM_HandWrittenDecode(benchmark::State& state) { Decode<HandRecord>(state); }

void BM_ProtobufEncode(benchmark::State& state) { kx_bench::ProtobufEncode(state, MakeProto()); }

void BM_ProtobufDecode(benchmark::State& state) {
  // Passing false parses into one reused message, which matches Decode reusing its target.
  kx_bench::ProtobufDecode(state, MakeProto(), false);
}

BENCHMARK(BM_ObjectStreamEncode);
BENCHMARK(BM_ProtobufEncode);
BENCHMARK(BM_ObjectStreamDecode);
BENCHMARK(BM_ProtobufDecode);
BENCHMARK(BM_HandWrittenEncode);
BENCHMARK(BM_HandWrittenDecode);

}  // namespace

int main(int argc, char** argv) {
  // These names must equal the registered function names; a renamed benchmark has to be renamed
  // here too.
  return kx_bench::RunWithRatios(argc, argv,
                                 {{"BM_ObjectStreamEncode", "BM_ProtobufEncode"},
                                  {"BM_ObjectStreamDecode", "BM_ProtobufDecode"},
                                  {"BM_ObjectStreamEncode", "BM_HandWrittenEncode"},
                                  {"BM_ObjectStreamDecode", "BM_HandWrittenDecode"}});
}
