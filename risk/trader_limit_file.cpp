// Trader risk files: writing, reading (checked and unchecked) and the 6.x conversion.
#include "risk/trader_limit_file.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/log/logger.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "risk/risk_audit.h"
#include "risk/risk_environment.h"
#include "risk/trader_change.h"
#include "risk/trader_db.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_key.h"
#include "risk/trader_table.h"
#include "stream/class_registry.h"
#include "stream/object_stream.h"
#include "stream/protocol.h"
#include "stream/stream_exceptions.h"

namespace kx_deprecated_core_ns {
namespace {

// Moves traders between the in-memory table and their risk files. Reading decodes a whole file
// first and then merges it through the single-record updates: the trader, then its counter, credit
// limit, accounts and product limits. When the current file cannot be opened, the 6.x file is
// converted and written back in the current form. Further functions check or compare encoded texts
// without touching the table.
kx_log::Logger& Log() { return kx_log::GetDefaultLogger(); }

// The object read from a risk file, given back to its factory on every way out.
struct ReleasedObject {
  // DecodeTraderFile returns a pointer into this object, so that pointer is good only while the
  // holder is in scope.
  kx_stream_ns::CreatedObject created;
  ~ReleasedObject() { created.Release(); }
};

// The trader's file form decoded from a risk file's bytes; null, with the reason in `problem`,
// for another class or version. The stream framework's exceptions pass through.
const TraderDBStream* DecodeTraderFile(std::string text, ReleasedObject& object,
                                       std::string& problem) {
  std::istringstream in(std::move(text));
  {
    // TLEncodeTraderLimitFile sets up its protocol in the same way; the two must agree for a
    // written file to read back.
    kx_stream_ns::BinaryProto proto(true);
    kx_stream_ns::ObjectStream s(in, proto);
    kx_stream_ns::ExtractNewObject(s, object.created);
  }
  // Gives null for an object of any other class, which the next test turns into a message naming
  // that class.
  const auto* content = dynamic_cast<const TraderDBStream*>(object.created.object);
  if (content == nullptr) {
    // Only a trader's file form may change the table.
    problem = "Wrong class " + object.created.object->GetVerClsId().GetName();
    return nullptr;
  }
  if (content->m_trdlimitversion != TraderDBStream::kFileVersion) {
    problem = "Version mismatch";
    return nullptr;
  }
  return content;
}

// The 6.x layout: little-endian 32-bit integers and fixed-width text fields.
constexpr size_t kTraderInfo6xSize = 552;
// The last field, the address, starts at 80 and takes 4 bytes.
constexpr size_t kCreditLimit6xSize = 84;
// The exchange takes 4 bytes, the member 12, the group 4 and the trader 12, together 32.
constexpr size_t kExchTrader6xSize = 32;
// ProductLimit6x uses only bytes up to 55, but the full 108 must be consumed for the next record
// to start in the right place.
constexpr size_t kProductLimit6xSize = 108;
constexpr int32_t kVersion6x = 9;

// Works the same on any host byte order. Bytes 09 00 00 00 give 9 and FF FF FF FF give -1; the
// shifts are done unsigned so the top byte cannot overflow a signed value.
int32_t Le32(const unsigned char* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}

// Judges by the count actually read, so a record cut off by the end of the file is a failure and
// not a partly filled buffer.
bool ReadExact(std::istream& in, unsigned char* bytes, size_t n) {
  in.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(n));
  return static_cast<size_t>(in.gcount()) == n;
}

// Leaves value untouched when fewer than four bytes remain.
bool ReadWord(std::istream& in, int32_t& value) {
  unsigned char word[4];
  if (!ReadExact(in, word, sizeof word)) return false;
  value = Le32(word);
  return true;
}

// A text field of the same width on both sides: the text up to its zero. A field that fills its
// whole width keeps its terminator and loses its last character.
template <size_t N>
void CopyTerminated(char (&field)[N], const unsigned char* source) {
  // Zeroing the whole field first supplies the terminator, since at most N - 1 characters are
  // copied.
  std::memset(field, 0, N);
  std::memcpy(field, source, strnlen(reinterpret_cast<const char*>(source), N - 1));
}

// The offsets follow from the widths 12, 4, 12, 12 and 512, which add up to the 552 bytes of the
// record.
LCTraderInfo TraderInfo6x(const unsigned char* p) {
  LCTraderInfo trader;
  CopyTerminated(trader.szMember, p);
  CopyTerminated(trader.szGroup, p + 12);
  CopyTerminated(trader.szTrader, p + 16);
  CopyTerminated(trader.szAlias, p + 28);
  const char* accounts = reinterpret_cast<const char*>(p + 40);
  // Bounded by the field's 512 bytes, as the text may fill them without a zero.
  trader.szBofAccount.assign(accounts, strnlen(accounts, 512));
  return trader;
}

LCCreditLimit CreditLimit6x(const unsigned char* p) {
  LCCreditLimit credit;
  credit.iCredit = Le32(p);
  CopyTerminated(credit.szCurrency, p + 4);
  credit.eTradingPermitted = static_cast<AEnum_LCPermitted>(Le32(p + 8));
  credit.eIgnorePL = static_cast<AEnum_LCIgnorePL>(Le32(p + 12));
  credit.eRiskCheck = static_cast<AEnum_LCRiskCheck>(Le32(p + 16));
  // Each date and time part takes a full 32-bit word in the file and is narrowed here: 0F 00 00 00
  // becomes day 15.
  credit.stDate.m_day = static_cast<uint8_t>(Le32(p + 20));
  credit.stDate.m_month = static_cast<uint8_t>(Le32(p + 24));
  credit.stDate.m_year = static_cast<int16_t>(Le32(p + 28));
  credit.stTime.m_millisecond = static_cast<uint16_t>(Le32(p + 32));
  credit.stTime.m_second = static_cast<uint8_t>(Le32(p + 36));
  credit.stTime.m_minute = static_cast<uint8_t>(Le32(p + 40));
  credit.stTime.m_hour = static_cast<uint8_t>(Le32(p + 44));
  CopyTerminated(credit.szWhoModified, p + 48);
  // Copied as raw bytes and not through Le32, so the address keeps the byte order it has in the
  // file.
  std::memcpy(&credit.stIPAddress, p + 80, 4);
  return credit;
}

LCExchTrader ExchTrader6x(const unsigned char* p) {
  LCExchTrader account;
  account.iExchange = Le32(p);
  CopyTerminated(account.szMember, p + 4);
  CopyTerminated(account.szGroup, p + 16);
  CopyTerminated(account.szTrader, p + 20);
  return account;
}

LCProductLimit ProductLimit6x(const unsigned char* p) {
  LCProductLimit limit;
  limit.stProduct.srs_exch_id = Le32(p);
  // Bytes 8 to 11, between the product type and the product characters, are not carried over.
  limit.stProduct.prod_type = Le32(p + 4);
  // Product characters may fill all 16 bytes.
  std::memcpy(limit.stProduct.prod_chr, p + 12, sizeof limit.stProduct.prod_chr);
  limit.iTrdMargin = Le32(p + 28);
  limit.eTradeOut = static_cast<AEnum_LCTradeout>(Le32(p + 32));
  limit.iMaxOrdQty = Le32(p + 36);
  limit.iMaxPos = Le32(p + 40);
  limit.stDate.m_day = static_cast<uint8_t>(Le32(p + 44));
  limit.stDate.m_month = static_cast<uint8_t>(Le32(p + 48));
  limit.stDate.m_year = static_cast<int16_t>(Le32(p + 52));
  // Only the date is taken from the old stamp; time, modifier and address keep what a new
  // LCProductLimit has.
  return limit;
}

// The conversion after the log line that announces it; false after the error line.
bool Convert6x(std::istream& in, const char* key) {
  // Logs and returns false in one expression, so each failing step can leave with a single return.
  const auto fail = [key](unsigned id, const char* format) {
    Log().Log(kx_log::kSeverityError, id, format, key);
    return false;
  };
  // The header is three words, 12 bytes in all; the third is read only to move past it.
  int32_t version = 0, counter = 0, reserved = 0;
  if (!ReadWord(in, version)) return fail(10000901, "Error while reading Trader-File-Header (%s).");
  if (version != kVersion6x) {
    Log().Log(kx_log::kSeverityError, 10000902, "Bad version %d in trader limit file (%s).",
              version, key);
    return false;
  }
  if (!ReadWord(in, counter) || !ReadWord(in, reserved))
    return fail(10000901, "Error while reading Trader-File-Header (%s).");

  // Shared by the credit limit, account and product records, so it has the size of the largest:
  // 108 against 84 and 32.
  unsigned char record[kProductLimit6xSize];
  unsigned char info[kTraderInfo6xSize];
  if (!ReadExact(in, info, sizeof info))
    return fail(10000903, "Error while reading LCTraderInfo_6x (%s).");
  const LCTraderInfo trader = TraderInfo6x(info);
  // The trader must be in the table first, because the updates that follow look it up by key and
  // do nothing for an unknown one.
  if (TLAddTrader(&trader) == 0) return false;  // identifiers that cannot name a trader: logged
  const std::string key2 = TLMakeTraderKey(trader);
  TLSetTraderUpdateCounter(key2.c_str(), counter);

  if (!ReadExact(in, record, kCreditLimit6xSize))
    return fail(10000904, "Error while reading LC_CREDIT_LIMIT_6x (%s).");
  // The last argument, 1, keeps the stamp from the file instead of stamping the limit with the
  // current time.
  TLSetCreditLimit(key2.c_str(), CreditLimit6x(record), 1);

  int32_t n = 0;
  if (!ReadWord(in, n)) return fail(10000905, "Error while reading LC_EXCH_TRADER_6x (%s).");
  // A count of zero or less reads no records; a count larger than the file holds ends at the first
  // short read.
  for (int32_t i = 0; i < n; ++i) {
    if (!ReadExact(in, record, kExchTrader6xSize))
      return fail(10000905, "Error while reading LC_EXCH_TRADER_6x (%s).");
    // The result is not checked: an account with an unknown exchange is left out and the rest
    // still load.
    TLUpdateExchTrader(key2.c_str(), ExchTrader6x(record));
  }
  int32_t m = 0;
  if (!ReadWord(in, m)) return fail(10000906, "Error while reading LC_PRODUCT_LIMIT_6x (%s).");
  for (int32_t i = 0; i < m; ++i) {
    if (!ReadExact(in, record, kProductLimit6xSize))
      return fail(10000906, "Error while reading LC_PRODUCT_LIMIT_6x (%s).");
    TLUpdateProductLimit(key2.c_str(), ProductLimit6x(record), 1);
  }
  return true;
}

}  // namespace

// Joins directory and key without a separator, so the directory has to end with one. Key ABC with
// extension rsk gives the directory followed by ABC.rsk. An empty result means there is no data
// directory, and callers test for it.
std::string TLTraderFilePath(const char* key, const char* extension) {
  const std::string dir = GetRiskEnvironment().GetDatfileDir();
  if (dir.empty()) return "";
  return dir + key + "." + extension;
}

// The entry is encoded into the replacement file and Commit comes last, so a failure while
// encoding returns before anything is committed.
int TLWriteTraderLimitFile(const char* key) {
  const TraderDB* entry = TLFindTrader(key);
  if (entry == nullptr) {
    Log().Log(kx_log::kSeverityError, 10000868, "Could not find Trader data (%s).", key);
    return 0;
  }
  // Used for a missing directory, a failed open, a failed encoding and a failed commit alike, so
  // the log line does not tell them apart.
  const auto failed = [key] {
    Log().Log(kx_log::kSeverityError, 10000869,
              "Could not open trader limit file for writing (%s).", key);
    return 0;
  };
  const std::string path = TLTraderFilePath(key, "rsk");
  if (path.empty()) return failed();
  kx_platform_ns::AtomicFileReplacement file(path);
  if (!file.IsOpen() || !TLEncodeTraderLimitFile(*entry, file.Stream())) return failed();
  if (!file.Commit()) return failed();
  return 1;
}

// A false result can leave part of the data in the stream; the caller must then discard what it
// holds.
bool TLEncodeTraderLimitFile(const TraderDB& entry, std::ostream& out) {
  TraderDBStream content(TraderDBStream::kFileVersion, entry.stTrader, entry.iUpdateCounter,
                         entry.stCreditLimit, entry.pstExchTraders, entry.pstProdLimits);
  try {
    kx_stream_ns::BinaryProto proto(true);
    kx_stream_ns::ObjectStream s(out, proto);
    s.InsertObject("traderStream", content);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Returns 1 when a trader was loaded, from the current file or by conversion, and 0 otherwise.
// Stream exceptions pass through; TLReadTraderLimitFileChecked is the variant that catches them.
int TLReadTraderLimitFile(const char* key, TLProductLimitFilter filter, int verbose) {
  // A change whose put-back the folder refused is not loaded: its aside holds the stored state.
  const std::string path = TLCommittedRiskFilePath(key);
  if (verbose != 0)
    GetRiskLimitsLog().Log(kx_log::kSeverityInfo, 0, "Reading trader file %s", path.c_str());
  std::string text;
  const int read = path.empty() ? 0 : TLReadDataFile(path, text);
  // The refusal is already logged, and a file that exists but was refused must not be replaced by
  // the older 6.x data.
  if (read < 0) return 0;
  if (read == 0) {
    if (TLConvertTraderLimitFile6x(key)) return 1;
    Log().Log(kx_log::kSeverityError, 10000874,
              "Could not open trader limit file for reading (%s).", key);
    return 0;
  }
  ReleasedObject object;
  std::string problem;
  // Decoding is complete before the first change to the table, so a file that throws here leaves
  // the table as it was.
  const TraderDBStream* content = DecodeTraderFile(std::move(text), object, problem);
  if (content == nullptr) {
    Log().Log(kx_log::kSeverityError, 10000875, "%s in trader limit file (%s).", problem.c_str(),
              key);
    return 0;
  }
  if (TLAddTrader(&content->m_LCTraderInfo) == 0) return 0;  // logged as an invalid record
  // Built from the identifiers in the file, since these are what the trader was just added under.
  const std::string key2 = TLMakeTraderKey(content->m_LCTraderInfo);
  TLSetTraderUpdateCounter(key2.c_str(), content->m_UpdateCtr);
  TLSetCreditLimit(key2.c_str(), content->m_CreditLimit, 1);
  for (const LCExchTraderDb& account : content->m_vLCExchTraderDb)
    TLUpdateExchTrader(key2.c_str(), account.stExchTrader);
  for (const LCProductLimitDb& limit : content->m_vLCProdLimitDb) {
    // Without a filter each limit is merged; with one, only those for which it returns exactly 1.
    if (filter == nullptr || filter(key2.c_str(), limit.stProdLimit) == 1)
      TLUpdateProductLimit(key2.c_str(), limit.stProdLimit, 1);
  }
  return 1;
}

// Decides whether a text could be loaded for this key, without changing the table or letting an
// exception out. On false, reason says why.
bool TLCheckTraderLimitText(const std::string& text, const std::string& key, std::string& reason) {
  try {
    ReleasedObject object;
    const TraderDBStream* content = DecodeTraderFile(text, object, reason);
    if (content == nullptr) return false;
    // The key comparison catches a well-formed file that belongs to someone else, such as one
    // stored under another trader's name.
    if (!TLIsValidTraderIdentity(content->m_LCTraderInfo) ||
        TLMakeTraderKey(content->m_LCTraderInfo) != key) {
      reason = "it holds another trader";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    reason = std::string("corrupt file, ") + e.what();
  } catch (...) {
    reason = "corrupt file";
  }
  return false;
}

namespace {

// The text of the trader's file form with the credit limit's stamp cleared, encoded as the writer
// does; empty when `text` does not decode as a trader's file form.
std::string WithoutServerStamp(const std::string& text) {
  try {
    ReleasedObject object;
    std::string problem;
    const TraderDBStream* content = DecodeTraderFile(text, object, problem);
    if (content == nullptr) return {};
    // The decoded object is const, so the stamp is cleared in a copy.
    TraderDBStream cleared(*content);
    // Only the credit limit's date and time are cleared; its modifier and address, and the stamps
    // of the product limits, still count in a comparison.
    cleared.m_CreditLimit.stDate = {};
    cleared.m_CreditLimit.stTime = {};
    std::ostringstream out;
    kx_stream_ns::BinaryProto proto(true);
    kx_stream_ns::ObjectStream s(out, proto);
    s.InsertObject("traderStream", cleared);
    return out.str();
  } catch (...) {
    // Empty marks a failure, which TLSameTraderLimits relies on.
    return {};
  }
}

}  // namespace

// Two texts that differ only in the credit limit's time, say 10:00 and 10:05, count as the same.
// The empty test keeps two texts that both fail to decode from passing as equal, unless they are
// identical byte for byte.
bool TLSameTraderLimits(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::string first = WithoutServerStamp(a);
  return !first.empty() && first == WithoutServerStamp(b);
}

// Turns each exception into a log line and 0, so one corrupt file does not stop a caller that
// loads several. The stream exceptions are caught ahead of the general ones to be logged under
// their own numbers.
int TLReadTraderLimitFileChecked(const char* key, TLProductLimitFilter filter, int verbose) {
  try {
    return TLReadTraderLimitFile(key, filter, verbose) == 1 ? 1 : 0;
  } catch (const kx_stream_ns::StreamUnderflow&) {
    Log().Log(kx_log::kSeverityError, 10000870, "underflow Exception loading %s, corrupt file",
              key);
  } catch (const kx_stream_ns::StreamOverflow&) {
    Log().Log(kx_log::kSeverityError, 10000871, "overflow Exception loading %s, corrupt file", key);
  } catch (const std::exception& e) {
    Log().Log(kx_log::kSeverityError, 10000872, "std::exception what:%s, loading %s, corrupt file",
              e.what(), key);
  } catch (...) {
    Log().Log(kx_log::kSeverityError, 10000873, "Unknown Exception loading %s, corrupt file", key);
  }
  return 0;
}

bool TLConvertTraderLimitFile6x(const char* key) {
  const std::string path = TLTraderFilePath(key, "dat");
  std::string text;
  const int read = path.empty() ? 0 : TLReadDataFile(path, text);
  // TLReadDataFile has logged the refusal already.
  if (read < 0) return false;
  if (read == 0) {
    Log().Log(kx_log::kSeverityError, 10000900,
              "Could not open trader limit file 6.x for reading (%s).", key);
    return false;
  }
  Log().Log(kx_log::kSeverityInfo, 10000914, "Converting trader limit file to 7.x (%s).", key);
  std::istringstream in(std::move(text));
  if (!Convert6x(in, key)) return false;
  // Stores the result in the current form, so that the next read finds it there. The conversion
  // counts as done whatever the write returns, as the limits are already in the table.
  TLWriteTraderLimitFile(key);
  return true;
}

// Returns 1 when read, 0 when the file could not be opened and -1 when it was refused. Only a
// refusal is logged here, because a file that does not open can be normal, as when only a 6.x file
// exists.
int TLReadDataFile(const std::string& path, std::string& text) {
  const kx_platform_ns::RegularFileRead result =
      kx_platform_ns::ReadRegularFile(path, kMaxRiskDataFileBytes, text);
  if (result == kx_platform_ns::RegularFileRead::kRead) return 1;
  if (result == kx_platform_ns::RegularFileRead::kNotOpened) return 0;
  Log().Log(kx_log::kSeverityError, 10000981, "Refused %s: %s", path.c_str(),
            kx_platform_ns::RegularFileReadText(result));
  return -1;
}

}  // namespace kx_deprecated_core_ns
