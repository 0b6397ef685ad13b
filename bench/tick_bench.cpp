// One million prices of mixed display types formatted and parsed. std::to_chars and
// std::from_chars of the same integers run beside them as a floor, not a peer: they do the
// decimal conversion alone, with no display type, fraction or rounding, so the ratio says how far
// above the bare conversion the price formats are.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratios.h"
#include "products/tick_format.h"

namespace {

using namespace kx_core_ns;

constexpr size_t kPrices = 1000000;

struct Sample {
  PriceDisplayType type;
  int32_t denominator;
  int64_t price;
  std::string text;   // the type's text of the price
  std::string plain;  // the integer's text
};

const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = [] {
    std::mt19937_64 random(42);
    std::uniform_int_distribution<int64_t> prices(-2000000, 2000000);
    std::vector<Sample> out;
    out.reserve(kPrices);
    KXTick::RegisterTickTypes();
    for (size_t i = 0; i < kPrices; ++i) {
      const auto type = static_cast<PriceDisplayType>(i % KXTick::kDisplayTypes);
      int64_t price = prices(random);
      if (type == 34 && price % 2 != 0 && price % 25 != 0) ++price;  // its grid
      const int32_t den = KXTick::Denominator(type, 4);
      std::string text = KXTick::TypeEntry(type).formatter(den, 4, "D", price, 0, false);
      out.push_back({type, den, price, std::move(text), std::to_string(price)});
    }
    return out;
  }();
  return samples;
}

void BM_TickFormat(benchmark::State& state) {
  const auto& samples = Samples();
  for (auto _ : state) {
    for (const Sample& s : samples) {
      benchmark::DoNotOptimize(
          KXTick::TypeEntry(s.type).formatter(s.denominator, 4, "D", s.price, 0, false));
    }
  }
}
BENCHMARK(BM_TickFormat)->Unit(benchmark::kMillisecond);

void BM_ToCharsFloor(benchmark::State& state) {
  const auto& samples = Samples();
  for (auto _ : state) {
    for (const Sample& s : samples) {
      char buffer[24];
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, s.price).ptr;
      benchmark::DoNotOptimize(std::string(buffer, end));
    }
  }
}
BENCHMARK(BM_ToCharsFloor)->Unit(benchmark::kMillisecond);

void BM_TickParse(benchmark::State& state) {
  const auto& samples = Samples();
  const TickRoundMode mode = KX_TICK_ROUND_NEAREST;
  for (auto _ : state) {
    for (const Sample& s : samples) {
      benchmark::DoNotOptimize(KXTick::TypeEntry(s.type).parser(s.denominator, "D", s.text, &mode));
    }
  }
}
BENCHMARK(BM_TickParse)->Unit(benchmark::kMillisecond);

void BM_FromCharsFloor(benchmark::State& state) {
  const auto& samples = Samples();
  for (auto _ : state) {
    for (const Sample& s : samples) {
      int64_t value = 0;
      std::from_chars(s.plain.data(), s.plain.data() + s.plain.size(), value);
      benchmark::DoNotOptimize(value);
    }
  }
}
BENCHMARK(BM_FromCharsFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return kx_bench::RunWithRatios(
      argc, argv, {{"BM_TickFormat", "BM_ToCharsFloor"}, {"BM_TickParse", "BM_FromCharsFloor"}});
}
