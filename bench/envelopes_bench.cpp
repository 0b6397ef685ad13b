// Encodes and decodes a Request whose payload is a streamed array of 50 records (a dozen
// integer, string and array members each) and the same data through protobuf, and prints the
// time ratios. Decoding goes through the class registry, as a received message does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "envelopes_bench.pb.h"
#include "stream/carriers.h"
#include "stream/class_registry.h"
#include "stream/sar_array.h"

using namespace kx_stream_ns;
using kx_core_ns::Request;

namespace {

constexpr uint32_t kRecords = 50;

struct BenchRecord : CoreClass {
    int32_t exchange = 0;
    int32_t service = 0;
    int32_t member = 0;
    uint32_t count = 0;
    int64_t limit = 0;
    int64_t position = 0;
    bool active = false;
    std::string trader;
    std::string description;
    char code[16] = {};
    std::vector<int32_t> products;
    std::vector<std::string> accounts;

    KX_CLASS_IDENTITY(60201, "BenchRecord")
    ObjectStream& Stream(ObjectStream& s, int insert) override {
        CoreClass::Stream(s, insert);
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

class SAR_BenchRecord : public kx_core_ns::SAR_Array<BenchRecord> {
public:
    explicit SAR_BenchRecord(uint32_t count = kRecords) : SAR_Array<BenchRecord>(count) {}
    KX_CLASS_IDENTITY(60203, "SAR_BenchRecord")
};

const StreamableRegistration<BenchRecord> kRecord(60201, "BenchRecord");
const StreamableRegistration<SAR_BenchRecord> kRecordList(60203, "SAR_BenchRecord");

void Fill(BenchRecord& r, uint32_t i) {
    r.exchange = 12;
    r.service = 4;
    r.member = 70001 + static_cast<int32_t>(i);
    r.count = 300 + i;
    r.limit = 5000000000LL;
    r.position = -123456;
    r.active = true;
    r.trader = "TRADER-0042";
    r.description = "start-of-day limits for the morning session";
    std::memcpy(r.code, "ABCDEFGH", 8);
    r.products = {101, 202, 303, 404, 505, 606, 707, 808};
    r.accounts = {"ACC1", "ACC22", "ACC333", "ACC4444"};
}

void MakeRequest(Request& request, SAR_BenchRecord& list) {
    for (uint32_t i = 0; i < kRecords; ++i) Fill(list.GetArray()[i], i);
    request.SetPayload(&list, false);
    request.header.trnCode = 18370;
    request.header.trnNumber = 9;
    request.header.requestId = 77;
    request.header.nElements = kRecords;
    request.header.extValue = 5;
}

kxenvbench::RecordListRequest MakeProto() {
    SAR_BenchRecord list;
    Request request;
    MakeRequest(request, list);
    kxenvbench::RecordListRequest p;
    auto* h = p.mutable_header();
    h->set_trn_code(request.header.trnCode);
    h->set_trn_number(request.header.trnNumber);
    h->set_request_id(request.header.requestId);
    h->set_n_elements(request.header.nElements);
    h->set_ext_value(request.header.extValue);
    for (uint32_t i = 0; i < kRecords; ++i) {
        const BenchRecord& r = list.GetArray()[i];
        auto* out = p.add_records();
        out->set_exchange(r.exchange);
        out->set_service(r.service);
        out->set_member(r.member);
        out->set_count(r.count);
        out->set_limit(r.limit);
        out->set_position(r.position);
        out->set_active(r.active);
        out->set_trader(r.trader);
        out->set_description(r.description);
        out->set_code(std::string(r.code, std::strlen(r.code)));
        for (int32_t v : r.products) out->add_products(v);
        for (const auto& a : r.accounts) out->add_accounts(a);
    }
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
        ObjectStream s(buf, true);
        s.InsertObject("request", request);
    }
    for (auto _ : state) {
        FastStreamBuffer view(buf.data, buf.length);
        ObjectStream s(view, false);
        CreatedObject created;
        ExtractNewObject(s, created);
        benchmark::DoNotOptimize(created.object);
        created.Release();
    }
}

void BM_ProtobufEncode(benchmark::State& state) {
    const kxenvbench::RecordListRequest p = MakeProto();
    std::string out;
    for (auto _ : state) {
        out.clear();
        p.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_ProtobufDecode(benchmark::State& state) {
    const std::string bytes = MakeProto().SerializeAsString();
    for (auto _ : state) {
        kxenvbench::RecordListRequest back;
        back.ParseFromString(bytes);
        benchmark::DoNotOptimize(back.records_size());
    }
}

BENCHMARK(BM_RequestEncode);
BENCHMARK(BM_ProtobufEncode);
BENCHMARK(BM_RequestDecode);
BENCHMARK(BM_ProtobufDecode);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* theirs) {
        const auto a = reporter.times.find(ours);
        const auto b = reporter.times.find(theirs);
        if (a != reporter.times.end() && b != reporter.times.end() && b->second > 0)
            std::printf("%s / %s = %.2f\n", ours, theirs, a->second / b->second);
    };
    ratio("BM_RequestEncode", "BM_ProtobufEncode");
    ratio("BM_RequestDecode", "BM_ProtobufDecode");
    benchmark::Shutdown();
    return 0;
}
