// The logger: callers format and queue messages without blocking; the "Logger Thread" writes them
// in batches to the attached streams. All loggers register with the process's LogManager, which
// owns the pool of log items and can shut every logger down when the process fails.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/log/lockless_stack.h"
#include "core/log/log_item.h"
#include "core/log/log_stream.h"
#include "core/log/logger_registry_settings.h"
#include "core/sys/kx_critical_section.h"
#include "core/sys/sys_thread.h"
#include "core/sys/sys_thread_condition.h"

namespace kx_log {

using LogItemStack = kx_coreutils_ns::LocklessStack<LogItem>;
using LogItemPool =
    kx_coreutils_ns::LocklessStackBasedPoolWithResetableObjects<LogItem, ResetLogItem>;

// Threads and memory order. Any thread calls Log; one writer thread per started logger writes;
// Flush and Shutdown may run on any thread.
// - m_state: set by Start (NotStarted -> Starting), by the writer (-> Running) and by Shutdown or a
//   fork (-> Stopped); every Log reads it to choose how to queue. Sequentially consistent, as are
//   the other flags below unless named: they are few and off the hot path.
// - m_stopRequest: None -> Requested by Shutdown (or the writer shutting itself down); -> Done by
//   the writer as it ends. Shutdown and the destructor wait for Done.
// - m_writerAwake: false stored by the writer before it sleeps, then a fence and a look at the
//   queue's count; set true by the writer when it wakes, and by exchange by the one push that
//   finds 250 or more lines queued while it was false (that push signals m_wake). The count's
//   increment is sequentially consistent too, so either the writer sees the lines or the push
//   sees the writer asleep.
// - m_threshold and m_synchronous: relaxed; m_synchronous is written under m_lock, and a stale
//   value costs one early or late wake-up, never a lost line.
// - m_writerAlive, m_writerStarted, m_writerThreadId: written by the writer thread, read by
//   Shutdown, the destructor and the fork handlers.
// - The queue and the item pool are lock-free with their own orders (lockless_stack.h).
// - m_queuedBytes, m_dropped and m_queueLimit: relaxed. A caller adds its line's charge before
//   pushing (and takes it back when the total would pass the limit); the writer subtracts what it
//   takes. Several callers may pass the check at once, so the bound holds within a few lines.
// - m_streams, m_applicationName, m_environmentText, m_deferredFlush and m_droppedSeen: only
//   under m_lock.
class Logger {
 public:
  enum class State : int { NotStarted = -1, Starting = 0, Running = 1, Stopped = 2 };
  enum class StopRequest : int { None = 0, Requested = 1, Done = 2 };
  static constexpr State kNotStarted = State::NotStarted;
  static constexpr State kStarting = State::Starting;
  static constexpr State kRunning = State::Running;
  static constexpr State kStopped = State::Stopped;

  static constexpr std::size_t kFormatBufferSize = 2048;
  static constexpr int kPreStartHold = 250;
  static constexpr std::uint32_t kInitialHighWaterMark = 2000;
  // What a queued line costs against the queue limit besides its text: the item, the headers of
  // its two allocations and its slot in the writer's batch.
  static constexpr std::size_t kQueuedLineOverhead = sizeof(LogItem) + 32;

  explicit Logger(LogSeverity threshold);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Log(LogSeverity severity, std::uint32_t messageId, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  bool LogV(const char* format, va_list args, LogSeverity severity, std::uint32_t messageId)
      __attribute__((format(printf, 2, 0)));
  bool LogText(const char* text, LogSeverity severity, std::uint32_t messageId);

  // Attaches the first stream and starts the writer thread; the stream's id, or 0.
  int Start(const std::shared_ptr<LogStream>& stream, const std::string& applicationName,
            const std::string& environmentText);
  // Builds a dated or undated file stream of the given mutex type and starts with it.
  template <int MutexType>
  int StartFileLog(const std::string& directory, const std::string& fileName,
                   const std::string& applicationName, const std::string& environmentText,
                   bool dated, int lineFormat);

  bool AttachStream(const std::shared_ptr<LogStream>& stream);
  int AddStream(const std::shared_ptr<LogStream>& stream);
  int AddStdLogStream(std::ostream& out, int lineFormat, const std::string& mutexName);
  bool DetachStream(int streamId);

  // Writes what is queued now on the calling thread; true when something was written.
  bool Flush(bool waitForWrites);
  bool Shutdown();
  // After Shutdown: lets go of every stream (closing files and named mutexes), so a process
  // leaves no lock files behind. Lines logged later are not written.
  void ReleaseStreams();

  LogSeverity SetSeverityThreshold(LogSeverity threshold);
  LogSeverity GetSeverityThreshold() const { return m_threshold.load(std::memory_order_relaxed); }
  State GetState() const { return m_state.load(); }
  void Wake() { m_wake.Signal(); }
  std::string GetApplicationName() const;
  std::uint32_t GetHighWaterMark() const { return m_highWaterMark.load(); }
  // Bytes queued now (text and per-line overhead) and the bound a running logger keeps them
  // under; lines past it are dropped and reported by one line when the flood has passed.
  std::int64_t GetQueuedBytes() const { return m_queuedBytes.load(std::memory_order_relaxed); }
  std::int64_t GetQueueLimit() const { return m_queueLimit.load(std::memory_order_relaxed); }
  std::size_t GetStreamCount() const;

  // Fork handlers: the lock is held across the fork; in the child the writer thread belongs to
  // the parent, so the logger writes on the calling thread.
  void HoldForFork();
  void ReleaseAfterFork();
  void ForgetWriterAfterFork();

 private:
  bool Enqueue(const char* text, std::size_t length, LogSeverity severity, std::uint32_t messageId);
  bool StartThread();
  static std::uint32_t WriterThreadEntry(void* self);
  void WriterThread();
  // Takes the queue in arrival order and applies the high-water mark. Lines dropped at the queue
  // limit are reported once no more were dropped since the last take, or at once when final.
  void TakeBatch(LogBatch& batch, std::vector<std::unique_ptr<LogItem>>& notices, bool final);
  static std::int64_t Charge(std::size_t length) {
    return static_cast<std::int64_t>(length + kQueuedLineOverhead);
  }
  std::size_t Push(LogItem* item);
  void WriteBatch(const LogBatch& batch);
  void ReleaseBatch(LogBatch& batch, std::vector<std::unique_ptr<LogItem>>& notices);
  void WaitForWrites();
  bool WriterAlive() const { return m_writerAlive.load(); }
  void RecomputeSynchronous();

  std::atomic<LogSeverity> m_threshold;
  std::atomic<State> m_state{State::NotStarted};
  kx_coreutils_ns::SYSThreadCondition m_wake;
  std::atomic<StopRequest> m_stopRequest{StopRequest::None};
  std::atomic<bool> m_writerStarted{false};
  std::atomic<bool> m_writerAlive{false};
  kx_coreutils_ns::SysThread m_writer{};
  bool m_threadCreated = false;
  std::atomic<std::uint32_t> m_writerThreadId{0};
  kx_coreutils_ns::SYSThreadCondition m_writerDone;  // manual reset, set when the writer ends
  int m_waitMilliseconds = 10000;
  std::atomic<bool> m_shuttingDown{false};
  kx_coreutils_ns::KXCriticalSection m_lock;
  // The thread writing a batch to the streams (it holds the lock), and whether a message it
  // logged on this logger from inside that write waits to be written when the write ends.
  std::atomic<std::uint32_t> m_writingThread{0};
  bool m_deferredFlush = false;
  std::vector<std::shared_ptr<LogStream>> m_streams;
  LogItemStack m_queue;
  std::atomic<std::uint32_t> m_highWaterMark{kInitialHighWaterMark};
  std::atomic<std::int64_t> m_queuedBytes{0};
  std::atomic<std::int64_t> m_queueLimit{
      std::int64_t{LoggerRegistrySettings::kDefaultMaxQueuedMegabytes} << 20};
  std::atomic<std::uint64_t> m_dropped{0};
  std::uint64_t m_droppedSeen = 0;  // the drop count at the writer's last take
  std::atomic<bool> m_synchronous{false};
  // False while the writer sleeps on the wake event (or is about to): the push that sets it
  // back to true signals the event, so a flood wakes the writer once, not per message.
  std::atomic<bool> m_writerAwake{true};
  std::atomic<int> m_preStartCount{0};
  std::string m_applicationName = "KX Application";
  std::string m_environmentText;
  std::shared_ptr<LogItemPool> m_pool;
  std::mutex m_startLock;
};

class LogManager {
 public:
  static constexpr std::size_t kMaxFreeItems = 20000;
  static constexpr std::size_t kPreallocatedItems = 2500;

  LogManager();
  ~LogManager();
  void Register(Logger* logger);
  void Unregister(Logger* logger);
  void ShutdownAll();
  std::size_t GetLoggerCount() const { return m_count.load(); }
  const std::shared_ptr<LogItemPool>& GetItemPool() const { return m_items; }

 private:
  std::shared_ptr<LogItemPool> m_items;
  kx_coreutils_ns::KXCriticalSection m_lock;
  std::set<Logger*> m_loggers;
  std::atomic<std::size_t> m_count{0};
};

LogManager& GetLogManager();
// The process-wide loggers: built at load (default first), shut down at exit (main log first)
// and never destroyed, so threads that still log while the process ends stay safe.
Logger& GetDefaultLogger();
Logger& GetMainLog();

// "KXLoggerConsoleMutex_" + the decimal process id.
std::string GetConsoleMutexName();

// The logger's hook for the process's failure paths: crash reporting runs it with the mode word
// of its hook chain. In mode 1 every logger writes its queue before the process dies; in any
// other mode it does nothing.
void KXLoggerUnhandledExceptionHook(int mode);

}  // namespace kx_log
