// The currency table: its wire and file forms, the older text file's conversion, the defaults,
// the request to a peer and the audit log of every write and read.
#include "products/currency_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "products/currency_table_environment.h"
#include "stream/header.h"
#include "stream/members.h"
#include "stream/protocol.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<CCurrencyTable> kRegisterCurrencyTable(
    CCurrencyTable::kClassCode, "CCurrencyTable");

constexpr char kFileName[] = "CurrencyTbl.dat";
constexpr char kOlderFileName[] = "KXCurrencyTbl.dat";
constexpr char kAsideSuffix[] = ".bad";
constexpr char kLineBreak[] = "\r\n";
// A table travels in one message of at most 32 KiB, and its file is the same stream; the older
// text form of every known currency takes a few kilobytes. A file past this bound is refused
// unread, and a table past it is not written.
constexpr size_t kMaxFileBytes = size_t{1} << 20;

// The currencies by code, sorted by code; also the defaults, in this order.
struct CodeName {
  int32_t code;
  const char* name;
};
constexpr CodeName kCurrencies[] = {
    {0, "USD"},  {2, "EUR"},  {3, "CHF"},   {4, "JPY"},   {5, "GBP"},   {6, "CAD"},   {8, "SGD"},
    {9, "AUD"},  {18, "KRW"}, {20, "BRL"},  {24, "DKK"},  {25, "NOK"},  {26, "SEK"},  {51, "CNY"},
    {57, "CZK"}, {77, "HUF"}, {115, "MYR"}, {121, "NZD"}, {153, "TRY"}, {172, "ZAR"},
};

// Every table operation holds it; the thread that holds it may enter again.
kx_coreutils_ns::KXCriticalSection& CurrencyLock() {
  static auto* lock = new kx_coreutils_ns::KXCriticalSection(3000);
  return *lock;
}

// Pending request: sent at this time of the environment's clock.
bool g_requestPending = false;
int64_t g_requestSentMs = 0;

kx_log::Logger& CurrencyTableLog() { return kx_log::GetDefaultLogger(); }

// The whole of a table file into `text`. A missing file is false quietly; a file that is not a
// regular file within kMaxFileBytes is false with one line naming it, and is then treated as
// missing.
bool ReadTableFile(const std::string& path, std::string& text) {
  using kx_platform_ns::RegularFileRead;
  const RegularFileRead result = kx_platform_ns::ReadRegularFile(path, kMaxFileBytes, text);
  if (result == RegularFileRead::kRead) return true;
  if (result != RegularFileRead::kNotOpened) {
    CurrencyTableLog().Log(kx_log::kSeverityWarning, 10000836, "Refused %s: %s", path.c_str(),
                           kx_platform_ns::RegularFileReadText(result));
  }
  return false;
}

// Starts the shared audit logger unless it runs; a start that failed is tried again by the next
// table made.
void StartAuditLog() {
  static std::mutex startLock;
  std::lock_guard<std::mutex> lock(startLock);
  kx_log::Logger& audit = GetCurrencyAuditLog();
  if (audit.GetState() == kx_log::Logger::State::Running) return;
  CurrencyTableEnvironment& environment = GetCurrencyTableEnvironment();
  const std::string name = environment.GetEnvironmentName();
  if (name.empty()) {
    CurrencyTableLog().Log(
        kx_log::kSeverityError, 10000837,
        "Failure to get environment from Cofrax, cannot create currency audit file");
    return;
  }
  const std::string directory = environment.GetLogfileDir();
  if (directory.empty()) {
    CurrencyTableLog().Log(
        kx_log::kSeverityError, 10000838,
        "Failure to get logfile directory from Cofrax, cannot init currency audit file");
    return;
  }
  audit.StartFileLog<0>(directory, "currency_audit", "Currency", name, true,
                        kx_log::kLineFormatDefault);
}

std::string Dotted(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = networkOrder;
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// A subject that ends with "." is sent on with "0" appended.
std::string SendSubject(const char* subject) {
  std::string s = subject;
  if (!s.empty() && s.back() == '.') s += '0';
  return s;
}

}  // namespace

std::string Currency::GetName() const {
  const auto* end = std::end(kCurrencies);
  const auto* it = std::lower_bound(std::begin(kCurrencies), end, code,
                                    [](const CodeName& c, int32_t v) { return c.code < v; });
  return it != end && it->code == code ? it->name : "";
}

CCurrencyTable::CCurrencyTable() { StartAuditLog(); }

CCurrencyTable::CCurrencyTable(const CCurrencyTable& other)
    : kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass>() {
  *this = other;
}

CCurrencyTable& CCurrencyTable::operator=(const CCurrencyTable& other) {
  if (this == &other) return *this;
  kx_coreutils_ns::CriticalSectionLock lock(CurrencyLock());
  CoreClass::operator=(other);
  m_iUpdCnt = other.m_iUpdCnt;
  m_sPrimary = other.m_sPrimary;
  m_mapRows = other.m_mapRows;
  m_sSenderName = other.m_sSenderName;
  m_iSenderAddress = other.m_iSenderAddress;
  return *this;
}

kx_stream_ns::ObjectStream& CCurrencyTable::Stream(ObjectStream& s, int insert) {
  kx_coreutils_ns::CriticalSectionLock lock(CurrencyLock());
  if (insert) {
    CurrencyTableEnvironment& environment = GetCurrencyTableEnvironment();
    m_sSenderName = environment.GetModuleName();
    m_iSenderAddress = environment.GetLocalAddress();
    AuditSending();
    kx_stream_ns::ScopedAttachments scoped(*this);
    scoped.Add(kSenderNameKey, m_sSenderName);
    scoped.AddValue(kSenderAddressKey, m_iSenderAddress);
    CoreClass::Stream(s, insert);
  } else {
    // The sender's attachments leave the object, also when reading the list fails.
    struct DropSender {
      CoreClass& table;
      ~DropSender() {
        table.RemoveAttachment(kSenderNameKey);
        table.RemoveAttachment(kSenderAddressKey);
      }
    } drop{*this};
    CoreClass::Stream(s, insert);
    std::string name;
    if (GetAttachment(kSenderNameKey, name)) m_sSenderName = name;
    uint32_t address = 0;
    if (GetAttachmentValue(kSenderAddressKey, address, false)) m_iSenderAddress = address;
  }
  kx_stream_ns::StreamMember(s, insert, "m_iUpdCnt", m_iUpdCnt, kx_stream_ns::kPlain);
  kx_stream_ns::StreamMember(s, insert, "m_sPrimary", m_sPrimary, kx_stream_ns::kText);
  StreamRows(s, insert);
  if (!insert) AuditReceiving();
  return s;
}

void CCurrencyTable::StreamRows(ObjectStream& s, int insert) {
  if (insert) {
    s.InsertCompressed("size", static_cast<uint32_t>(m_mapRows.size()));
    for (auto& [name, row] : m_mapRows) {
      s.InsertString("(first)", name);
      s.Insert("(second)", row);
    }
    return;
  }
  uint32_t count = 0;
  s.ExtractCompressed("size", count);
  std::map<std::string, Row> rows;
  // Each row takes at least two bytes: the count cannot pass what is left.
  if (count > s.RemainingBound() / 2)
    throw kx_stream_ns::StreamUnderflow("currency table row count " + std::to_string(count) +
                                        " exceeds the data");
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    Row row;
    s.Extract("(first)", name);
    s.Extract("(second)", row);
    rows[std::move(name)] = std::move(row);
  }
  m_mapRows = std::move(rows);
}

bool CCurrencyTable::AddCurrency(const std::string& name) {
  kx_coreutils_ns::CriticalSectionLock lock(CurrencyLock());
  if (m_mapRows.count(name) != 0) return false;
  Row added;
  for (auto& [existing, row] : m_mapRows) {
    row[name] = 0;
    added[existing] = 0;
  }
  added[name] = kRateScale;
  m_mapRows.emplace(name, std::move(added));
  return true;
}

void CCurrencyTable::SetPrimary(const std::string& name) {
  kx_coreutils_ns::CriticalSectionLock lock(CurrencyLock());
  if (m_sPrimary != name) m_sPrimary = name;
}

bool CCurrencyTable::SetRate(const std::string& from, const std::string& to, double rate) {
  kx_coreutils_ns::CriticalSectionLock lock(CurrencyLock());
  const auto row = m_mapRows.find(from);
  if (row == m_mapRows.end()) return false;
  const auto entry = row->second.find(to);
  if (entry == row->second.end()) return false;
  entry->second = static_cast<int32_t>(std::floor(rate * kRateScale));
  return true;
}

bool CCurrencyTable::GetRate(const std::string& from, const std::string& to, double& rate) const {
  kx_coreutils_ns::CriticalSectionLock lock(CurrencyLock());
  rate = 0;
  const auto row = m_mapRows.find(from);
  if (row == m_mapRows.end()) return false;
  const auto entry = row->second.find(to);
  if (entry == row->second.end()) return false;
  rate = static_cast<double>(entry->second) / kRateScale;
  return true;
}

void CCurrencyTable::ListCurrencies(std::vector<std::string>& names) const {
  kx_coreutils_ns::CriticalSectionLock lock(CurrencyLock());
  for (const auto& row : m_mapRows) names.push_back(row.first);
}

bool CCurrencyTable::Save() {
  kx_coreutils_ns::CriticalSectionLock lock(CurrencyLock());
  const std::string directory = GetCurrencyTableEnvironment().GetDatfileDir();
  if (directory.empty()) return false;
  std::stringstream bytes(std::ios::in | std::ios::out | std::ios::binary);
  {
    kx_stream_ns::BinaryProto proto;
    kx_stream_ns::ObjectStream s(bytes, proto);
    s.InsertObject("*this", *this);
  }
  const std::string text = bytes.str();
  if (text.size() > kMaxFileBytes) {
    CurrencyTableLog().Log(kx_log::kSeverityError, 10000836,
                           "Currency table of %zu bytes not written: more than the %zu its file "
                           "may hold",
                           text.size(), kMaxFileBytes);
    return false;
  }
  return kx_platform_ns::ReplaceFileAtomically(directory + kFileName, text);
}

bool CCurrencyTable::Load() {
  kx_coreutils_ns::CriticalSectionLock lock(CurrencyLock());
  const std::string directory = GetCurrencyTableEnvironment().GetDatfileDir();
  if (directory.empty()) {
    CreateDefaults(true);
    return false;
  }
  const std::string path = directory + kFileName;
  std::string text;
  if (ReadTableFile(path, text)) {
    std::stringstream in(std::move(text), std::ios::in | std::ios::binary);
    try {
      kx_stream_ns::BinaryProto proto;
      kx_stream_ns::ObjectStream s(in, proto);
      s.ExtractObject("*this", *this);
      return true;
    } catch (const std::exception& e) {
      // A file that does not decode is kept aside for inspection; the server runs on defaults.
      const std::string aside = path + kAsideSuffix;
      std::error_code error;
      std::filesystem::rename(path, aside, error);
      CurrencyTableLog().Log(
          kx_log::kSeverityError, 10000836,
          "Currency table file %s could not be read (%s); moved to %s, using defaults",
          path.c_str(), e.what(), error ? "nowhere" : aside.c_str());
      CreateDefaults(false);
      return false;
    }
  }
  if (ConvertOlderFile()) return true;
  CreateDefaults(true);
  return true;
}

void CCurrencyTable::CreateDefaults(bool save) {
  m_mapRows.clear();
  for (const CodeName& currency : kCurrencies) AddCurrency(currency.name);
  m_iUpdCnt = 1;
  SetPrimary(Currency{0}.GetName());
  if (save) Save();
  CurrencyTableLog().Log(kx_log::kSeverityInfo, 10000841, "Creating currency table from defaults");
}

bool CCurrencyTable::ConvertOlderFile() {
  const std::string directory = GetCurrencyTableEnvironment().GetDatfileDir();
  if (directory.empty()) return false;
  const std::string path = directory + kOlderFileName;
  std::string text;
  if (!ReadTableFile(path, text)) return false;
  std::istringstream in(std::move(text));
  int32_t ignored = 0, count = 0, primary = 0;
  if (!(in >> ignored >> count >> ignored >> primary)) return false;
  m_mapRows.clear();
  m_iUpdCnt = count;
  m_sPrimary = Currency{primary}.GetName();
  // Triples of from-code, to-code and rate times 10000, up to the first that does not read.
  int32_t from = 0, to = 0, rate = 0;
  while (in >> from >> to >> rate) {
    const std::string fromName = Currency{from}.GetName();
    const std::string toName = Currency{to}.GetName();
    if (fromName.empty() || toName.empty()) continue;  // a code this system does not know
    AddCurrency(fromName);
    AddCurrency(toName);
    // The stored integer is taken as it is: rate / 10000 * 10000 floored loses 1 for many.
    m_mapRows[fromName][toName] = rate;
  }
  // The older file goes only once its content is safely in the new one; until then the next
  // start converts it again.
  if (Save()) {
    std::error_code error;
    std::filesystem::remove(path, error);
  }
  CurrencyTableLog().Log(kx_log::kSeverityInfo, 10000842,
                         "Converting currency table from 6x to 7x");
  return true;
}

void CCurrencyTable::RequestTable(kx_stream_ns::QELmSession& session, const char* peerSubject,
                                  const kx_stream_ns::QELmSubject& replyInbox) {
  kx_coreutils_ns::CriticalSectionLock lock(CurrencyLock());
  CurrencyTableEnvironment& environment = GetCurrencyTableEnvironment();
  const int64_t now = environment.NowMs();
  if (g_requestPending && now - g_requestSentMs < kRequestIntervalMs) return;
  g_requestPending = false;
  if (peerSubject == nullptr) return;
  const std::string subject = SendSubject(peerSubject);
  try {
    Header request;
    request.trnCode = kx_stream_ns::KX_CURRTBL_REQUEST;
    request.requestId = static_cast<int32_t>(environment.GetLocalAddress());
    kx_stream_ns::QELmSender sender = session.CreateSender(subject);
    sender.SendWithReply(replyInbox, request);
  } catch (const kx_stream_ns::KXMException& e) {
    CurrencyTableLog().LogText(e.GetMessage().c_str(), kx_log::kSeverityError, 10000839);
    return;
  }
  g_requestPending = true;
  g_requestSentMs = now;
  CurrencyTableLog().Log(kx_log::kSeverityInfo, 10000840, "Requesting currency table on subject %s",
                         subject.c_str());
}

bool CCurrencyTable::ApplyReceived(const CCurrencyTable& received) {
  kx_coreutils_ns::CriticalSectionLock lock(CurrencyLock());
  if (this == &received || received.m_iUpdCnt <= m_iUpdCnt) return false;
  *this = received;
  Save();
  return true;
}

namespace {

// The pairs with a rate above 0, ten to a line.
std::string Matrix(const std::map<std::string, CCurrencyTable::Row>& rows) {
  std::string text;
  int pairs = 0;
  for (const auto& [from, row] : rows) {
    for (const auto& [to, rate] : row) {
      if (rate <= 0) continue;
      char value[64];
      std::snprintf(value, sizeof value, "%f",
                    static_cast<double>(rate) / CCurrencyTable::kRateScale);
      text += from + "->" + to + ":" + value + "  ";
      if (++pairs % 10 == 0) text += kLineBreak;
    }
  }
  return text;
}

}  // namespace

void CCurrencyTable::AuditSending() const {
  const std::string text = std::string(kLineBreak) +
                           "Sending currency table. See VelmServ log for destination" + kLineBreak +
                           Matrix(m_mapRows);
  GetCurrencyAuditLog().LogText(text.c_str(), kx_log::kSeverityInfo, 0);
}

void CCurrencyTable::AuditReceiving() {
  if (m_sSenderName.empty()) m_sSenderName = "Unknown";
  const std::string text = std::string(kLineBreak) + "Received currency table from " +
                           m_sSenderName + " at " + Dotted(m_iSenderAddress) + " with version " +
                           std::to_string(m_iUpdCnt) + kLineBreak + Matrix(m_mapRows);
  GetCurrencyAuditLog().LogText(text.c_str(), kx_log::kSeverityInfo, 0);
}

kx_log::Logger& GetCurrencyAuditLog() {
  static auto* logger = new kx_log::Logger(kx_log::kSeverityInfo);
  return *logger;
}

namespace {

// 0: no instance, 1: being made, 2: ready.
std::atomic<int> g_currencyState{0};
CCurrencyTable* g_currencyTable = nullptr;

}  // namespace

CCurrencyTable& GetCurrencyTable(std::unique_ptr<CCurrencyTable> table) {
  while (g_currencyState.load(std::memory_order_acquire) != 2) {
    int expected = 0;
    if (!g_currencyState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      std::this_thread::yield();  // another thread is making it
      continue;
    }
    try {
      g_currencyTable = table ? table.release() : new CCurrencyTable();
    } catch (...) {
      g_currencyState.store(0, std::memory_order_release);
      throw;
    }
    g_currencyState.store(2, std::memory_order_release);
  }
  return *g_currencyTable;
}

void ReleaseCurrencyTable() {
  // Only the releasing thread reaches the table now.
  if (g_currencyState.load(std::memory_order_acquire) != 2) return;
  delete g_currencyTable;
  g_currencyTable = nullptr;
  g_currencyState.store(0, std::memory_order_release);
}

}  // namespace kx_core_ns
