// Fuzz target of the install of a configuration file received from a peer: any bytes as the
// received temporary file are either refused, leaving the configuration file as it was, or
// installed as a newer revision (then put back for the next input).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/cofrax_files.h"
#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "fuzz/fuzz_directory.h"
#include "platform/registry.h"
#include "transfer/config_exchange.h"

namespace {

namespace fs = std::filesystem;

// The local file: revision 5 of a store that declares only the revision count.
const std::string kMainText =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE brisko-config SYSTEM \"cofrax.dtd\">\n"
    "<brisko-config>\n  <config-schema>\n    <value-types>\n"
    "<value-type dn_spec=\"Cofrax.Meta.RevisionCount\"><description>revision</description>"
    "<scope><global-scope/></scope><type><int-type min_limit=\"0\" max_limit=\"none\"/></type>"
    "<default-value>0</default-value></value-type>\n"
    "    </value-types>\n    <enum-types></enum-types>\n"
    "    <enum-relationships></enum-relationships>\n  </config-schema>\n  <config-values>\n"
    "    <config-value dn=\"Cofrax.Meta.RevisionCount\">\n      <value>5</value>\n"
    "    </config-value>\n  </config-values>\n</brisko-config>\n";

const std::string kLocalText =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE config-values SYSTEM \"cofrax.dtd\">\n"
    "<config-values>\n</config-values>\n";

void Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) std::abort();
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A private configuration folder for the run, named in a private registry file; removed at exit.
class Environment {
 public:
  Environment() {
    // No logger runs here to write the refusals; a line left queued for one would also count
    // as a leak of every input, and each input would pay for a leak check.
    kx_log::GetDefaultLogger().SetSeverityThreshold(kx_log::kSeverityCriticalError);
    kx_log::GetMainLog().SetSeverityThreshold(kx_log::kSeverityCriticalError);
    fs::create_directories(m_dir);
    fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.dtd", m_dir / "cofrax.dtd");
    const std::string registry = m_root.Path() + "registry.ini";
    ::setenv("KX_REGISTRY_FILE", registry.c_str(), 1);
    kx_platform_ns::RegKey key;
    if (key.Create(kx_platform_ns::RegKey::LocalMachine(), BriskoNS::kCofraxRegistryKey,
                   kx_platform_ns::KEY_ALL_ACCESS) != kx_platform_ns::ERROR_SUCCESS ||
        key.SetString(BriskoNS::kFileLocationValue, m_dir.string()) !=
            kx_platform_ns::ERROR_SUCCESS)
      std::abort();
    Write(Main(), kMainText);
    // A local settings file, empty: a missing one is waited for at every reload (5 x 333 ms).
    Write(m_dir / BriskoNS::kLocalFileName, kLocalText);
    if (kx_core_ns::ECGetUpdateCounter() != 5) std::abort();
  }
  fs::path Main() const { return m_dir / BriskoNS::kMainFileName; }

 private:
  kx_fuzz::FuzzDirectory m_root{"/tmp", "kx_config_install_fuzz"};
  fs::path m_dir = fs::path(m_root.Path()) / "config";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Environment environment;
  const fs::path temporary = kx_core_ns::ECGetConfigFilePath(true);
  Write(temporary, std::string(reinterpret_cast<const char*>(data), size));
  if (kx_core_ns::ECInstallReceivedConfigFile()) {
    // Installed: only a file that reads with a higher revision may get here.
    if (kx_core_ns::ECGetUpdateCounter() <= 5 || fs::exists(temporary)) std::abort();
    Write(environment.Main(), kMainText);
    (void)kx_core_ns::ReloadExchangeIds();
    if (kx_core_ns::ECGetUpdateCounter() != 5) std::abort();
  } else if (Read(environment.Main()) != kMainText) {
    std::abort();  // a refused file never touches the configuration file
  }
  return 0;
}
