// The messaging settings of the configuration store turned into the three strings from which a
// process builds its messaging session: the daemon endpoint list, the network string and the
// service string.
//
// The endpoint list, network string and interface text are built once per process, for both
// proximities, on the first getter call; later changes in the store do not reach them. The
// service string is read from the store on every call.
#pragma once

#include <string>

namespace kx_core_ns {

class CoreConfig {
 public:
  static constexpr int kLocal = 0;
  static constexpr int kRemote = 1;

  static constexpr const char* kMessagingPrefix = "Cofrax.Core.Messaging.";
  static constexpr const char* kProximityPrefix = "Cofrax.Core.Messaging.Proximity-Specific.";
  static constexpr const char* kProductionPrefix = "Cofrax.Core.Messaging.Service.Production.";
  static constexpr const char* kSimulationPrefix = "Cofrax.Core.Messaging.Service.Simulation.";
  static constexpr const char* kEnvironmentKey = "Cofrax.Core.Velm.Environment";

  // Daemon endpoints ("tcp:address:port", "tcp:port" or a bare address, joined by ",").
  static std::string GetDaemon(int proximity);
  // Interface entries, each followed by ";" and the multicast group when there is one.
  static std::string GetNetwork(int proximity);
  // The normalised Interface setting, or "default".
  static std::string GetInterface(int proximity);
  // The service setting of the category under the production or simulation prefix.
  static std::string GetService(int category);

  // Loads both proximities once per process; a failed load may be retried by the next caller.
  static void EnsureLoaded();

  // "Local", "Remote"; empty for any other number.
  static std::string ProximityName(int proximity);
  // "Default", "Price", "Status", "Order"; empty for any other number.
  static std::string ServiceCategoryName(int category);
  // Every white-space character and ";" becomes ","; runs of "," collapse into one.
  static std::string NormaliseList(const std::string& value);

 private:
  static void LoadAll();
  static void Load(int proximity);
};

namespace detail {
// Forgets the loaded texts so that the next getter loads them again (tests).
void ResetCoreConfig();
}  // namespace detail

}  // namespace kx_core_ns
