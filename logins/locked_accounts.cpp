// The locked-account table, its file and its exchange with peers.
#include "logins/locked_accounts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "logins/address_text.h"
#include "logins/login_environment.h"
#include "logins/login_service_lock.h"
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

void ParseLine(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::vector<std::string> tokens = SplitAtBlanks(line);
  // A line written for an exchange without a name has an empty second field (two blanks).
  const size_t firstBlank = line.find(' ');
  if (tokens.size() == 6 && firstBlank != std::string::npos && firstBlank + 1 < line.size() &&
      line[firstBlank + 1] == ' ') {
    tokens.insert(tokens.begin() + 1, std::string());
  }
  if (tokens.size() != 7) return;
  const int32_t exchange = std::atoi(tokens[0].c_str());
  const std::string member = IdentifierToken(tokens[2], 11);
  const std::string group = IdentifierToken(tokens[3], 3);
  const std::string trader = IdentifierToken(tokens[4], 11);
  const auto address = static_cast<uint32_t>(std::strtol(tokens[5].c_str(), nullptr, 10));
  LockedAccount* entry = nullptr;
  if (FindLockedAccount(exchange, member.c_str(), group.c_str(), trader.c_str(), address, true,
                        entry)) {
    entry->count = kLockOutCount;
  }
}

Header HeaderOf(const BlindCarrierMessage& message) { return message.header; }

}  // namespace

LockedAccountTable& GetLockedAccountTable() {
  static auto* table = new LockedAccountTable();
  return *table;
}

bool FindLockedAccount(int32_t exchange, const char* member, const char* group, const char* trader,
                       uint32_t address, bool create, LockedAccount*& entry) {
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
  if (list == table.end()) list = table.emplace(exchange, std::list<LockedAccount>()).first;
  LockedAccount fresh;
  CopyField(fresh.member, member);
  CopyField(fresh.group, group);
  CopyField(fresh.trader, trader);
  fresh.address = address;
  entry = &list->second.emplace_back(fresh);
  return true;
}

bool LockAccount(int32_t exchange, const char* member, const char* group, const char* trader,
                 uint32_t address) {
  CriticalSectionLock lock(LoginServiceLock());
  LockedAccount* entry = nullptr;
  if (!FindLockedAccount(exchange, member, group, trader, address, true, entry)) return false;
  entry->count = kLockOutCount;
  return true;
}

std::string LockedAccountsFilePath() {
  const std::string dir = GetLoginEnvironment().GetDatfileDir();
  if (dir.empty()) return {};
  const std::string path = dir + kLockedAccountsFileName;
  return path.size() <= 511 ? path : std::string();
}

int WriteLockedAccountsFile() {
  std::string content;
  for (const auto& [exchange, accounts] : GetLockedAccountTable()) {
    for (const LockedAccount& account : accounts) {
      if (account.count < kLockOutCount) continue;
      char line[256];
      std::snprintf(line, sizeof line, "%d %s %s; %s; %s; %d %s\r\n", exchange,
                    GetExchangeName(exchange), account.member, account.group, account.trader,
                    static_cast<int32_t>(account.address), AddressText(account.address).c_str());
      content += line;
    }
  }
  const std::string path = LockedAccountsFilePath();
  if (path.empty() || !kx_platform_ns::ReplaceFileAtomically(path, content)) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000996,
                           "Could not open account file for writing");
    return 0;
  }
  return 1;
}

int ReadLockedAccountsFile() {
  const std::string path = LockedAccountsFilePath();
  std::unique_ptr<FILE, int (*)(FILE*)> file(path.empty() ? nullptr : std::fopen(path.c_str(), "r"),
                                             &std::fclose);
  if (!file) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000995,
                           "Could not open account file for reading");
    return 0;
  }
  // Lines of up to 1023 characters; a longer one is taken in pieces.
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) ParseLine(buffer);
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
      LockedAccount* entry = nullptr;
      if (FindLockedAccount(record.iExchange, record.szMemberId, record.szGroupId,
                            record.szTraderId, address, true, entry)) {
        entry->count = kLockOutCount;
      }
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
