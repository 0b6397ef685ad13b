// The limit listener's debug log in the audit file's place.
#include "risk/risk_debug_log.h"

#include <algorithm>
#include <string>

#include "core/log/logger.h"
#include "core/sys/environment.h"
#include "risk/risk_audit.h"
#include "risk/risk_environment.h"

namespace kx_deprecated_core_ns {

int TLOpenRiskDebugLog(const char* key) {
  RiskEnvironment& environment = GetRiskEnvironment();
  kx_coreutils_ns::KXDate date{};
  kx_coreutils_ns::KXTime time{};
  environment.GetLocalDateTime(date, time);
  const std::string dateText = date.ToString('.');
  // The dots of the name become underscores; the directory is used as it stands.
  std::string name = kx_coreutils_ns::SysGetModuleName() + "." + dateText + "_Risk";
  std::replace(name.begin(), name.end(), '.', '_');
  const std::string path = environment.GetLogfileDir() + name + ".log";
  const std::string heading = dateText + "-" + time.ToString(':') +
                              " Updating Risk Parameters of " + (key != nullptr ? key : "");
  if (!TLOpenAuditFileAt(path, heading)) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000899,
                                   "Could not open debug log for writing.");
    return 0;
  }
  return 1;
}

int TLCloseRiskDebugLog() { return TLCloseRiskAudit(); }

}  // namespace kx_deprecated_core_ns
