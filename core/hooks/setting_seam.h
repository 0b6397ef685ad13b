// Seam to the configuration facade for the settings the lower layers read (directories,
// environment name, interface address, key file, PAM service, log severity) and the run-time
// write-back of resolved directories. The facade loads the store on first use; only the two
// deadlock settings are read without a load, through ConfigReadBool/ConfigReadInt (core_hooks.h).
// Until the store installs its functions, every read says "not set" and every write is accepted.
#pragma once

#include <cstdint>
#include <string>

namespace kx_core_ns {

struct SettingFunctions {
  bool (*readString)(const char* key, std::string& out) = nullptr;
  // Sets the value for this run only (not persisted); false when refused.
  bool (*writeRunTimeString)(const char* key, const std::string& value) = nullptr;
  bool (*readInt)(const char* key, std::int32_t& out) = nullptr;
};

// Installs the functions (null members fall back to the defaults); returns the previous set.
SettingFunctions SetSettingFunctions(const SettingFunctions& functions);

bool ReadStringSetting(const char* key, std::string& out);
bool ReadIntSetting(const char* key, std::int32_t& out);
bool WriteRunTimeStringSetting(const char* key, const std::string& value);

}  // namespace kx_core_ns
