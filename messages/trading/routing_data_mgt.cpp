// The MGT setters of the routing part, which log a refused call. They stand apart from the wire
// forms so that the stand-alone fuzz build of those needs no logger.
#include "core/hooks/core_log_hook.h"
#include "messages/trading/routing_data.h"

namespace kx_core_ns {

void RoutingData::SetKXMGT(const char* member, const char* group, const char* trader) {
  if (!member || !group || !trader) {
    CoreLog(CoreLogTarget::Default, kSevError, 10004205,
            "Routing Data failed to set MGT data for KX details due to invalid parameters.");
    return;
  }
  CopyMgt(m_kxMember, m_kxGroup, m_kxTrader, member, group, trader);
}

void RoutingData::SetExchangeMGT(const char* member, const char* group, const char* trader) {
  if (!member || !group || !trader) {
    CoreLog(CoreLogTarget::Default, kSevError, 10004206,
            "Routing Data failed to set MGT data for Exchange details due to invalid parameters.");
    return;
  }
  CopyMgt(m_exchangeMember, m_exchangeGroup, m_exchangeTrader, member, group, trader);
}

}  // namespace kx_core_ns
