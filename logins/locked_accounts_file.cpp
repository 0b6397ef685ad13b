// The locked-accounts file: written whole by an atomic replace, never larger than the next start
// reads, and read back only up to that bound (a larger file is kept aside whole), its lock-outs
// entering the known space after the places where accounts logged in, which follow them in the
// file in lines that a reader taking only seven-field lines skips.
#include <sys/stat.h>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "logins/address_text.h"
#include "logins/locked_accounts.h"
#include "logins/login_environment.h"
#include "logins/regular_text_file.h"
#include "platform/atomic_file.h"

namespace kx_core_ns {
namespace {

using kx_log::GetDefaultLogger;

// The file's lines as fields: the locked-out accounts in file order, the names of their
// exchanges, and the places where accounts logged in.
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
  std::vector<LockedAccountTable::LoggedInPlace> loggedIn;
  bool operator==(const LockedLines&) const = default;
};

LockedLines LockedLinesOf(const LockedAccountTable& table) {
  LockedLines out;
  for (const auto& [exchange, accounts] : table) {
    const size_t before = out.lines.size();
    for (const LockedAccount& account : accounts) {
      // Only lock-outs of accounts known here: the file's lines are read back as known.
      if (account.count < kLockOutCount || account.space != AccountSpace::kKnown) continue;
      LockedLine& line = out.lines.emplace_back();
      line.exchange = exchange;
      std::memcpy(line.member, account.member, sizeof line.member);
      std::memcpy(line.group, account.group, sizeof line.group);
      std::memcpy(line.trader, account.trader, sizeof line.trader);
      line.address = account.address;
    }
    if (out.lines.size() != before) out.names.emplace_back(exchange, GetExchangeName(exchange));
  }
  out.loggedIn = table.LoggedInPlaces();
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

// A whole decimal number of the type, or nothing.
template <typename T>
std::optional<T> Decimal(const std::string& text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The line's fields; a blank line has none.
std::vector<std::string> LineTokens(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::vector<std::string> tokens = SplitAtBlanks(line);
  // A line written for an exchange without a name has an empty second field (two blanks).
  const size_t firstBlank = line.find(' ');
  if (tokens.size() == 6 && firstBlank != std::string::npos && firstBlank + 1 < line.size() &&
      line[firstBlank + 1] == ' ') {
    tokens.insert(tokens.begin() + 1, std::string());
  }
  return tokens;
}

bool IsLoggedInLine(const std::vector<std::string>& tokens) {
  return !tokens.empty() && tokens[0] == kLoggedInLineTag;
}

// A place where an account logged in: the tag, the exchange, the account name (member, group and
// trader joined, as a login names it: 1 to 25 characters a field may hold) and the dotted
// address; false when the line is not one.
bool ParseLoggedInLine(const std::vector<std::string>& tokens) {
  if (tokens.size() != 4) return false;
  const std::optional<int32_t> exchange = Decimal<int32_t>(tokens[1]);
  const std::string& account = tokens[2];
  in_addr address{};
  if (!exchange || account.empty() || account.size() > 25 ||
      ::inet_pton(AF_INET, tokens[3].c_str(), &address) != 1) {
    return false;
  }
  for (const char c : account) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == ';') return false;
  }
  GetLockedAccountTable().AddLoggedIn(*exchange, account, address.s_addr);
  return true;
}

// Takes one lock-out line of the file; false when the line cannot be used.
bool ParseLockOutLine(const std::vector<std::string>& tokens) {
  if (tokens.size() != 7) return false;
  const int32_t exchange = std::atoi(tokens[0].c_str());
  const std::string member = IdentifierToken(tokens[2], 11);
  const std::string group = IdentifierToken(tokens[3], 3);
  const std::string trader = IdentifierToken(tokens[4], 11);
  const auto address = static_cast<uint32_t>(std::strtol(tokens[5].c_str(), nullptr, 10));
  // The file holds only lock-outs of accounts known here: they stay known.
  LockedAccount* entry = nullptr;
  if (!FindLockedAccount(exchange, member.c_str(), group.c_str(), trader.c_str(), address, true,
                         entry, AccountSpace::kKnown)) {
    return false;
  }
  entry->count = kLockOutCount;
  return true;
}

// The longest place line: the tag, the lowest exchange, a 25-character account name, the longest
// dotted address and the line end, with the terminating zero.
static_assert(sizeof "logged-in -2147483648 " - 1 + 25 + sizeof " 255.255.255.255\r\n" <=
              kMaxLoggedInLineBytes);

}  // namespace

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
  for (const LockedAccountTable::LoggedInPlace& place : lines.loggedIn) {
    char text[kMaxLoggedInLineBytes];
    std::snprintf(text, sizeof text, "%s %d %s %s\r\n", kLoggedInLineTag, place.exchange,
                  place.account.c_str(), AddressText(place.address).c_str());
    content += text;
  }
  // Never a file that the next start would refuse to read.
  if (content.size() > kMaxLockedAccountsFileBytes || path.empty() ||
      !kx_platform_ns::ReplaceFileAtomically(path, content)) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000996,
                           "Could not open account file for writing");
    return 0;
  }
  RememberWrittenFile(path, std::move(lines));
  return 1;
}

namespace {

// The whole of an account file read only in part, kept as kUnreadLockedAccountsFileName with one
// line of the log naming it.
void KeepUnreadFileAside(const std::string& path) {
  const std::string aside = GetLoginEnvironment().GetDatfileDir() + kUnreadLockedAccountsFileName;
  std::error_code error;
  std::filesystem::remove(aside, error);
  std::filesystem::create_hard_link(path, aside, error);
  // Where no link can be made the file itself moves aside: a copy of it would be unbounded.
  if (error) std::filesystem::rename(path, aside, error);
  if (!error) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000982,
                           "%s is larger than %zu bytes: its lines up to there are read, and "
                           "the file is kept whole as %s",
                           path.c_str(), kMaxLockedAccountsFileBytes, aside.c_str());
  } else {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000982,
                           "%s is larger than %zu bytes: its lines up to there are read; "
                           "keeping the file whole as %s failed: %s",
                           path.c_str(), kMaxLockedAccountsFileBytes, aside.c_str(),
                           error.message().c_str());
  }
}

}  // namespace

int ReadLockedAccountsFile() {
  const std::string path = LockedAccountsFilePath();
  // Opened at any size: a larger file is read up to the bound and kept aside whole.
  const TextFile file = OpenRegularTextFile(path, std::numeric_limits<size_t>::max());
  if (!file) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000995,
                           "Could not open account file for reading");
    return 0;
  }
  // Read in pieces up to one byte past the bound, so that a small file costs no buffer of the
  // bound's size (some 12 MB, filled before each read).
  std::string content;
  char piece[16384];
  for (size_t got = 1; got > 0 && content.size() <= kMaxLockedAccountsFileBytes;) {
    got = std::fread(piece, 1,
                     std::min(sizeof piece, kMaxLockedAccountsFileBytes + 1 - content.size()),
                     file.get());
    content.append(piece, got);
  }
  if (content.size() > kMaxLockedAccountsFileBytes) {
    // Only whole lines within the bound; the file stays whole under another name, since the
    // next save replaces it with what the table holds.
    content.resize(kMaxLockedAccountsFileBytes);
    content.resize(content.rfind('\n') == std::string::npos ? 0 : content.rfind('\n') + 1);
    KeepUnreadFileAside(path);
  }
  // Lines of up to 1023 characters; a longer one is taken in pieces. The places where accounts
  // logged in are taken first, so that the lock-outs at those places find the known space's
  // reserve; such a line is taken only with its line end, as one cut short could name another
  // address. The lock-out lines are found again in the second pass: a damaged file's many fields
  // are never all held at once.
  unsigned skipped = 0;
  for (const bool loggedInPass : {true, false}) {
    for (size_t at = 0; at < content.size();) {
      size_t end = content.find('\n', at);
      end = end == std::string::npos ? content.size() : end + 1;
      end = std::min(end, at + 1023);
      const std::vector<std::string> tokens = LineTokens(content.substr(at, end - at));
      if (!tokens.empty() && IsLoggedInLine(tokens) == loggedInPass) {
        const bool used = loggedInPass ? content[end - 1] == '\n' && ParseLoggedInLine(tokens)
                                       : ParseLockOutLine(tokens);
        if (!used) ++skipped;
      }
      at = end;
    }
  }
  if (skipped > 0) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000980,
                           "Skipped %u unusable lines of the account file", skipped);
  }
  return 1;
}

}  // namespace kx_core_ns
