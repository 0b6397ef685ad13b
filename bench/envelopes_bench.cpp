// Encodes and decodes a Request whose payload is a streamed array of 50 records (a dozen
// integer, string and array members each) and the same data through protobuf, and prints the
// time ratios. Decoding goes through the class registry, as a received message does.
#include <benchmark/benchmark.h>

#include "bench/stream_bench_record.h"
#include "stream/carriers.h"
#include "stream/class_registry.h"
#include "stream/sar_array.h"
#include "stream_bench.pb.h"

using namespace kx_stream_ns;
using kx_core_ns::Request;

namespace {

constexpr uint32_t kRecords = 50;

struct BenchRecord : kx_bench::BenchRecordOn<CoreClass> {
  KX_CLASS_IDENTITY(60201, "BenchRecord")
};

class SAR_BenchRecord : public kx_core_ns::SAR_Array<BenchRecord> {
 public:
  // MakeRequest writes kRecords elements without asking the list for its size, so a list passed to
  // it needs at least the default count.
  explicit SAR_BenchRecord(uint32_t count = kRecords) : SAR_Array<BenchRecord>(count) {}
  KX_CLASS_IDENTITY(60203, "SAR_BenchRecord")
};

// These are namespace-scope objects, so both classes are registered before main runs the decode
// benchmark. The ids and names repeat those in the class bodies and have to stay equal to them.
const StreamableRegistration<BenchRecord> kRecord(60201, "BenchRecord");
const StreamableRegistration<SAR_BenchRecord> kRecordList(60203, "SAR_BenchRecord");

// The request is given the address of the caller's list, so callers declare the list first; it is
// then destroyed after the request.
void MakeRequest(Request& request, SAR_BenchRecord& list) {
  for (uint32_t i = 0; i < kRecords; ++i) list.GetArray()[i].Fill(i);
  request.SetPayload(&list, false);
  request.header.trnCode = 18370;
  request.header.trnNumber = 9;
  request.header.requestId = 77;
  request.header.nElements = kRecords;
  request.header.extValue = 5;
}

// Copies the header and records out of a request built by MakeRequest, so both formats carry the
// same values and a change there reaches the protobuf side too.
kxbench::RecordListRequest MakeProto() {
  SAR_BenchRecord list;
  Request request;
  MakeRequest(request, list);
  kxbench::RecordListRequest p;
  auto* h = p.mutable_header();
  h->set_trn_code(request.header.trnCode);
  h->set_trn_number(request.header.trnNumber);
  h->set_request_id(request.header.requestId);
  h->set_n_elements(request.header.nElements);
  h->set_ext_value(request.header.extValue);
  for (uint32_t i = 0; i < kRecords; ++i) list.GetArray()[i].ToProto(*p.add_records());
  return p;
}

void BM_RequestEncode(benchmark::State& state) {
  SAR_BenchRecord list;
  Request request;
  MakeRequest(request, list);
  FastStreamBuffer buf;
  for (auto _ : state) {
    ObjectStream s(buf, true);
    s.InsertObject("request", request);
    benchmark::DoNotOptimize(buf.data);
  }
  state.counters["bytes"] = buf.length;
}

void BM_RequestDecode(benchmark::State& state) {
  SAR_BenchRecord list;
  Request request;
  MakeRequest(request, list);
  FastStreamBuffer buf;
  {
    // The inner scope ends the writing stream before the timed loop reads the buffer.
    ObjectStream s(buf, true);
    s.InsertObject("request", request);
  }
  for (auto _ : state) {
    // Each pass wraps the same encoded bytes in a new view, so reading starts at the first byte
    // again without another encode.
    FastStreamBuffer view(buf.data, buf.length);
    ObjectStream s(view, false);
    CreatedObject created;
    ExtractNewObject(s, created);
    benchmark::DoNotOptimize(created.object);
    // Release runs inside the loop, so its cost counts as part of the decode time.
    created.Release();
  }
}

void BM_ProtobufEncode(benchmark::State& state) { kx_bench::ProtobufEncode(state, MakeProto()); }

void BM_ProtobufDecode(benchmark::State& state) {
  kx_bench::ProtobufDecode(state, MakeProto(), true);
}

BENCHMARK(BM_RequestEncode);
BENCHMARK(BM_ProtobufEncode);
BENCHMARK(BM_RequestDecode);
BENCHMARK(BM_ProtobufDecode);

}  // namespace

int main(int argc, char** argv) {
  // The pairs are matched by benchmark name, so renaming a function above means changing its
  // string here as well.
  return kx_bench::RunWithRatios(
      argc, argv,
      {{"BM_RequestEncode", "BM_ProtobufEncode"}, {"BM_RequestDecode", "BM_ProtobufDecode"}});
}
