// The traders list file, its dated copy and the load of the trader table.
#include "risk/traders_list_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "platform/atomic_file.h"
#include "risk/risk_audit.h"
#include "risk/risk_environment.h"
#include "risk/trader_change.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_key.h"
#include "risk/trader_table.h"
#include "risk/trader_table_state.h"

namespace kx_deprecated_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;

kx_log::Logger& TradersListLog() { return kx_log::GetDefaultLogger(); }

constexpr const char* kInvalidAccount = "INVALID_ACCOUNT";
// The sizes of a trader's three identifiers.
constexpr size_t kMemberChars = 11, kGroupChars = 3, kTraderChars = 11;

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string ListFileName() { return "KXTraders_" + GetRiskEnvironment().GetEnvironmentName(); }

// A number of the file's head; the end of the file or text that is no number raise, as a token
// read does, so that a cut file never passes for a whole one.
int32_t ReadNumber(std::istream& in) {
  int32_t value = 0;
  if (!(in >> value)) throw std::runtime_error(in.eof() ? "Unexpected eof" : "Bad number");
  return value;
}

template <size_t N>
void CopyCut(char (&field)[N], const std::string& token, size_t keep) {
  std::memset(field, 0, N);
  std::memcpy(field, token.data(), std::min({token.size(), keep, N - 1}));
}

// The trader's risk file is missing or empty: its account is marked and the counter set to 1,
// so that the peers' higher counters bring the data back.
void MarkUnreadable(LCTraderInfo& trader, const std::string& riskPath) {
  struct stat st {};
  const bool exists = !riskPath.empty() && ::stat(riskPath.c_str(), &st) == 0;
  if (exists && st.st_size > 0) return;
  if (!exists)
    TradersListLog().Log(
        kx_log::kSeverityError, 10000880,
        "%s does not exist, update counter will be set to 1 to force a velmserv resync",
        riskPath.c_str());
  else
    TradersListLog().Log(
        kx_log::kSeverityError, 10000879,
        "%s has a length of zero, update counter will be set to 1 to force a velmserv resync",
        riskPath.c_str());
  trader.szBofAccount = kInvalidAccount;
  TLSetUpdateCounter(1);
}

// One trader's line: exactly three fields of at most 11, 3 and 11 characters, each ended by a ';'
// (the last one may end the line instead), nothing after them but blanks. False for any other
// line: a longer field cut to its size would name another trader than the line.
bool ReadTraderLine(const std::string& line, LCTraderInfo& trader) {
  std::istringstream in(line + '\n');
  std::string member, group, id;
  try {
    TLReadToken(in, member);
    TLReadToken(in, group);
    TLReadToken(in, id);
  } catch (const std::runtime_error&) {
    return false;
  }
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get())
    if (!IsBlank(c)) return false;
  if (member.size() > kMemberChars || group.size() > kGroupChars || id.size() > kTraderChars)
    return false;
  CopyCut(trader.szMember, member, kMemberChars);
  CopyCut(trader.szGroup, group, kGroupChars);
  CopyCut(trader.szTrader, id, kTraderChars);
  return true;
}

// The next line of the list that is not blank, as one trader's line: false for a damaged one.
// Throws at the end of the input.
bool ReadNextTraderLine(std::istream& in, LCTraderInfo& trader) {
  std::string line;
  do {
    if (!std::getline(in, line)) throw std::runtime_error("Unexpected eof");
  } while (std::all_of(line.begin(), line.end(), IsBlank));
  return ReadTraderLine(line, trader);
}

void SortStartingPositions(const std::string& key) {
  CriticalSectionLock lock(TLGetTraderTableLock());
  TraderDB* entry = TLFindTrader(key.c_str());
  if (entry == nullptr) return;
  std::stable_sort(entry->pstStartingPositions.begin(), entry->pstStartingPositions.end(),
                   [](const LCSodPositionDb& a, const LCSodPositionDb& b) {
                     return a.stPosition.srs < b.stPosition.srs;
                   });
}

}  // namespace

std::string TLTradersFilePath() {
  const std::string dir = GetRiskEnvironment().GetDatfileDir();
  if (dir.empty()) return "";
  return dir + ListFileName() + ".dat";
}

int TLReadToken(std::istream& in, std::string& token) {
  token.clear();
  std::streambuf* buf = in.rdbuf();
  using Traits = std::char_traits<char>;
  const auto eof = [&]() -> int {
    in.setstate(std::ios::eofbit);
    throw std::runtime_error("Unexpected eof");
  };
  int c = buf != nullptr ? buf->sbumpc() : Traits::eof();
  while (c != Traits::eof() && IsBlank(c)) c = buf->sbumpc();
  for (;;) {
    if (c == Traits::eof()) eof();
    if (c == ';') return 1;
    if (IsBlank(c)) return 1;
    if (token.size() < kTraderKeySize - 1) token.push_back(static_cast<char>(c));
    c = buf->sbumpc();
  }
}

int TLWriteTradersFile() {
  const auto failed = [] {
    TradersListLog().Log(kx_log::kSeverityError, 10000876,
                         "Could not open trader file for writing");
    return 0;
  };
  const std::string path = TLTradersFilePath();
  if (path.empty()) return failed();
  kx_platform_ns::AtomicFileReplacement file(path);
  if (!file.IsOpen()) return failed();
  TLEncodeTradersFile(file.Stream());
  if (!file.Commit()) return failed();
  return 1;
}

void TLEncodeTradersFile(std::ostream& out) {
  CriticalSectionLock lock(TLGetTraderTableLock());
  out << kTradersFileVersion << '\n' << TLGetUpdateCounter() << '\n' << TLGetTraderCount() << '\n';
  for (const TraderDB& entry : detail::Table().entries) {
    if (entry.iDeleteFlag == -1) continue;
    const LCTraderInfo& trader = entry.stTrader;
    out << FieldText(trader.szMember) << "; " << FieldText(trader.szGroup) << "; "
        << FieldText(trader.szTrader) << "; \n";
  }
}

void TLBackupTradersFile() {
  const std::string path = TLTradersFilePath();
  std::string content;
  const int read = path.empty() ? 0 : TLReadDataFile(path, content);
  if (read == 0) {
    TradersListLog().Log(kx_log::kSeverityInfo, 10000907,
                         "%s does not exist, no backup will be made", path.c_str());
    return;
  }
  const kx_coreutils_ns::KXDate date = GetRiskEnvironment().GetProcessDate();
  char dated[16] = {};
  std::snprintf(dated, sizeof dated, "_%04d-%02d-%02d", date.m_year, date.m_month, date.m_day);
  const std::string copy = GetRiskEnvironment().GetDatfileDir() + ListFileName() + dated + ".dat";
  if (read < 0 || !kx_platform_ns::ReplaceFileAtomically(copy, content))
    TradersListLog().Log(kx_log::kSeverityInfo, 10000908, "Could not create a copy of %s",
                         path.c_str());
}

int TLReadTradersFile(int verbose) {
  const std::string path = TLTradersFilePath();
  if (path.empty()) return 0;
  std::string text;
  const int read = TLReadDataFile(path, text);
  if (read < 0) return 0;
  if (read == 0) {
    TradersListLog().Log(kx_log::kSeverityError, 10000874,
                         "Could not open trader limit file for reading (%s).", path.c_str());
    return 0;
  }
  std::istringstream in(std::move(text));
  int32_t version = 0;
  if (!(in >> version)) version = 0;
  if (version != kTradersFileVersion) {
    TradersListLog().Log(kx_log::kSeverityError, 10000877,
                         "%shas version %d expected %d. Aborting loading of traders", path.c_str(),
                         version, kTradersFileVersion);
    return 0;
  }
  int refused = 0;
  // A damaged line may have held a trader: the peers' data is taken again.
  const auto logRefused = [&] {
    if (refused == 0) return;
    TradersListLog().Log(kx_log::kSeverityError, 10000917,
                         "%d damaged lines of %s refused, update counter will be set to 1 to force "
                         "a velmserv resync",
                         refused, path.c_str());
    TLSetUpdateCounter(1);
  };
  try {
    TLSetUpdateCounter(ReadNumber(in));
    const int32_t count = ReadNumber(in);
    if (verbose != 0)
      GetRiskLimitsLog().Log(kx_log::kSeverityInfo, 0, "Reading %d traders from %s", count,
                             path.c_str());
    for (int32_t i = 0; i < count; ++i) {
      LCTraderInfo trader;
      if (!ReadNextTraderLine(in, trader)) {
        ++refused;
        continue;
      }
      // The key names files: identifiers that cannot name one never reach the table.
      if (!TLIsValidTraderIdentity(trader)) {
        TLLogInvalidTraderRecord(trader);
        continue;
      }
      const std::string key = TLMakeTraderKey(trader);
      MarkUnreadable(trader, TLCommittedRiskFilePath(key.c_str()));
      if (verbose != 0)
        GetRiskLimitsLog().Log(kx_log::kSeverityInfo, 0, "Trader %s added from %s", key.c_str(),
                               path.c_str());
      TLAddTrader(&trader);
    }
  } catch (const std::exception& e) {
    TradersListLog().Log(
        kx_log::kSeverityError, 10000878,
        "Exception while reading %s, %s, update counter will be set to 1 to force a velmserv "
        "resync",
        path.c_str(), e.what());
    TLSetUpdateCounter(1);
    logRefused();
    return 0;
  }
  logRefused();
  return 1;
}

bool TLCheckTradersListText(const std::string& text, int32_t& counter,
                            std::vector<std::string>& keys, std::string& reason) {
  std::istringstream in(text);
  int32_t version = 0;
  if (!(in >> version) || version != kTradersFileVersion) {
    reason = "the traders list has version " + std::to_string(version);
    return false;
  }
  keys.clear();
  try {
    counter = ReadNumber(in);
    const int32_t count = ReadNumber(in);
    for (int32_t i = 0; i < count; ++i) {
      LCTraderInfo trader;
      // A damaged line would make the load ask for the peers' data again.
      if (!ReadNextTraderLine(in, trader)) {
        reason = "the traders list has a damaged line";
        return false;
      }
      // The load skips what cannot name a trader.
      if (TLIsValidTraderIdentity(trader)) keys.push_back(TLMakeTraderKey(trader));
    }
  } catch (const std::exception& e) {
    reason = std::string("the traders list is cut: ") + e.what();
    return false;
  }
  return true;
}

int TLLoadTraderDatabase(TLProductLimitFilter filter, int verbose) {
  TLSettleInterruptedChanges();
  TLReadTradersFile(verbose);
  size_t slots = 0;
  {
    CriticalSectionLock lock(TLGetTraderTableLock());
    slots = detail::Table().entries.size();
  }
  // Slots that the risk files add (a file naming another trader) are not visited.
  for (size_t slot = 0; slot < slots; ++slot) {
    std::string key;
    {
      CriticalSectionLock lock(TLGetTraderTableLock());
      const TraderDB& entry = detail::Table().entries[slot];
      if (entry.iDeleteFlag == -1) continue;
      key = FieldText(entry.szTrader);
    }
    if (TLReadTraderLimitFileChecked(key.c_str(), filter, verbose) != 1) continue;
    TLSetTraderModified(key.c_str(), 0);
    TLSortProductLimits(key.c_str());
    SortStartingPositions(key);
  }
  return 1;
}

}  // namespace kx_deprecated_core_ns
