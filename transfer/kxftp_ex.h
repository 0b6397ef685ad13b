// CKXFTP_Ex: one file-transfer engine. It owns a private inbox on a messaging session and carries
// at most one transfer at a time, as requester or acceptor, sending or receiving a whole file in
// text lines (Reply with a 1248-byte SAR_char) or binary blocks (BinaryData of up to 4096 bytes),
// each answered by the receiver before the next is sent. A 30 s timer ends a silent transfer.
// The process-wide engine is reached through the FTP* functions at the end.
//
// Files: a file being sent is first copied to a private temporary file (mkstemp in the system
// temporary directory) and sent from there; a file being received is written to a temporary
// file beside its target and renamed over the target only when the transfer completes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/sys/kx_critical_section.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/binary_data.h"
#include "stream/carriers.h"
#include "stream/header.h"
#include "stream/sar_array.h"

namespace kx_core_ns {

// Transfer states.
inline constexpr int FTP_INITIAL_STATE = 0;
inline constexpr int FTP_INBOUND = 1;   // receiving a file
inline constexpr int FTP_OUTBOUND = 2;  // sending a file

// What ending a transfer does with its timer.
inline constexpr int FTP_REMOVE_TIMER = 0;
inline constexpr int FTP_NOT_REMOVE_TIMER = 1;

// Direction argument of the start operations.
inline constexpr int kFtpReceive = 0;
inline constexpr int kFtpSend = 1;
inline constexpr int kFtpRefuse = 2;

// Mode argument of the start operations.
inline constexpr int kFtpBinary = 0;
inline constexpr int kFtpText = 1;

// Results of the engine's operations; the failures travel in trnNumber of KX_FTP_FAILED.
inline constexpr int kFtpInitFailed = -1;
inline constexpr int kFtpNotInitialised = -2;
inline constexpr int kFtpBusy = -3;
inline constexpr int kFtpCannotOpen = -5;
inline constexpr int kFtpReadFailed = -6;
inline constexpr int kFtpWriteFailed = -7;
inline constexpr int kFtpBadFileName = -8;
inline constexpr int kFtpRefused = -10;
inline constexpr int kFtpEndOfFile = -11;
inline constexpr int kFtpAlreadyInitialised = -12;

// A text block: one line and its terminating zero, padded with zeros to exactly this size.
inline constexpr uint32_t kFtpTextBlockSize = 1248;
// The time-out of a transfer, re-armed by every block.
inline constexpr uint32_t kFtpTimeoutMs = 30000;

// The application's completion callback: (code, request id, exchange, the message that caused
// the call or null, user value). The code is one of the KX_FTP_* codes or KX_REQUEST_TIMEOUT.
using FTPCompletionCallback = void (*)(int32_t code, int32_t requestId, int32_t exchange,
                                       kx_stream_ns::Streamable* message, int32_t userValue);

class CKXFTP_Ex;

// The listener of an engine's inbox; closing it deletes it.
class DataCallback : public kx_stream_ns::SelfDeletingQELmCallback {
 public:
  explicit DataCallback(CKXFTP_Ex* engine) : m_engine(engine) {}
  void onData(kx_stream_ns::QELmSession& session, const kx_stream_ns::QELmSubject& subject,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox& handle) override;

 private:
  CKXFTP_Ex* m_engine;
};

// The one-shot time-out of a transfer; closing it deletes it.
class FTPRequestTimer : public kx_stream_ns::QELmTimerCallback {
 public:
  using Expiry = void (*)(CKXFTP_Ex* engine, int32_t requestId, int32_t exchange);
  FTPRequestTimer(kx_stream_ns::QELmSession& session, uint32_t intervalMs, CKXFTP_Ex* engine,
                  int32_t requestId, int32_t exchange, Expiry expiry);
  void onTimer(kx_stream_ns::QELmSession& session, kx_stream_ns::QELmTimerHandle& handle) override;

 private:
  CKXFTP_Ex* m_engine;
  int32_t m_requestId;
  int32_t m_exchange;
  Expiry m_expiry;
};

// Ends the engine's transfer with "File transfer of %s timed out" and reports KX_REQUEST_TIMEOUT.
void FTPTransferTimedOut(CKXFTP_Ex* engine, int32_t requestId, int32_t exchange);

class CKXFTP_Ex {
 public:
  static constexpr size_t kMaxPath = 255;
  // The largest file sent: the files sent are product tables and configuration documents,
  // whose readers take at most 64 MiB and 8 MiB.
  static constexpr size_t kMaxSourceFileBytes = size_t{64} << 20;

  CKXFTP_Ex();
  // Initialises on the session (its result ignored).
  explicit CKXFTP_Ex(kx_stream_ns::QELmSession& session);
  // Releases the inbox and the timer; a transfer still running is ended, its file closed and its
  // temporary file removed. The callback object is left to Shutdown.
  virtual ~CKXFTP_Ex();
  CKXFTP_Ex(const CKXFTP_Ex&) = delete;
  CKXFTP_Ex& operator=(const CKXFTP_Ex&) = delete;

  // 0; kFtpAlreadyInitialised when initialised; kFtpInitFailed when the messaging library threw.
  int Init(kx_stream_ns::QELmSession& session);
  bool IsIdle() const { return m_state == FTP_INITIAL_STATE; }
  // Sends `request` (its header gets a new requestId) to `peer` with this engine's inbox as reply
  // subject after opening this side's file. The request id, or a negative error code.
  int32_t RequestTransfer(int direction, const kx_stream_ns::QELmSubject& peer, Reply& request,
                          const char* path, FTPCompletionCallback callback, int32_t userValue,
                          int mode);
  // Accepts a request received with `header` and reply subject `replySubject`: acknowledges it
  // and, when sending, sends the first block. 0, or a negative error code.
  int AcceptTransfer(int direction, const kx_stream_ns::QELmSubject& replySubject,
                     const Header& header, const char* path, FTPCompletionCallback callback,
                     int32_t userValue, int mode);
  // Ends the engine's use of its session: closes the inbox listener and the transfer timer.
  int Shutdown();
  // Closes the inbox listener alone (the process-wide shutdown).
  void CloseCallback();
  // One message of the inbox.
  void OnData(kx_stream_ns::QELmSession& session, const kx_stream_ns::QELmSubject& subject,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* message);
  // Starts this side's end of a transfer; 0, or the error code after failing the transfer.
  int StartFTP(int direction, const kx_stream_ns::QELmSubject& peer, const Header& header,
               const char* path, FTPCompletionCallback callback, int32_t userValue, int mode);
  // Ends the transfer (unless code is kFtpBusy), logs `text`, tells the peer KX_FTP_FAILED with
  // the code and the application KX_FTP_FAILED (unless kFtpBusy). Returns the code.
  int FailTransfer(const Header& header, const kx_stream_ns::QELmSubject& replySubject, int code,
                   const std::string& text, int timerHandling);
  // Answers a request this engine does not take with KX_FTP_FAILED carrying `code`, leaving any
  // transfer it runs alone; nothing is sent without a session.
  void RefuseRequest(const Header& header, const kx_stream_ns::QELmSubject& replySubject, int code);

  const kx_stream_ns::QELmSubject& InboxSubject() const { return m_inboxSubject; }
  int State() const { return m_state; }

 private:
  friend void FTPTransferTimedOut(CKXFTP_Ex* engine, int32_t requestId, int32_t exchange);
  // The fuzz target, which drives a transfer's messages without a messaging session.
  friend class FTPEngineProbe;
  // Where an answer goes: the reply sender of the message being answered, when there is one,
  // else a sender made on the subject.
  struct Peer {
    explicit Peer(kx_stream_ns::QELmSubject to, kx_stream_ns::QELmSender* replySender = nullptr)
        : subject(std::move(to)), sender(replySender) {}
    kx_stream_ns::QELmSubject subject;
    kx_stream_ns::QELmSender* sender;
    mutable std::unique_ptr<kx_stream_ns::QELmSender> owned;  // made on first use
  };

  // OnData's work: one message with the sender on its reply subject (or none).
  void HandleMessage(kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* message);
  int Fail(const Header& header, const Peer& peer, int code, const std::string& text,
           int timerHandling);
  // Tells the peer KX_FTP_FAILED with the code, without a reply subject.
  void SendFailed(const Header& header, const Peer& peer, int code);
  int Start(int direction, const Peer& peer, const Header& header, const char* path,
            FTPCompletionCallback callback, int32_t userValue, int mode);
  int StartOutbound(const Header& header, const Peer& peer);
  int SendNextBlock(const Header& header, const Peer& peer);
  int ReadTextBlock(Reply& reply, SAR_char& line);
  int ReadBinaryBlock(BinaryData& data);
  int ReceiveTextBlock(Reply& reply, const Peer& peer);
  int ReceiveBinaryBlock(BinaryData& data, const Peer& peer);
  // Writes received bytes (in text mode each "\n" as "\r\n"); false on a write error.
  bool WriteReceived(const char* bytes, size_t length);
  // Ends the transfer: state, peer, timer (when asked), file and temporary files; logs `text`.
  void ResetTransfer(const std::string& text, int timerHandling);
  // The file name for the texts logged at an end.
  const char* Name() const { return m_fileName.c_str(); }
  // The successful end of a receiving side: the received file replaces the target.
  bool InstallReceivedFile();
  void ArmTimer();
  void RearmTimer();
  void CloseTimer();
  // Sends with this engine's inbox as reply subject; a messaging exception is logged with the
  // source line and the transfer goes on.
  void Send(const Peer& peer, kx_stream_ns::Streamable& message, int line, bool withReply = true);
  void Report(int32_t code, int32_t requestId, int32_t exchange, kx_stream_ns::Streamable* message);
  int OpenForSending(const Header& header, const Peer& peer);
  int OpenForReceiving(const Header& header, const Peer& peer);
  void LogUnexpectedFTPReply(const Header& header);

  std::unique_ptr<kx_stream_ns::QELmSession> m_session;
  FTPCompletionCallback m_callback = nullptr;
  int32_t m_userValue = 0;
  uint32_t m_localAddress = 0;
  kx_coreutils_ns::KXCriticalSection m_lock{3000};
  int m_initialised = 0;
  kx_stream_ns::QELmInbox m_inbox;
  kx_stream_ns::QELmSubject m_inboxSubject;
  int m_state = FTP_INITIAL_STATE;
  int m_mode = kFtpBinary;
  FILE* m_file = nullptr;
  FTPRequestTimer* m_timer = nullptr;
  std::string m_fileName;
  // Sending: the temporary copy; receiving: the file written until it replaces m_fileName.
  std::string m_tempName;
  DataCallback* m_callbackObject = nullptr;
  int32_t m_exchange = 0;  // of the current or last transfer
  int32_t m_peerRequestId = -1;
  uint32_t m_peerAddress = 0xFFFFFFFFu;
};

// The process-wide engine.
int FTPInit(kx_stream_ns::QELmSession* session);
int32_t FTPRequestTransfer(int direction, const kx_stream_ns::QELmSubject& peer, Reply& request,
                           const char* path, FTPCompletionCallback callback, int32_t userValue,
                           int mode);
int FTPAcceptTransfer(int direction, const kx_stream_ns::QELmSubject& replySubject,
                      const Header& header, const char* path, FTPCompletionCallback callback,
                      int32_t userValue, int mode);
// The process-wide engine's CKXFTP_Ex::RefuseRequest.
void FTPRefuseRequest(const Header& header, const kx_stream_ns::QELmSubject& replySubject,
                      int code);
// Closes the process-wide engine's inbox listener, if it has one; nothing else.
void FTPShutdown();
bool FTPIsIdle();

}  // namespace kx_core_ns
