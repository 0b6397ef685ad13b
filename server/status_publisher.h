// The status cycle of the server core. At each watchdog tick the server stops when asked to,
// completes its start-up once the start delay has passed, adds its own packets to the
// process-status table and asks the local servers for theirs; one second later it broadcasts
// the table per exchange and tells the local servers that the broadcast went out.
#pragma once

#include <cstdint>
#include <string>

#include "messages/server/status_pkt.h"
#include "messaging/api/qelm_session.h"
#include "stream/header.h"
#include "stream/streamable.h"

namespace kx_server_ns {

class BCStatus;

inline constexpr int32_t KX_SRV_STAT_REQUEST = 18000;
inline constexpr int32_t KX_SRV_STAT_REPLY = 18005;
inline constexpr int32_t KX_PROC_NAME_REQUEST = 18490;
inline constexpr int32_t KX_PROC_NAME_REPLY = 18491;
inline constexpr int16_t kVersionAttachmentKey = 194;
// Bit of the status flags: the server offers its risk files by data stream.
inline constexpr uint32_t kStatusFlagRiskFileStream = 8;

// One watchdog tick.
void WatchDogTick();
// kind 0 from the watchdog, 1 from a client's process-status request.
void PublishStatus(int kind);
// The broadcast one interval after PublishStatus; marks the timer expired at its end.
void BroadcastStatus(BCStatus& timer);
// Sends the message on the subject with the given reply subject, or the server's own inbox when
// that is empty; failures are logged, never thrown.
void PublishToSubject(kx_stream_ns::Streamable& message, kx_stream_ns::QELmSession& session,
                      const std::string& subject, const kx_stream_ns::QELmSubject& replySubject);

// This server's packet for a served exchange, or (exchange 0) the one packet while starting.
kx_core_ns::StatusPKT BuildOwnStatusPacket(int32_t exchange, bool serving);
// The header of the status broadcast: 18005 with the version attachment and the configuration
// revision rule in "trnNumber".
kx_core_ns::Header BuildStatusHeader();

}  // namespace kx_server_ns
