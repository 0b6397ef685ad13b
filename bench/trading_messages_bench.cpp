// Streams the named members of a series (nested product, dates and tick, compressed, narrowed,
// character and fixed-array members) once through a member list, as SeriesID declares them, and
// once written call by call, and prints the median time ratio of interleaved repetitions: the
// list must cost no more than the hand-written form.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_ratios.h"
#include "messages/trading/series_id.h"

using namespace kx_stream_ns;
using kx_core_ns::ProdID;
using kx_core_ns::TickPrice;

namespace {

// SeriesID's block, product and tick with SeriesID's named members as a list.
struct ListSeries : CoreClass,
                    BlockCopyableExtension<kx_core_ns::detail::SeriesIdBlockCopyableBase> {
  // The product and the tick are declared here; the other members named in the list, such as
  // strike and exp, are inherited from the block base.
  ProdID prod;
  TickPrice tick;

  // HandSeries declares no identity of its own and inherits this one, so the comparison is not
  // skewed by a different class name.
  KX_CLASS_IDENTITY(60301, "ListSeries")
  static constexpr auto kMembers = MemberList(
      Member("prod", &ListSeries::prod, kNested), Member("exp", &ListSeries::exp, kNested),
      Member("start_date", &ListSeries::start_date, kNested),
      Member("strike", &ListSeries::strike, kCompressedAs<int64_t>),
      Member("version", &ListSeries::version, kCompressedChar),
      Member("callput", &ListSeries::callput, kPlainAs<int32_t>),
      Member("fractional", &ListSeries::fractional, kCompressedLowBits<int32_t>),
      Member("price_display_type", &ListSeries::price_display_type, kCompressedLowBits<int32_t>),
      Member("currency_code", &ListSeries::currency_code, kChars),
      Member("comb_code", &ListSeries::comb_code, kCompressedLowBits<int32_t>),
      Member("precision", &ListSeries::precision, kCompressed),
      Member("decimals", &ListSeries::decimals, kCompressed),
      Member("srs_precision", &ListSeries::srs_precision, kCompressed),
      Member("srs_decimals", &ListSeries::srs_decimals, kCompressed),
      Member("tick", &ListSeries::tick, kNested),
      Member("contr_exp", &ListSeries::contr_exp, kNested),
      Member("strike_display_flag", &ListSeries::strike_display_flag, kCompressedChar),
      Member("seriesKey", &ListSeries::seriesKey, kChars),
      Member("seriesName", &ListSeries::seriesName, kChars));

  // One list serves both directions, with insert choosing between writing and reading, so the
  // order of the entries is the order in the stream.
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }

  // Both forms are filled here and so stream equal values. Members not assigned, such as callput,
  // fractional and comb_code, keep what construction gave them.
  void Fill() {
    prod.srs_exch_id = 4;
    prod.prod_type = 2;
    prod.prod_group = {1, 2, 3};
    // The copy includes the terminating zero, so a text needs one byte more than its length:
    // "FDAX" takes five.
    std::strcpy(prod.prod_chr, "FDAX");
    exp = {18, 12, 2026};
    start_date = {1, 1, 2026};
    contr_exp = {18, 12, 2026};
    strike = 1850000;
    version = 3;
    std::strcpy(currency_code, "EUR");
    // In both pairs the precision is ten to the power of the decimals: 100 goes with 2 and 10 with
    // 1.
    precision = 100;
    decimals = 2;
    srs_precision = 10;
    srs_decimals = 1;
    tick.n = 5;
    tick.d = 10;
    std::strcpy(seriesKey, "FDAX DEC26 C 18500");
    std::strcpy(seriesName, "FDAX Dec26 C18500");
  }
};

// The same members written call by call.
struct HandSeries : ListSeries {
  // Reads the compressed integer into an int32_t first and lets CharFromCompressed turn it into
  // the character. It is the reading side of the members written below with a cast to int8_t.
  static char CompressedChar(ObjectStream& s, const char* name) {
    int32_t v = 0;
    s.ExtractCompressed(name, v);
    return CharFromCompressed(v);
  }

  // This must mirror kMembers entry by entry. It calls CoreClass::Stream directly, since going
  // through ListSeries::Stream would stream the list as well and measure both forms at once.
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    if (insert) {
      s.InsertObject("prod", prod);
      s.InsertStreamable("exp", exp);
      s.InsertStreamable("start_date", start_date);
      // Widened to 64 bits to match kCompressedAs<int64_t> in the list. The braces allow only a
      // conversion that cannot lose values, so a wider strike type would fail to compile.
      s.InsertCompressed("strike", int64_t{strike});
      // The cast fixes the sign whatever the platform's plain char is: a byte of 0xFF is written
      // as -1, not as 255.
      s.InsertCompressed("version", static_cast<int8_t>(version));
      s.Insert("callput", int32_t{callput});
      s.InsertCompressed("fractional", int32_t{fractional});
      s.InsertCompressed("price_display_type", int32_t{price_display_type});
      s.Insert("currency_code", currency_code);
      s.InsertCompressed("comb_code", int32_t{comb_code});
      s.InsertCompressed("precision", precision);
      s.InsertCompressed("decimals", decimals);
      s.InsertCompressed("srs_precision", srs_precision);
      s.InsertCompressed("srs_decimals", srs_decimals);
      s.InsertObject("tick", tick);
      s.InsertStreamable("contr_exp", contr_exp);
      s.InsertCompressed("strike_display_flag", static_cast<int8_t>(strike_display_flag));
      s.Insert("seriesKey", seriesKey);
      s.Insert("seriesName", seriesName);
    } else {
      s.ExtractObject("prod", prod);
      s.ExtractStreamable("exp", exp);
      s.ExtractStreamable("start_date", start_date);
      // Read at the width it was written with, then brought back to the member's 32 bits by
      // NarrowCompressed.
      int64_t wide = 0;
      s.ExtractCompressed("strike", wide);
      strike = NarrowCompressed<int32_t>(wide);
      version = CompressedChar(s, "version");
      // One scratch integer serves the narrow members in turn, so each value must be stored before
      // the next extraction overwrites it.
      int32_t v = 0;
      s.Extract("callput", v);
      callput = static_cast<char>(v);
      s.ExtractCompressed("fractional", v);
      // The cast keeps the low eight bits, as the list's low-bits entry asks: 300 would become 44.
      fractional = static_cast<char>(v);
      s.ExtractCompressed("price_display_type", v);
      price_display_type = static_cast<char>(v);
      s.Extract("currency_code", currency_code);
      s.ExtractCompressed("comb_code", v);
      // Here sixteen bits are kept, so 70000 would become 4464.
      comb_code = static_cast<int16_t>(v);
      s.ExtractCompressed("precision", precision);
      s.ExtractCompressed("decimals", decimals);
      s.ExtractCompressed("srs_precision", srs_precision);
      s.ExtractCompressed("srs_decimals", srs_decimals);
      s.ExtractObject("tick", tick);
      s.ExtractStreamable("contr_exp", contr_exp);
      strike_display_flag = CompressedChar(s, "strike_display_flag");
      s.Extract("seriesKey", seriesKey);
      s.Extract("seriesName", seriesName);
    }
    return s;
  }
};

template <typename S>
void Encode(benchmark::State& state) {
  S series;
  // Filling happens once, before timing starts, so the loop measures streaming alone.
  series.Fill();
  FastStreamBuffer buf;
  for (auto _ : state) {
    ObjectStream s(buf, true);
    s.InsertObject("series", series);
    benchmark::DoNotOptimize(buf.data);
  }
  // The size is reported for both forms; differing values would show that they no longer write the
  // same stream.
  state.counters["bytes"] = buf.length;
}

template <typename S>
void Decode(benchmark::State& state) {
  S series;
  series.Fill();
  FastStreamBuffer buf;
  {
    // Encoding is done once and untimed, and the stream is gone before its bytes are read back.
    ObjectStream s(buf, true);
    s.InsertObject("series", series);
  }
  S back;
  for (auto _ : state) {
    // Wrapping the bytes anew gives each iteration an unread buffer; this small cost is the same
    // for both forms.
    FastStreamBuffer view(buf.data, buf.length);
    ObjectStream s(view, false);
    s.ExtractObject("series", back);
    // Handing one decoded member to the library keeps the compiler from treating the result as
    // unused.
    benchmark::DoNotOptimize(back.strike);
  }
}

void BM_MemberListEncode(benchmark::State& state) { Encode<ListSeries>(state); }
void BM_HandWrittenEncode(benchmark::State& state) { Encode<HandSeries>(state); }
void BM_MemberListDecode(benchmark::State& state) { Decode<ListSeries>(state); }
void BM_HandWrittenDecode(benchmark::State& state) { Decode<HandSeries>(state); }

BENCHMARK(BM_MemberListEncode);
BENCHMARK(BM_HandWrittenEncode);
BENCHMARK(BM_MemberListDecode);
BENCHMARK(BM_HandWrittenDecode);

}  // namespace

int main(int argc, char** argv) {
  // Each pair sets the list form against the hand-written form of the same direction, and the
  // strings must match the registered names.
  return kx_bench::RunWithRatios(argc, argv,
                                 {{"BM_MemberListEncode", "BM_HandWrittenEncode"},
                                  {"BM_MemberListDecode", "BM_HandWrittenDecode"}});
}
