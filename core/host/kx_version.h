// Version of a process of this system: adds the exchange it serves and the core library's own
// API version to the full text.
#pragma once

#include <string>

#include "core/host/version.h"

namespace kx_core_ns {

class KXVersion : public kx_coreutils_ns::Version {
 public:
  KXVersion(const char* major, const char* minor, const char* release, const char* build,
            const char* compileDate, const char* product, int exchangeId,
            const char* extraText = nullptr);
  ~KXVersion() override;

  void GetFullVersionText(std::string& out) override;
  using Version::GetDescription;

  std::string GetMajor() const { return m_major; }
  std::string GetMinor() const { return m_minor; }
  std::string GetRelease() const { return m_release; }
  std::string GetBuild() const { return m_build; }
  std::string GetCompileDate() const { return m_compileDate; }
  std::string GetProduct() const { return m_product; }
  std::string GetExtraText() const { return m_extraText; }
  int GetExchangeId() const { return m_exchangeId; }

 private:
  int m_exchangeId;
};

// Name of an exchange by identifier: the configuration's exchange table installs its lookup at
// program start; a program without it gets the decimal identifier.
using ExchangeNameLookup = std::string (*)(int exchangeId);
ExchangeNameLookup SetExchangeNameLookup(ExchangeNameLookup lookup);

// The server's own version, built on first use.
KXVersion& GetServerVersion();

}  // namespace kx_core_ns
