// The all-traders exchange with which a peer copies the whole trader database: the answering
// side sends every trader (or, for an administrator, those the administrator may see) as items
// "member,group,trader;" in texts of at most 1247 characters (KX_ALL_TRADERS_BEGIN, _REPLY...,
// _END); the receiving side keeps the listed traders, adds the unknown ones and leaves the rest
// marked for the purge at the end of the resynchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/server/login_req.h"
#include "messaging/api/qelm_session.h"
#include "risk/limit_session.h"
#include "stream/carriers.h"

namespace kx_deprecated_core_ns {

// The declared length of an all-traders text: 1247 characters and the terminating zero.
inline constexpr size_t kAllTradersTextSize = 1248;

// Answers a KX_ALL_TRADERS_REQUEST on the subject: connectionId the global update counter,
// requestId as given. With a requester (an administrator's login record) only the traders it may
// see are listed; without one (a peer) every trader, those marked deleted included. 1 after the
// END was sent, 0 after a caught exception (no END then).
int TLSendAllTraders(LimitSession& session, const std::string& subject, int32_t requestId,
                     const kx_core_ns::LoginReq* requester);
int TLSendAllTraders(kx_stream_ns::QELmSession session, const std::string& subject,
                     int32_t requestId, const kx_core_ns::LoginReq* requester);

// Applies a received KX_ALL_TRADERS_REPLY or _END: listed known traders lose their deletion mark,
// unknown ones are added unmodified (unless an administrator is given who may not see them).
// Items whose identifiers exceed 11, 3 and 11 characters are logged and skipped. Always 1.
int TLApplyAllTradersList(const kx_core_ns::Reply& reply, const char* adminMember = nullptr,
                          const char* adminGroup = nullptr, const char* adminTrader = nullptr);

}  // namespace kx_deprecated_core_ns
