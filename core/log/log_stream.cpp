// Log streams.
#include "core/log/log_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/log/logger_registry_settings.h"
#include "core/log/purge_old_logs.h"

namespace kx_log {

namespace {

std::atomic<int> g_nextStreamId{0};

constexpr std::size_t kMaxPath = 259;
constexpr std::size_t kHeaderSize = 128;

// Owner read-write and group read; a shared type 1 file is group-writable too.
constexpr mode_t kPrivateFileMode = 0640;
constexpr mode_t kSharedFileMode = 0660;

std::string Limit(std::string path) {
  if (path.size() > kMaxPath) path.resize(kMaxPath);
  return path;
}

LogItem MakeTempItem(LogSeverity severity, std::uint32_t id, const char* text) {
  LogItem item;
  ResetLogItem()(item, severity, id, text, std::strlen(text));
  return item;
}

}  // namespace

std::string GetLastErrorText() {
  int err = errno;
  char buffer[256];
  return std::string(::strerror_r(err, buffer, sizeof(buffer)));
}

// ---- LogStream ----

LogStream::LogStream(int lineFormat)
    : m_text(std::string(256, '\0')),
      m_lineFormat(lineFormat),
      m_id(g_nextStreamId.fetch_add(1) + 1) {}

LogStream::~LogStream() = default;

bool LogStream::SetOwner(std::atomic<bool>* shuttingDown) {
  std::atomic<bool>* expected = nullptr;
  return m_owner.compare_exchange_strong(expected, shuttingDown);
}

bool LogStream::OwnerShuttingDown() const {
  std::atomic<bool>* owner = m_owner.load();
  return owner != nullptr && owner->load();
}

void LogStream::Append(const char* text, std::size_t length) {
  if (!m_text) return;
  NTLSStorage::reusable_stringbuf* buffer = m_text.rdbuf();
  const std::size_t start = buffer->Length();
  const auto put = [&] {
    try {
      return static_cast<std::size_t>(buffer->sputn(text, static_cast<std::streamsize>(length))) ==
             length;
    } catch (const std::bad_alloc&) {
      return false;
    }
  };
  if (put()) return;
  // Retry once from where the append began.
  buffer->Truncate(start);
  if (!put()) m_text.setstate(std::ios_base::badbit);
}

namespace {

// Builds a line header in a 128-byte buffer (at most 127 characters, like a bounded printf),
// without the cost of parsing a format for every line.
class HeaderWriter {
 public:
  void Text(const char* text, std::size_t length) {
    std::size_t room = kHeaderSize - 1 - m_length;
    if (length > room) length = room;
    std::memcpy(m_buffer + m_length, text, length);
    m_length += length;
  }
  void Text(const char* text) { Text(text, std::strlen(text)); }
  void Text(const std::string& text) { Text(text.data(), text.size()); }
  // Decimal, zero-padded to at least width digits (printf's %0<width>u).
  void Number(std::uint32_t value, int width) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n < width) digits[n++] = '0';
    char out[16];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    Text(out, static_cast<std::size_t>(n));
  }
  // "dd.mm.yyyy hh:mm:ss.mmm"
  void Stamp(const LogItem& item) {
    if (item.m_date.m_year < 0) {  // printf's form of a negative year
      char text[16];
      std::snprintf(text, sizeof(text), "%04d", item.m_date.m_year);
      Number(item.m_date.m_day, 2), Text("."), Number(item.m_date.m_month, 2), Text("."),
          Text(text);
    } else {
      Number(item.m_date.m_day, 2), Text("."), Number(item.m_date.m_month, 2), Text(".");
      Number(static_cast<std::uint32_t>(item.m_date.m_year), 4);
    }
    Text(" "), Number(item.m_time.m_hour, 2), Text(":"), Number(item.m_time.m_minute, 2), Text(":");
    Number(item.m_time.m_second, 2), Text("."), Number(item.m_time.m_millisecond, 3);
  }
  const char* Data() const { return m_buffer; }
  std::size_t Length() const { return m_length; }

 private:
  char m_buffer[kHeaderSize];
  std::size_t m_length = 0;
};

}  // namespace

void LogStream::FormatLineHeader(const LogItem& item, const LogSource& source) {
  if (!m_text) return;
  if (m_lineFormat != kLineFormatWithSource && m_lineFormat != kLineFormatNoMessageId &&
      m_lineFormat != kLineFormatDefault) {
    static const char kCustom[] = "When using a Custom Log Format, you must override this method";
    Append(kCustom, sizeof(kCustom) - 1);
    return;
  }
  HeaderWriter header;
  header.Stamp(item);
  header.Text(" | ");
  if (m_lineFormat == kLineFormatWithSource) {
    header.Text(source.m_applicationName);
    if (!source.m_environmentText.empty()) header.Text("/"), header.Text(source.m_environmentText);
    header.Text(" | ");
  }
  header.Number(item.m_threadId, 1);
  header.Text(" | ");
  header.Text(GetSeverityName(item.m_severity));
  header.Text(" | ");
  if (m_lineFormat != kLineFormatNoMessageId) {
    header.Number(item.m_messageId, 8);
    header.Text(" | ");
  }
  Append(header.Data(), header.Length());
  Append(item.m_text.data(), item.m_text.size());
  Append("\r\n", 2);
}

// ---- LogStreamImplBase ----

bool LogStreamImplBase::RollOver(const LogItem&) { return true; }

void LogStreamImplBase::Write(const LogBatch& batch, const LogSource& source) {
  ++m_batchSerial;
  std::size_t done = 0;
  const std::size_t total = batch.size();
  while (done < total) {
    std::size_t remaining = total - done;
    if (OwnerShuttingDown() && remaining > 1) {
      char text[96];
      std::snprintf(text, sizeof(text), "Logger Shut down requested, dropping %d Messages.",
                    static_cast<int>(remaining));
      FormatLineHeader(MakeTempItem(0, 7, text), source);
      WriteBuffer();
      break;
    }
    std::size_t slice = std::min(remaining, kSliceSize);
    for (std::size_t i = done; i < done + slice; ++i) {
      const LogItem* item = batch[i];
      if (item == nullptr) {
        FormatLineHeader(MakeTempItem(-1, 2, "Log messages lost"), source);
      } else if (RollOver(*item)) {
        FormatLineHeader(*item, source);
      }
    }
    done += slice;
    bool healthy = m_text.good();
    m_text.clear();
    WriteBuffer();
    if (!healthy) {
      ResetText();
      char text[96];
      std::snprintf(text, sizeof(text), "Memory allocation error, up to %d Messages Lost",
                    static_cast<int>(slice));
      FormatLineHeader(MakeTempItem(-1, 8, text), source);
      WriteBuffer();
    }
    if (slice == kSliceSize) ResetText();
  }
  Flush();
}

// ---- mutex types ----

template <int MutexType>
void LogStreamImplBaseWithMutexType<MutexType>::CreateLoggingMutex(kx_coreutils_ns::SysMutex& mutex,
                                                                   const std::string& name) {
  if (name.empty()) throw std::invalid_argument("mutexName may not be nullptr");
  std::string error;
  mutex.CreateWithOpenAccess(("Global\\" + name + ".logging.mutex").c_str(), &error);
}

template class LogStreamImplBaseWithMutexType<0>;
template class LogStreamImplBaseWithMutexType<1>;

// ---- file streams ----

template <int MutexType>
FileBasedLogStream<MutexType>::FileBasedLogStream(int lineFormat, const std::string& mutexName)
    : LogStreamImplBaseWithMutexType<MutexType>(lineFormat) {
  if constexpr (MutexType == 1) this->CreateLoggingMutex(m_mutex, mutexName);
}

template <int MutexType>
FileBasedLogStream<MutexType>::~FileBasedLogStream() {
  WritePending();
  CloseLogFile();
  m_mutex.Close();
}

template <int MutexType>
bool FileBasedLogStream<MutexType>::OpenLogFile(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  const int access = MutexType == 1 ? (O_WRONLY | O_APPEND) : O_WRONLY;
  // Write-through: each write is on disk when it returns. The writer thread writes a batch in
  // one call, so callers never wait for the disk.
  // Without blocking, and only a regular file: a FIFO or device planted at the log path would
  // hold the program at its first line or take its lines.
  const int flags = access | O_CLOEXEC | O_NOFOLLOW | O_DSYNC | O_NONBLOCK | O_NOCTTY;
  const mode_t mode = MutexType == 1 ? kSharedFileMode : kPrivateFileMode;
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
  if (fd >= 0) {
    ::fchmod(fd, mode);  // the umask must not take group access away from a new file
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), flags);
  }
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if constexpr (MutexType == 0) {
    // A private file admits one writer: a second one would write over its lines at the same
    // offsets, so its open fails as a share conflict would.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      return false;
    }
  }
  m_fd = fd;
  m_path = path;
  if constexpr (MutexType == 0) {
    off_t end = ::lseek(fd, 0, SEEK_END);
    m_offset = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  }
  return true;
}

template <int MutexType>
void FileBasedLogStream<MutexType>::CloseLogFile() {
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
}

template <int MutexType>
void FileBasedLogStream<MutexType>::CountLost(std::size_t lines, const char* what) {
  m_writeErrors += lines;
  if (m_errorReported) return;
  m_errorReported = true;
  std::fprintf(stderr, "log file %s: %s; lines are being lost\n", m_path.c_str(), what);
}

// The slices of a batch gather in one buffer that goes to the file in one write at the end of the
// batch (or whenever it reaches kMaxWriteBytes): with a write-through file a flood then costs
// one synchronous write per batch, not one per slice.
template <int MutexType>
void FileBasedLogStream<MutexType>::WriteBuffer() {
  m_pending.append(this->m_text.Data(), this->m_text.Length());
  // The written text leaves the buffer, as a handed-over write buffer would.
  this->ResetText();
  if (m_pending.size() >= kMaxWriteBytes) WritePending();
}

template <int MutexType>
void FileBasedLogStream<MutexType>::WritePending() {
  const char* data = m_pending.data();
  const std::size_t length = m_pending.size();
  if (length == 0) return;
  if (m_fd < 0) {
    CountLost(static_cast<std::size_t>(std::count(data, data + length, '\n')),
              "the file is not open");
    m_pending.clear();
    return;
  }
  bool held = false;
  if constexpr (MutexType == 1) held = m_mutex.Acquire(kx_coreutils_ns::SYS_WAIT_INFINITE, nullptr);
  std::size_t written = 0;
  int err = 0;
  while (written < length) {
    ssize_t n = MutexType == 1 ? ::write(m_fd, data + written, length - written)
                               : ::pwrite(m_fd, data + written, length - written,
                                          static_cast<off_t>(m_offset + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if constexpr (MutexType == 1) {
    if (held) m_mutex.Release();
  }
  if constexpr (MutexType == 0) m_offset += written;
  if (err != 0) {
    CountLost(static_cast<std::size_t>(std::count(data + written, data + length, '\n')),
              std::strerror(err));
  }
  m_pending.clear();
}

template <int MutexType>
void FileBasedLogStream<MutexType>::Flush() {
  // Every write goes straight to the kernel (the file is write-through): only the gathered text
  // of the batch is held back until here.
  WritePending();
}

template <int MutexType>
std::string FileLogStream<MutexType>::MakePath(const std::string& directory,
                                               const std::string& baseName, const KXDate& date) {
  char tail[32];
  std::snprintf(tail, sizeof(tail), "_%4d-%02d-%02d.log", date.m_year, date.m_month, date.m_day);
  return Limit(directory + "/" + baseName + tail);
}

template <int MutexType>
FileLogStream<MutexType>::FileLogStream(const std::string& directory, const std::string& fileName,
                                        int lineFormat)
    : FileBasedLogStream<MutexType>(lineFormat, fileName) {
  if (directory.empty() || fileName.empty()) {
    throw std::invalid_argument("No filename or directory name was provided.");
  }
  m_directory = directory;
  if (m_directory.size() > 1 && (m_directory.back() == '\\' || m_directory.back() == '/')) {
    m_directory.pop_back();
  }
  m_baseName = fileName;
  if (m_baseName.size() > 4 && m_baseName.compare(m_baseName.size() - 4, 4, ".log") == 0) {
    m_baseName.resize(m_baseName.size() - 4);
  }
  KXTime time{};
  GetLogTimestamp(&time, &m_date);
  if (!OpenDated(m_date)) {
    std::string error = GetLastErrorText();
    throw std::runtime_error("Unable to Open File: " + MakePath(m_directory, m_baseName, m_date) +
                             " error( " + error + " )");
  }
}

template <int MutexType>
bool FileLogStream<MutexType>::OpenDated(const KXDate& date) {
  if (!this->OpenLogFile(MakePath(m_directory, m_baseName, date))) return false;
  PurgeOldLogFiles(m_directory, m_baseName);
  return true;
}

// The date is taken over only when the new day's file opened; while it cannot be opened, the
// open is retried once per batch and the refused lines are counted as lost.
template <int MutexType>
bool FileLogStream<MutexType>::RollOver(const LogItem& item) {
  if (this->IsOpen() && item.m_date == m_date) return true;
  if (!this->IsOpen() && m_failedOpenSerial == this->m_batchSerial) {
    this->CountLost(1, "the file could not be opened");
    return false;
  }
  this->WriteBuffer();
  this->ResetText();
  this->Flush();
  this->CloseLogFile();
  if (OpenDated(item.m_date)) {
    m_date = item.m_date;
    return true;
  }
  m_failedOpenSerial = this->m_batchSerial;
  this->CountLost(1, "the file could not be opened");
  return false;
}

template <int MutexType>
NotDatedFileLogStream<MutexType>::NotDatedFileLogStream(const std::string& directory,
                                                        const std::string& fileName, int lineFormat)
    : FileBasedLogStream<MutexType>(lineFormat, fileName) {
  if (directory.empty() || fileName.empty()) {
    throw std::invalid_argument("No filename or directory name was provided.");
  }
  std::string path = directory + "/" + fileName;
  if (fileName.find('.') == std::string::npos) path += ".log";
  path = Limit(path);
  if (!this->OpenLogFile(path)) {
    std::string error = GetLastErrorText();
    throw std::runtime_error("Unable to Open File: " + path + " error( " + error + " )");
  }
}

template class FileBasedLogStream<0>;
template class FileBasedLogStream<1>;
template class FileLogStream<0>;
template class FileLogStream<1>;
template class NotDatedFileLogStream<0>;
template class NotDatedFileLogStream<1>;

// ---- console ----

StdLogStream::StdLogStream(std::ostream& out, int lineFormat, const std::string& mutexName)
    : LogStreamImplBaseWithMutexType<1>(lineFormat), m_out(out) {
  CreateLoggingMutex(m_mutex, mutexName);
}

StdLogStream::~StdLogStream() { m_mutex.Close(); }

namespace {

// The lines the process's console streams wrote last. An event that the program logs to two
// loggers reaches the console through both: its line (time to the millisecond and thread id
// included) is shown once. The streams of one logger repeat each other's lines, as they would
// without this record.
class RecentConsoleLines {
 public:
  // The lines of `text` that no other logger has just written to `out`, recorded as written
  // by `logger` there.
  std::string Unseen(const void* out, const void* logger, std::string_view text) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
      const size_t end = text.find('\n');
      const size_t length = end == std::string_view::npos ? text.size() : end + 1;
      const std::string_view line = text.substr(0, length);
      text.remove_prefix(length);
      const bool repeat = std::any_of(m_lines.begin(), m_lines.end(), [&](const Entry& e) {
        return e.out == out && e.logger != logger && e.line == line;
      });
      if (repeat) continue;
      shown.append(line);
      m_lines[m_next] = Entry{out, logger, std::string(line)};
      m_next = (m_next + 1) % m_lines.size();
    }
    return shown;
  }

 private:
  struct Entry {
    const void* out = nullptr;
    const void* logger = nullptr;
    std::string line;
  };
  std::mutex m_lock;
  std::array<Entry, 32> m_lines;
  size_t m_next = 0;
};

RecentConsoleLines& ConsoleLines() {
  static RecentConsoleLines* lines = new RecentConsoleLines;  // used by streams until the end
  return *lines;
}

}  // namespace

void StdLogStream::WriteBuffer() {
  const void* logger = m_owner.load();
  const std::string text = ConsoleLines().Unseen(&m_out, logger != nullptr ? logger : this,
                                                 std::string_view(m_text.Data(), m_text.Length()));
  bool held = m_mutex.Acquire(kx_coreutils_ns::SYS_WAIT_INFINITE, nullptr);
  m_out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (held) m_mutex.Release();
}

void StdLogStream::Flush() { m_out.flush(); }

// ---- event log ----

namespace {

// The system log has one identity per process: it is opened once, with the first source name,
// and stays open (every event-log stream of the process uses that one source name).
class SyslogSink : public EventLogSink {
 public:
  explicit SyslogSink(const std::string& source) {
    static std::once_flag once;
    std::call_once(once, [&source] {
      static const std::string* ident = new std::string(source);  // openlog keeps the pointer
      ::openlog(ident->c_str(), LOG_PID, LOG_USER);
    });
  }
  void Report(int eventType, const std::string& line) override {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    int priority = eventType == kWarning       ? LOG_WARNING
                   : eventType == kInformation ? LOG_INFO
                                               : LOG_ERR;
    ::syslog(priority, "%s", text.c_str());
  }
};

std::unique_ptr<EventLogSink> MakeSyslogSink(const std::string& source) {
  return std::make_unique<SyslogSink>(source);
}

std::atomic<EventLogSinkFactory> g_sinkFactory{&MakeSyslogSink};

}  // namespace

void SetEventLogSinkFactory(EventLogSinkFactory factory) {
  g_sinkFactory.store(factory != nullptr ? factory : &MakeSyslogSink);
}

bool RegisterEventLogSource(const std::string& /*sourceName*/, int mode,
                            const std::string& /*programPath*/) {
  return mode == 1 || mode == 2;
}

namespace detail {

WindowsEventLogLogStream::WindowsEventLogLogStream(const std::string& applicationName,
                                                   LoggerRegistrySettings& settings)
    : LogStream(kLineFormatWithSource), m_threshold(settings.m_eventLogThreshold) {
  std::string source;
  {
    std::lock_guard<std::mutex> guard(settings.m_sourceLock);
    if (settings.m_eventSourceName.empty()) {
      std::string name = !applicationName.empty()          ? applicationName
                         : !settings.m_programPath.empty() ? settings.m_programPath
                                                           : std::string("KX Application");
      settings.m_eventSourceName = detail::StripDirectoryAndExtension(name);
    }
    source = settings.m_eventSourceName;
  }
  if (!settings.m_programPath.empty() &&
      RegisterEventLogSource(source, settings.m_eventLogMode, settings.m_programPath)) {
    m_sink = g_sinkFactory.load()(source);
  }
}

WindowsEventLogLogStream::~WindowsEventLogLogStream() = default;

void WindowsEventLogLogStream::Write(const LogBatch& batch, const LogSource& source) {
  if (!m_sink) return;
  for (const LogItem* item : batch) {
    ResetText();
    LogItem lost;
    if (item == nullptr) {
      lost = MakeTempItem(-1, 2, "Log messages lost");
      item = &lost;
    } else if (item->m_severity > m_threshold) {
      continue;
    }
    FormatLineHeader(*item, source);
    int type = item->m_severity == 0                              ? EventLogSink::kWarning
               : (item->m_severity >= 1 && item->m_severity <= 4) ? EventLogSink::kInformation
                                                                  : EventLogSink::kError;
    m_sink->Report(type, m_text.Text());
  }
}

}  // namespace detail

}  // namespace kx_log
