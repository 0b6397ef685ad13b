// Log streams: turn batches of queued log items into text lines and put them in a file, on the
// console or into the system log. A stream belongs to at most one logger and is only called
// under that logger's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/log/log_item.h"
#include "core/log/reusable_stringstream.h"
#include "core/sys/sys_mutex.h"

namespace kx_log {

// Line formats.
constexpr int kLineFormatWithSource = 0;
constexpr int kLineFormatCustom = 1;
constexpr int kLineFormatNoMessageId = 2;
constexpr int kLineFormatDefault = 3;

// Items of one write; a null slot stands for a message that was lost.
using LogBatch = std::vector<LogItem*>;

// What a logger tells its streams about itself (the source column of format 0).
struct LogSource {
  std::string m_applicationName;
  std::string m_environmentText;
};

class LogStream {
 public:
  explicit LogStream(int lineFormat);
  virtual ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // Appends one line for the item to the text buffer.
  virtual void FormatLineHeader(const LogItem& item, const LogSource& source);
  virtual void Write(const LogBatch& batch, const LogSource& source) = 0;

  int GetId() const { return m_id; }
  int GetLineFormat() const { return m_lineFormat; }
  NTLSStorage::reusable_stringstream& Text() { return m_text; }
  void ResetText() { m_text.Reset(); }

  // Writes started and not yet completed (always 0 here: file writes are synchronous).
  std::int32_t GetOutstandingWrites() const { return m_outstandingWrites.load(); }
  void ResetOutstandingWrites() { m_outstandingWrites.store(0); }

  // The owner is the shutting-down flag of the logger the stream is attached to.
  bool SetOwner(std::atomic<bool>* shuttingDown);
  void ClearOwner() { m_owner.store(nullptr); }
  bool HasOwner() const { return m_owner.load() != nullptr; }

 protected:
  bool OwnerShuttingDown() const;
  // Appends text; a failed append is retried once from where it began.
  void Append(const char* text, std::size_t length);

  NTLSStorage::reusable_stringstream m_text;
  const int m_lineFormat;
  const int m_id;
  std::atomic<std::int32_t> m_outstandingWrites{0};
  std::atomic<std::atomic<bool>*> m_owner{nullptr};
};

// Writes batches in slices of 250 lines through WriteBuffer.
class LogStreamImplBase : public LogStream {
 public:
  using LogStream::LogStream;
  void Write(const LogBatch& batch, const LogSource& source) override;
  // True when the item may be written to the current destination.
  virtual bool RollOver(const LogItem& item);
  // Moves the text buffer to the destination.
  virtual void WriteBuffer() = 0;
  virtual void Flush() = 0;

  static constexpr std::size_t kSliceSize = 250;

 protected:
  // Counts calls of Write, so a destination can retry a failed open once per batch.
  std::uint64_t m_batchSerial = 0;
};

// Mutex type 1: the destination is shared and every write is serialised by a named mutex.
// Mutex type 0: a private file written at a tracked offset by the logger thread alone.
template <int MutexType>
class LogStreamImplBaseWithMutexType : public LogStreamImplBase {
  static_assert(MutexType == 0 || MutexType == 1);

 public:
  using LogStreamImplBase::LogStreamImplBase;
  static constexpr int kMutexType = MutexType;

  // Creates the machine-wide mutex "Global\" + name + ".logging.mutex". An empty name throws
  // std::invalid_argument; a mutex that cannot be created leaves the stream without one.
  static void CreateLoggingMutex(kx_coreutils_ns::SysMutex& mutex, const std::string& name);
};

// A stream writing to a log file; closes it on destruction.
template <int MutexType>
class FileBasedLogStream : public LogStreamImplBaseWithMutexType<MutexType> {
 public:
  ~FileBasedLogStream() override;
  void WriteBuffer() override;
  void Flush() override;
  bool IsOpen() const { return m_fd >= 0; }
  // Lines lost because a write failed or the file could not be opened.
  std::uint64_t GetWriteErrors() const { return m_writeErrors; }
  // The most text gathered for one write call.
  static constexpr std::size_t kMaxWriteBytes = std::size_t{1} << 20;

 protected:
  // Type 1 creates the logging mutex from mutexName first.
  FileBasedLogStream(int lineFormat, const std::string& mutexName);
  bool OpenLogFile(const std::string& path);
  void CloseLogFile();
  void CountLost(std::size_t lines, const char* what);
  // Writes the gathered text in one write call (type 1: under the logging mutex).
  void WritePending();

  kx_coreutils_ns::SysMutex m_mutex;
  int m_fd = -1;
  std::uint64_t m_offset = 0;  // next write position of a type 0 file
  std::string m_pending;       // slices of the batch being written, not yet in the file
  std::uint64_t m_writeErrors = 0;
  bool m_errorReported = false;
  std::string m_path;
};

// A file per local calendar day, "<dir>/<base>_YYYY-MM-DD.log"; old ones are purged.
template <int MutexType>
class FileLogStream : public FileBasedLogStream<MutexType> {
 public:
  FileLogStream(const std::string& directory, const std::string& fileName, int lineFormat);
  bool RollOver(const LogItem& item) override;
  const std::string& GetPath() const { return this->m_path; }
  static std::string MakePath(const std::string& directory, const std::string& baseName,
                              const KXDate& date);

 private:
  bool OpenDated(const KXDate& date);

  std::string m_baseName;
  std::string m_directory;
  KXDate m_date{};
  std::uint64_t m_failedOpenSerial = 0;
};

// One file that never rolls over: "<dir>/<name>.log", or "<dir>/<name>" when name has a '.'.
template <int MutexType>
class NotDatedFileLogStream : public FileBasedLogStream<MutexType> {
 public:
  NotDatedFileLogStream(const std::string& directory, const std::string& fileName, int lineFormat);
  const std::string& GetPath() const { return this->m_path; }
};

// Standard output or standard error, serialised by a named mutex.
class StdLogStream : public LogStreamImplBaseWithMutexType<1> {
 public:
  StdLogStream(std::ostream& out, int lineFormat, const std::string& mutexName);
  ~StdLogStream() override;
  void WriteBuffer() override;
  void Flush() override;

 private:
  std::ostream& m_out;
  kx_coreutils_ns::SysMutex m_mutex;
};

// Where the event-log stream reports: the system log by default, a fake in tests.
class EventLogSink {
 public:
  // Event types.
  static constexpr int kError = 1;
  static constexpr int kWarning = 2;
  static constexpr int kInformation = 4;
  virtual ~EventLogSink() = default;
  virtual void Report(int eventType, const std::string& line) = 0;
};
// Builds the sink for a source name; null when no source can be had.
using EventLogSinkFactory = std::unique_ptr<EventLogSink> (*)(const std::string& sourceName);
void SetEventLogSinkFactory(EventLogSinkFactory factory);  // null restores the system log

// Source registration: the system log needs none, so it succeeds for modes 1 and 2.
bool RegisterEventLogSource(const std::string& sourceName, int mode,
                            const std::string& programPath);

struct LoggerRegistrySettings;

namespace detail {

class WindowsEventLogLogStream : public LogStream {
 public:
  WindowsEventLogLogStream(const std::string& applicationName, LoggerRegistrySettings& settings);
  ~WindowsEventLogLogStream() override;
  void Write(const LogBatch& batch, const LogSource& source) override;
  bool HasEventSource() const { return m_sink != nullptr; }

 private:
  std::unique_ptr<EventLogSink> m_sink;
  LogSeverity m_threshold;
};

}  // namespace detail

// The system's text for the calling thread's last error.
std::string GetLastErrorText();

}  // namespace kx_log

namespace kxm::util {

// A stream whose write does nothing.
class NullLogStream : public kx_log::LogStream {
 public:
  NullLogStream() : LogStream(kx_log::kLineFormatDefault) {}
  void Write(const kx_log::LogBatch&, const kx_log::LogSource&) override {}
};

}  // namespace kxm::util
