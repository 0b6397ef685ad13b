// The configuration facade: typed reads of settings by distinguished name with their source,
// run-time changes (optionally persisted into the configuration files) and reloads. Reads and
// changes return false and leave the caller's outputs untouched on failure; they never throw
// for a missing key or a wrong type.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "config/cofrax_schema.h"
#include "config/typed_value.h"

namespace BriskoNS {

// Source codes: 5 default, 3 file, 2 run time; any other code asks for the best value.
inline constexpr std::int32_t kSourceBest = 1;
inline constexpr std::int32_t kSourceRuntime = 2;
inline constexpr std::int32_t kSourceFile = 3;
inline constexpr std::int32_t kSourceDefault = 5;

[[nodiscard]] std::int32_t FromApiSource(std::int32_t source);
[[nodiscard]] std::int32_t ToApiSource(std::int32_t level);

struct BoolPolicy {
  [[nodiscard]] static bool FromVariant(const TypedValue& value);
};
struct IntPolicy {
  [[nodiscard]] static std::int32_t FromVariant(const TypedValue& value);
};
struct StringPolicy {
  [[nodiscard]] static std::string FromVariant(const TypedValue& value);
};

[[nodiscard]] bool CofraxGetBool(const char* name, bool& value, std::int32_t wantedSource,
                                 std::int32_t* scope = nullptr, std::int32_t* source = nullptr);
[[nodiscard]] bool CofraxGetInt(const char* name, std::int32_t& value, std::int32_t wantedSource,
                                std::int32_t* scope = nullptr, std::int32_t* source = nullptr);
[[nodiscard]] bool CofraxGetString(const char* name, std::string& value, std::int32_t wantedSource,
                                   std::int32_t* scope = nullptr, std::int32_t* source = nullptr);
[[nodiscard]] bool CofraxSetString(const char* name, const std::string& value, bool persist);
[[nodiscard]] bool CofraxSetValue(const char* name, std::int32_t value, bool persist);

// For the file writer, which runs with the store loaded and must not wait for a load.
[[nodiscard]] bool ReadIntLoaded(const char* name, std::int32_t& value);
// A change as CofraxSetString makes it. Persisted: the run-time value is cleared, the file
// level set and the file written; when any step fails the key is put back as it was.
[[nodiscard]] bool ChangeSettingLoaded(const std::string& name, const TypedValue& value,
                                       bool persist);

// Lets the lower layers read settings and set run-time values through the facade, which loads
// the store on first use; the two deadlock settings are read only once the store is loaded
// (before it they get their defaults). Also names exchanges in version texts from the
// exchange-identifier table. Installed when the program starts.
void InstallCofraxCoreHooks();

class CofraxApi {
 public:
  // 0 loads now, 1 loads with deferred writing, 2 does not load.
  explicit CofraxApi(int loadMode = 0);
  // The map becomes the allowed names of bracket expansion when this call loads the store.
  CofraxApi(const AllowedNamesMap& allowedNames, int loadMode);

  [[nodiscard]] bool GetBool(const char* name, bool& value, std::int32_t wantedSource,
                             std::int32_t* scope = nullptr, std::int32_t* source = nullptr);
  [[nodiscard]] bool GetBool(const std::string& name, bool& value, std::int32_t wantedSource,
                             std::int32_t* scope = nullptr, std::int32_t* source = nullptr);
  [[nodiscard]] bool GetInt(const char* name, std::int32_t& value, std::int32_t wantedSource,
                            std::int32_t* scope = nullptr, std::int32_t* source = nullptr);
  [[nodiscard]] bool GetInt(const std::string& name, std::int32_t& value, std::int32_t wantedSource,
                            std::int32_t* scope = nullptr, std::int32_t* source = nullptr);
  [[nodiscard]] bool GetString(const char* name, std::string& value, std::int32_t wantedSource,
                               std::int32_t* scope = nullptr, std::int32_t* source = nullptr);
  [[nodiscard]] bool GetString(const std::string& name, std::string& value,
                               std::int32_t wantedSource, std::int32_t* scope = nullptr,
                               std::int32_t* source = nullptr);
  [[nodiscard]] bool SetString(const std::string& name, const std::string& value, bool persist);
  [[nodiscard]] bool SetString(const char* name, const std::string& value, bool persist);
  [[nodiscard]] bool Reload();
  [[nodiscard]] bool IsLoaded();
  [[nodiscard]] std::string GetFilePath();
};

}  // namespace BriskoNS
