// The limit transactions with administration clients and peers: one trader's limits sent as a
// train of eight messages (BEGIN, the account list between its BEGIN, REPLY and END, the product
// limits likewise, END); received lists and trader records applied to the trader table; traders
// deleted and purged. The server core's listeners call these on the receive thread in the order
// of the transactions; every change is audited while the audit log is open.
#pragma once

#include <string>
#include <vector>

#include "messaging/api/qelm_session.h"
#include "risk/lc_exch_trader.h"
#include "risk/lc_product_limit.h"
#include "risk/lc_trader_limit.h"
#include "risk/limit_session.h"
#include "risk/trader_limit.h"
#include "risk/trd_limit_del.h"

namespace kx_deprecated_core_ns {

// Sends the train of the trader that request.szLimitTrader names to the subject: headers carry
// the trader's update counter (connectionId), the global update counter (nElements), the local
// address (first m_ip) and the request's requestId and second m_ip. An unknown trader gets END
// alone, with connectionId 0. Pauses 25 ms after the train. 1 when both lists were sent.
int TLSendTraderLimits(const LCTraderLimit& request, LimitSession& session,
                       const std::string& subject);
int TLSendTraderLimits(const LCTraderLimit& request, kx_stream_ns::QELmSession session,
                       const std::string& subject);
// The account list of the train's trader as KX_EXCHTRD_BEGIN, _REPLY and _END; 0 after a caught
// exception.
int TLSendExchTraders(const LCTraderLimit& train, LimitSession& session,
                      const std::string& subject);
// The product limits as KX_PRDLIMIT_BEGIN, _REPLY and _END; 0 after a caught exception.
int TLSendProductLimits(const LCTraderLimit& train, LimitSession& session,
                        const std::string& subject);

// Merge each received element into the trader's list, in order; always 1.
int TLUpdateExchTraders(const char* key, const std::vector<LCExchTrader>& accounts);
int TLUpdateProductLimits(const char* key, const std::vector<LCProductLimit>& limits);

// Adds or refreshes the trader of a received KX_TRDLIMIT_BEGIN and stores its credit limit.
// 0 for a record without back-office account or with identifiers that cannot name a trader;
// with an administrator given (all three), a record the administrator may not see is dropped
// with 1.
int TLAcceptTraderLimit(const TraderLimit& record, const char* adminMember = nullptr,
                        const char* adminGroup = nullptr, const char* adminTrader = nullptr);

// Removes the trader (audited while the audit log is open); 0 for an unknown key.
int TLDeleteTrader(const char* key);
// The same for the trader a deletion request names; its key field is read no further than the
// field, which need not end in a zero.
int TLDeleteTrader(const TrdLimitDel& request);
// Removes every trader still marked deleted by a resynchronisation; always 1.
int TLPurgeDeletedTraders();

}  // namespace kx_deprecated_core_ns
