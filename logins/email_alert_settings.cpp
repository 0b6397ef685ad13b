// The e-mail alert settings, their file and their exchange with peers.
#include "logins/email_alert_settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "logins/address_text.h"
#include "logins/login_environment.h"
#include "logins/login_service_lock.h"
#include "logins/regular_text_file.h"
#include "platform/atomic_file.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_core_ns {
namespace {

// Keeps the alert addresses, SMTP server and update count in one in-memory record, stores them as
// a small text file and exchanges them with peers as messages. A request to a peer is answered by
// a run of BEGIN, REPLY and END messages, which ELApplyEmailAlert takes one at a time: the first
// two change memory, and END sets the count and writes the file. Functions here take
// LoginServiceLock themselves and also call each other while holding it, so the lock must allow
// the same thread to enter again.
constexpr char kFileName[] = "KXEmailAlert.dat";
constexpr size_t kMaxPath = 511;
// Room for 351 characters and the terminator. The longest accepted address with its line end takes
// 320 + 2 = 322, so it arrives in one fgets call.
constexpr int kReadBuffer = 352;
constexpr char kCorrupt[] = "The email alert file was corrupt or had an unexpected format: ";

// The settings; only under LoginServiceLock.
struct Settings {
  // At -1, a message numbered 0 already passes the age check in ELApplyEmailAlert.
  int32_t updateCount = -1;
  // Raw s_addr value in network byte order; the file holds this same number in decimal, not a
  // dotted address.
  uint32_t smtpServer = 0;
  std::vector<std::string> addresses;
};
Settings g_settings;

kx_log::Logger& Log() { return kx_log::GetDefaultLogger(); }

// The file's path; empty without a data directory or when it is too long.
std::string FilePath() {
  // The file name is appended without a separator, so the directory must end with its own. The
  // name has 16 characters, which leaves 495 for the directory.
  const std::string directory = GetLoginEnvironment().GetDatfileDir();
  if (directory.empty()) return "";
  std::string path = directory + kFileName;
  return path.size() <= kMaxPath ? path : "";
}

bool HasControlCharacter(const std::string& text) {
  // The loop variable is unsigned because std::iscntrl is undefined for negative values, which a
  // plain char above 127 may give.
  for (unsigned char c : text)
    if (std::iscntrl(c)) return true;
  return false;
}

}  // namespace

int32_t GetEmailAlertUpdateCount() {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  return g_settings.updateCount;
}

int SetEmailAlertUpdateCount(int32_t count) {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  g_settings.updateCount = count;
  return 1;
}

// Changes memory only; the file keeps its old list until the next WriteEmailAlertFile.
int ClearEmailAlertAddresses() {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  g_settings.addresses.clear();
  return 1;
}

// Replaces the whole list rather than adding to it. A null message leaves the settings as they are
// and still returns 1. The update count is not touched here, since it belongs to the END message.
int SetEmailAlertAddresses(const EmailAlert* message) {
  if (message == nullptr) return 1;
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  g_settings.addresses.clear();
  for (const std::string& address : message->m_emailAlertAddrVec) {
    // A line break in an address would add lines of its own to the file.
    if (HasControlCharacter(address) || address.size() > kMaxEmailAlertAddressLength) {
      Log().Log(kx_log::kSeverityWarning, 10000955,
                "Refused an email alert address of %zu characters: control characters or longer "
                "than %zu",
                address.size(), kMaxEmailAlertAddressLength);
      // Only this address is dropped; the rest of the message still applies.
      continue;
    }
    g_settings.addresses.push_back(address);
  }
  g_settings.smtpServer = message->m_smtpServerIP.s_addr;
  return 1;
}

// Returns a copy made under the lock, so the caller can go through it while another thread changes
// the list.
std::vector<std::string> GetEmailAlertAddresses() {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  return g_settings.addresses;
}

uint32_t GetEmailAlertSmtpServer() {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  return g_settings.smtpServer;
}

// Builds the whole text first and then replaces the file in one step. The lines are a version 0,
// the update count, the server number followed by the letter l, and then one address a line. Count
// 7 and server 16777343 give "0", "7" and "16777343l".
int WriteEmailAlertFile() {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  const std::string path = FilePath();
  // Windows text lines, as the file has always had them.
  std::string text = "0\r\n" + std::to_string(g_settings.updateCount) + "\r\n" +
                     std::to_string(g_settings.smtpServer) + "l\r\n";
  for (const std::string& address : g_settings.addresses) text += address + "\r\n";
  // The same bound is given to the open in ReadEmailAlertFile, so a list too big to be read back
  // is not written.
  if (text.size() > kMaxEmailAlertFileBytes) {
    Log().Log(kx_log::kSeverityWarning, 10000948,
              "Email alert file not written: %zu bytes, more than the %zu it may hold", text.size(),
              kMaxEmailAlertFileBytes);
    return 0;
  }
  if (path.empty() || !kx_platform_ns::ReplaceFileAtomically(path, text)) {
    Log().Log(kx_log::kSeverityWarning, 10000948, "Could not open email alert file for writing");
    return 0;
  }
  Log().Log(kx_log::kSeverityInfo, 10000949, "Email Alert File successfully updated [%d]",
            g_settings.updateCount);
  return 1;
}

int ReadEmailAlertFile() {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  // Reset before the file is opened, so a missing or damaged file leaves count 0 and no old
  // addresses. The SMTP server keeps its former value until its own line is read.
  g_settings.updateCount = 0;
  g_settings.addresses.clear();
  const TextFile file = OpenRegularTextFile(FilePath(), kMaxEmailAlertFileBytes);
  if (!file) {
    Log().Log(kx_log::kSeverityWarning, 10000943, "Could not open email alert file for reading");
    return 0;
  }
  char line[kReadBuffer];
  auto next = [&] { return std::fgets(line, sizeof line, file.get()) != nullptr; };
  // The version line must be there, but its content is not compared with anything.
  if (!next()) {
    Log().Log(kx_log::kSeverityWarning, 10000944, "%sunreadable version number", kCorrupt);
    return 0;
  }
  if (!next()) {
    Log().Log(kx_log::kSeverityWarning, 10000945, "%sunreadable update count", kCorrupt);
    return 0;
  }
  g_settings.updateCount = static_cast<int32_t>(std::strtol(line, nullptr, 10));
  if (!next()) {
    Log().Log(kx_log::kSeverityWarning, 10000946, "%sunreadable SMTP server", kCorrupt);
    return 0;
  }
  // strtoul stops at the first character that is not a digit, which drops the letter l written
  // after the number.
  g_settings.smtpServer = static_cast<uint32_t>(std::strtoul(line, nullptr, 10));
  while (next()) {
    // Line end, blanks and controls at the end are not part of the address.
    size_t length = std::char_traits<char>::length(line);
    while (length > 1 && !std::isgraph(static_cast<unsigned char>(line[length - 1]))) --length;
    // Checked after trimming, so the line end does not count towards the 320. The addresses before
    // this line stay in the list.
    if (length > kMaxEmailAlertAddressLength) {
      Log().Log(kx_log::kSeverityWarning, 10000947,
                "%semail address too long; 320 characters is the maximum defined in the standard",
                kCorrupt);
      return 0;
    }
    // Trimming stops at one character, so an empty line ends up with length 1 and is skipped here,
    // as is a line with a single character.
    if (length < 2) continue;
    g_settings.addresses.emplace_back(line, length);
  }
  return 1;
}

int ELRequestEmailAlerts(kx_stream_ns::QELmSession session, const char* peerSubject,
                         kx_stream_ns::QELmSubject replySubject) {
  if (!session.IsInitialized() || peerSubject == nullptr || !replySubject.IsSet()) return 1;
  try {
    Header request;
    request.trnCode = kx_stream_ns::KX_ALERT_REQUEST;
    // The request id carries this server's address; ELHandleEmailAlertRequest logs it and puts it
    // into m_ownIP of its answer.
    request.requestId = static_cast<int32_t>(GetLoginEnvironment().GetLocalAddress());
    request.trnNumber = GetEmailAlertUpdateCount();
    kx_stream_ns::QELmSender sender = session.CreateSender(peerSubject);
    sender.SendWithReply(replySubject, request);
  } catch (const kx_stream_ns::KXMException& e) {
    Log().Log(kx_log::kSeverityError, 10000958, "ELRequestEmailAlerts: %s", e.GetMessage().c_str());
  } catch (const std::exception& e) {
    Log().Log(kx_log::kSeverityError, 10000957, "ELRequestEmailAlerts: %s", e.what());
  }
  return 1;
}

int ELHandleEmailAlertRequest(kx_stream_ns::QELmSession session, const Header* request,
                              const char* subject, kx_stream_ns::QELmSubject replySubject) {
  // Without a reply subject (new settings announced to the administration clients) the end
  // message names none.
  if (!session.IsInitialized() || subject == nullptr || request == nullptr) return 1;
  // Held across all three sends, so that BEGIN, REPLY and END describe the same settings and carry
  // the same count.
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  const int32_t count = g_settings.updateCount;
  Log().Log(kx_log::kSeverityInfo, 10000959, "Sending email alert addresses (%d) to %s (%d)", count,
            AddressText(static_cast<uint32_t>(request->requestId)).c_str(), request->trnNumber);
  try {
    EmailAlert alert;
    alert.m_ownIP.s_addr = static_cast<uint32_t>(request->requestId);
    kx_stream_ns::QELmSender sender = session.CreateSender(subject);
    alert.trnNumber = count;
    alert.trnCode = kx_stream_ns::KX_ALERT_BEGIN;
    sender.Send(alert);
    // Filled in only after BEGIN has gone. The same object then serves for END, which therefore
    // carries the addresses too, though ELApplyEmailAlert takes only the count from an END.
    alert.m_emailAlertAddrVec = g_settings.addresses;
    alert.m_smtpServerIP.s_addr = g_settings.smtpServer;
    alert.trnCode = kx_stream_ns::KX_ALERT_REPLY;
    sender.Send(alert);
    alert.trnCode = kx_stream_ns::KX_ALERT_END;
    if (replySubject.IsSet())
      sender.SendWithReply(replySubject, alert);
    else
      sender.Send(alert);
  } catch (const kx_stream_ns::KXMException& e) {
    Log().Log(kx_log::kSeverityError, 10000961, "ELHandleEmailAlertRequest: %s",
              e.GetMessage().c_str());
  } catch (const std::exception& e) {
    Log().Log(kx_log::kSeverityError, 10000960, "ELHandleEmailAlertRequest: %s", e.what());
  }
  return 1;
}

bool ELApplyEmailAlert(const EmailAlert& message) {
  kx_coreutils_ns::CriticalSectionLock lock(LoginServiceLock());
  // An equal number passes. With a local count of 5, a message numbered 4 is ignored while 5 and 7
  // are applied. The count rises only at END, so the BEGIN and REPLY of version 7 are both still
  // compared with 5.
  if (message.trnNumber < g_settings.updateCount) return false;
  switch (message.trnCode) {
    case kx_stream_ns::KX_ALERT_BEGIN:
      ClearEmailAlertAddresses();
      return true;
    case kx_stream_ns::KX_ALERT_REPLY:
      SetEmailAlertAddresses(&message);
      return true;
    case kx_stream_ns::KX_ALERT_END:
      // The count must be set before the write, which puts the current count into the file.
      SetEmailAlertUpdateCount(message.trnNumber);
      WriteEmailAlertFile();
      return true;
    default:
      return false;
  }
}

}  // namespace kx_core_ns
