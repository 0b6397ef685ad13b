// Fuzz target of the machine settings file (registry.ini): any bytes as the file are read
// without fault; what a key's values read as is consistent across the query forms; and a write
// to another value either changes nothing (a file it refuses to rewrite) or keeps every value
// that read before.
#include <stdlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_directory.h"
#include "platform/registry.h"

namespace {

using namespace kx_platform_ns;

constexpr std::array<const char*, 4> kNames{"Number", "Text", "Path", "Other"};

struct Value {
  std::uint32_t type = REG_NONE;
  std::vector<char> bytes;
  bool operator==(const Value&) const = default;
};

std::optional<Value> Query(const RegKey& key, const char* name) {
  Value v;
  std::uint32_t size = 0;
  if (key.QueryValue(name, &v.type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (v.type == REG_DWORD && size != 4) std::abort();
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && size == 0) std::abort();  // the zero
  v.bytes.resize(size);
  std::uint32_t got = size;
  if (key.QueryValue(name, &v.type, v.bytes.data(), &got) != ERROR_SUCCESS || got != size)
    std::abort();
  // The typed queries agree with the raw one.
  if (v.type == REG_DWORD) {
    std::uint32_t n = 0;
    if (key.QueryDword(name, &n) != ERROR_SUCCESS || std::memcmp(&n, v.bytes.data(), 4) != 0)
      std::abort();
  } else if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
    std::string text;
    if (key.QueryString(name, &text) != ERROR_SUCCESS || v.bytes.back() != '\0' ||
        text != std::string(v.bytes.data(), strnlen(v.bytes.data(), v.bytes.size())))
      std::abort();
  }
  return v;
}

std::vector<std::optional<Value>> ReadAll(const RegKey& key) {
  std::vector<std::optional<Value>> values;
  for (const char* name : kNames) values.push_back(Query(key, name));
  return values;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kx_fuzz::FuzzDirectory dir("/tmp", "kx_registry_file_fuzz");
  static const std::string path = dir.Path() + "registry.ini";
  static const bool placed = (::setenv("KX_REGISTRY_FILE", path.c_str(), 1), true);
  static const bool quiet = (SetRegistryLog([](const std::string&) {}), true);
  (void)placed;
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) std::abort();
  }
  RegKey key;
  if (key.Open(RegKey::LocalMachine(), "Software\\Norvale\\Fuzz", KEY_ALL_ACCESS) != ERROR_SUCCESS)
    return 0;
  const std::vector<std::optional<Value>> before = ReadAll(key);
  // A write of one value: refused and nothing changed, or the others read as before.
  const long written = key.SetString("Written", "fuzz");
  if (written != ERROR_SUCCESS) {
    if (ReadFile(path) != text) std::abort();
    return 0;
  }
  std::string back;
  if (key.QueryString("Written", &back) != ERROR_SUCCESS || back != "fuzz") std::abort();
  if (ReadAll(key) != before) std::abort();
  return 0;
}
