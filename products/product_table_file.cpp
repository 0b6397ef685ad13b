// Writing and reading product-table files, with the conversion of version-2 files.
#include "products/product_table_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/environment.h"
#include "platform/regular_file.h"
#include "products/kx_tick.h"
#include "products/product_table.h"

namespace kx_core_ns {
namespace {

constexpr size_t kWriteBufferSize = 256;
// The largest file the reader takes: some hundred thousand products, far beyond any exchange.
constexpr size_t kMaxFileSize = size_t{64} << 20;

std::mutex g_dirMutex;
std::string g_dir;
bool g_dirSet = false;

std::string Directory() {
  std::lock_guard<std::mutex> guard(g_dirMutex);
  if (!g_dirSet) {
    g_dir = kx_coreutils_ns::GetVelmConfigDir();
    g_dirSet = true;
  }
  return g_dir;
}

kx_log::Logger& Log() { return kx_log::GetDefaultLogger(); }

std::string Environment(const char* environment) {
  if (environment) return environment;
  char buffer[128] = {};
  return kx_coreutils_ns::GetEnvironmentName(buffer, sizeof buffer) ? std::string(buffer)
                                                                    : std::string();
}

// Spaces as "|" on the way out, "|" as spaces on the way in.
std::string Bar(const char* text, size_t size) {
  std::string s(text, strnlen(text, size));
  for (char& c : s)
    if (c == ' ') c = '|';
  return s;
}

// Writes lines through a 256-byte buffer; a line longer than the buffer goes out directly.
// Invariant: no more than kMaxFileSize bytes are written, so that the reader takes every file the
// writer makes; the line that would pass it and all after it are dropped and the write fails.
class LineWriter {
 public:
  explicit LineWriter(FILE* f) : m_file(f) { m_buffer.reserve(kWriteBufferSize); }
  void Line(const std::string& text) {
    const std::string line = text + "\r\n";
    if (m_tooLarge || m_total + line.size() > kMaxFileSize) {
      m_tooLarge = true;
      return;
    }
    m_total += line.size();
    if (m_buffer.size() + line.size() > kWriteBufferSize - 1) Flush();
    if (line.size() > kWriteBufferSize - 1)
      Write(line);
    else
      m_buffer += line;
  }
  bool Finish() {
    Flush();
    return m_ok && !m_tooLarge;
  }
  bool TooLarge() const { return m_tooLarge; }

 private:
  void Flush() {
    Write(m_buffer);
    m_buffer.clear();
  }
  void Write(const std::string& s) {
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), m_file) != s.size()) m_ok = false;
  }
  FILE* m_file;
  std::string m_buffer;
  size_t m_total = 0;
  bool m_ok = true;
  bool m_tooLarge = false;
};

std::string Format(const char* format, auto... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::string s(static_cast<size_t>(n), '\0');
  std::snprintf(s.data(), s.size() + 1, format, args...);
  return s;
}

// The text of the file, line by line: a line ends at its first CR; the next starts after the
// run of CR, LF and white space that follows.
class LineReader {
 public:
  explicit LineReader(const std::string& text) : m_text(text) {}
  std::string Current() const {
    const size_t end = m_text.find('\r', m_pos);
    return m_text.substr(m_pos, end == std::string::npos ? std::string::npos : end - m_pos);
  }
  // False when no line follows.
  bool Next() {
    const size_t cr = m_text.find('\r', m_pos);
    if (cr == std::string::npos) return false;
    size_t p = cr;
    while (p < m_text.size() && std::strchr("\r\n \t\v\f", m_text[p])) ++p;
    if (p >= m_text.size()) return false;
    m_pos = p;
    ++m_line;
    return true;
  }
  int LineNumber() const { return m_line; }
  size_t Offset() const { return m_pos; }

 private:
  const std::string& m_text;
  size_t m_pos = 0;
  int m_line = 1;
};

std::vector<std::string> Tokens(const std::string& line) {
  std::vector<std::string> out;
  size_t p = 0;
  while (true) {
    p = line.find_first_not_of(" \t\n\v\f", p);
    if (p == std::string::npos) break;
    const size_t e = line.find_first_of(" \t\n\v\f", p);
    out.push_back(line.substr(p, e == std::string::npos ? std::string::npos : e - p));
    p = e;
  }
  return out;
}

bool ToInt(const std::string& s, int32_t& v) {
  char extra = 0;
  return std::sscanf(s.c_str(), "%d%c", &v, &extra) == 1;
}

// The text up to its first ";", with "|" as spaces when asked; too long a text fills the whole
// field unterminated, which the validity test refuses.
template <size_t N>
void ToField(const std::string& token, char (&field)[N], bool bars) {
  std::string s = token.substr(0, token.find(';'));
  if (bars)
    for (char& c : s)
      if (c == '|') c = ' ';
  std::memset(field, 0, N);
  std::memcpy(field, s.data(), std::min(s.size(), N));
}

// The whole file into `text`, when it is a regular file of at most kMaxFileSize bytes: a FIFO in
// its place would hold the module lock until some writer appeared, and a huge or sparse file would
// be taken into memory whole.
bool ReadTableFile(const char* name, int32_t exchange, std::string& text) {
  using kx_platform_ns::RegularFileRead;
  const RegularFileRead result = kx_platform_ns::ReadRegularFile(name, kMaxFileSize, text);
  if (result == RegularFileRead::kRead) return true;
  if (result == RegularFileRead::kNotOpened) {
    Log().Log(kx_log::kSeverityInfo, 10001110, "Could not open product table %s for reading [%d]",
              name, exchange);
    return false;
  }
  // What is in the file's place, for the log only.
  struct stat st {};
  ::stat(name, &st);
  if (result == RegularFileRead::kTooLarge && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxFileSize)
    Log().Log(kx_log::kSeverityWarning, 10001111,
              "Product table %s of %lld bytes is larger than the %zu bytes a table file may hold "
              "[%d]",
              name, static_cast<long long>(st.st_size), kMaxFileSize, exchange);
  else  // nothing of the file is taken
    Log().Log(kx_log::kSeverityWarning, 10001111,
              "Could not read product table; name='%s' size=%d mode=%d result=%lu [%d]", name,
              static_cast<int>(st.st_size), static_cast<int>(st.st_mode), 0UL, exchange);
  return false;
}

}  // namespace

void PTSetFileDirectory(const std::string& prefix) {
  std::lock_guard<std::mutex> guard(g_dirMutex);
  g_dir = prefix;
  g_dirSet = true;
}

std::string PTGetProdTableFileName(int32_t exchange, const char* environment) {
  const std::string env = Environment(environment);
  if (exchange == kPTMasterExchange) return Directory() + "KXProdTbl_Master_" + env + ".dat";
  const char* name = GetExchangeName(exchange);
  if (!name || !*name) return {};
  return Directory() + "KXProdTbl_" + name + "_" + env + ".dat";
}

std::string PTGetProdTableTempFileName(int32_t exchange, const char* environment) {
  const std::string name = PTGetProdTableFileName(exchange, environment);
  return name.empty() ? name : name + "_tmp";
}

int PTWriteProdTableFile(int32_t exchange, const char* environment) {
  kx_coreutils_ns::CriticalSectionLock lock(PTModuleLock());
  ProductTable* table = _GetProductTable(exchange, PT_GET_TABLE);
  if (!table) return 0;
  const std::string fileName = PTGetProdTableFileName(exchange, environment);
  if (fileName.empty()) {
    Log().Log(kx_log::kSeverityError, 10001109, "Cannot get product table filename for exchange %d",
              exchange);
    return 0;
  }
  // A read-only table file is made writable, so that it can be replaced.
  struct stat st {};
  if (::stat(fileName.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0 &&
      ::chmod(fileName.c_str(), st.st_mode | S_IWUSR) == 0)
    Log().Log(kx_log::kSeverityInfo, 10001171, "Product table file is now writable [%d]", exchange);
  // Written beside the table and renamed over it, so that a failed write leaves the old file.
  const std::string tempName = fileName + ".new";
  // Created afresh: a FIFO left at that name would otherwise hold the writer.
  const int fd = kx_platform_ns::CreateFreshFile(tempName, 0666);
  FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (f == nullptr && fd >= 0) ::close(fd);
  if (!f) {
    Log().Log(kx_log::kSeverityError, 10001125, "Could not open product table %s for writing",
              fileName.c_str());
    return 0;
  }
  LineWriter out(f);
  out.Line(Format("%d", kProdTableFileVersion));
  out.Line(Format("%d", table->updateCounter));
  out.Line(Format("%d", table->fieldMask));
  out.Line(Format("%u", static_cast<unsigned>(table->tickTables.size())));
  for (const auto& m : table->tickTables) {
    const int entries = m.table.iNumEntries;
    out.Line(Format("%s; %d", Bar(m.table.szName, sizeof m.table.szName).c_str(), entries));
    for (int i = 0; i < entries && i < TickTable::kMaxBands; ++i)
      out.Line(Format("%d %d", m.table.pTickItem[i].iPrice, m.table.pTickItem[i].iTicks));
  }
  // The exchange line counts the products written, so that the reader can tell a whole file
  // from one cut short.
  std::vector<std::string> productLines;
  for (const auto& [type, byName] : table->products) {
    for (const auto& [name, entry] : byName) {
      const ProductRecord& r = entry.record;
      if (!PTCheckProduct(&r, exchange, kPTMarkWrite)) continue;
      productLines.push_back(Format("%s; %d %d %d %d %d %d %d %d %d %d %s; %s; %s; %s;",
                                    Bar(r.id.prod_chr, sizeof r.id.prod_chr).c_str(), type,
                                    r.margin, r.pointValue, r.pvDecimals, r.precision, r.roundLot,
                                    r.fractional, r.displayType, r.baseTick.n, r.baseTick.d,
                                    r.currency, r.tickTable, Bar(r.alias, sizeof r.alias).c_str(),
                                    Bar(r.description, sizeof r.description).c_str()));
    }
  }
  // The master table's line carries no exchange name.
  out.Line(Format("%d %s; %zu", exchange,
                  exchange == kPTMasterExchange ? "" : GetExchangeName(exchange),
                  productLines.size()));
  for (const std::string& line : productLines) out.Line(line);
  const bool written = out.Finish();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || std::rename(tempName.c_str(), fileName.c_str()) != 0) {
    std::remove(tempName.c_str());
    if (out.TooLarge())
      Log().Log(kx_log::kSeverityError, 10001180,
                "Product table %s not written: more than the %zu bytes a table file may hold [%d]",
                fileName.c_str(), kMaxFileSize, exchange);
    Log().Log(kx_log::kSeverityError, 10001125, "Could not open product table %s for writing",
              fileName.c_str());
    return 0;
  }
  return 1;
}

int PTReadProdTableFile(int32_t exchange, const char* environment) {
  bool cleanup = false;
  int version = 0;
  {
    kx_coreutils_ns::CriticalSectionLock lock(PTModuleLock());
    ProductTable* table = _GetProductTable(exchange, PT_CREATE_TABLE);
    table->fileBacked = 1;
    const std::string fileName = PTGetProdTableFileName(exchange, environment);
    if (fileName.empty()) {
      Log().Log(kx_log::kSeverityError, 10001109,
                "Cannot get product table filename for exchange %d", exchange);
      return 0;
    }
    const char* name = fileName.c_str();
    std::string text;
    if (!ReadTableFile(name, exchange, text)) return 0;
    const int length = static_cast<int>(text.size());
    if (IsKnownExchangeId(exchange))
      Log().Log(kx_log::kSeverityInfo, 10001112, "%s [%d]",
                Format("Reading %s product table file %s length %d", GetExchangeName(exchange),
                       name, length)
                    .c_str(),
                exchange);
    else
      Log().Log(kx_log::kSeverityInfo, 10001112, "%s [%d]",
                Format("Reading product table file %s length %d", name, length).c_str(), exchange);

    LineReader in(text);
    auto unexpectedEnd = [&] {
      Log().Log(kx_log::kSeverityError, 10001108,
                "Unexpected end of product file %s of length %d on line %d after reading %d bytes",
                name, length, in.LineNumber(), static_cast<int>(in.Offset()));
    };
    auto scanInt = [&](int32_t& v) { return std::sscanf(in.Current().c_str(), "%d", &v) == 1; };
    // A file refused part way leaves the table as it was: counter, mask, tick tables, products.
    const int32_t oldCounter = table->updateCounter;
    const int32_t oldMask = table->fieldMask;
    std::vector<MarkedTickTable> oldTickTables;
    ProductMap oldProducts;
    bool emptied = false;
    auto refuse = [&] {
      table->updateCounter = oldCounter;
      table->fieldMask = oldMask;
      if (emptied) {
        table->tickTables = std::move(oldTickTables);
        table->products = std::move(oldProducts);
      }
      return 0;
    };

    if (!scanInt(version) || (version != 2 && version != 3)) {
      Log().Log(kx_log::kSeverityError, 10001113,
                "Wrong or no version in product table %s; got %d expected %d or %d", name, version,
                2, 3);
      return 0;
    }
    if (!in.Next()) return unexpectedEnd(), refuse();
    if (!scanInt(table->updateCounter)) {
      Log().Log(kx_log::kSeverityWarning, 10001114,
                "Error while reading update counter in product table %s", name);
      return refuse();
    }
    if (!in.Next()) return unexpectedEnd(), refuse();
    if (!scanInt(table->fieldMask)) {
      Log().Log(kx_log::kSeverityError, 10001115,
                "Error while reading field mask in product table %s", name);
      return refuse();
    }
    oldTickTables = std::move(table->tickTables);
    oldProducts = std::move(table->products);
    table->tickTables.clear();
    table->products.clear();
    emptied = true;
    if (!in.Next()) return unexpectedEnd(), refuse();
    int32_t tickTables = 0;
    if (!scanInt(tickTables)) {
      Log().Log(kx_log::kSeverityError, 10001116,
                "Error while reading tick table count in product table %s", name);
      return refuse();
    }
    for (int32_t t = 0; t < tickTables; ++t) {
      if (!in.Next()) return unexpectedEnd(), refuse();
      const std::vector<std::string> head = Tokens(in.Current());
      TickTable tick;
      if (head.size() < 2 || !ToInt(head[1], tick.iNumEntries)) {
        Log().Log(kx_log::kSeverityError, 10001117,
                  "Error while reading tick table name in product table %s", name);
        return refuse();
      }
      ToField(head[0], tick.szName, false);
      for (int32_t e = 0; e < tick.iNumEntries; ++e) {
        if (!in.Next()) return unexpectedEnd(), refuse();
        int32_t price = 0, ticks = 0;
        if (std::sscanf(in.Current().c_str(), "%d %d", &price, &ticks) != 2) {
          Log().Log(kx_log::kSeverityError, 10001118,
                    "Error while reading tick table entry %d in product table %s", e, name);
          return refuse();
        }
        if (e < TickTable::kMaxBands) {
          tick.pTickItem[e].iPrice = price;
          tick.pTickItem[e].iTicks = ticks;
        }
      }
      PTAddTickTable(exchange, tick, true);  // refuses tables of 20 or more bands
    }
    if (!in.Next()) return unexpectedEnd(), refuse();
    const std::vector<std::string> exchangeLine = Tokens(in.Current());
    int32_t announced = 0, ignored = 0;
    if (exchangeLine.size() < 3 || !ToInt(exchangeLine[0], ignored) ||
        !ToInt(exchangeLine[2], announced)) {
      Log().Log(kx_log::kSeverityError, 10001119,
                "Error while reading exchange line in product table %s", name);
      return refuse();
    }
    const size_t fields = version == 3 ? 15 : 14;
    int32_t precision = 0;
    int32_t read = 0;
    for (;; ++read) {
      if (!in.Next()) break;
      const std::vector<std::string> tok = Tokens(in.Current());
      int32_t n[10] = {};
      const size_t numbers = fields - 5;
      bool ok = tok.size() >= fields;
      for (size_t i = 0; ok && i < numbers; ++i) ok = ToInt(tok[1 + i], n[i]);
      if (!ok) {
        // A line that does not hold a whole product is dropped and the file rewritten.
        Log().Log(kx_log::kSeverityError, 10001121, "Error in scanning line %d of product file",
                  in.LineNumber());
        cleanup = true;
        continue;
      }
      ProductRecord r;
      ToField(tok[0], r.id.prod_chr, true);
      r.id.srs_exch_id = exchange;
      r.id.prod_type = n[0];
      r.margin = n[1];
      r.pointValue = n[2];
      r.pvDecimals = n[3];
      const int32_t* rest = &n[4];
      if (version == 3) {
        precision = n[4];
        rest = &n[5];
      }
      r.roundLot = rest[0];
      r.fractional = rest[1];
      r.displayType = rest[2];
      r.baseTick.n = rest[3];
      r.baseTick.d = rest[4];
      if (version == 2) {
        // Below 0 the denominator lookup gives 1.
        if (r.displayType < 60)
          precision =
              KXTick::Denominator(static_cast<PriceDisplayType>(r.displayType), r.pvDecimals);
        else
          Log().Log(kx_log::kSeverityError, 10001120,
                    "Error processing \"%s\" at line %d, display type=%d is out of range [%d]",
                    name, in.LineNumber(), r.displayType, exchange);
      }
      r.precision = precision;
      ToField(tok[numbers + 1], r.currency, false);
      ToField(tok[numbers + 2], r.tickTable, false);
      ToField(tok[numbers + 3], r.alias, true);
      ToField(tok[numbers + 4], r.description, true);
      if (!PTAddProduct(table, r)) cleanup = true;
    }
    // The exchange line's count of products tells a file cut short or run together.
    if (read < announced) return unexpectedEnd(), refuse();
    if (read > announced) {
      Log().Log(kx_log::kSeverityError, 10001119,
                "Product table %s holds %d product lines where its exchange line announces %d",
                name, read, announced);
      return refuse();
    }
  }
  PTSetModifiedFlags(exchange, 0);
  if (cleanup) {
    Log().Log(kx_log::kSeverityInfo, 10001122, "Product Table cleanup done. [%d]", exchange);
    PTWriteProdTableFile(exchange, environment);
  } else if (version == 2) {
    Log().Log(kx_log::kSeverityInfo, 10001123, "Product Table conversion to version 3 done. [%d]",
              exchange);
    PTWriteProdTableFile(exchange, environment);
  }
  return 1;
}

}  // namespace kx_core_ns
