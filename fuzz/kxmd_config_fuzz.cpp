// Fuzz target of kxmd's configuration file: any bytes as the file are either refused with a
// reason, or give settings within their bounds and a handshake configuration string in which
// every key still stands as one token.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "daemon/kxmd_config.h"
#include "fuzz/fuzz_directory.h"

namespace {

size_t Tokens(const std::string& text) { return std::count(text.begin(), text.end(), ';'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kx_fuzz::FuzzDirectory dir("/tmp", "kx_kxmd_config_fuzz");
  static const std::string path = dir.Path() + "kxmd.cfg";
  static const size_t keys = Tokens(kxmd::KxmdConfig().ClientConfigString());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  kxmd::KxmdConfig config;
  std::string error;
  if (!config.LoadFile(path, error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (!kxmd::KxmdConfig::ValidPoolName(config.m_poolPrefix)) std::abort();
  if (config.m_queues < 8 || config.m_queues > 255 || config.m_maxBanks < 1 ||
      config.m_dataSize < 1024 || (config.m_multicastGroup >> 24) != 239)
    std::abort();
  if (Tokens(config.ClientConfigString()) != keys) std::abort();
  return 0;
}
