// The log-file upload: answers an administration client's request for a page of this server's
// log of the day with a train of replies (begin, one reply per chunk of whole lines, end).
#pragma once

#include <string>

#include "messaging/api/qelm_session.h"
#include "stream/carriers.h"

namespace kx_server_ns {

// The path of today's log file (server clock, local date) in the log directory; empty when
// there is no log directory.
std::string TodaysLogFilePath();

// Sends the train for a request whose payload is a LogFileReq to `replySubject`; nothing when
// the subject is absent or empty, or the log file cannot be opened. Returns 0.
int UploadLogFile(const kx_core_ns::Request& request, const char* replySubject,
                  kx_stream_ns::QELmSession& session);

}  // namespace kx_server_ns
