// Seam to the configuration store for string settings (directories, environment name, interface
// address, key file, PAM service) and the run-time write-back of resolved directories; integer
// settings are read through ConfigReadInt (core_hooks.h).
// Until the store installs its functions, every read says "not set" and every write is accepted.
#pragma once

#include <string>

namespace kx_core_ns {

struct SettingFunctions {
  bool (*readString)(const char* key, std::string& out) = nullptr;
  // Sets the value for this run only (not persisted); false when refused.
  bool (*writeRunTimeString)(const char* key, const std::string& value) = nullptr;
};

// Installs the functions (null members fall back to the defaults); returns the previous set.
SettingFunctions SetSettingFunctions(const SettingFunctions& functions);

bool ReadStringSetting(const char* key, std::string& out);
bool WriteRunTimeStringSetting(const char* key, const std::string& value);

}  // namespace kx_core_ns
