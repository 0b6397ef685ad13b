// The risk audit log: the day's file, its period headers, entries and dump lines; and the
// risk-limits trace logger.
#include "risk/risk_audit.h"

#include <arpa/inet.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/aenum_types.h"
#include "config/exchange_ids.h"
#include "core/log/escaped_text.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/environment.h"
#include "platform/regular_file.h"
#include "risk/lc_exch_trader_db.h"
#include "risk/lc_product_limit_db.h"
#include "risk/lc_sod_position_db.h"
#include "risk/risk_environment.h"
#include "risk/trader_db.h"
#include "risk/trader_key.h"
#include "risk/trader_table.h"

namespace kx_deprecated_core_ns {

using kx_coreutils_ns::CriticalSectionLock;

namespace {

// Keeps at most one audit file open for the process and appends risk changes to it as text
// entries. An opening call leaves its stream in g_auditFile, headed by a line and a rule; entries
// and notes follow until the closing call. Text reaches the stream through WriteRaw, which does
// nothing while no file is open, and failures reported by the stream end in ReportWriteFailure.
// Opening and closing take the trader-table lock and then g_auditLock; entries and notes take only
// the second. The trace logger at the end shares none of this state.
constexpr uint32_t kAuditLogId = 10000881;

struct KindText {
  int32_t kind;
  const char* text;
};

// Sorted by kind for the binary search.
constexpr std::array<KindText, 14> kKindTexts{{
    {kAuditAddedTrader, "Added Trader:"},
    {kAuditModifiedTrader, "Modified Trader:"},
    {kAuditDeletedTrader, "Deleted Trader:"},
    {kAuditAddedExchTrader, "Added Exchange Trader for:"},
    {kAuditModifiedExchTrader, "Modified Exchange Trader for:"},
    {kAuditDeletedExchTrader, "Deleted Exchange Trader for:"},
    {kAuditAddedProduct, "Added Product for:"},
    {kAuditModifiedProduct, "Modified Product for:"},
    {kAuditDeletedProduct, "Deleted Product for:"},
    {kAuditAddedSodPosition, "Added SOD Position for:"},
    {kAuditModifiedSodPosition, "Modified SOD Position for:"},
    {kAuditDeletedSodPosition, "Deleted SOD Position for:"},
    {kAuditSetCreditLimit, "Set Credit Limits for:"},
    {kAuditModifiedCreditLimit, "Modified Credit Limits for:"},
}};

// Held while one entry is written, so that entries never interleave.
const kx_coreutils_ns::KXExtendedCriticalSection g_auditLock(3000);

// The open audit file (null outside a period), and whether a write of this period failed
// (logged once per period).
std::FILE* g_auditFile = nullptr;
// Also tells TLWriteAuditEntry that the file may end in a torn line, so it stays set until the
// next file is opened.
bool g_writeFailed = false;

void ReportWriteFailure(int error) {
  if (g_writeFailed) return;
  g_writeFailed = true;
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, kAuditLogId,
                                 "Could not write audit log: %s", std::strerror(error));
}

// The stream buffers, so a full disk may show up only in Flush or CloseFile rather than here.
void WriteRaw(const std::string& out) {
  if (g_auditFile == nullptr) return;
  if (std::fwrite(out.data(), 1, out.size(), g_auditFile) != out.size()) ReportWriteFailure(errno);
}

// Appends text with each line feed stored as CR LF, the file's line ends.
void WriteText(const std::string& text) {
  // "a\n" is stored as the three bytes a, CR, LF. Text passed in should hold bare line feeds,
  // since a CR already before one would be doubled. The 8 spare bytes only save a reallocation for
  // short texts.
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  WriteRaw(out);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up the list it is given, so it works on a copy and the second pass
  // still has the arguments.
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The size includes the terminator, which lands on the string's own closing null; without the +
  // 1 the last character would be cut. A negative length, a formatting error, gives an empty
  // string.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

void Flush() {
  if (g_auditFile != nullptr && std::fflush(g_auditFile) != 0) ReportWriteFailure(errno);
}

// 78 characters in two halves of 39, a line feed and an empty line.
void WriteRule(char c) {
  const std::string half(39, c);
  WriteText(half + half + "\n\n");
}

std::string Dotted(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return "0.0.0.0";
  return text;
}

std::string DateText(const kx_coreutils_ns::KXDate& date) { return date.ToString('.'); }
std::string TimeText(const kx_coreutils_ns::KXTime& time) { return time.ToString(':'); }

// Received text as the audit file shows it: control bytes escaped, so no entry forges a line.
std::string Text(std::string_view view) { return kx_log::EscapeControlBytes(view); }

std::string ProductTypeName(int32_t type) { return kx_core_ns::AEnum_ProdIDs(type).ToString(); }

// The file's last byte; a line feed for an empty file or one that cannot be read.
char LastByte(std::FILE* file) {
  // Looks at the file itself and not at the stream's buffer, so pending output is not seen. pread
  // leaves the file offset where it was.
  struct stat st {};
  char last = '\n';
  if (::fstat(fileno(file), &st) == 0 && st.st_size > 0 &&
      ::pread(fileno(file), &last, 1, st.st_size - 1) != 1)
    last = '\n';
  return last;
}

// An entry torn by a full disk leaves the file without its line end (or with half of it): what
// follows starts on a line of its own all the same. Bytes of the failed write that the stream
// still holds are dropped first, so that they cannot land after the new line end.
void StartOnFreshLine() {
  // The stream must be open here. After the purge, a file ending in CR gets just the missing LF,
  // one ending in LF gets nothing, and one ending in, say, "Grp:G1" gets a full CR LF.
  __fpurge(g_auditFile);
  std::clearerr(g_auditFile);
  const char last = LastByte(g_auditFile);
  if (last == '\r')
    WriteRaw("\n");
  else if (last != '\n')
    WriteText("\n");
}

// A day's new file is written under a temporary name until its first header is in, so that a
// run killed in between leaves no empty audit file (a start removes the temporary one).
std::string g_newFileTemp;
// Both names are empty except between OpenAuditFile creating a file and PutNewFileInPlace renaming
// it, a span that lies within one hold of g_auditLock.
std::string g_newFilePath;

// An existing audit file opened for appending (and reading its last byte); a FIFO or device in
// its place is refused with a line naming it, instead of blocking or taking the entries.
std::FILE* AppendToAuditFile(const std::string& path, bool readable) {
  bool notRegular = false;
  std::FILE* file = kx_platform_ns::OpenRegularFileForAppend(path, readable, &notRegular);
  if (notRegular) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, kAuditLogId,
                                   "Refused %s: not a regular file", path.c_str());
  }
  return file;
}

std::FILE* OpenAuditFile(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so even a dangling link counts as existing. Errors other than
  // a missing name also take the append path, whose result decides whether the audit opens.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return AppendToAuditFile(path, true);
  std::string temp = path + ".tmpXXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return AppendToAuditFile(path, true);
  // mkstemp creates the file for its owner alone; the mode is widened so that others can read the
  // audit. The stream is readable as well because LastByte reads through its descriptor.
  std::FILE* file = ::fchmod(fd, 0644) == 0 ? ::fdopen(fd, "a+b") : nullptr;
  // Until fdopen succeeds the descriptor is still ours to close; afterwards fclose does it.
  if (file == nullptr) {
    ::close(fd);
    ::unlink(temp.c_str());
    return AppendToAuditFile(path, true);
  }
  g_newFileTemp = temp;
  g_newFilePath = path;
  return file;
}

// Gives the new file its name once the header is written (and on disk).
void PutNewFileInPlace() {
  if (g_newFileTemp.empty()) return;
  // The caller flushes first, as fsync covers only what has left the stream's buffer. Syncing
  // before the rename keeps a crash from leaving the final name on a file without its header.
  if (g_auditFile != nullptr) ::fsync(fileno(g_auditFile));
  // The open stream follows the file through the rename, so later entries land under the final
  // name.
  if (::rename(g_newFileTemp.c_str(), g_newFilePath.c_str()) != 0) ReportWriteFailure(errno);
  g_newFileTemp.clear();
  g_newFilePath.clear();
}

void CloseFile() {
  if (g_auditFile != nullptr) {
    // fclose writes out what is still buffered, so it can fail like any write. The stream is gone
    // even then, hence the pointer is cleared in both cases.
    if (std::fclose(g_auditFile) != 0) ReportWriteFailure(errno);
    g_auditFile = nullptr;
  }
}

}  // namespace

const char* TLGetAuditKindText(int32_t kind) {
  // lower_bound gives the first row whose kind is not below the one sought, so equality must still
  // be tested: -1 stops at the row of kind 0 and 14 runs off the end, and both give "".
  const auto it = std::lower_bound(kKindTexts.begin(), kKindTexts.end(), kind,
                                   [](const KindText& row, int32_t k) { return row.kind < k; });
  return it != kKindTexts.end() && it->kind == kind ? it->text : "";
}

int TLOpenRiskAudit(in_addr address, const char* user, int32_t mode) {
  RiskEnvironment& environment = GetRiskEnvironment();
  kx_coreutils_ns::KXDate date{};
  kx_coreutils_ns::KXTime time{};
  environment.GetLocalDateTime(date, time);
  const std::string dateText = DateText(date);
  const std::string timeText = TimeText(time);
  std::string base = dateText;
  base.append(".Risk_Audit_").append(environment.GetEnvironmentName());
  // Runs before the directory and ".dat" are added, so their dots survive: 05.03.2024 in
  // environment PROD gives 05_03_2024_Risk_Audit_PROD.dat. Dots in the environment name are
  // replaced too.
  std::replace(base.begin(), base.end(), '.', '_');

  // Table lock first, then audit lock, as in the other functions that open or close; taking them
  // the other way round could deadlock against these.
  CriticalSectionLock tableLock(TLGetTraderTableLock());
  CriticalSectionLock auditLock(g_auditLock);
  // Closing comes before the flag is reset, so that a failed close counts towards the old period
  // and does not use up the new one's single log line.
  CloseFile();
  g_writeFailed = false;
  const std::string dir = environment.GetDatfileDir();
  if (!dir.empty()) {
    std::string path = dir;
    path.append(base).append(".dat");
    g_auditFile = OpenAuditFile(path);
  }
  // Also reached when there is no data directory. The previous period is closed by now, so entries
  // that follow are dropped until another open succeeds.
  if (g_auditFile == nullptr) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, kAuditLogId,
                                   "Could not open audit log for writing");
    return 0;
  }
  // An existing file may end in an entry torn by an earlier run; a new, empty one gets nothing
  // here.
  StartOnFreshLine();
  if (mode == kAuditFromPeer) {
    WriteText(Format("%s-%s Risk Params updated by Velmserver: %s\n", dateText.c_str(),
                     timeText.c_str(), Dotted(address).c_str()));
  } else {
    WriteText(Format("%s-%s Risk Params updated by Velmora: %s User: %s\n", dateText.c_str(),
                     timeText.c_str(), Dotted(address).c_str(),
                     Text(user != nullptr ? user : "").c_str()));
  }
  WriteRule('*');
  // The header must leave the buffer before PutNewFileInPlace syncs and renames the file.
  Flush();
  PutNewFileInPlace();
  return 1;
}

int TLCloseRiskAudit() {
  CriticalSectionLock tableLock(TLGetTraderTableLock());
  CriticalSectionLock auditLock(g_auditLock);
  CloseFile();
  return 1;
}

// Unlike TLOpenRiskAudit it never closes a running period but gives way to it. It also opens the
// path directly, without the temporary name.
bool TLOpenAuditFileAt(const std::string& path, const std::string& heading) {
  CriticalSectionLock tableLock(TLGetTraderTableLock());
  CriticalSectionLock auditLock(g_auditLock);
  if (g_auditFile != nullptr) return false;
  g_auditFile = AppendToAuditFile(path, false);
  if (g_auditFile == nullptr) return false;
  g_writeFailed = false;
  WriteText(heading + "\n");
  WriteRule('*');
  Flush();
  return true;
}

// The answer can be out of date once the lock is released, unless the caller holds the
// trader-table lock, which every open and close here needs.
bool TLIsRiskAuditOpen() {
  CriticalSectionLock auditLock(g_auditLock);
  return g_auditFile != nullptr;
}

// The lock spans the kind line, the dump lines and the rule, because the dump functions take none
// themselves. The pointers are cast by kind alone, so a record of another type would be misread.
// Returns true even if nothing could be written.
bool TLWriteAuditEntry(const void* record, const void* oldEntry, int32_t kind, const char* key) {
  CriticalSectionLock auditLock(g_auditLock);
  // The failure flag is not cleared here, so each later entry of the period checks the file's end
  // again.
  if (g_auditFile != nullptr && g_writeFailed) StartOnFreshLine();
  WriteText(Format("%s %s\n", TLGetAuditKindText(kind), Text(key != nullptr ? key : "").c_str()));
  switch (kind) {
    case kAuditAddedTrader:
      TLDumpTraderInfo(*static_cast<const LCTraderInfo*>(record));
      break;
    case kAuditModifiedTrader:
      // Modified kinds dump the old values first and then the new ones, so the two lines can be
      // compared.
      TLDumpTraderInfo(static_cast<const TraderDB*>(oldEntry)->stTrader);
      TLDumpTraderInfo(*static_cast<const LCTraderInfo*>(record));
      break;
    case kAuditAddedExchTrader:
      TLDumpExchTrader(*static_cast<const LCExchTrader*>(record));
      break;
    case kAuditModifiedExchTrader:
      TLDumpExchTrader(static_cast<const LCExchTraderDb*>(oldEntry)->stExchTrader);
      TLDumpExchTrader(*static_cast<const LCExchTrader*>(record));
      break;
    case kAuditDeletedExchTrader:
      TLDumpExchTrader(static_cast<const LCExchTraderDb*>(oldEntry)->stExchTrader);
      break;
    case kAuditAddedProduct:
      TLDumpProductLimit(*static_cast<const LCProductLimit*>(record));
      break;
    case kAuditModifiedProduct:
      TLDumpProductLimit(static_cast<const LCProductLimitDb*>(oldEntry)->stProdLimit);
      TLDumpProductLimit(*static_cast<const LCProductLimit*>(record));
      break;
    case kAuditDeletedProduct:
      TLDumpProductLimit(static_cast<const LCProductLimitDb*>(oldEntry)->stProdLimit);
      break;
    case kAuditAddedSodPosition:
      TLDumpSodPosition(*static_cast<const kx_core_ns::Position*>(record));
      break;
    case kAuditModifiedSodPosition:
      TLDumpSodPosition(static_cast<const LCSodPositionDb*>(oldEntry)->stPosition);
      TLDumpSodPosition(*static_cast<const kx_core_ns::Position*>(record));
      break;
    case kAuditDeletedSodPosition:
      TLDumpSodPosition(static_cast<const LCSodPositionDb*>(oldEntry)->stPosition);
      break;
    case kAuditSetCreditLimit:
      // This kind takes the whole table entry as its record, whereas the modified kind below takes
      // the bare credit limit.
      TLDumpCreditLimit(static_cast<const TraderDB*>(record)->stCreditLimit);
      break;
    case kAuditModifiedCreditLimit:
      TLDumpCreditLimit(static_cast<const TraderDB*>(oldEntry)->stCreditLimit);
      TLDumpCreditLimit(*static_cast<const LCCreditLimit*>(record));
      break;
    // A deleted trader ends up here too: its kind line with the key is the whole entry, and
    // neither pointer is read.
    default:
      break;
  }
  WriteRule('-');
  Flush();
  return true;
}

bool TLWriteAuditNote(const std::string& text) {
  CriticalSectionLock auditLock(g_auditLock);
  if (g_auditFile == nullptr) return false;
  WriteText(text + "\n");
  WriteRule('-');
  Flush();
  return true;
}

// Like the other dump functions, it neither locks nor flushes; TLWriteAuditEntry does both around
// it.
bool TLDumpTraderInfo(const LCTraderInfo& trader) {
  WriteText(
      Format("Mbr:%s Grp:%s Trd:%s Alias:%s Acc:%s\n", Text(FieldText(trader.szMember)).c_str(),
             Text(FieldText(trader.szGroup)).c_str(), Text(FieldText(trader.szTrader)).c_str(),
             Text(FieldText(trader.szAlias)).c_str(), Text(trader.szBofAccount).c_str()));
  return true;
}

bool TLDumpExchTrader(const LCExchTrader& account) {
  WriteText(Format("%s Mbr:%s Grp:%s Trd:%s\n", kx_core_ns::GetExchangeName(account.iExchange),
                   Text(FieldText(account.szMember)).c_str(),
                   Text(FieldText(account.szGroup)).c_str(),
                   Text(FieldText(account.szTrader)).c_str()));
  return true;
}

bool TLDumpCreditLimit(const LCCreditLimit& credit) {
  // Each flag is compared with one value, so anything else prints as "No" or "Off".
  WriteText(Format("Credit:%d Curr:%s Trade:%s IgnPL:%s Risk:%s Time:%s-%s Who:%s IP:%s\n",
                   credit.iCredit, Text(FieldText(credit.szCurrency)).c_str(),
                   credit.eTradingPermitted == LC_PERMITTED_YES ? "Yes" : "No",
                   credit.eIgnorePL == LC_IGNOREPL_YES ? "Yes" : "No",
                   credit.eRiskCheck == LC_RISKCHECK_ON ? "On" : "Off",
                   DateText(credit.stDate).c_str(), TimeText(credit.stTime).c_str(),
                   Text(FieldText(credit.szWhoModified)).c_str(),
                   Dotted(credit.stIPAddress).c_str()));
  return true;
}

bool TLDumpProductLimit(const LCProductLimit& limit) {
  const kx_core_ns::ProdID& product = limit.stProduct;
  // The margin is divided as an integer and loses its fraction: 2500 prints as 2, and 999 as 0.
  WriteText(Format(
      "%s %s %s Margin:%d TrdOut:%s MaxQty:%d MaxPos:%d Time:%s-%s Who:%s IP:%s\n",
      kx_core_ns::GetExchangeName(product.srs_exch_id), Text(FieldText(product.prod_chr)).c_str(),
      ProductTypeName(product.prod_type).c_str(), limit.iTrdMargin / 1000,
      limit.eTradeOut == LC_TRADEOUT_YES ? "Yes" : "No", limit.iMaxOrdQty, limit.iMaxPos,
      DateText(limit.stDate).c_str(), TimeText(limit.stTime).c_str(),
      Text(FieldText(limit.szWhoModified)).c_str(), Dotted(limit.stIPAddress).c_str()));
  return true;
}

bool TLDumpSodPosition(const kx_core_ns::Position& position) {
  const kx_core_ns::SeriesID& series = position.srs;
  const kx_core_ns::ProdID& product = series.prod;
  // In 64 bits, so that the smallest price over -1 does not overflow.
  const int32_t price =
      position.avg_precision == 0
          ? 0
          : static_cast<int32_t>(int64_t{position.avg_net_price} / position.avg_precision);
  // avg_precision is the divisor of the price and the fraction is dropped: 12345 with precision
  // 100 prints as 123. Who and IP are fixed texts here, which keeps the line's tail in the form of
  // the other limit lines.
  WriteText(Format(
      "%s %s %s Exp:%d-%d Strike:%d Call/Put:%c Pos:%d Prc:%d Time:%s-%s Who:%s IP:%s\n",
      kx_core_ns::GetExchangeName(product.srs_exch_id), Text(FieldText(product.prod_chr)).c_str(),
      ProductTypeName(product.prod_type).c_str(), series.exp.m_month, series.exp.m_year,
      series.strike, series.callput, position.net_position, price,
      DateText(position.pos_date).c_str(), TimeText(position.pos_time).c_str(), "", "0.0.0.0"));
  return true;
}

kx_log::Logger& GetRiskLimitsLog() {
  // Built once, on the first call, even if several threads arrive together. Directory and
  // environment name are read then, so an environment installed later does not move the log.
  static kx_log::Logger* log = [] {
    auto* logger = new kx_log::Logger(kx_log::kSeverityInfo);
    const std::string module = kx_coreutils_ns::SysGetModuleName();
    logger->StartFileLog<0>(GetRiskEnvironment().GetLogfileDir(), module + "_RiskLimits", module,
                            GetRiskEnvironment().GetEnvironmentName(), true,
                            kx_log::kLineFormatDefault);
    // The logger is never deleted, so references to it stay valid during exit; this handler shuts
    // it down and releases the streams only if that succeeds.
    std::atexit([] {
      if (GetRiskLimitsLog().Shutdown()) GetRiskLimitsLog().ReleaseStreams();
    });
    return logger;
  }();
  return *log;
}

}  // namespace kx_deprecated_core_ns
