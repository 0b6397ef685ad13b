// The configuration-file exchange between peers.
#include "transfer/config_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <vector>

#include "config/cofrax_api.h"
#include "config/cofrax_files.h"
#include "config/exchange_ids.h"
#include "config/shared_helpers.h"
#include "config/xml_help.h"
#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/kx_critical_section.h"
#include "core/sys/sys_file.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"
#include "transfer/kxftp_ex.h"
#include "transfer/queued_transfer_request.h"

namespace kx_core_ns {

namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_log::GetDefaultLogger;
using kx_stream_ns::QELmSession;

// The environment in use unless SetConfigExchangeEnvironment() has put another in its place.
class SystemEnvironment : public ConfigExchangeEnvironment {
 public:
  int64_t NowSeconds() override { return static_cast<int64_t>(std::time(nullptr)); }
  // Converted to network byte order, the form in which addresses travel in the headers and are
  // compared and printed here.
  uint32_t LocalAddress() override { return htonl(kx_coreutils_ns::GetLocalIPAddress(false)); }
};

// The process-wide file-transfer engine, started on the remote session.
class EngineFileTransfer : public ConfigFileTransfer {
 public:
  int32_t Init(QELmSession& session) override {
    // Stored before the engine starts, because Subject() needs the service for each transfer. The
    // release store pairs with the acquire load there, as transfers may be started from other
    // threads.
    m_service.store(session.GetService(), std::memory_order_release);
    return FTPInit(&session);
  }
  int32_t SendFile(const std::string& to, Reply& request, const std::string& path) override {
    return FTPRequestTransfer(kFtpSend, Subject(to), request, path.c_str(), Completion, 0,
                              kFtpBinary);
  }
  int32_t ReceiveFile(const std::string& from, const Header& header,
                      const std::string& path) override {
    return FTPAcceptTransfer(kFtpReceive, Subject(from), header, path.c_str(), Completion, 0,
                             kFtpBinary);
  }
  int32_t RefuseFile(const std::string& from, const Header& header) override {
    // No path is given, since a refused file is not stored.
    return FTPAcceptTransfer(kFtpRefuse, Subject(from), header, nullptr, Completion, 0, kFtpBinary);
  }
  void ProcessQueue() override { FTPProcessQueue(); }

 private:
  kx_stream_ns::QELmSubject Subject(const std::string& text) const {
    return kx_stream_ns::QELmSubject(m_service.load(std::memory_order_acquire), text);
  }
  // Fits the engine's callback signature to ECTransferCallback, whose last parameter is an
  // intptr_t.
  static void Completion(int32_t code, int32_t requestId, int32_t exchange,
                         kx_stream_ns::Streamable* message, int32_t user) {
    ECTransferCallback(code, requestId, exchange, message, user);
  }
  std::atomic<uint16_t> m_service{0};
};

SystemEnvironment g_systemEnvironment;
EngineFileTransfer g_engineFileTransfer;
// Null means the default object above. The pointers are not owned, so a replacement must outlive
// its use here.
std::atomic<ConfigExchangeEnvironment*> g_environment{nullptr};
std::atomic<ConfigFileTransfer*> g_transfer{nullptr};

// An own request to a peer, which makes that peer's update acceptable for a while.
struct OutstandingRequest {
  uint32_t peer = 0;  // network byte order
  int64_t sentAt = 0;
};

// The module's sessions and the record of its own request. The lock has to admit the thread that
// already holds it: ECTransferCallback takes it, then ECInstallReceivedConfigFile, and then
// ECBroadcastConfigUpdate, all on one thread.
struct ExchangeState {
  kx_coreutils_ns::KXCriticalSection lock{3000};
  std::optional<QELmSession> local;
  std::optional<QELmSession> remote;
  int64_t nextRequest = 0;
  std::optional<OutstandingRequest> outstanding;
};

ExchangeState& State() {
  // Built on first use, so it does not depend on the order in which static objects of other files
  // are initialized.
  static ExchangeState state;
  return state;
}

std::string DottedNetworkOrder(uint32_t networkOrder) {
  in_addr address{};
  address.s_addr = networkOrder;
  // Zeroed, so the result would be an empty string if the conversion failed.
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

void LogError(uint32_t id, const std::string& text) {
  // The text goes through "%s", so a percent sign in it, perhaps from a peer's subject, is not
  // read as a format.
  GetDefaultLogger().Log(kx_log::kSeverityError, id, "%s", text.c_str());
}

// The revision a parsed configuration file holds; -1 when it holds none that reads as a number.
int32_t RevisionOf(const kx_xmlhelp_ns::ElementTree& tree) {
  using kx_xmlhelp_ns::ElementWalker;
  // A default-constructed walker stands for "not found" and also marks the end of the range given
  // to ReadConfigValues.
  const ElementWalker at = FindFirstElement(ElementWalker(tree), "config-values");
  std::vector<BriskoNS::LoadedValue> values;
  if (at == ElementWalker() ||
      !BriskoNS::ReadConfigValues(ElementWalker::Subtree(at), ElementWalker(), values))
    return -1;
  for (const BriskoNS::LoadedValue& v : values) {
    // The first value with this name decides; later duplicates are not looked at.
    if (v.name != BriskoNS::kRevisionCountKey) continue;
    try {
      size_t used = 0;
      const int revision = std::stoi(v.text, &used);
      // The whole text has to be the number: "12" gives 12, while "12x" gives -1 because only 2 of
      // its 3 characters were used. Negative numbers give -1 too, and empty or too large text
      // makes stoi throw, with the same result.
      return used == v.text.size() && revision >= 0 ? revision : -1;
    } catch (const std::exception&) {
      return -1;
    }
  }
  return -1;
}

// The address of the side that sent a transfer's last message (its header's nElements).
std::optional<uint32_t> SenderOf(const kx_stream_ns::Streamable* message) {
  // A null message or one of another type fails both casts and gives no sender, which the caller
  // treats as a refusal.
  if (const auto* reply = dynamic_cast<const Reply*>(message))
    return static_cast<uint32_t>(reply->header.nElements);
  if (const auto* header = dynamic_cast<const Header*>(message))
    return static_cast<uint32_t>(header->nElements);
  return std::nullopt;
}

// Installs the received temporary file when it came from the peer that was asked. Runs under
// the module lock.
void InstallReceivedFile(ExchangeState& state, const kx_stream_ns::Streamable* message) {
  const std::optional<OutstandingRequest> asked = state.outstanding;
  // Cleared before any check, so a request permits one installation attempt at most, even when
  // that attempt is refused or fails. A further file needs a new request.
  state.outstanding.reset();
  const std::optional<uint32_t> sender = SenderOf(message);
  // Both addresses are in network byte order and are compared as they are.
  if (!asked || !sender || *sender != asked->peer) {
    LogError(10001227, "Refused Cofrax file from " +
                           (sender ? DottedNetworkOrder(*sender) : "an unknown peer") +
                           "; it was not requested from that peer.");
    return;
  }
  (void)ECInstallReceivedConfigFile();
}

}  // namespace

bool ECInstallReceivedConfigFile() {
  // Held from the check of the temporary file to the broadcasts, so that no other holder of the
  // lock acts on a half-finished installation. On the way from ECTransferCallback this thread
  // holds it already.
  CriticalSectionLock hold(State().lock, true);
  const std::string temporary = ECGetConfigFilePath(true);
  const std::string target = ECGetConfigFilePath(false);
  // The first attempt and up to 5 more, 333 ms apart.
  if (BriskoNS::OpenWithRetry(temporary, nullptr) != kx_xmlhelp_ns::RegularFileStatus::kRead) {
    LogError(10001224, "Could not open temporary Cofrax file.");
    return false;
  }
  // Stays -1 when the file holds no usable revision, which the comparison below always refuses.
  int32_t revision = -1;
  try {
    // The configuration store's own loader, with its limits on entity expansion, depth and size.
    auto helper = kx_xmlhelp_ns::XMLHelp::Create("xerces-c");
    helper->LoadFile(temporary);
    revision = RevisionOf(helper->Parse(kx_xmlhelp_ns::kValidateAlways));
  } catch (const kx_xmlhelp_ns::XMLHelp::Ex& e) {
    // The installed file has not been touched at this point, so a file that does not parse changes
    // nothing.
    GetDefaultLogger().Log(kx_log::kSeverityError, 10001226,
                           "Updated Cofrax file failed. XMLHelp exception: %s", e.what());
    return false;
  }
  const int32_t local = ECGetUpdateCounter();
  // Only a strictly higher revision passes: with 7 installed, 8 is accepted and 7 refused. When
  // the local revision cannot be read it counts as -1, so a file with revision 0 or more is
  // accepted, while one without a revision is still refused.
  if (revision <= local) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10001228,
                           "Received Cofrax file revision %d is not above the local revision %d; "
                           "not installed.",
                           revision, local);
    return false;
  }
  // The backup is made while the target is still the old file; without it the update stops here.
  if (!kx_coreutils_ns::SysFileCopy(target, target + ".bak", false)) {
    LogError(10001229, "Could not keep a backup of the Cofrax file; update not installed.");
    return false;
  }
  // A rename replaces the target in one step: there is always a configuration file.
  if (!kx_coreutils_ns::SysFileMove(temporary, target, false)) {
    LogError(10001225, "Could not move temporary updated Cofrax file.");
    return false;
  }
  (void)ReloadExchangeIds();
  // Announced only after the new file is in place and the exchange ids are reloaded, so that a
  // listener reading the file on this message finds the new one. A failed broadcast is logged but
  // does not undo the installation or change the result.
  ECBroadcastConfigUpdate(kConfigGuiSubject);
  ECBroadcastConfigUpdate(kConfigClientSubject);
  return true;
}

ConfigExchangeEnvironment& GetConfigExchangeEnvironment() {
  // Loaded once into a local, so that a concurrent change to null cannot come between the test and
  // the use.
  ConfigExchangeEnvironment* environment = g_environment.load(std::memory_order_acquire);
  return environment ? *environment : g_systemEnvironment;
}

void SetConfigExchangeEnvironment(ConfigExchangeEnvironment* environment) {
  // Null brings the system environment back.
  g_environment.store(environment, std::memory_order_release);
}

ConfigFileTransfer& GetConfigFileTransfer() {
  ConfigFileTransfer* transfer = g_transfer.load(std::memory_order_acquire);
  return transfer ? *transfer : g_engineFileTransfer;
}

void SetConfigFileTransfer(ConfigFileTransfer* transfer) {
  // Null brings the process-wide engine back.
  g_transfer.store(transfer, std::memory_order_release);
}

bool ECInit(QELmSession* local, QELmSession* remote) {
  ExchangeState& state = State();
  CriticalSectionLock hold(state.lock, true);
  // Sessions from an earlier call are dropped first, so after a failed call no old session is used
  // by mistake.
  state.local.reset();
  state.remote.reset();
  kx_log::Logger& log = kx_log::GetMainLog();
  if (!local && !remote) {
    log.Log(kx_log::kSeverityError, 10001212,
            "Exchange Config initialization failed since local and remote session is invalid.");
    return false;
  }
  // An invalid local session makes the result false but does not stop the remote side from being
  // set up. Either pointer may be null, though not both.
  bool result = true;
  if (local && !local->IsInitialized()) {
    log.Log(kx_log::kSeverityError, 10001213,
            "Exchange Config initialization failed; invalid local session.");
    result = false;
  } else if (local) {
    state.local.emplace(*local);
  }
  if (!remote) return result;
  if (!remote->IsInitialized()) {
    log.Log(kx_log::kSeverityError, 10001214,
            "Exchange Config initialization failed; invalid remote session.");
    return false;
  }
  state.remote.emplace(*remote);
  // The transfer gets the session held in the module's state, not the caller's, so it does not
  // depend on how long the caller keeps its own.
  if (GetConfigFileTransfer().Init(*state.remote) == -1) {
    log.Log(kx_log::kSeverityError, 10001215,
            "Exchange Config initialization failed; FTP startup failed.");
    return false;
  }
  return result;
}

int32_t ECGetUpdateCounter() {
  BriskoNS::CofraxApi api;
  int32_t revision = -1;
  if (!api.GetInt(BriskoNS::kRevisionCountKey, revision, BriskoNS::kSourceBest)) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10001216, "ECGetUpdateCounter failed.");
    // Lies below every revision a file can validly hold, so callers can compare it without a
    // special case.
    return -1;
  }
  return revision;
}

bool ECRequestConfigFile(const std::string& peerSubject, const kx_stream_ns::QELmSubject& reply,
                         uint32_t peerAddress, int32_t peerRevision) {
  ExchangeState& state = State();
  CriticalSectionLock hold(state.lock, true);
  if (!state.remote) {
    LogError(10001217, "Failed to request file; remote session in Exchange Config is invalid.");
    return false;
  }
  ConfigExchangeEnvironment& environment = GetConfigExchangeEnvironment();
  const int64_t now = environment.NowSeconds();
  // Returns true although nothing is sent: a recent request counts as good enough. After a request
  // at time 100 the next one goes out at 100 + kConfigRequestIntervalSeconds + 1 at the earliest.
  // The time starts at 0, so the first call passes.
  if (now <= state.nextRequest) return true;
  // Set before sending, so that a failed attempt also has to wait out the interval and a broken
  // connection is not tried on each call.
  state.nextRequest = now + kConfigRequestIntervalSeconds;
  try {
    Header request;
    request.trnCode = kx_stream_ns::KX_LOAD_EXCHCFG;
    // Carries this host's address. The peer copies it into nElements of its update, where
    // ECHandleConfigFileUpdate compares it with the local address again.
    request.requestId = static_cast<int32_t>(environment.LocalAddress());
    GetDefaultLogger().Log(kx_log::kSeverityInfo, 10001218,
                           "Requesting Cofrax file %d from Velmserver %s ( replacing %d ).",
                           peerRevision, DottedNetworkOrder(peerAddress).c_str(),
                           ECGetUpdateCounter());
    auto sender = state.remote->CreateSender(peerSubject);
    sender.SendWithReply(reply, request);
    // Recorded only once the send has not thrown. The lock is still held, so a fast answer on
    // another thread cannot reach the check in ECHandleConfigFileUpdate before the record is
    // there.
    state.outstanding = OutstandingRequest{peerAddress, now};
    return true;
  } catch (const kx_stream_ns::KXMException& e) {
    LogError(10001219, "Failed to request Cofrax file. KXM Exception: " + e.GetMessage());
  }
  return false;
}

int32_t ECHandleConfigFileRequest(const Header& header, const std::string& replySubject) {
  if (!State().remote) {
    LogError(10001220,
             "Failed to handle file request; remote session in Exchange Config is invalid.");
    return -2;
  }
  // The field holds the requester's address in network byte order, not a counter.
  const uint32_t requester = static_cast<uint32_t>(header.requestId);
  GetDefaultLogger().Log(kx_log::kSeverityInfo, 10001221,
                         "Handling request for Cofrax file ( Revision %d ) from %s",
                         ECGetUpdateCounter(), DottedNetworkOrder(requester).c_str());
  Reply update;
  update.header.trnCode = kx_stream_ns::KX_UPDATE_EXCHCFG;
  // Sent back unchanged, so that the requester recognises the update as the answer to its own
  // request.
  update.header.nElements = static_cast<int32_t>(requester);
  return GetConfigFileTransfer().SendFile(replySubject, update, ECGetConfigFilePath(false));
}

int32_t ECHandleConfigFileUpdate(const Header& header, const std::string& replySubject) {
  ExchangeState& state = State();
  CriticalSectionLock hold(state.lock, true);
  ConfigExchangeEnvironment& environment = GetConfigExchangeEnvironment();
  // Three things must hold: a request is recorded, it is no older than kConfigRequestValidSeconds
  // (the last second still counts), and the update names this host's address. The record is kept
  // here, because InstallReceivedFile still needs the peer's address when the transfer ends.
  const bool requested =
      state.outstanding &&
      environment.NowSeconds() - state.outstanding->sentAt <= kConfigRequestValidSeconds &&
      static_cast<uint32_t>(header.nElements) == environment.LocalAddress();
  if (!requested) {
    // The subject comes from the other side, so its control bytes are escaped before they reach
    // the log.
    LogError(10001230, "Refused Cofrax file update from " +
                           kx_log::EscapeControlBytes(replySubject) +
                           "; no request for it is outstanding.");
    // Answered at once, so that the sender's engine is free for its other requests.
    (void)GetConfigFileTransfer().RefuseFile(replySubject, header);
    return -10;
  }
  // Written to the temporary path only. The file in use changes later, when KX_FTP_END reaches
  // ECTransferCallback and the checks there pass.
  return GetConfigFileTransfer().ReceiveFile(replySubject, header, ECGetConfigFilePath(true));
}

void ECTransferCallback(int32_t code, int32_t, int32_t, kx_stream_ns::Streamable* message,
                        intptr_t) {
  ExchangeState& state = State();
  CriticalSectionLock hold(state.lock, true);
  switch (code) {
    case kx_stream_ns::KX_REQUEST_TIMEOUT:
    case kx_stream_ns::KX_FTP_FAILED:
    case kx_stream_ns::KX_FTP_ACCEPT:
      // Lets the engine go on with its queued requests. Nothing is installed, and an outstanding
      // request stays recorded, so it can still be answered while it is valid.
      GetConfigFileTransfer().ProcessQueue();
      break;
    case kx_stream_ns::KX_FTP_END:
      InstallReceivedFile(state, message);
      break;
    default:
      break;
  }
}

bool ECBroadcastConfigUpdate(const char* subject) {
  ExchangeState& state = State();
  CriticalSectionLock hold(state.lock, true);
  // A null or empty subject is refused with the same message as a missing local session.
  if (!state.local || !subject || !*subject) {
    LogError(10001222,
             "Failed to broadcast file update; local session in Exchange Config is invalid.");
    return false;
  }
  try {
    Header update;
    update.trnCode = kx_stream_ns::KX_EXCHCFG_UPDATED;
    auto sender = state.local->CreateSender(subject);
    sender.Send(update);
    return true;
  } catch (const kx_stream_ns::KXMException& e) {
    // The exception ends here, so a failed broadcast cannot break off the installation that called
    // it.
    LogError(10001223,
             std::string("KXM exception when trying to broadcast file update on subject ") +
                 subject + ": " + e.GetMessage());
  }
  return false;
}

std::string ECGetConfigFilePath(bool temporary) {
  BriskoNS::CofraxApi api;
  // The suffix keeps the temporary file in the directory of the real one, and so normally on the
  // same file system, which a rename in one step needs. There is one such name, so a newly
  // received file takes the place of an earlier one.
  return api.GetFilePath() + (temporary ? "_tmp" : "");
}

}  // namespace kx_core_ns
