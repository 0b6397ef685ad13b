// The e-mail alert settings: the addresses alerts go to, the SMTP server and the update count
// that orders versions of them across servers. Kept in "KXEmailAlert.dat" of the data directory
// and exchanged with peers as EmailAlert messages: a peer's settings are asked for with
// KX_ALERT_REQUEST and answered with KX_ALERT_BEGIN, KX_ALERT_REPLY and KX_ALERT_END. Every
// function holds LoginServiceLock for its work. The data directory and the local address come
// from the login service's environment (logins/login_environment.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/server/email_alert.h"
#include "messaging/api/qelm_session.h"
#include "stream/header.h"

namespace kx_core_ns {

// Longest address the file and the settings take.
inline constexpr size_t kMaxEmailAlertAddressLength = 320;
// The largest alert file read or written: the addresses arrive in one message of at most 32 KiB,
// so 1 MiB holds any list a server can be given many times over.
inline constexpr size_t kMaxEmailAlertFileBytes = size_t{1} << 20;

// -1 until the file was first read.
int32_t GetEmailAlertUpdateCount();
int SetEmailAlertUpdateCount(int32_t count);
// Empties the addresses; the SMTP server stays.
int ClearEmailAlertAddresses();
// Takes the message's addresses and SMTP server. Addresses with control characters (which would
// break the file's lines) or longer than 320 characters are refused and logged.
int SetEmailAlertAddresses(const EmailAlert* message);
// The current addresses and SMTP server (as the sender gave it).
std::vector<std::string> GetEmailAlertAddresses();
uint32_t GetEmailAlertSmtpServer();

// 1 when written, 0 when the file could not be written (the old file then stays).
int WriteEmailAlertFile();
// 1 when the file was read to its end, 0 otherwise (what was read before a fault stays).
int ReadEmailAlertFile();

// Asks the peer for its settings. Returns 1.
int ELRequestEmailAlerts(kx_stream_ns::QELmSession session, const char* peerSubject,
                         kx_stream_ns::QELmSubject replySubject);
// Sends this server's settings on `subject` as BEGIN, REPLY and END, the END naming
// `replySubject` when it is set: the answer to a KX_ALERT_REQUEST, and the new settings sent to
// the administration clients. Returns 1.
int ELHandleEmailAlertRequest(kx_stream_ns::QELmSession session, const Header* request,
                              const char* subject, kx_stream_ns::QELmSubject replySubject);
// Applies a received KX_ALERT_BEGIN (clear), KX_ALERT_REPLY (addresses) or KX_ALERT_END (count
// and file) when its trnNumber is not below the local count; false when it was ignored.
bool ELApplyEmailAlert(const EmailAlert& message);

}  // namespace kx_core_ns
