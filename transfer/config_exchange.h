// The exchange of the site's main configuration file between peers: a server whose revision is
// behind a peer's asks that peer for its file (18590), receives it by file transfer (18591),
// checks it, puts it in place, reloads the configuration and tells the local administration
// processes (18592). Free functions over a little process-wide state, run on the receive thread.
//
// A received file is installed only when this server asked that peer for it within the last
// 60 s, and only when its revision is above the local one; the replaced file is kept beside it
// with the suffix ".bak".
#pragma once

#include <cstdint>
#include <string>

#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/carriers.h"
#include "stream/header.h"

namespace kx_core_ns {

inline constexpr const char* kConfigGuiSubject = "_LOCAL.KXQEL.Velmora2GUI";
inline constexpr const char* kConfigClientSubject = "_LOCAL.KXQEL.Velmora2Client";
// How long an own request makes a peer's update acceptable.
inline constexpr int64_t kConfigRequestValidSeconds = 60;
// The shortest time between two requests.
inline constexpr int64_t kConfigRequestIntervalSeconds = 10;

// What the exchange takes from the server core: its clock and its own address.
class ConfigExchangeEnvironment {
 public:
  virtual ~ConfigExchangeEnvironment() = default;
  virtual int64_t NowSeconds() = 0;
  // The local IPv4 address, network byte order.
  virtual uint32_t LocalAddress() = 0;
};
ConfigExchangeEnvironment& GetConfigExchangeEnvironment();
// Installs an environment (not owned; it must outlive its use); null restores the default one.
void SetConfigExchangeEnvironment(ConfigExchangeEnvironment* environment);

// The file transfer the exchange runs on: the process-wide file-transfer engine. The server
// connects it; the engine reports the end of every transfer the exchange started through
// ECTransferCallback.
class ConfigFileTransfer {
 public:
  virtual ~ConfigFileTransfer() = default;
  // Starts the engine on the session: 0 started, -12 already running, -1 failed.
  virtual int32_t Init(kx_stream_ns::QELmSession& session) = 0;
  // Sends the file at `path` to `to` in binary mode, opening the transfer with `request`; the
  // transfer's request id or a negative error code.
  virtual int32_t SendFile(const std::string& to, Reply& request, const std::string& path) = 0;
  // Accepts the transfer that `header` opened from `from` (the sender's inbox) and receives the
  // file into `path` in binary mode; the engine's result.
  virtual int32_t ReceiveFile(const std::string& from, const Header& header,
                              const std::string& path) = 0;
  // Refuses the transfer that `header` opened from `from`: the sender is answered KX_FTP_FAILED
  // at once. The engine's result (-10, or -3 while it carries another transfer).
  virtual int32_t RefuseFile(const std::string& from, const Header& header) = 0;
  // Lets the engine take the next request held back while it was busy.
  virtual void ProcessQueue() = 0;
};
ConfigFileTransfer& GetConfigFileTransfer();
// Installs the transfer (not owned); null restores the default, the process-wide engine.
void SetConfigFileTransfer(ConfigFileTransfer* transfer);

// Keeps copies of the sessions (either may be null) and starts the engine on the remote one;
// true when every session given is usable and the engine runs.
bool ECInit(kx_stream_ns::QELmSession* local, kx_stream_ns::QELmSession* remote);
// The configuration revision; -1 when it cannot be read.
int32_t ECGetUpdateCounter();
// Asks the peer (address in network byte order) for its file, at most once per 10 s; false
// without a remote session or when the send failed.
bool ECRequestConfigFile(const std::string& peerSubject, const kx_stream_ns::QELmSubject& reply,
                         uint32_t peerAddress, int32_t peerRevision);
// Serves a peer's 18590 by sending the configuration file; -2 without a remote session, else
// the transfer's request id or a negative error code.
int32_t ECHandleConfigFileRequest(const Header& header, const std::string& replySubject);
// Receives the file a peer's 18591 offers into the temporary file; when no request of this
// server is outstanding the offer is refused (the peer is answered KX_FTP_FAILED) and the result
// is -10. Else the engine's result.
int32_t ECHandleConfigFileUpdate(const Header& header, const std::string& replySubject);
// The engine's completion of a transfer: on 18514 the received file is checked and installed;
// on 402, 18515 and 18516 the engine's held-back requests go on.
void ECTransferCallback(int32_t code, int32_t requestId, int32_t exchange,
                        kx_stream_ns::Streamable* message, intptr_t user);
// Checks the received temporary file (it must parse and hold a revision above the local one),
// puts it in place of the configuration file keeping the old one as ".bak", reloads the
// configuration and announces the update; true when installed. The temporary file stays when it
// is refused.
bool ECInstallReceivedConfigFile();
// Sends 18592 on the subject through the local session; true when sent.
bool ECBroadcastConfigUpdate(const char* subject);
// The main configuration file's path, or the temporary file's ("_tmp" appended).
std::string ECGetConfigFilePath(bool temporary);

}  // namespace kx_core_ns
