// The locked-account table, its file and its exchange with peers.
#include "logins/locked_accounts.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "logins/address_text.h"
#include "logins/login_environment.h"
#include "logins/login_service_lock.h"
#include "logins/regular_text_file.h"
#include "messages/server/account.h"
#include "platform/atomic_file.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_log::GetDefaultLogger;

template <size_t N>
void CopyField(char (&field)[N], const char* text) {
  const size_t length = text != nullptr ? ::strnlen(text, N - 1) : 0;
  if (length > 0) std::memcpy(field, text, length);
  std::memset(field + length, 0, N - length);
}

template <size_t N>
bool SameField(const char (&field)[N], const char* text) {
  // Texts compare as far as the field holds them, as they were stored.
  return std::strncmp(field, text != nullptr ? text : "", N - 1) == 0;
}

// Whether the stored part of a field can stand in a line of the file: a blank or a control
// character would split or end the line, a ';' end the field.
template <size_t N>
bool FitsAccountsFile(const char* text) {
  if (text == nullptr) return true;
  for (size_t i = 0; i < N - 1 && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F || c == ';') return false;
  }
  return true;
}

bool AccountFitsFile(const char* member, const char* group, const char* trader) {
  return FitsAccountsFile<sizeof LockedAccount::member>(member) &&
         FitsAccountsFile<sizeof LockedAccount::group>(group) &&
         FitsAccountsFile<sizeof LockedAccount::trader>(trader);
}

// Refusals, under LoginServiceLock. A peer or a client can cause any number of them: the first
// ten are logged, then one in a thousand, each with the count so far. The identity itself is
// not logged, as it may hold control characters.
uint64_t g_refusedAccounts = 0;

void RefuseAccount(int32_t exchange, const std::string& reason) {
  const uint64_t refused = ++g_refusedAccounts;
  if (refused > 10 && refused % 1000 != 0) return;
  GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000979,
                         "Refused a locked account of exchange %d: %s (%llu refused)", exchange,
                         reason.c_str(), static_cast<unsigned long long>(refused));
}

uint64_t g_nextAge = 0;

// The oldest entry of some kind, to give way to a new one.
struct Oldest {
  std::list<LockedAccount>* list = nullptr;
  std::list<LockedAccount>::iterator at;
  void Take(std::list<LockedAccount>& accounts, std::list<LockedAccount>::iterator candidate) {
    if (list == nullptr || candidate->age < at->age) {
      list = &accounts;
      at = candidate;
    }
  }
  bool Drop() {
    if (list == nullptr) return false;
    list->erase(at);
    return true;
  }
};

bool IsPeerLockOut(const LockedAccount& account) {
  return account.source == AccountSource::kPeer && account.count >= kLockOutCount;
}

// Makes room for a new entry from `source`: a peer's lock-out past its share takes the place of
// the oldest one; in a full table the oldest entry that is not locked out gives way, else the
// oldest peer's lock-out. With nothing of that kind a failed login counted here is stored past
// the bound, up to kMaxStoredLockedAccounts; there it takes the place of the oldest entry of all,
// as a protection is never switched off by a full table. A line of the file is stored up to
// kMaxStoredLockedAccounts. False when nothing may give way.
bool MakeRoom(LockedAccountTable& table, AccountSource source) {
  size_t entries = 0;
  for (const auto& [exchange, accounts] : table) entries += accounts.size();
  // The file's lines are this server's own: stored up to the bound, none giving way (a start's
  // read scans nothing).
  if (source == AccountSource::kFile) return entries < kMaxStoredLockedAccounts;
  if (source == AccountSource::kCounted && entries < kMaxLockedAccounts) return true;
  size_t peerLockOuts = 0;
  Oldest unlocked, peer, any;
  for (auto& [exchange, accounts] : table) {
    for (auto at = accounts.begin(); at != accounts.end(); ++at) {
      any.Take(accounts, at);
      if (at->count < kLockOutCount) {
        unlocked.Take(accounts, at);
      } else if (IsPeerLockOut(*at)) {
        ++peerLockOuts;
        peer.Take(accounts, at);
      }
    }
  }
  if (source == AccountSource::kPeer && peerLockOuts >= kMaxPeerLockedAccounts) return peer.Drop();
  if (entries < kMaxLockedAccounts || unlocked.Drop() || peer.Drop()) return true;
  if (source == AccountSource::kPeer) return false;
  return entries < kMaxStoredLockedAccounts || any.Drop();
}

// The file's lines as fields: the locked-out accounts in file order, and the names of their
// exchanges.
struct LockedLine {
  int32_t exchange = 0;
  char member[12] = {};
  char group[4] = {};
  char trader[12] = {};
  uint32_t address = 0;
  bool operator==(const LockedLine&) const = default;
};
struct LockedLines {
  std::vector<LockedLine> lines;
  std::vector<std::pair<int32_t, std::string>> names;
  bool operator==(const LockedLines&) const = default;
};

LockedLines LockedLinesOf(const LockedAccountTable& table) {
  LockedLines out;
  for (const auto& [exchange, accounts] : table) {
    const size_t before = out.lines.size();
    for (const LockedAccount& account : accounts) {
      if (account.count < kLockOutCount) continue;
      LockedLine& line = out.lines.emplace_back();
      line.exchange = exchange;
      std::memcpy(line.member, account.member, sizeof line.member);
      std::memcpy(line.group, account.group, sizeof line.group);
      std::memcpy(line.trader, account.trader, sizeof line.trader);
      line.address = account.address;
    }
    if (out.lines.size() != before) out.names.emplace_back(exchange, GetExchangeName(exchange));
  }
  return out;
}

// What the file last written holds, so that a save that would write the same lines again (a
// repeated or refused lock-out) leaves it as it is. Compared with the file's identity, size and
// time too, so that a file changed or removed since is written again.
struct WrittenAccountsFile {
  std::string path;
  LockedLines lines;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
};
WrittenAccountsFile g_writtenAccounts;

bool SameFileAsWritten(const std::string& path, const LockedLines& lines) {
  const WrittenAccountsFile& w = g_writtenAccounts;
  struct stat st {};
  return !w.path.empty() && w.path == path && w.lines == lines && ::stat(path.c_str(), &st) == 0 &&
         st.st_dev == w.device && st.st_ino == w.inode && st.st_size == w.size &&
         st.st_mtim.tv_sec == w.modified.tv_sec && st.st_mtim.tv_nsec == w.modified.tv_nsec;
}

void RememberWrittenFile(const std::string& path, LockedLines lines) {
  WrittenAccountsFile& w = g_writtenAccounts;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    w = WrittenAccountsFile();
    return;
  }
  w.path = path;
  w.lines = std::move(lines);
  w.device = st.st_dev;
  w.inode = st.st_ino;
  w.size = st.st_size;
  w.modified = st.st_mtim;
}

// A field of at most `limit` characters, cut at its first ';'.
std::string IdentifierToken(const std::string& token, size_t limit) {
  std::string value = token.substr(0, limit);
  return value.substr(0, value.find(';'));
}

std::vector<std::string> SplitAtBlanks(const std::string& line) {
  std::vector<std::string> tokens;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    const size_t end = line.find(' ', start);
    tokens.push_back(
        line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    at = end == std::string::npos ? line.size() : end;
  }
  return tokens;
}

// Takes one line of the file; false when the line cannot be used (blank lines are not counted).
bool ParseLine(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::vector<std::string> tokens = SplitAtBlanks(line);
  if (tokens.empty()) return true;
  // A line written for an exchange without a name has an empty second field (two blanks).
  const size_t firstBlank = line.find(' ');
  if (tokens.size() == 6 && firstBlank != std::string::npos && firstBlank + 1 < line.size() &&
      line[firstBlank + 1] == ' ') {
    tokens.insert(tokens.begin() + 1, std::string());
  }
  if (tokens.size() != 7) return false;
  const int32_t exchange = std::atoi(tokens[0].c_str());
  const std::string member = IdentifierToken(tokens[2], 11);
  const std::string group = IdentifierToken(tokens[3], 3);
  const std::string trader = IdentifierToken(tokens[4], 11);
  const auto address = static_cast<uint32_t>(std::strtol(tokens[5].c_str(), nullptr, 10));
  LockedAccount* entry = nullptr;
  if (!FindLockedAccount(exchange, member.c_str(), group.c_str(), trader.c_str(), address, true,
                         entry, AccountSource::kFile)) {
    return false;
  }
  entry->count = kLockOutCount;
  return true;
}

// A peer's lock-out of an account; the caller holds LoginServiceLock.
bool LockFromPeer(int32_t exchange, const char* member, const char* group, const char* trader,
                  uint32_t address) {
  if (!IsValidAccountIdentity(member, group, trader)) {
    RefuseAccount(exchange, "unusable identity");
    return false;
  }
  LockedAccount* entry = nullptr;
  if (!FindLockedAccount(exchange, member, group, trader, address, true, entry,
                         AccountSource::kPeer)) {
    return false;
  }
  // A count of this server's that a peer completes is the peer's lock-out.
  if (entry->count < kLockOutCount) entry->source = AccountSource::kPeer;
  entry->count = kLockOutCount;
  return true;
}

// Writes the file on a thread of its own, kLockedAccountsSaveDelayMs after the previous write at
// the earliest, so that a burst of peer lock-outs costs a few writes and none of them holds up
// the receive loop.
class DeferredSave {
 public:
  void Schedule() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pending = true;
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    m_wake.notify_all();
  }
  // Returns once no write is under way and none is pending.
  void Flush() {
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_wake.wait(lock, [this] { return !m_writing; });
      if (!m_pending) return;
      m_pending = false;
    }
    SaveLockedAccounts();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      m_wake.wait(lock, [this] { return m_pending; });
      // Later changes of the burst join this write.
      m_wake.wait_until(lock, m_lastWrite + std::chrono::milliseconds(kLockedAccountsSaveDelayMs),
                        [this] { return !m_pending; });
      if (!m_pending) continue;  // flushed meanwhile
      m_pending = false;
      m_writing = true;
      lock.unlock();
      SaveLockedAccounts();
      lock.lock();
      m_writing = false;
      m_lastWrite = std::chrono::steady_clock::now();
      m_wake.notify_all();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_pending = false;
  bool m_writing = false;
  std::chrono::steady_clock::time_point m_lastWrite;
  std::thread m_thread;
};

// Never destroyed: its thread waits on it until the process ends.
DeferredSave& TheDeferredSave() {
  static auto* save = new DeferredSave();
  return *save;
}

Header HeaderOf(const BlindCarrierMessage& message) { return message.header; }

}  // namespace

LockedAccountTable& GetLockedAccountTable() {
  static auto* table = new LockedAccountTable();
  return *table;
}

bool IsValidAccountIdentity(const char* member, const char* group, const char* trader) {
  const auto empty = [](const char* text) { return text == nullptr || text[0] == '\0'; };
  return !(empty(member) && empty(group) && empty(trader)) &&
         AccountFitsFile(member, group, trader);
}

uint64_t RefusedLockedAccounts() {
  CriticalSectionLock lock(LoginServiceLock());
  return g_refusedAccounts;
}

bool FindLockedAccount(int32_t exchange, const char* member, const char* group, const char* trader,
                       uint32_t address, bool create, LockedAccount*& entry, AccountSource source) {
  entry = nullptr;
  LockedAccountTable& table = GetLockedAccountTable();
  auto list = table.find(exchange);
  if (list != table.end()) {
    for (LockedAccount& account : list->second) {
      if (account.address == address && SameField(account.member, member) &&
          SameField(account.group, group) && SameField(account.trader, trader)) {
        entry = &account;
        return true;
      }
    }
  }
  if (!create) return false;
  if (!AccountFitsFile(member, group, trader)) {
    RefuseAccount(exchange, "unusable identity");
    return false;
  }
  if (!MakeRoom(table, source)) {
    RefuseAccount(exchange, "the table holds " + std::to_string(kMaxLockedAccounts) +
                                " accounts, none of which may give way");
    return false;
  }
  if (list == table.end()) list = table.emplace(exchange, std::list<LockedAccount>()).first;
  LockedAccount fresh;
  CopyField(fresh.member, member);
  CopyField(fresh.group, group);
  CopyField(fresh.trader, trader);
  fresh.address = address;
  fresh.source = source;
  fresh.age = g_nextAge++;
  entry = &list->second.emplace_back(fresh);
  return true;
}

bool LockAccount(int32_t exchange, const char* member, const char* group, const char* trader,
                 uint32_t address) {
  CriticalSectionLock lock(LoginServiceLock());
  return LockFromPeer(exchange, member, group, trader, address);
}

std::string LockedAccountsFilePath() {
  const std::string dir = GetLoginEnvironment().GetDatfileDir();
  if (dir.empty()) return {};
  const std::string path = dir + kLockedAccountsFileName;
  return path.size() <= 511 ? path : std::string();
}

int WriteLockedAccountsFile() {
  const std::string path = LockedAccountsFilePath();
  LockedLines lines = LockedLinesOf(GetLockedAccountTable());
  if (!path.empty() && SameFileAsWritten(path, lines)) return 1;
  std::string content;
  size_t name = 0;
  for (const LockedLine& line : lines.lines) {
    while (lines.names[name].first != line.exchange) ++name;
    char text[kMaxLockedAccountLineBytes];
    std::snprintf(text, sizeof text, "%d %s %s; %s; %s; %d %s\r\n", line.exchange,
                  lines.names[name].second.c_str(), line.member, line.group, line.trader,
                  static_cast<int32_t>(line.address), AddressText(line.address).c_str());
    content += text;
  }
  // Never a file that the next start would refuse to read.
  if (content.size() > kMaxLockedAccountsFileBytes) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000996,
                           "Could not open account file for writing");
    return 0;
  }
  if (path.empty() || !kx_platform_ns::ReplaceFileAtomically(path, content)) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000996,
                           "Could not open account file for writing");
    return 0;
  }
  RememberWrittenFile(path, std::move(lines));
  return 1;
}

int ReadLockedAccountsFile() {
  const TextFile file = OpenRegularTextFile(LockedAccountsFilePath(), kMaxLockedAccountsFileBytes);
  if (!file) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000995,
                           "Could not open account file for reading");
    return 0;
  }
  // Lines of up to 1023 characters; a longer one is taken in pieces.
  char buffer[1024];
  unsigned skipped = 0;
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    if (!ParseLine(buffer)) ++skipped;
  }
  if (skipped > 0) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000980,
                           "Skipped %u unusable lines of the account file", skipped);
  }
  return 1;
}

int SaveLockedAccounts() {
  CriticalSectionLock lock(LoginServiceLock());
  return WriteLockedAccountsFile();
}

int LoadLockedAccounts() {
  CriticalSectionLock lock(LoginServiceLock());
  return ReadLockedAccountsFile();
}

void ScheduleLockedAccountsSave() { TheDeferredSave().Schedule(); }

void FlushLockedAccountsSave() { TheDeferredSave().Flush(); }

int ELRequestAccounts(kx_stream_ns::QELmSession session, int32_t exchange, const char* peerSubject,
                      kx_stream_ns::QELmSubject replySubject) {
  if (!session.IsInitialized() || peerSubject == nullptr || !replySubject.IsSet()) return 0;
  try {
    Header request;
    request.trnCode = kx_stream_ns::KX_ACCOUNT_REQUEST;
    request.exchange = exchange;
    request.requestId = static_cast<int32_t>(GetLoginEnvironment().GetLocalAddress());
    kx_stream_ns::QELmSender sender = session.CreateSender(peerSubject);
    sender.SendWithReply(replySubject, request);
  } catch (const std::exception& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000950, "ELRequestAccounts: %s", e.what());
  } catch (const kx_stream_ns::KXMException& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000951, "ELRequestAccounts: %s",
                           e.GetMessage().c_str());
  }
  return 1;
}

int ELHandleAccountRequest(kx_stream_ns::QELmSession session, const Header* request,
                           const char* replySubject) {
  if (!session.IsInitialized() || request == nullptr || replySubject == nullptr) return 1;
  CriticalSectionLock lock(LoginServiceLock());
  try {
    GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000952,
                           "Sending locked out accounts. Exch:%s IP:%s",
                           GetExchangeName(request->exchange),
                           AddressText(static_cast<uint32_t>(request->requestId)).c_str());
    kx_stream_ns::QELmSender sender =
        session.CreateSender(kx_stream_ns::QELmSubject(session.GetService(), replySubject));
    Reply frame;
    frame.header.trnCode = kx_stream_ns::KX_ACCOUNT_BEGIN;
    frame.header.exchange = request->exchange;
    sender.Send(frame);

    const LockedAccountTable& table = GetLockedAccountTable();
    if (auto list = table.find(request->exchange); list != table.end()) {
      SAR_Account accounts(static_cast<uint32_t>(list->second.size()));
      Account* records = accounts.GetArray();
      int32_t filled = 0;
      for (const LockedAccount& entry : list->second) {
        if (entry.count < kLockOutCount) continue;
        Account& record = records[filled++];
        record.iExchange = request->exchange;
        CopyField(record.szMemberId, entry.member);
        CopyField(record.szGroupId, entry.group);
        CopyField(record.szTraderId, entry.trader);
        record.iIPAddr = static_cast<int32_t>(entry.address);
      }
      Reply list_reply(&accounts);
      list_reply.header.trnCode = kx_stream_ns::KX_ACCOUNT_REPLY;
      list_reply.header.nElements = filled;
      list_reply.header.exchange = request->exchange;
      sender.Send(list_reply);
    }

    frame.header.trnCode = kx_stream_ns::KX_ACCOUNT_END;
    frame.header.connectionId = static_cast<int32_t>(GetLoginEnvironment().GetLocalAddress());
    sender.Send(frame);
  } catch (const std::exception& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000953, "ELHandleAccountRequest: %s",
                           e.what());
  } catch (const kx_stream_ns::KXMException& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000954, "ELHandleAccountRequest: %s",
                           e.GetMessage().c_str());
  }
  return 1;
}

int ApplyAccountMessage(const BlindCarrierMessage* message) {
  if (message == nullptr) return 1;
  const auto* carried = dynamic_cast<const SAR_Account*>(message->PayloadOrNull());
  if (carried == nullptr) return 1;
  SAR_Account accounts(*carried);
  const Header header = HeaderOf(*message);
  CriticalSectionLock lock(LoginServiceLock());
  const uint32_t count =
      header.nElements < 0 ? 0u
                           : std::min(static_cast<uint32_t>(header.nElements), accounts.GetSize());
  const Account* records = count > 0 ? accounts.GetArray() : nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const Account& record = records[i];
    const auto address = static_cast<uint32_t>(record.iIPAddr);
    if (header.trnCode == kx_stream_ns::KX_ACCOUNT_REPLY) {
      LockFromPeer(record.iExchange, record.szMemberId, record.szGroupId, record.szTraderId,
                   address);
    } else if (header.trnCode == kx_stream_ns::KX_ACCOUNT_UNLOCK) {
      auto list = GetLockedAccountTable().find(record.iExchange);
      if (list == GetLockedAccountTable().end()) continue;
      LockedAccount* entry = nullptr;
      if (!FindLockedAccount(record.iExchange, record.szMemberId, record.szGroupId,
                             record.szTraderId, address, false, entry)) {
        continue;
      }
      list->second.remove_if([entry](const LockedAccount& a) { return &a == entry; });
    }
  }
  if (header.trnCode == kx_stream_ns::KX_ACCOUNT_UNLOCK) WriteLockedAccountsFile();
  return 1;
}

}  // namespace kx_core_ns
