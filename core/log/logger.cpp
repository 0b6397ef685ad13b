// The logger.
#include "core/log/logger.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "core/hooks/core_hooks.h"
#include "core/hooks/core_log_hook.h"
#include "core/log/logger_registry_settings.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/environment.h"
#include "core/sys/unhandled_exception_hook_chain.h"

namespace kx_log {

using kx_coreutils_ns::CriticalSectionLock;

namespace {

constexpr const char* kMismatchText =
    "The next message is not formatted due to a mismatch between the format string and arguments "
    "or memory corruption.";

LogSeverity ClampSeverity(LogSeverity s) { return std::clamp(s, -2, 4); }

// The manager accessor and every registration go through one mutex, so a logger built while the
// last one is being destroyed never sees a half-destroyed manager.
std::mutex& ManagerMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
LogManager*& ManagerSlot() {
  static LogManager* manager = nullptr;
  return manager;
}

// Fork safety. Before a fork every logger's lock is taken, so no batch is half written; the
// parent then releases them; a forked child has none of its parent's threads, so each logger
// there gets a fresh lock and writes on the calling thread from then on.
std::mutex& ForkMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::set<Logger*>& LiveLoggers() {
  static auto* loggers = new std::set<Logger*>;
  return *loggers;
}
// What a forked child keeps of its loggers' old locks and events.
struct ForkRemains {
  std::vector<std::unique_ptr<kx_coreutils_ns::KXCriticalSection>> m_locks;
  std::vector<std::unique_ptr<kx_coreutils_ns::SYSThreadCondition>> m_events;
};

void AtForkPrepare() {
  ForkMutex().lock();
  for (Logger* logger : LiveLoggers()) logger->HoldForFork();
}
void AtForkParent() {
  for (Logger* logger : LiveLoggers()) logger->ReleaseAfterFork();
  ForkMutex().unlock();
}
void AtForkChild() {
  for (Logger* logger : LiveLoggers()) logger->ForgetWriterAfterFork();
  ForkMutex().unlock();
}

// A notice that the writer inserts itself (not from the pool).
std::unique_ptr<LogItem> MakeNotice(LogSeverity severity, std::uint32_t id,
                                    const std::string& text) {
  auto item = std::make_unique<LogItem>();
  ResetLogItem()(*item, severity, id, text.data(), text.size());
  return item;
}

// Ends the process for a CRITICAL ERROR. Exit statuses are 8 bits: an identifier that is a
// multiple of 256 would read as success, so it ends with 1 like identifier 0.
[[noreturn]] void EndProcess(std::uint32_t messageId) {
  static std::atomic<std::uint32_t> endingThread{0};
  static std::atomic<int> endingStatus{1};
  const int status =
      static_cast<int>(messageId & 0xFFu) == 0 ? 1 : static_cast<int>(messageId & 0xFFu);
  std::uint32_t none = 0;
  if (!endingThread.compare_exchange_strong(none, CurrentLogThreadId())) {
    // The ending thread logged again from inside exit (a handler or destructor it runs):
    // exit cannot run twice, so end at once with the first status.
    if (none == CurrentLogThreadId()) {
      std::fflush(nullptr);
      ::_exit(endingStatus.load());
    }
    for (;;) ::pause();  // another thread is already ending the process
  }
  endingStatus.store(status);
  std::exit(status);
}

}  // namespace

// ---- LogManager ----

LogManager::LogManager() : m_items(std::make_shared<LogItemPool>(kMaxFreeItems)), m_lock(3000) {
  m_items->Preallocate(kPreallocatedItems, [] {
    auto* item = new LogItem();
    item->m_text.reserve(LogItem::kTextCapacity);
    return item;
  });
}

LogManager::~LogManager() = default;

void LogManager::Register(Logger* logger) {
  CriticalSectionLock lock(m_lock, true);
  if (m_loggers.insert(logger).second) m_count.fetch_add(1);
}

void LogManager::Unregister(Logger* logger) {
  CriticalSectionLock lock(m_lock, true);
  if (m_loggers.erase(logger) != 0) m_count.fetch_sub(1);
}

void LogManager::ShutdownAll() {
  CriticalSectionLock lock(m_lock, true);
  for (Logger* logger : m_loggers) logger->Shutdown();
}

LogManager& GetLogManager() {
  std::lock_guard<std::mutex> guard(ManagerMutex());
  LogManager*& slot = ManagerSlot();
  if (slot == nullptr) slot = new LogManager();
  return *slot;
}

void KXLoggerUnhandledExceptionHook(int mode) {
  if (mode != 1) return;
  LogManager* manager;
  {
    std::lock_guard<std::mutex> guard(ManagerMutex());
    manager = ManagerSlot();
  }
  if (manager != nullptr) manager->ShutdownAll();
}

// ---- Logger ----

Logger::Logger(LogSeverity threshold)
    : m_threshold(ClampSeverity(threshold)), m_wake(false), m_writerDone(true), m_lock(3000) {
  {
    std::lock_guard<std::mutex> guard(ManagerMutex());
    LogManager*& slot = ManagerSlot();
    if (slot == nullptr) slot = new LogManager();
    slot->Register(this);
    m_pool = slot->GetItemPool();
  }
  {
    static std::once_flag forkHandlers;
    std::call_once(forkHandlers,
                   [] { ::pthread_atfork(&AtForkPrepare, &AtForkParent, &AtForkChild); });
    std::lock_guard<std::mutex> guard(ForkMutex());
    LiveLoggers().insert(this);
  }
  {
    // The first logger of the process lets every failure path write all loggers' queues.
    static std::once_flag failureHook;
    std::call_once(failureHook, [] {
      auto& chain = kx_coreutils_ns::GetUnhandledExceptionHookChain();
      chain.AddHook(0, [&chain](int32_t*, const kx_coreutils_ns::UnhandledExceptionEvent*) {
        KXLoggerUnhandledExceptionHook(chain.GetMode());
      });
    });
  }
}

Logger::~Logger() {
  if (m_state.load() != kStopped) Shutdown();
  for (int step = 0; WriterAlive() && m_stopRequest.load() != StopRequest::Done; ++step) {
    if (step >= 2 && m_state.load() == kStopped && m_stopRequest.load() == StopRequest::Requested &&
        !m_writerStarted.load() && m_shuttingDown.load()) {
      break;  // the writer never began
    }
    m_writerDone.TimedWait(10000);
  }
  if (m_threadCreated && !WriterAlive())
    kx_coreutils_ns::SysThreadJoinAndClose(&m_writer, nullptr, -1);
  {
    std::lock_guard<std::mutex> guard(ForkMutex());
    LiveLoggers().erase(this);
  }
  for (LogItem* item = m_queue.TakeAll(); item != nullptr;) {
    LogItem* next = LogItemStack::Next(item);
    m_pool->Release(item);
    item = next;
  }
  {
    CriticalSectionLock lock(m_lock, true);
    for (auto& stream : m_streams) stream->ClearOwner();
    m_streams.clear();
  }
  std::lock_guard<std::mutex> guard(ManagerMutex());
  LogManager*& slot = ManagerSlot();
  if (slot != nullptr) {
    slot->Unregister(this);
    if (slot->GetLoggerCount() == 0) {
      delete slot;
      slot = nullptr;
    }
  }
}

void Logger::HoldForFork() { m_lock.Enter(); }

void Logger::ReleaseAfterFork() { m_lock.Leave(); }

void Logger::ForgetWriterAfterFork() {
  // The held section is recorded as the parent's thread's, and the events may count the
  // parent's writer as a waiter: keep them (never to be used again) and continue with fresh ones.
  static auto* kept = new ForkRemains;
  kept->m_locks.push_back(std::make_unique<kx_coreutils_ns::KXCriticalSection>(m_lock));
  m_lock = kx_coreutils_ns::KXCriticalSection(3000);
  kept->m_events.push_back(std::make_unique<kx_coreutils_ns::SYSThreadCondition>(m_wake));
  m_wake = kx_coreutils_ns::SYSThreadCondition(false);
  kept->m_events.push_back(std::make_unique<kx_coreutils_ns::SYSThreadCondition>(m_writerDone));
  m_writerDone = kx_coreutils_ns::SYSThreadCondition(true);
  m_writerAlive.store(false);
  m_threadCreated = false;  // the parent's thread cannot be joined here
  // A started logger writes on the calling thread from now on (stopped, writer gone).
  if (m_state.load() != kNotStarted) m_state.store(kStopped);
}

bool Logger::Log(LogSeverity severity, std::uint32_t messageId, const char* format, ...) {
  if (severity > GetSeverityThreshold()) return true;
  va_list args;
  va_start(args, format);
  bool result = LogV(format, args, severity, messageId);
  va_end(args);
  return result;
}

bool Logger::LogV(const char* format, va_list args, LogSeverity severity, std::uint32_t messageId) {
  if (severity > GetSeverityThreshold()) return true;
  if (format == nullptr) format = "";
  char buffer[kFormatBufferSize];
  int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  if (n < 0) {
    Enqueue(kMismatchText, std::strlen(kMismatchText), severity, messageId);
    Enqueue(format, std::strlen(format), severity, messageId);
    return false;
  }
  std::size_t length = static_cast<std::size_t>(n);
  if (length >= kFormatBufferSize) {
    std::memcpy(buffer + kFormatBufferSize - 4, "...", 4);
    length = kFormatBufferSize - 1;
  }
  return Enqueue(buffer, length, severity, messageId);
}

bool Logger::LogText(const char* text, LogSeverity severity, std::uint32_t messageId) {
  if (text == nullptr) text = "";
  return Enqueue(text, std::strlen(text), severity, messageId);
}

bool Logger::Enqueue(const char* text, std::size_t length, LogSeverity severity,
                     std::uint32_t messageId) {
  if (severity <= GetSeverityThreshold()) {
    switch (m_state.load()) {
      case kNotStarted: {
        int held = m_preStartCount.fetch_add(1);
        if (held >= kPreStartHold) break;
        if (LogItem* item = m_pool->Acquire(severity, messageId, text, length)) Push(item);
        if (held + 1 == kPreStartHold) {
          static const char kFull[] = "Queue Full, some messages have been dropped";
          if (LogItem* item = m_pool->Acquire(0, 2u, kFull, sizeof(kFull) - 1)) Push(item);
        }
        break;
      }
      case kStarting:
      case kRunning: {
        // Past the queue limit the line is counted as dropped: the caller never waits for the
        // disk. A critical error is always queued, as the process ends on it.
        const std::int64_t charge = Charge(length);
        if (m_queuedBytes.fetch_add(charge, std::memory_order_relaxed) + charge >
                m_queueLimit.load(std::memory_order_relaxed) &&
            severity != kSeverityCriticalError) {
          m_queuedBytes.fetch_sub(charge, std::memory_order_relaxed);
          m_dropped.fetch_add(1, std::memory_order_relaxed);
          break;
        }
        LogItem* item = m_pool->Acquire(severity, messageId, text, length);
        if (item == nullptr) {
          m_queuedBytes.fetch_sub(charge, std::memory_order_relaxed);
          break;
        }
        // A queue of 250 or more wakes a sleeping writer. Not only the push that makes it
        // exactly 250: a batch is detached before its count is taken off, so pushes meanwhile
        // may pass 250 unseen. The first push to find the writer asleep wakes it.
        const std::size_t queued = m_queue.Push(item);
        if (m_synchronous.load(std::memory_order_relaxed) || severity <= -1) {
          m_wake.Signal();
        } else if (queued >= static_cast<std::size_t>(kPreStartHold) &&
                   !m_writerAwake.load(std::memory_order_seq_cst) &&
                   !m_writerAwake.exchange(true, std::memory_order_seq_cst)) {
          // The load (a plain read on x86) spares a flood one locked exchange per line while
          // the writer is awake; being seq_cst it still sees the writer's store of false.
          m_wake.Signal();
        }
        break;
      }
      default: {
        if (LogItem* item = m_pool->Acquire(severity, messageId, text, length)) Push(item);
        if (!WriterAlive()) {
          // A stream that logs here from inside its own write (a failed purge at a rollover)
          // must not be written again from within that write: the write in progress takes the
          // message when it ends.
          if (m_writingThread.load() == CurrentLogThreadId() &&
              severity != kSeverityCriticalError) {
            m_deferredFlush = true;
          } else {
            Flush(true);
          }
        }
        break;
      }
    }
  }
  if (severity == kSeverityCriticalError) {
    Shutdown();
    EndProcess(messageId);
  }
  return true;
}

int Logger::Start(const std::shared_ptr<LogStream>& stream, const std::string& applicationName,
                  const std::string& environmentText) {
  if (!stream) return 0;
  std::lock_guard<std::mutex> starting(m_startLock);  // a second start waits, then finds the state
  {
    CriticalSectionLock lock(m_lock, true);
    if (m_state.load() != kNotStarted) return 0;
    if (!AttachStream(stream)) return 0;
    if (!applicationName.empty()) {
      m_applicationName = applicationName;
    } else {
      const std::string base = kx_coreutils_ns::SysGetModuleBaseName();
      m_applicationName = base.empty() ? "KX Application" : base;
    }
    if (!environmentText.empty()) m_environmentText = environmentText;
  }
  return StartThread() ? stream->GetId() : 0;
}

template <int MutexType>
int Logger::StartFileLog(const std::string& directory, const std::string& fileName,
                         const std::string& applicationName, const std::string& environmentText,
                         bool dated, int lineFormat) {
  if (directory.empty() || fileName.empty() || applicationName.empty() || environmentText.empty() ||
      m_state.load() != kNotStarted) {
    return 0;
  }
  std::shared_ptr<LogStream> stream;
  try {
    if (dated) {
      stream = std::make_shared<FileLogStream<MutexType>>(directory, fileName, lineFormat);
    } else {
      stream = std::make_shared<NotDatedFileLogStream<MutexType>>(directory, fileName, lineFormat);
    }
  } catch (const std::exception&) {
    return 0;
  }
  return Start(stream, applicationName, environmentText);
}

template int Logger::StartFileLog<0>(const std::string&, const std::string&, const std::string&,
                                     const std::string&, bool, int);
template int Logger::StartFileLog<1>(const std::string&, const std::string&, const std::string&,
                                     const std::string&, bool, int);

bool Logger::AttachStream(const std::shared_ptr<LogStream>& stream) {
  if (!stream || !stream->SetOwner(&m_shuttingDown)) return false;
  CriticalSectionLock lock(m_lock, true);
  m_streams.push_back(stream);
  RecomputeSynchronous();
  return true;
}

int Logger::AddStream(const std::shared_ptr<LogStream>& stream) {
  return AttachStream(stream) ? stream->GetId() : 0;
}

int Logger::AddStdLogStream(std::ostream& out, int lineFormat, const std::string& mutexName) {
  try {
    return AddStream(std::make_shared<StdLogStream>(out, lineFormat, mutexName));
  } catch (const std::exception&) {
    return 0;
  }
}

bool Logger::DetachStream(int streamId) {
  CriticalSectionLock lock(m_lock, true);
  auto it = std::find_if(m_streams.begin(), m_streams.end(),
                         [streamId](const auto& s) { return s->GetId() == streamId; });
  if (it == m_streams.end()) return false;
  (*it)->ClearOwner();
  m_streams.erase(it);
  RecomputeSynchronous();
  return true;
}

void Logger::RecomputeSynchronous() {
  bool sync = std::any_of(m_streams.begin(), m_streams.end(), [](const auto& s) {
    return dynamic_cast<LogStreamImplBaseWithMutexType<1>*>(s.get()) != nullptr;
  });
  m_synchronous.store(sync);
}

std::size_t Logger::GetStreamCount() const {
  CriticalSectionLock lock(m_lock, true);
  return m_streams.size();
}

std::string Logger::GetApplicationName() const {
  CriticalSectionLock lock(m_lock, true);
  return m_applicationName;
}

LogSeverity Logger::SetSeverityThreshold(LogSeverity threshold) {
  m_threshold.store(ClampSeverity(threshold));
  return threshold;
}

std::size_t Logger::Push(LogItem* item) {
  m_queuedBytes.fetch_add(Charge(item->m_text.size()), std::memory_order_relaxed);
  return m_queue.Push(item);
}

void Logger::TakeBatch(LogBatch& batch, std::vector<std::unique_ptr<LogItem>>& notices,
                       bool final) {
  batch.clear();
  std::int64_t taken = 0;
  for (LogItem* item = m_queue.TakeAll(); item != nullptr; item = LogItemStack::Next(item)) {
    batch.push_back(item);
    taken += Charge(item->m_text.size());
  }
  m_queuedBytes.fetch_sub(taken, std::memory_order_relaxed);
  std::reverse(batch.begin(), batch.end());
  if (batch.size() > m_highWaterMark.load()) {
    m_highWaterMark.store(static_cast<std::uint32_t>(batch.size()));
    char text[64];
    std::snprintf(text, sizeof(text), "Queue High Water Mark: %u", m_highWaterMark.load());
    notices.push_back(MakeNotice(2, 1, text));
    batch.push_back(notices.back().get());
  }
  // One line for a flood's drops: written when a take finds no new drops since the last one.
  const std::uint64_t dropped = m_dropped.load(std::memory_order_relaxed);
  if (dropped != 0 && (final || dropped == m_droppedSeen)) {
    m_dropped.fetch_sub(dropped, std::memory_order_relaxed);
    m_droppedSeen = 0;
    char text[80];
    std::snprintf(text, sizeof(text), "Queue Full, %llu messages have been dropped",
                  static_cast<unsigned long long>(dropped));
    notices.push_back(MakeNotice(0, 2, text));
    batch.push_back(notices.back().get());
  } else {
    m_droppedSeen = dropped;
  }
}

void Logger::WriteBatch(const LogBatch& batch) {
  const std::uint32_t outer = m_writingThread.exchange(CurrentLogThreadId());
  LogSource source{m_applicationName, m_environmentText};
  for (const auto& stream : m_streams) {
    stream->ResetText();
    if (m_shuttingDown.load()) {
      char text[96];
      std::snprintf(text, sizeof(text), "Logger Shut down requested, dropping %d Messages.",
                    static_cast<int>(batch.size()));
      std::unique_ptr<LogItem> notice = MakeNotice(0, 7, text);
      stream->Write(LogBatch{notice.get()}, source);
    } else {
      stream->Write(batch, source);
    }
  }
  m_writingThread.store(outer);
}

void Logger::ReleaseBatch(LogBatch& batch, std::vector<std::unique_ptr<LogItem>>& notices) {
  // The pool's items go back in one call: the notices and lost-message slots are left out.
  std::size_t pooled = 0;
  for (LogItem* item : batch) {
    bool isNotice = std::any_of(notices.begin(), notices.end(),
                                [item](const auto& n) { return n.get() == item; });
    if (item != nullptr && !isNotice) batch[pooled++] = item;
  }
  m_pool->ReleaseAll(batch.data(), pooled);
  batch.clear();
  notices.clear();
}

bool Logger::Flush(bool waitForWrites) {
  bool wrote = false;
  {
    CriticalSectionLock lock(m_lock, true);
    LogBatch batch;
    std::vector<std::unique_ptr<LogItem>> notices;
    do {
      m_deferredFlush = false;
      TakeBatch(batch, notices, true);
      if (batch.empty()) break;
      WriteBatch(batch);
      ReleaseBatch(batch, notices);
      wrote = true;
    } while (m_deferredFlush);
  }
  if (waitForWrites) WaitForWrites();
  return wrote;
}

void Logger::WaitForWrites() {
  for (;;) {
    std::int64_t outstanding = 0;
    {
      CriticalSectionLock lock(m_lock, true);
      for (const auto& stream : m_streams) outstanding += stream->GetOutstandingWrites();
    }
    if (outstanding == 0) return;
    ::sched_yield();
  }
}

void Logger::ReleaseStreams() {
  CriticalSectionLock lock(m_lock, true);
  for (auto& stream : m_streams) stream->ClearOwner();
  m_streams.clear();
  RecomputeSynchronous();
}

bool Logger::Shutdown() {
  const State state = m_state.load();
  if (state == kStopped) return true;
  if (state == kNotStarted) {
    m_state.store(kStopped);
    ReleaseStreams();
    if (!m_queue.Empty()) {
      int id = AddStdLogStream(std::cerr, kLineFormatNoMessageId, GetConsoleMutexName());
      Flush(true);
      DetachStream(id);
    }
    return true;
  }
  bool result = true;
  if (WriterAlive() && CurrentLogThreadId() == m_writerThreadId.load()) {
    // Called by the writer itself (a stream that logged a critical error): write here.
    m_stopRequest.store(StopRequest::Requested);
    Flush(true);
  } else if (state == kStarting || WriterAlive()) {
    StopRequest expected = StopRequest::None;
    m_stopRequest.compare_exchange_strong(expected, StopRequest::Requested);
    m_wake.Signal();
    for (int step = 0; step < 20 && WriterAlive() && m_stopRequest.load() != StopRequest::Done;
         ++step) {
      m_writerDone.TimedWait(500);
    }
    if (WriterAlive() && m_stopRequest.load() != StopRequest::Done) {
      m_shuttingDown.store(true);
      m_writerDone.TimedWait(10000);
      if (m_stopRequest.load() != StopRequest::Done) result = false;
    }
  } else {
    m_shuttingDown.store(true);
    {
      CriticalSectionLock lock(m_lock, true);
      for (auto& stream : m_streams) stream->ResetOutstandingWrites();
    }
    Flush(false);
  }
  m_state.store(kStopped);
  return result;
}

bool Logger::StartThread() {
  if (m_state.load() != kNotStarted) return false;
  if (WriterAlive()) return true;
  LoggerRegistrySettings& settings = GetLoggerRegistrySettings();
  if (settings.m_eventLogMode != 0) {
    auto eventLog = std::make_shared<detail::WindowsEventLogLogStream>(m_applicationName, settings);
    if (eventLog->HasEventSource()) {
      if (!AttachStream(eventLog)) return false;
    } else {
      LogText("Failed to initialize logging to the windows event Log", -1, 3);
    }
  }
  m_waitMilliseconds = settings.m_decreaseLoggingPerformance ? 500 : 10000;
  m_queueLimit.store(std::int64_t{settings.m_maxQueuedMegabytes} << 20, std::memory_order_relaxed);
  m_state.store(kStarting);
  m_writerAlive.store(true);
  if (kx_coreutils_ns::SysThreadCreate(&m_writer, &Logger::WriterThreadEntry, this, "Logger Thread",
                                       false, __FILE__, __LINE__) != 0) {
    m_writerAlive.store(false);
    m_state.store(kNotStarted);
    return false;
  }
  m_threadCreated = true;
  return true;
}

std::uint32_t Logger::WriterThreadEntry(void* self) {
  static_cast<Logger*>(self)->WriterThread();
  return 0;
}

void Logger::WriterThread() {
  m_writerThreadId.store(CurrentLogThreadId());
  m_state.store(kRunning);
  m_writerStarted.store(true);
  int passes = 0;
  LogBatch batch;
  std::vector<std::unique_ptr<LogItem>> notices;
  for (;;) {
    bool wrote = false;
    {
      CriticalSectionLock lock(m_lock, true);
      TakeBatch(batch, notices, false);
      if (!batch.empty()) {
        WriteBatch(batch);
        ReleaseBatch(batch, notices);
        wrote = true;
      }
    }
    // Give way to other threads after 50 busy passes in a row, and after every idle one.
    if (!wrote || ++passes > 50) {
      ::sched_yield();
      passes = 0;
    }
    if (m_stopRequest.load() == StopRequest::None) {
      // Asleep from here: the next push that finds 250 waiting signals the wake event, which
      // stays signalled if that happens before the wait below begins.
      m_writerAwake.store(false, std::memory_order_seq_cst);
      // Pairs with the push's count increment and exchange (both seq_cst): either this sees
      // the count, or the push sees the writer asleep and signals.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (m_dropped.load(std::memory_order_relaxed) != 0) {
        // Dropped lines wait to be reported: the next pass writes their count.
      } else if (m_synchronous.load()) {
        m_wake.TimedWait(kx_coreutils_ns::SYS_WAIT_INFINITE);
      } else if (m_queue.Count() >= static_cast<std::size_t>(kPreStartHold)) {
        // Lines that came during the write found the writer awake and signalled nothing.
      } else {
        m_wake.TimedWait(static_cast<std::uint32_t>(m_waitMilliseconds));
      }
      m_writerAwake.store(true);
    }
    if (m_stopRequest.load() != StopRequest::None) {
      Flush(true);
      m_stopRequest.store(StopRequest::Done);
      break;
    }
  }
  m_writerAlive.store(false);
  m_writerDone.Signal();
}

// ---- process-wide loggers ----

Logger& GetDefaultLogger() {
  static Logger* logger = new Logger(2);
  return *logger;
}

Logger& GetMainLog() {
  static Logger* logger = new Logger(2);
  return *logger;
}

std::string GetConsoleMutexName() {
  return "KXLoggerConsoleMutex_" + std::to_string(static_cast<long>(::getpid()));
}

namespace {

void ShutdownProcessLoggersAtExit() {
  for (Logger* logger : {&GetMainLog(), &GetDefaultLogger()}) {
    if (logger->Shutdown()) logger->ReleaseStreams();
  }
}

// The lines of the operating-system layer and the service shell; a critical line ends the
// process there.
void LoggerSink(kx_core_ns::CoreLogTarget target, int severity, unsigned messageId,
                const std::string& text) {
  Logger& logger = target == kx_core_ns::CoreLogTarget::Main ? GetMainLog() : GetDefaultLogger();
  logger.LogText(text.c_str(), severity, messageId);
}

// Builds the default logger first and the main log second at load, makes them the sink of the
// lower layers' lines, and writes both out at exit.
struct ProcessLoggers {
  ProcessLoggers() {
    GetDefaultLogger();
    GetMainLog();
    kx_core_ns::SetDefaultCoreLogHook(&LoggerSink);
    std::atexit(&ShutdownProcessLoggersAtExit);
  }
} g_processLoggers;

}  // namespace

}  // namespace kx_log
