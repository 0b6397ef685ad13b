// Password ageing data of an account in the shadow-password format (days since 1970).
#pragma once

#include <memory>
#include <string>

namespace kx_platform_ns {

struct ShadowEntry {
  long lastChange = -1;  // -1: field empty (ageing disabled)
  long maximumAge = -1;  // -1: field empty (no maximum)
};

class ShadowSource {
 public:
  virtual ~ShadowSource() = default;
  // False with errno in `error` when the account has no entry or the database cannot be read.
  [[nodiscard]] virtual bool Find(const std::string& user, ShadowEntry& entry, int& error) = 0;
};

// The system's shadow database (getspnam_r; needs the rights to read it).
std::unique_ptr<ShadowSource> MakeSystemShadowSource();
// A file in shadow(5) format.
std::unique_ptr<ShadowSource> MakeShadowFileSource(const std::string& path);

}  // namespace kx_platform_ns
