// Load, save and checksum of a product table of 20,000 products with a few tick tables.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/exchange_ids.h"
#include "products/product_table.h"
#include "products/product_table_file.h"

namespace {

using namespace kx_core_ns;

constexpr int32_t kExchange = 7;
constexpr int kProducts = 20000;

// Fills the table and writes its file once, in a private directory removed at exit.
void Prepare() {
  // The initialiser of a function-local static runs once, so the three benchmarks share one table
  // and one file, and repeated calls by the library cost only the guard test.
  static const bool ready = [] {
    // mkdtemp overwrites the X characters in place. The array is static because the exit handler
    // reads it long after this lambda has returned.
    static char dir[] = "/tmp/kx_products_bench_XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    std::atexit([] {
      // The file goes first, since rmdir removes only an empty directory.
      std::remove(PTGetProdTableFileName(kExchange, "BENCH").c_str());
      ::rmdir(dir);
    });
    AddExchangeId(0);
    AddExchangeId(kExchange);
    PTSetFileDirectory(std::string(dir) + "/");
    PTClearTables();
    ProductTable* table = _GetProductTable(kExchange, PT_CREATE_TABLE);
    for (int t = 0; t < 5; ++t) {
      TickTable tick;
      std::snprintf(tick.szName, sizeof tick.szName, "T%d", t);
      // Must match the loop below, which fills 10 entries: prices 100 to 1000 with ticks 1 to 10.
      tick.iNumEntries = 10;
      for (int i = 0; i < 10; ++i) {
        tick.pTickItem[i].iPrice = 100 * (i + 1);
        tick.pTickItem[i].iTicks = i + 1;
      }
      PTAddTickTable(kExchange, tick, true);
    }
    // Product 12, for example, gets type 1 + 12 % 7 = 6 and tick table T2. The modulus 5 keeps
    // each name within the T0 to T4 added above.
    for (int i = 0; i < kProducts; ++i) {
      ProductRecord r;
      r.id.srs_exch_id = kExchange;
      r.id.prod_type = 1 + i % 7;
      std::snprintf(r.id.prod_chr, sizeof r.id.prod_chr, "PROD%06d", i);
      std::snprintf(r.tickTable, sizeof r.tickTable, "T%d", i % 5);
      std::snprintf(r.currency, sizeof r.currency, "EUR");
      std::snprintf(r.alias, sizeof r.alias, "A%d", i);
      std::snprintf(r.description, sizeof r.description, "Product number %d of the bench", i);
      r.margin = i;
      r.pointValue = 1000;
      r.baseTick.d = 100;
      if (!PTAddProduct(table, r)) std::abort();
    }
    // Written here so that BM_Load finds a file even when it runs first or alone.
    if (!PTWriteProdTableFile(kExchange, "BENCH")) std::abort();
    return true;
  }();
  (void)ready;
}

void BM_Load(benchmark::State& state) {
  Prepare();
  for (auto _ : state)
    if (!PTReadProdTableFile(kExchange, "BENCH")) state.SkipWithError("read failed");
  state.SetItemsProcessed(state.iterations() * kProducts);
}

void BM_Save(benchmark::State& state) {
  Prepare();
  for (auto _ : state)
    if (!PTWriteProdTableFile(kExchange, "BENCH")) state.SkipWithError("write failed");
  state.SetItemsProcessed(state.iterations() * kProducts);
}

void BM_Checksum(benchmark::State& state) {
  Prepare();
  // DoNotOptimize keeps the result in use, so the compiler cannot drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(PTGetChecksum(kExchange));
  state.SetItemsProcessed(state.iterations() * kProducts);
}

}  // namespace

BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Checksum)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
