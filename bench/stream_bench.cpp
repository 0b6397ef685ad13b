// Encodes and decodes a representative record (a dozen integer, string and array members)
// through ObjectStream and the same fields through protobuf, and prints the time ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "stream/object_stream.h"
#include "stream_bench.pb.h"

using namespace kx_stream_ns;

namespace {

struct Record : Streamable {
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

    VerClsId GetVerClsId() const override { return VerClsId(501); }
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
    r.exchange = 12;
    r.service = 4;
    r.member = 70001;
    r.count = 300;
    r.limit = 5000000000LL;
    r.position = -123456;
    r.active = true;
    r.trader = "TRADER-0042";
    r.description = "start-of-day limits for the morning session";
    std::memcpy(r.code, "ABCDEFGH", 8);
    r.products = {101, 202, 303, 404, 505, 606, 707, 808};
    r.accounts = {"ACC1", "ACC22", "ACC333", "ACC4444"};
    return r;
}

kxbench::Record MakeProto() {
    const Record r = MakeRecord();
    kxbench::Record p;
    p.set_exchange(r.exchange);
    p.set_service(r.service);
    p.set_member(r.member);
    p.set_count(r.count);
    p.set_limit(r.limit);
    p.set_position(r.position);
    p.set_active(r.active);
    p.set_trader(r.trader);
    p.set_description(r.description);
    p.set_code(std::string(r.code, std::strlen(r.code)));
    for (int32_t v : r.products) p.add_products(v);
    for (const auto& a : r.accounts) p.add_accounts(a);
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

void BM_ProtobufEncode(benchmark::State& state) {
    const kxbench::Record p = MakeProto();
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
    kxbench::Record back;
    for (auto _ : state) {
        back.ParseFromString(bytes);
        benchmark::DoNotOptimize(back.count());
    }
}

BENCHMARK(BM_ObjectStreamEncode);
BENCHMARK(BM_ProtobufEncode);
BENCHMARK(BM_ObjectStreamDecode);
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
    ratio("BM_ObjectStreamEncode", "BM_ProtobufEncode");
    ratio("BM_ObjectStreamDecode", "BM_ProtobufDecode");
    benchmark::Shutdown();
    return 0;
}
