// Reads arbitrary bytes as a product-table file, then writes the table and reads it back.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/exchange_ids.h"
#include "products/product_table.h"
#include "products/product_table_file.h"

namespace {

constexpr int32_t kExchange = 7;

// A private directory for the run, removed at exit.
const std::string& Directory() {
  static const std::string dir = [] {
    char path[] = "/tmp/kx_product_file_fuzz_XXXXXX";
    if (!::mkdtemp(path)) std::abort();
    std::string d = path;
    static const std::string removeAtExit = d;
    std::atexit([] {
      std::remove(kx_core_ns::PTGetProdTableFileName(kExchange, "FUZZ").c_str());
      ::rmdir(removeAtExit.c_str());
    });
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx_core_ns;
  static const bool ready = [] {
    AddExchangeId(0);
    AddExchangeId(kExchange);
    PTSetFileDirectory(Directory() + "/");
    return true;
  }();
  (void)ready;
  const std::string name = PTGetProdTableFileName(kExchange, "FUZZ");
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  PTClearTables();
  if (PTReadProdTableFile(kExchange, "FUZZ")) {
    // What was read is written back and reads back to the same table.
    const int32_t checksum = PTGetChecksum(kExchange);
    const int32_t count = PTGetProductCount(kExchange);
    if (!PTWriteProdTableFile(kExchange, "FUZZ")) std::abort();
    PTClearTables();
    if (!PTReadProdTableFile(kExchange, "FUZZ")) std::abort();
    if (PTGetChecksum(kExchange) != checksum || PTGetProductCount(kExchange) != count) std::abort();
  }
  PTClearTables();
  return 0;
}
