// Version of a process of this system.
#include "core/host/kx_version.h"

#include <atomic>

namespace kx_core_ns {
namespace {

// Composes the full version text of a process from the fields of its Version base, the exchange it
// serves and the fixed API version. The exchange name comes through an atomic function pointer, so
// the text follows whichever lookup is installed when it is built.
constexpr const char* kApiVersion = "7.9.2.570";
constexpr const char* kApiCompiled = "Wednesday, November 15, 2017 12:57:25 PM";

std::string DecimalName(int exchangeId) { return std::to_string(exchangeId); }

std::atomic<ExchangeNameLookup> g_exchangeName{&DecimalName};

}  // namespace

KXVersion::KXVersion(const char* major, const char* minor, const char* release, const char* build,
                     const char* compileDate, const char* product, int exchangeId,
                     const char* extraText)
    : Version(major, minor, release, build, compileDate, product, extraText),
      m_exchangeId(exchangeId) {}

KXVersion::~KXVersion() = default;

void KXVersion::GetFullVersionText(std::string& out) {
  out = m_product + " " + GetVersionString();
  // An identifier of 0 or below leaves the exchange out, as for the server's own version; with the
  // default lookup, 12 adds " for exchange 12".
  if (m_exchangeId > 0) out += " for exchange " + g_exchangeName.load()(m_exchangeId);
  out += ".\r\n" + m_product + " compiled: " + m_compileDate;
  if (!m_extraText.empty()) out += "\r\n" + m_product + " " + m_extraText;
  out += std::string("\r\n* API Version: ") + kApiVersion + " Compiled: " + kApiCompiled;
}

ExchangeNameLookup SetExchangeNameLookup(ExchangeNameLookup lookup) {
  // Null becomes DecimalName, so the pointer can be called untested and the returned lookup can be
  // passed back later.
  return g_exchangeName.exchange(lookup != nullptr ? lookup : &DecimalName);
}

KXVersion& GetServerVersion() {
  // A function-local static is constructed once even if several threads arrive together; all
  // callers share this one object.
  static KXVersion version("7", "17", "72", "40", "Thursday, November 30, 2017 10:07:13 AM",
                           "VELMSERVER", 0);
  return version;
}

}  // namespace kx_core_ns
