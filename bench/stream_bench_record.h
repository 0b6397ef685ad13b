// Shared by the stream benchmarks: the representative record (a dozen integer, string and array
// members) on any message base, its protobuf twin, and a main that prints the time ratios of
// our encoding against protobuf's.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_ratios.h"
#include "stream/members.h"
#include "stream/object_stream.h"

namespace kx_bench {

using kx_stream_ns::ObjectStream;

template <typename Base>
struct BenchRecordOn : Base {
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

  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("exchange", &BenchRecordOn::exchange, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("service", &BenchRecordOn::service, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("member", &BenchRecordOn::member, kx_stream_ns::kPlain),
      kx_stream_ns::Member("count", &BenchRecordOn::count, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("limit", &BenchRecordOn::limit, kx_stream_ns::kPlain),
      kx_stream_ns::Member("position", &BenchRecordOn::position, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("active", &BenchRecordOn::active, kx_stream_ns::kPlain),
      kx_stream_ns::Member("trader", &BenchRecordOn::trader, kx_stream_ns::kText),
      kx_stream_ns::Member("description", &BenchRecordOn::description, kx_stream_ns::kText),
      kx_stream_ns::Member("code", &BenchRecordOn::code, kx_stream_ns::kChars),
      kx_stream_ns::Member("products", &BenchRecordOn::products, kx_stream_ns::kSequence),
      kx_stream_ns::Member("accounts", &BenchRecordOn::accounts, kx_stream_ns::kSequence));

  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Base::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }

  // Representative values; `i` varies the member and the count.
  void Fill(uint32_t i) {
    exchange = 12;
    service = 4;
    member = 70001 + static_cast<int32_t>(i);
    count = 300 + i;
    limit = 5000000000LL;
    position = -123456;
    active = true;
    trader = "TRADER-0042";
    description = "start-of-day limits for the morning session";
    std::memcpy(code, "ABCDEFGH", 8);
    products = {101, 202, 303, 404, 505, 606, 707, 808};
    accounts = {"ACC1", "ACC22", "ACC333", "ACC4444"};
  }

  // The same fields into a protobuf message with the same field names.
  template <typename Proto>
  void ToProto(Proto& p) const {
    p.set_exchange(exchange);
    p.set_service(service);
    p.set_member(member);
    p.set_count(count);
    p.set_limit(limit);
    p.set_position(position);
    p.set_active(active);
    p.set_trader(trader);
    p.set_description(description);
    p.set_code(std::string(code, strnlen(code, sizeof code)));
    for (int32_t v : products) p.add_products(v);
    for (const auto& a : accounts) p.add_accounts(a);
  }
};

// protobuf's side of a comparison: serialising p, and parsing its bytes (into one reused message,
// or a fresh one each time when the compared decode creates its object too).
template <typename Proto>
void ProtobufEncode(benchmark::State& state, const Proto& p) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    p.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

template <typename Proto>
void ProtobufDecode(benchmark::State& state, const Proto& p, bool freshMessage) {
  const std::string bytes = p.SerializeAsString();
  Proto reused;
  for (auto _ : state) {
    if (freshMessage) {
      Proto back;
      back.ParseFromString(bytes);
      benchmark::DoNotOptimize(back);
    } else {
      reused.ParseFromString(bytes);
      benchmark::DoNotOptimize(reused);
    }
  }
}

}  // namespace kx_bench
