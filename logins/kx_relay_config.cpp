// The relay configuration and the exchange maps it fills.
#include "logins/kx_relay_config.h"

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "logins/login_environment.h"
#include "platform/inifile.h"

namespace kx_core_ns {
namespace {

// Translates exchange ids between the local side and the remote side of a link. LoadConfiguration
// turns each valid section into a pair of ids and records it in both maps, one for each direction,
// under the exclusive lock. Look-ups take the shared lock, so they can run side by side and during
// a load. Loading adds to the pairs already there; only ClearRelayExchangeMap removes them.
struct RelayExchangeMap {
  std::shared_mutex lock;
  std::map<int32_t, int32_t> localToRemote;
  std::map<int32_t, int32_t> remoteToLocal;
};

RelayExchangeMap& Maps() {
  // Allocated once and never destroyed, so a thread still running at exit can use the maps.
  static auto* maps = new RelayExchangeMap();
  return *maps;
}

int32_t Lookup(const std::map<int32_t, int32_t>& map, int32_t exchange) {
  std::shared_lock<std::shared_mutex> lock(Maps().lock);
  const auto found = map.find(exchange);
  return found != map.end() ? found->second : exchange;
}

// The exchange of that exact name (the table's look-up ignores case); -1 when none.
int ExactExchangeId(const std::string& name) {
  // A negative id must be ruled out before GetExchangeName is asked for it. A name that differs
  // only in case is found but fails the comparison, so it counts as unknown.
  const int id = GetExchangeId(name);
  return id >= 0 && name == GetExchangeName(id) ? id : -1;
}

}  // namespace

void KXRelayConfig::LoadConfiguration() {
  const std::string path = GetLoginEnvironment().GetConfigDir() + kRelayConfigFileName;
  kx_coreutils_ns::Inifile file(path, " =");
  const int loaded = file.Load();
  if (loaded == kx_coreutils_ns::Inifile::kRefused) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000981, "Refused %s: %s",
                                   path.c_str(),
                                   kx_platform_ns::RegularFileReadText(file.LastRead()));
  }
  // Any other failed load ends here without a log line and leaves the maps as they were.
  if (loaded != 0) return;
  std::vector<std::string> sections;
  if (file.GetSectionNames(&sections) <= 0) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000936,
                                   "No section names in configuration file: %s", path.c_str());
    return;
  }
  for (const std::string& section : sections) {
    const int local = ExactExchangeId(section);
    if (local < 0) {
      kx_log::GetDefaultLogger().Log(
          kx_log::kSeverityError, 10000938,
          "KXRelayConfig::LoadConfiguration() Invalid section value of %s", section.c_str());
      continue;
    }
    const std::optional<std::string> value = file.GetValue(section, "WAN_Exchange");
    // A section without the key is skipped silently, unlike one with an invalid name.
    if (!value) continue;
    const int remote = ExactExchangeId(*value);
    if (remote < 0) {
      kx_log::GetDefaultLogger().Log(
          kx_log::kSeverityError, 10000937,
          "KXRelayConfig::LoadConfiguration() Invalid WAN_Exchange name: %s", value->c_str());
      continue;
    }
    // Taken for each pair, after its names are resolved, so look-ups wait only for the two
    // assignments. If local 3 and then local 4 name remote 9, both map to 9, but 9 maps back to 4,
    // the later one.
    std::unique_lock<std::shared_mutex> lock(Maps().lock);
    Maps().localToRemote[local] = remote;
    Maps().remoteToLocal[remote] = local;
  }
}

int32_t MapExchangeToRemote(int32_t exchange) { return Lookup(Maps().localToRemote, exchange); }
int32_t MapExchangeToLocal(int32_t exchange) { return Lookup(Maps().remoteToLocal, exchange); }

void ClearRelayExchangeMap() {
  std::unique_lock<std::shared_mutex> lock(Maps().lock);
  Maps().localToRemote.clear();
  Maps().remoteToLocal.clear();
}

}  // namespace kx_core_ns
