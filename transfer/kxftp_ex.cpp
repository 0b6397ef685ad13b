/*
 * Runs one file transfer at a time between two peers that exchange messages through inboxes. A
 * transfer starts with a request, which the other side answers with an ACK; whichever side sends
 * then issues BEGIN and the first block, and each NEXT from the receiver draws one more. At the
 * end of the file COMPLETE, ACCEPT and END follow, and only END makes the receiver rename its
 * temporary file over the target. Public entry points, the timer and the message handler take the
 * engine's lock, while the private steps they share expect it to be held. Failures after a start
 * lead to ResetTransfer, which returns the engine to its initial state.
 */
#include "transfer/kxftp_ex.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "config/shared_helpers.h"
#include "core/log/log_message_stream.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "platform/regular_file.h"
#include "stream/sar_array.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"
#include "stream/trn_codes.h"
#include "transfer/transfer_environment.h"

namespace kx_core_ns {

using kx_coreutils_ns::CriticalSectionLock;
using kx_stream_ns::QELmSender;
using kx_stream_ns::QELmSession;
using kx_stream_ns::QELmSubject;
using kx_stream_ns::Streamable;

namespace {

// Source lines reported with a failed send, one per message kind.
constexpr int kLineRequest = 634, kLineAck = 688, kLineBegin = 724, kLineBlock = 795,
              kLineTextNext = 923, kLineBinaryNext = 962, kLineAccept = 490, kLineEnd = 509,
              kLineFailed = 1235;

// The attribute lets the compiler check the arguments against the format, which it cannot do for a
// plain variadic function.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // Longer texts are cut at 1023 characters and stay terminated.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// An address in network byte order as dotted text.
std::string Dotted(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  // The text starts empty, so a failed conversion gives an empty string. The cleared peer address
  // 0xFFFFFFFF shows as 255.255.255.255.
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string ErrorText(int error) {
  const char* text = std::strerror(error);
  return text && *text ? text : std::to_string(error);
}

void LogInfo(uint32_t messageId, const std::string& text) {
  // The text goes in as an argument, not as the format, because it can contain a file name with
  // percent signs.
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, messageId, "%s", text.c_str());
}

// The process's file-creation mask, without changing it.
mode_t CurrentUmask() {
  // umask() can only report the mask by replacing it, and for that moment files created by other
  // threads would get the wrong mode. The kernel's status file has it as an octal line: for
  // "Umask:" followed by a tab and 0022, the parse starts after the six characters of the label,
  // skips the tab and gives 022. Without such a line the usual 022 is assumed.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR are treated alike, so path has at least one character when back()
  // reads it. The result ends in a slash, ready for a file name.
  std::string path = dir && *dir ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  return path;
}

// An empty reply whose header copies `header` with another code.
Reply Answer(const Header& header, int32_t code) {
  Reply reply;
  // The whole header is copied so that the request id and exchange come back to the peer
  // unchanged. The element count and transaction number come along too, and callers overwrite them
  // where they mean something else.
  reply.header = header;
  reply.header.trnCode = code;
  return reply;
}

// The process-wide engine. Never destroyed: its session copy would otherwise be released during
// the process's exit, after the messaging library's own statics are gone.
CKXFTP_Ex& Engine() {
  static CKXFTP_Ex* const engine = new CKXFTP_Ex();
  return *engine;
}

}  // namespace

// ---- DataCallback and FTPRequestTimer ----

void DataCallback::onData(QELmSession& session, const QELmSubject& subject, QELmSender* reply,
                          Streamable* object, const kx_stream_ns::QELmInbox& /*handle*/) {
  m_engine->OnData(session, subject, reply, object);
}

// The ids are copied into the timer, because the header they come from belongs to a start call
// that has returned by the time the timer fires.
FTPRequestTimer::FTPRequestTimer(QELmSession& session, uint32_t intervalMs, CKXFTP_Ex* engine,
                                 int32_t requestId, int32_t exchange, Expiry expiry)
    : QELmTimerCallback(session, intervalMs, false, true),
      m_engine(engine),
      m_requestId(requestId),
      m_exchange(exchange),
      m_expiry(expiry) {}

void FTPRequestTimer::onTimer(QELmSession& /*session*/, kx_stream_ns::QELmTimerHandle& /*handle*/) {
  // The engine closes (deletes) this timer as it ends the transfer: nothing follows the call.
  m_expiry(m_engine, m_requestId, m_exchange);
}

// The text is built before the reset clears the file name. The reset also closes the timer that
// made this call, so the ids reach the report as values and not through the timer. The owner's
// callback runs with the lock held.
void FTPTransferTimedOut(CKXFTP_Ex* engine, int32_t requestId, int32_t exchange) {
  CriticalSectionLock lock(engine->m_lock);
  engine->ResetTransfer(Format("File transfer of %s timed out", engine->Name()), FTP_REMOVE_TIMER);
  engine->Report(kx_stream_ns::KX_REQUEST_TIMEOUT, requestId, exchange, nullptr);
}

// ---- CKXFTP_Ex ----

CKXFTP_Ex::CKXFTP_Ex() = default;

// A constructor has no result to return, so a failed Init shows only later: the engine has no
// session and Start answers kFtpNotInitialised.
CKXFTP_Ex::CKXFTP_Ex(QELmSession& session) { Init(session); }

CKXFTP_Ex::~CKXFTP_Ex() {
  // An engine dropped during a transfer (a detach) closes its file and removes its temporary
  // file, and its timer no longer points at it.
  CloseTimer();
  // An idle engine has no file to release and would only log a transfer that never ran. The timer
  // is already closed above.
  if (m_state != FTP_INITIAL_STATE)
    ResetTransfer(Format("File transfer of %s abandoned", Name()), FTP_NOT_REMOVE_TIMER);
}

// The engine keeps its own copy of the session. The callback object is made before the inbox that
// delivers to it, and the inbox's subject becomes the reply address of the messages sent with a
// reply. A second call changes nothing and returns kFtpAlreadyInitialised.
int CKXFTP_Ex::Init(QELmSession& session) {
  if (m_initialised) return kFtpAlreadyInitialised;
  m_initialised = 1;
  m_callback = nullptr;
  m_userValue = 0;
  m_localAddress = GetTransferEnvironment().LocalAddress();
  try {
    m_callbackObject = new DataCallback(this);
    m_session = std::make_unique<QELmSession>(session);
    m_inbox = m_session->CreateInbox(*m_callbackObject);
    m_inboxSubject = kx_stream_ns::GetSubscriptionSubject(m_inbox);
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::LogExceptionText(e.GetMessage());
    // Left uninitialised, so that a later start (after a reconnect) can succeed.
    if (m_callbackObject) m_callbackObject->Close();
    m_callbackObject = nullptr;
    m_session.reset();
    m_initialised = 0;
    return kFtpInitFailed;
  }
  return 0;
}

void CKXFTP_Ex::CloseCallback() {
  if (!m_callbackObject) return;
  DataCallback* object = m_callbackObject;
  // The member is cleared before the close, so a repeated call finds nothing left to do.
  m_callbackObject = nullptr;
  object->Close();
}

// The callback and the timer were made on the session copy, so both are closed before it is
// released. Clearing m_initialised lets Init run again; until then Send has no session to create a
// sender on and Start refuses.
int CKXFTP_Ex::Shutdown() {
  m_initialised = 0;
  CloseCallback();
  CloseTimer();
  m_session.reset();
  m_callback = nullptr;
  m_userValue = 0;
  m_localAddress = 0;
  return 0;
}

// Returns the new request id, by which the caller can match later reports, or the code with which
// Start failed.
int32_t CKXFTP_Ex::RequestTransfer(int direction, const QELmSubject& peer, Reply& request,
                                   const char* path, FTPCompletionCallback callback,
                                   int32_t userValue, int mode) {
  CriticalSectionLock lock(m_lock);
  Header& header = request.header;
  // Whatever id the caller put in the header is replaced, and Start hands the new one to the
  // timer.
  header.requestId = kx_coreutils_ns::NextRequestSequence();
  m_localAddress = GetTransferEnvironment().LocalAddress();
  // The element count of a request carries the requester's address, which the acceptor stores as
  // its peer address. A value already filled in by the caller is kept.
  if (header.nElements == 0) header.nElements = static_cast<int32_t>(m_localAddress);
  header.trnNumber = 0;
  const Peer to{peer};
  // The file is opened and the state set before the request goes out, because HandleMessage drops
  // whatever arrives in the initial state, the peer's ACK included.
  const int result = Start(direction, to, header, path, callback, userValue, mode);
  if (result != 0) return result;
  Send(to, request, kLineRequest);
  const bool inbound = m_state == FTP_INBOUND;
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, inbound ? 10000999 : 10001000,
                                 inbound ? "Requesting inbound file transfer of %s [%d]"
                                         : "Requesting outbound file transfer of %s [%d]",
                                 path, header.requestId);
  return header.requestId;
}

int CKXFTP_Ex::AcceptTransfer(int direction, const QELmSubject& replySubject, const Header& header,
                              const char* path, FTPCompletionCallback callback, int32_t userValue,
                              int mode) {
  CriticalSectionLock lock(m_lock);
  m_localAddress = GetTransferEnvironment().LocalAddress();
  const Peer to{replySubject};
  const int result = Start(direction, to, header, path, callback, userValue, mode);
  if (result != 0) return result;
  // These are stored only after a successful start, so a request refused as busy cannot replace
  // the peer of the running transfer. HandleMessage compares them with incoming messages; a
  // requester leaves them at their reset values, which turns that check off.
  m_peerRequestId = header.requestId;
  m_peerAddress = static_cast<uint32_t>(header.nElements);
  Reply ack = Answer(header, kx_stream_ns::KX_FTP_ACK);
  // The requester's address came in this field, and the ACK returns this side's own in its place.
  ack.header.nElements = static_cast<int32_t>(m_localAddress);
  ack.header.trnNumber = 0;
  Send(to, ack, kLineAck);
  // A receiver now waits for the first block. A sender needs no further message and goes straight
  // on with BEGIN and its first block.
  if (m_state == FTP_INBOUND) {
    kx_log::GetDefaultLogger().Log(
        kx_log::kSeverityInfo, 10001002, "Starting inbound file transfer of %s from %s [%d]",
        Name(), Dotted(static_cast<uint32_t>(header.nElements)).c_str(), header.requestId);
    return 0;
  }
  return StartOutbound(header, to);
}

// Opens the file and arms the timer but sends neither a request nor an ACK; only a failure is sent
// to the peer.
int CKXFTP_Ex::StartFTP(int direction, const QELmSubject& peer, const Header& header,
                        const char* path, FTPCompletionCallback callback, int32_t userValue,
                        int mode) {
  CriticalSectionLock lock(m_lock);
  return Start(direction, Peer{peer}, header, path, callback, userValue, mode);
}

int CKXFTP_Ex::Start(int direction, const Peer& peer, const Header& header, const char* path,
                     FTPCompletionCallback callback, int32_t userValue, int mode) {
  // Only an idle engine takes over the new owner's data. A second start during a transfer must not
  // redirect the reports of the first one. Any mode other than kFtpText counts as binary.
  if (m_state == FTP_INITIAL_STATE) {
    m_callback = callback;
    m_userValue = userValue;
    m_mode = mode == kFtpText ? kFtpText : kFtpBinary;
    m_exchange = header.exchange;
  }
  if (!m_session || !m_callback || !m_inboxSubject.IsSet()) {
    return Fail(header, peer, kFtpNotInitialised,
                "StartFTP failed::Module not properly initialized", FTP_NOT_REMOVE_TIMER);
  }
  if (m_state != FTP_INITIAL_STATE) {
    return Fail(header, peer, kFtpBusy,
                Format("StartFTP failed::FTP is already in progress to ip %s",
                       Dotted(m_peerAddress).c_str()),
                FTP_NOT_REMOVE_TIMER);
  }
  if (direction == kFtpReceive) {
    // From here on a failure finds a state other than the initial one, which ResetTransfer needs
    // to see before it removes a temporary file.
    m_state = FTP_INBOUND;
  } else if (direction == kFtpSend) {
    m_state = FTP_OUTBOUND;
  } else {
    return Fail(header, peer, kFtpRefused, "StartFTP failed::Application aborted the transaction",
                FTP_NOT_REMOVE_TIMER);
  }
  // The name travels in the logged texts and in a fixed field of 255 characters.
  if (!path || !*path || std::strlen(path) > kMaxPath) {
    return Fail(header, peer, kFtpBadFileName, "StartFTP failed::Cannot handle invalid file name",
                FTP_NOT_REMOVE_TIMER);
  }
  m_fileName = path;
  const int opened =
      m_state == FTP_OUTBOUND ? OpenForSending(header, peer) : OpenForReceiving(header, peer);
  if (opened != 0) return opened;
  // At most one timer belongs to the engine, so an old one is closed before the pointer is
  // overwritten.
  CloseTimer();
  try {
    m_timer = new FTPRequestTimer(*m_session, GetTransferEnvironment().TimerMs(kFtpTimeoutMs), this,
                                  header.requestId, header.exchange, &FTPTransferTimedOut);
  } catch (const kx_stream_ns::KXMException& e) {
    // Without a timer the transfer still goes on. m_timer stays null, which CloseTimer and
    // RearmTimer both accept.
    kx_log::LogExceptionText(e.GetMessage());
  }
  return 0;
}

int CKXFTP_Ex::OpenForSending(const Header& header, const Peer& peer) {
  // The copy is sent, so that the file may change while the transfer runs; mkstemp creates it
  // owner-only with O_EXCL, never following a name planted in the shared directory.
  std::string temp = TempDirectory() + "ptXXXXXX";
  // mkstemp writes the chosen name over the six X's in place, so temp holds the real name
  // afterwards. With no TMPDIR the pattern is "/tmp/ptXXXXXX".
  const int fd = temp.size() <= 256 ? mkstemp(temp.data()) : -1;
  if (fd < 0) {
    return Fail(header, peer, kFtpCannotOpen,
                Format("StartFTP failed::Cannot create tmp file: %s", temp.c_str()),
                FTP_NOT_REMOVE_TIMER);
  }
  // Recorded before anything else can fail, so that the reset inside Fail finds the file and
  // unlinks it.
  m_tempName = temp;
  m_file = fdopen(fd, "w+b");
  if (!m_file) {
    // Saved first, since close may change errno. The descriptor is closed by hand because no
    // stream took it over.
    const int error = errno;
    close(fd);
    return Fail(header, peer, kFtpCannotOpen,
                Format("StartFTP failed::Cannot open file %s->%s for reading with error: %s",
                       Name(), temp.c_str(), ErrorText(error).c_str()),
                FTP_NOT_REMOVE_TIMER);
  }
  // The source must be a regular file no larger than the receivers take: a FIFO in its place
  // would hold the engine, a huge or sparse one would fill the temporary directory.
  kx_platform_ns::RegularFileRead opened = kx_platform_ns::RegularFileRead::kRead;
  FILE* source = kx_platform_ns::OpenRegularFileStream(m_fileName, kMaxSourceFileBytes, opened);
  // Only a refused source gets its own text here. One that could not be opened at all goes on with
  // copied false and ends at the common failure below.
  if (source == nullptr && opened != kx_platform_ns::RegularFileRead::kNotOpened) {
    return Fail(header, peer, kFtpCannotOpen,
                Format("StartFTP failed::Refused %s: %s", Name(),
                       kx_platform_ns::RegularFileReadText(opened)),
                FTP_NOT_REMOVE_TIMER);
  }
  bool copied = source != nullptr;
  if (source) {
    // On the heap: a start may run deep in a receive-loop callback.
    std::vector<char> buffer(65536);
    size_t n;
    while (copied && (n = std::fread(buffer.data(), 1, buffer.size(), source)) > 0)
      copied = std::fwrite(buffer.data(), 1, n, m_file) == n;
    // fread returns 0 for an error as well as for the end of the file, so ferror has to tell them
    // apart. The flush brings out a full disk now and not in the middle of the transfer.
    copied = copied && !std::ferror(source) && std::fflush(m_file) == 0;
    std::fclose(source);
  }
  if (!copied) {
    return Fail(header, peer, kFtpCannotOpen,
                Format("StartFTP failed::Cannot create tmp file: %s", temp.c_str()),
                FTP_NOT_REMOVE_TIMER);
  }
  // The copy left the position at the end of the file, and a stream opened for update must be
  // repositioned between writing and reading.
  std::rewind(m_file);
  return 0;
}

int CKXFTP_Ex::OpenForReceiving(const Header& header, const Peer& peer) {
  // Written beside the target and renamed over it when the transfer completes, so a failed
  // transfer leaves the old file as it was.
  std::string temp = m_fileName + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  // Kept at once, because the calls below can overwrite errno. After them it holds the error of
  // whichever step failed, mkstemp or fdopen.
  int error = errno;
  if (fd >= 0) {
    // The file the rename installs: the target's permissions (made writable) or the usual ones
    // of a new file, not mkstemp's owner-only mode.
    struct stat target {};
    // An existing target of mode 0440 gives 0640, since the owner's write bit is added. A new file
    // under a mask of 022 gets 0666 without those bits, 0644.
    const mode_t mode = stat(m_fileName.c_str(), &target) == 0 && S_ISREG(target.st_mode)
                            ? (target.st_mode & 07777) | S_IWUSR
                            : 0666 & ~CurrentUmask();
    fchmod(fd, mode);
    m_tempName = temp;
    m_file = fdopen(fd, "wb");
    error = errno;
    if (!m_file) close(fd);
  }
  if (!m_file) {
    return Fail(header, peer, kFtpCannotOpen,
                Format("StartFTP failed::Cannot open file %s for writing with error: %s", Name(),
                       ErrorText(error).c_str()),
                FTP_NOT_REMOVE_TIMER);
  }
  return 0;
}

int CKXFTP_Ex::FailTransfer(const Header& header, const QELmSubject& replySubject, int code,
                            const std::string& text, int timerHandling) {
  CriticalSectionLock lock(m_lock);
  return Fail(header, Peer{replySubject}, code, text, timerHandling);
}

// A busy failure concerns only the newcomer: it is logged and sent to the peer, while the running
// transfer and its owner hear nothing. Any other code first resets the engine, then tells the peer
// and last the owner, whose callback thus finds the engine idle again. The code is returned so
// that callers can end with this call.
int CKXFTP_Ex::Fail(const Header& header, const Peer& peer, int code, const std::string& text,
                    int timerHandling) {
  if (code != kFtpBusy)
    ResetTransfer(text, timerHandling);
  else
    LogInfo(10001003, text);
  SendFailed(header, peer, code);
  // The transfer's exchange, so that an owner keeping one transaction per exchange finds it.
  if (m_callback && code != kFtpBusy)
    m_callback(kx_stream_ns::KX_FTP_FAILED, header.requestId, header.exchange, nullptr,
               m_userValue);
  return code;
}

void CKXFTP_Ex::SendFailed(const Header& header, const Peer& peer, int code) {
  Reply failed = Answer(header, kx_stream_ns::KX_FTP_FAILED);
  // The failure carries no address, and its transaction number holds the code that the other side
  // logs as its error.
  failed.header.nElements = 0;
  failed.header.trnNumber = code;
  // Sent without a reply address, because no answer is expected. A failure before Init has no
  // session and is reported only locally.
  if (m_session && peer.subject.IsSet()) Send(peer, failed, kLineFailed, false);
}

// Answers a request without touching the engine's state, so a running transfer goes on.
void CKXFTP_Ex::RefuseRequest(const Header& header, const QELmSubject& replySubject, int code) {
  CriticalSectionLock lock(m_lock);
  SendFailed(header, Peer{replySubject}, code);
}

// The callback, user value, mode and exchange are kept, because callers report to the owner after
// the reset. Texts that name the file must be formatted before the call, since the name is cleared
// here.
void CKXFTP_Ex::ResetTransfer(const std::string& text, int timerHandling) {
  // The state is overwritten below, but the unlink still has to know whether a transfer was
  // running.
  const int was = m_state;
  m_fileName.clear();
  m_peerRequestId = -1;
  m_peerAddress = 0xFFFFFFFFu;
  m_state = FTP_INITIAL_STATE;
  if (timerHandling == FTP_REMOVE_TIMER) CloseTimer();
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
  // The sent copy, or a partly received file: never left behind.
  if (!m_tempName.empty() && was != FTP_INITIAL_STATE) unlink(m_tempName.c_str());
  m_tempName.clear();
  LogInfo(10001003, text);
}

// On success the temporary name is cleared, so the reset that follows has nothing to unlink. On
// failure it is kept, and the same reset removes the partial file.
bool CKXFTP_Ex::InstallReceivedFile() {
  if (!m_file) return false;
  // The stream's buffer goes to the kernel and then to the disk before the rename, so that the
  // target's name does not come to stand for data not yet written.
  bool ok = std::fflush(m_file) == 0 && fsync(fileno(m_file)) == 0;
  // The close comes first in the condition so that it runs even after a failed flush; its own
  // failure also stops the rename.
  ok = std::fclose(m_file) == 0 && ok;
  m_file = nullptr;
  if (ok && std::rename(m_tempName.c_str(), m_fileName.c_str()) == 0) {
    m_tempName.clear();
    return true;
  }
  return false;
}

void CKXFTP_Ex::CloseTimer() {
  if (!m_timer) return;
  FTPRequestTimer* timer = m_timer;
  // Cleared before the close, so that nothing reached from there can use or close the timer again.
  m_timer = nullptr;
  timer->Close();
}

// Called after each block sent or written, so the limit applies to the wait between blocks and a
// large file may take longer in total.
void CKXFTP_Ex::RearmTimer() {
  if (m_timer) m_timer->SetInterval(GetTransferEnvironment().TimerMs(kFtpTimeoutMs), false);
}

// Errors are logged with the given line and not returned, so callers carry on as if the message
// had gone. A transfer that stalls on a lost message is ended by its timer.
void CKXFTP_Ex::Send(const Peer& peer, Streamable& message, int line, bool withReply) {
  if (!peer.sender && !m_session) return;  // shut down: nothing to send on
  try {
    QELmSender* sender = peer.sender;
    if (!sender) {
      // A peer known only by its subject gets a sender on first use, which is kept in the Peer. An
      // acceptor's ACK, BEGIN and first block thus share one.
      if (!peer.owned)
        peer.owned = std::make_unique<QELmSender>(m_session->CreateSender(peer.subject));
      sender = peer.owned.get();
    }
    if (withReply)
      sender->SendWithReply(m_inboxSubject, message);
    else
      sender->Send(message);
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000997, "kx_ftp, line: %d%s", line,
                                   e.GetMessage().c_str());
  } catch (const std::exception& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000997, "kx_ftp, line: %d%s", line,
                                   e.what());
  }
}

void CKXFTP_Ex::Report(int32_t code, int32_t requestId, int32_t exchange, Streamable* message) {
  if (m_callback) m_callback(code, requestId, exchange, message, m_userValue);
}

// The first block follows BEGIN without waiting for an answer; from then on the receiver's NEXT
// sets the pace. HandleMessage on the other side has no step for BEGIN and just reports it.
int CKXFTP_Ex::StartOutbound(const Header& header, const Peer& peer) {
  Reply begin = Answer(header, kx_stream_ns::KX_FTP_BEGIN);
  Send(peer, begin, kLineBegin);
  kx_log::GetDefaultLogger().Log(
      kx_log::kSeverityInfo, 10001001, "Starting outbound file transfer of %s to %s [%d]", Name(),
      Dotted(static_cast<uint32_t>(header.nElements)).c_str(), header.requestId);
  return SendNextBlock(header, peer);
}

int CKXFTP_Ex::SendNextBlock(const Header& header, const Peer& peer) {
  Reply reply = Answer(header, kx_stream_ns::KX_FTP_REPLY);
  SAR_char line(kFtpTextBlockSize);
  // The array lives on this stack frame, so the reply must not take ownership of it.
  reply.SetPayload(&line, false);
  BinaryData data;
  data.m_cHeader = reply.header;
  const int result = m_mode == kFtpText ? ReadTextBlock(reply, line) : ReadBinaryBlock(data);
  if (result == 0) {
    if (m_mode == kFtpText)
      Send(peer, reply, kLineBlock);
    else
      Send(peer, data, kLineBlock);
  } else if (result == kFtpEndOfFile) {
    // Both modes end with this envelope, even if the blocks before it were BinaryData. It still
    // carries the text array, which is therefore zeroed first.
    reply.header.trnCode = kx_stream_ns::KX_FTP_COMPLETE;
    std::memset(line.GetArray(), 0, kFtpTextBlockSize);
    Send(peer, reply, kLineBlock);
  } else {
    return Fail(header, peer, kFtpReadFailed, Format("Reading file %s failed", Name()),
                FTP_REMOVE_TIMER);
  }
  RearmTimer();
  return 0;
}

// For a line "ab" ended by CR LF, n is 3 and the element count 4, one more than the text. A longer
// line is cut at the limit and goes on in the next block.
int CKXFTP_Ex::ReadTextBlock(Reply& reply, SAR_char& line) {
  // One line of at most 1247 characters as a text-mode read gives it: "\r\n" reads as "\n".
  char* out = line.GetArray();
  size_t n = 0;
  while (n < kFtpTextBlockSize - 1) {
    int c = std::getc(m_file);
    if (c == EOF) break;
    if (c == '\r') {
      const int next = std::getc(m_file);
      if (next == '\n')
        c = '\n';
      else if (next != EOF)
        std::ungetc(next, m_file);
    }
    out[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  // Tested before the count, because a read error also ends the loop with EOF and must not pass
  // for the end of the file or a shorter line.
  if (std::ferror(m_file)) return kFtpReadFailed;
  if (n == 0) return kFtpEndOfFile;
  reply.header.nElements = static_cast<int32_t>(strnlen(out, n) + 1);
  return 0;
}

int CKXFTP_Ex::ReadBinaryBlock(BinaryData& data) {
  data.m_data.resize(BinaryData::kMaxDataSize);
  const size_t n = std::fread(data.m_data.data(), 1, BinaryData::kMaxDataSize, m_file);
  // The block shrinks to what was read. A short last block still returns 0, and the call after it,
  // which reads nothing, reports the end of the file.
  data.m_data.resize(n);
  if (std::ferror(m_file)) return kFtpReadFailed;
  if (n == 0 && std::feof(m_file)) return kFtpEndOfFile;
  return 0;
}

// In text mode "a\nb" is written in three steps: "a", CR LF, then "b". Runs between line ends go
// out in one write each.
bool CKXFTP_Ex::WriteReceived(const char* bytes, size_t length) {
  if (m_mode != kFtpText) return std::fwrite(bytes, 1, length, m_file) == length;
  // Text mode writes every line end as CR LF.
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != '\n') continue;
    if (std::fwrite(bytes + start, 1, i - start, m_file) != i - start) return false;
    if (std::fwrite("\r\n", 1, 2, m_file) != 2) return false;
    start = i + 1;
  }
  // Writes what follows the last line end. When the text ends with one this is nothing, and 0
  // equals the expected 0.
  return std::fwrite(bytes + start, 1, length - start, m_file) == length - start;
}

int CKXFTP_Ex::ReceiveTextBlock(Reply& reply, const Peer& peer) {
  auto* line = dynamic_cast<SAR_char*>(reply.PayloadOrNull());
  // Only an absent or empty array or one of exactly the block size is accepted. The exception
  // leaves before anything is written or acknowledged.
  if (line && line->GetSize() != 0 && line->GetSize() != kFtpTextBlockSize) {
    throw kx_stream_ns::StreamUnderflow("text block of " + std::to_string(line->GetSize()) +
                                        " bytes refused, a block has " +
                                        std::to_string(kFtpTextBlockSize));
  }
  size_t length = 0;
  const char* bytes = nullptr;
  if (line && line->GetSize() != 0) {
    bytes = line->GetArray();
    // The text ends at the first zero byte, or at the end of the array if there is none.
    length = strnlen(bytes, line->GetSize());
  }
  if (length && !WriteReceived(bytes, length)) {
    return Fail(reply.header, peer, kFtpWriteFailed, Format("Writing to file %s failed", Name()),
                FTP_REMOVE_TIMER);
  }
  // NEXT is sent only after the write succeeded, so the sender does not move on past a block that
  // was lost here. An empty block is acknowledged too.
  Reply next = Answer(reply.header, kx_stream_ns::KX_FTP_NEXT);
  Send(peer, next, kLineTextNext);
  RearmTimer();
  return 0;
}

int CKXFTP_Ex::ReceiveBinaryBlock(BinaryData& data, const Peer& peer) {
  if (!WriteReceived(data.m_data.data(), data.m_data.size())) {
    return Fail(data.m_cHeader, peer, kFtpWriteFailed, Format("Writing to file %s failed", Name()),
                FTP_REMOVE_TIMER);
  }
  Reply next = Answer(data.m_cHeader, kx_stream_ns::KX_FTP_NEXT);
  Send(peer, next, kLineBinaryNext);
  RearmTimer();
  return 0;
}

void CKXFTP_Ex::LogUnexpectedFTPReply(const Header& header) {
  const std::string name = kx_stream_ns::GetTrnCodeName(header.trnCode);
  kx_log::GetMainLog().Log(
      kx_log::kSeverityWarning, 10002537,
      "CKXFTP::OnData: Ignoring unexpected reply: Peer(host=%s, type=%s, reqID=%d) "
      "Transfer(host=%s, reqID=%d)",
      Dotted(static_cast<uint32_t>(header.nElements)).c_str(), name.c_str(), header.requestId,
      Dotted(m_peerAddress).c_str(), m_peerRequestId);
}

void CKXFTP_Ex::OnData(QELmSession& /*session*/, const QELmSubject& /*subject*/, QELmSender* reply,
                       Streamable* message) {
  HandleMessage(reply, message);
}

void CKXFTP_Ex::HandleMessage(QELmSender* reply, Streamable* message) {
  CriticalSectionLock lock(m_lock);
  // The incoming message's sender is used for the answers, so none has to be created; the subject
  // serves the tests below and in SendFailed.
  const Peer peer{reply ? reply->GetSubject() : QELmSubject(), reply};
  // A message whose reply address is this engine's own inbox came from the engine itself and must
  // not be taken for the peer's.
  if (peer.subject.IsSet() && m_inboxSubject.IsSet() &&
      peer.subject.ToString() == m_inboxSubject.ToString())
    return;
  // With no transfer running, a late message has no open file to act on, so it is dropped without
  // a report.
  if (m_state == FTP_INITIAL_STATE || !message) return;

  // Binary blocks are a message type of their own with the header inside, so they are handled
  // before the cast to the envelope.
  if (auto* data = dynamic_cast<BinaryData*>(message)) {
    if (data->m_cHeader.trnCode != kx_stream_ns::KX_FTP_REPLY) return;
    ReceiveBinaryBlock(*data, peer);
    Report(kx_stream_ns::KX_FTP_REPLY, data->m_cHeader.requestId, data->m_cHeader.exchange, data);
    return;
  }
  auto* envelope = dynamic_cast<Reply*>(message);
  if (!envelope) return;
  const Header& h = envelope->header;
  // An acceptor that sends takes only its own requester's messages. A KX_FTP_NEXT echoes the
  // block it answers, whose element count is a text line's length, and a KX_FTP_FAILED carries
  // no address: for these the request id alone counts.
  if (m_peerRequestId != -1 && m_peerAddress != 0xFFFFFFFFu && m_state == FTP_OUTBOUND &&
      (h.requestId != m_peerRequestId ||
       (h.trnCode != kx_stream_ns::KX_FTP_NEXT && h.trnCode != kx_stream_ns::KX_FTP_FAILED &&
        static_cast<uint32_t>(h.nElements) != m_peerAddress))) {
    LogUnexpectedFTPReply(h);
    // Copied out first, because the reset sets the peer's request id back to -1.
    const int32_t requestId = m_peerRequestId, exchange = m_exchange;
    ResetTransfer("FTP error from peer", FTP_REMOVE_TIMER);
    // The transfer failed: its owner ends its own transaction too.
    Report(kx_stream_ns::KX_FTP_FAILED, requestId, exchange, nullptr);
    return;
  }

  // Normally the owner is told the code that arrived; only an END whose file cannot be installed
  // is changed to a failure.
  int32_t reported = h.trnCode;
  switch (h.trnCode) {
    // The ACK tells a requester that the other side is ready. If this side sends, it starts now;
    // if it receives, the blocks come by themselves.
    case kx_stream_ns::KX_FTP_ACK:
      if (m_state == FTP_OUTBOUND) {
        StartOutbound(h, peer);
      } else {
        kx_log::GetDefaultLogger().Log(
            kx_log::kSeverityInfo, 10001002, "Starting inbound file transfer of %s from %s [%d]",
            Name(), Dotted(static_cast<uint32_t>(h.nElements)).c_str(), h.requestId);
      }
      break;
    case kx_stream_ns::KX_FTP_REPLY:
      ReceiveTextBlock(*envelope, peer);
      break;
    case kx_stream_ns::KX_FTP_NEXT:
      SendNextBlock(h, peer);
      break;
    case kx_stream_ns::KX_FTP_END:
      // The installation must precede the reset, which would unlink the temporary file and forget
      // both names. A sender has nothing to install and skips it.
      if (m_state == FTP_INBOUND && !InstallReceivedFile()) {
        // The completed file could not replace the target: a failure, not a success.
        const int error = errno;
        ResetTransfer(Format("Writing to file %s failed: %s", Name(), ErrorText(error).c_str()),
                      FTP_REMOVE_TIMER);
        reported = kx_stream_ns::KX_FTP_FAILED;
        break;
      }
      ResetTransfer(Format("Inbound file transfer of %s successfully completed", Name()),
                    FTP_REMOVE_TIMER);
      break;
    case kx_stream_ns::KX_FTP_FAILED:
      ResetTransfer(
          Format("File Transfer of %s aborted by other side (Error: %d)", Name(), h.trnNumber),
          FTP_REMOVE_TIMER);
      break;
    // The receiver has taken the whole file. END lets it replace its target, and the reset here
    // removes the copy that was sent; no answer to END is awaited.
    case kx_stream_ns::KX_FTP_ACCEPT: {
      Reply end = Answer(h, kx_stream_ns::KX_FTP_END);
      end.header.nElements = static_cast<int32_t>(m_localAddress);
      Send(peer, end, kLineEnd);
      ResetTransfer(Format("Outbound file transfer of %s successfully completed", Name()),
                    FTP_REMOVE_TIMER);
      break;
    }
    // All blocks are written, but the target is still untouched. The file stays temporary until
    // END, and if that does not come the timer's reset removes it.
    case kx_stream_ns::KX_FTP_COMPLETE: {
      Reply accept = Answer(h, kx_stream_ns::KX_FTP_ACCEPT);
      accept.header.nElements = static_cast<int32_t>(m_localAddress);
      Send(peer, accept, kLineAccept);
      break;
    }
    default:
      break;
  }
  // Reported last, after any reset, so the owner's callback finds the engine idle once a transfer
  // has ended.
  Report(reported, h.requestId, h.exchange, message);
}

// ---- The process-wide engine ----

int FTPInit(QELmSession* session) {
  // A null session is refused before Engine() is called, so it does not create the engine.
  if (!session) return kFtpInitFailed;
  return Engine().Init(*session);
}

// The free functions share one engine, so a second transfer started through them while one is
// running gets kFtpBusy.
int32_t FTPRequestTransfer(int direction, const QELmSubject& peer, Reply& request, const char* path,
                           FTPCompletionCallback callback, int32_t userValue, int mode) {
  return Engine().RequestTransfer(direction, peer, request, path, callback, userValue, mode);
}

int FTPAcceptTransfer(int direction, const QELmSubject& replySubject, const Header& header,
                      const char* path, FTPCompletionCallback callback, int32_t userValue,
                      int mode) {
  return Engine().AcceptTransfer(direction, replySubject, header, path, callback, userValue, mode);
}

void FTPRefuseRequest(const Header& header, const QELmSubject& replySubject, int code) {
  Engine().RefuseRequest(header, replySubject, code);
}

// Closes only the callback object; the engine and its session copy remain.
void FTPShutdown() { Engine().CloseCallback(); }

bool FTPIsIdle() { return Engine().IsIdle(); }

}  // namespace kx_core_ns
