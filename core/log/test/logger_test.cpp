/*
 * Each test drives a Logger through a run of start, log, flush and shutdown calls and checks the
 * text that comes out in a capture stream, a file or standard error. Logged lines pass through a
 * queue to a writer thread, so a test that reads its output first stops the logger, flushes it or
 * polls for the expected text. Tests that need the writer to fall behind stall it inside its first
 * write. Cases that end the process run in a child, and the parent judges them by exit status and
 * by the log file left behind.
 */
#include "core/log/logger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "core/log/logger_registry_settings.h"
#include "core/log/test/log_test_util.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace kx_log {
namespace {

using kx_log_test::CaptureStream;
using kx_log_test::TextOf;

TEST(LoggerTest, SeverityNamesAndThresholdClamp) {
  // The table goes one step past each end, -3 and 5, to pin the fixed text returned for values
  // outside the named range -2 to 4.
  const std::pair<LogSeverity, const char*> names[] = {{-3, "Bad severity value"},
                                                       {-2, "CRITICAL ERROR"},
                                                       {-1, "ERROR"},
                                                       {0, "WARNING"},
                                                       {1, "RISKINFO"},
                                                       {2, "INFO"},
                                                       {3, "AUDIT"},
                                                       {4, "DEBUG"},
                                                       {5, "Bad severity value"}};
  for (const auto& [severity, name] : names)
    EXPECT_STREQ(GetSeverityName(severity), name) << severity;

  Logger logger(2);
  // The setter hands back the 9 it was given, while the stored threshold is clamped to 4, the
  // highest named severity. In the same way -7 ends up as -2.
  EXPECT_EQ(logger.SetSeverityThreshold(9), 9);
  EXPECT_EQ(logger.GetSeverityThreshold(), 4);
  logger.SetSeverityThreshold(-7);
  EXPECT_EQ(logger.GetSeverityThreshold(), -2);
}

TEST(LoggerTest, WritesAdmittedMessagesInOrder) {
  auto stream = std::make_shared<CaptureStream>();
  Logger logger(2);
  ASSERT_EQ(logger.Start(stream, "APP", "ENV"), stream->GetId());
  EXPECT_TRUE(logger.Log(2, 7, "first %d", 1));
  // Severity 4 is above the threshold of 2, so no line appears, yet the call still returns true. A
  // true result therefore does not prove that a line was written.
  EXPECT_TRUE(logger.Log(4, 8, "suppressed"));
  EXPECT_TRUE(logger.LogText("second", -1, 9));
  // Shutdown writes out what is queued, so the stream must not be read for its full content before
  // this.
  ASSERT_TRUE(logger.Shutdown());
  auto lines = stream->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" | INFO | 00000007 | first 1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" | ERROR | 00000009 | second"), std::string::npos) << lines[1];
  EXPECT_EQ(logger.GetState(), Logger::kStopped);
}

TEST(LoggerTest, LongTextIsCutAfter2044CharactersWithEllipsis) {
  auto stream = std::make_shared<CaptureStream>();
  Logger logger(2);
  ASSERT_NE(logger.Start(stream, "APP", "ENV"), 0);
  // 2047 characters is the longest text kept whole. From 2048 on, the text is cut to 2044
  // characters plus three dots, which makes 2047 again, so 2048 and 5000 characters give results
  // of equal length.
  const std::string fits(2047, 'a'), exact(2048, 'b'), longer(5000, 'c');
  logger.Log(2, 1, "%s", fits.c_str());
  logger.Log(2, 1, "%s", exact.c_str());
  logger.Log(2, 1, "%s", longer.c_str());
  logger.Shutdown();
  auto lines = stream->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(TextOf(lines[0]), fits);
  EXPECT_EQ(TextOf(lines[1]), std::string(2044, 'b') + "...");
  EXPECT_EQ(TextOf(lines[2]), std::string(2044, 'c') + "...");
}

// Redirects std::cerr into a string for the life of the object.
class CerrCapture {
 public:
  // m_text has to be declared before m_old: members are built in declaration order, and this
  // initializer already hands out the buffer of m_text.
  CerrCapture() : m_old(std::cerr.rdbuf(m_text.rdbuf())) {}
  // The old buffer goes back before m_text is destroyed; otherwise std::cerr would keep pointing
  // at a dead buffer.
  ~CerrCapture() { std::cerr.rdbuf(m_old); }
  std::string Text() const { return m_text.str(); }

 private:
  std::ostringstream m_text;
  std::streambuf* m_old;
};

TEST(LoggerTest, HoldsFirst250MessagesBeforeStartAndWritesThemToStandardErrorOnShutdown) {
  // Declared before the logger so that it is destroyed after it, and standard error stays
  // redirected for the logger's whole life.
  CerrCapture cerr;
  Logger logger(2);
  // One message more than the 250 that are held. Number 251 is lost and the notice takes its
  // place, so the total is still 251 lines.
  for (int i = 1; i <= 251; ++i) logger.Log(2, 5, "held %d", i);
  ASSERT_TRUE(logger.Shutdown());
  auto lines = CaptureStream::SplitLines(cerr.Text());
  ASSERT_EQ(lines.size(), 251u);
  for (int i = 1; i <= 250; ++i) {
    // Format 2 on the console: no identifier column.
    EXPECT_NE(lines[i - 1].find(" | INFO | held " + std::to_string(i)), std::string::npos)
        << lines[i - 1];
  }
  EXPECT_NE(lines[250].find(" | WARNING | Queue Full, some messages have been dropped"),
            std::string::npos);
}

TEST(LoggerTest, MessagesHeldBeforeStartAreWrittenOnceStarted) {
  Logger logger(2);
  for (int i = 1; i <= 251; ++i) logger.Log(2, 5, "held %d", i);
  auto stream = std::make_shared<CaptureStream>();
  ASSERT_NE(logger.Start(stream, "APP", "ENV"), 0);
  logger.Log(2, 5, "after start");
  ASSERT_TRUE(logger.Shutdown());
  auto lines = stream->Lines();
  // 250 held lines, the notice at index 250, then the line logged after the start at index 251.
  // Held lines thus keep their place ahead of newer ones.
  ASSERT_EQ(lines.size(), 252u);
  EXPECT_EQ(TextOf(lines[0]), "held 1");
  EXPECT_EQ(TextOf(lines[249]), "held 250");
  EXPECT_EQ(TextOf(lines[250]), "Queue Full, some messages have been dropped");
  EXPECT_EQ(TextOf(lines[251]), "after start");
}

// Holds a capture stream's writer in its first write until released, so that lines pile up.
class StalledFirstWrite {
 public:
  // The hook keeps a pointer to this object, so the object must outlive the stream's writing. The
  // tests declare it before the logger, which is therefore destroyed first.
  explicit StalledFirstWrite(CaptureStream& stream) {
    stream.SetOnWrite([this](std::size_t n) {
      // The stream passes its running count of writes, so the first write blocks and later ones
      // pass straight through. The stream calls the hook after letting go of its own lock, so its
      // captured lines can still be read during the stall.
      if (n != 1) return;
      std::unique_lock<std::mutex> lock(m_lock);
      m_blocked = true;
      m_changed.notify_all();
      // Waiting on the flag, not on the notification alone, copes with spurious wakeups and with a
      // release that came before the wait.
      m_changed.wait(lock, [this] { return m_release; });
    });
  }
  bool WaitUntilBlocked() {
    std::unique_lock<std::mutex> lock(m_lock);
    // The time limit turns a writer that never wakes into a failed assertion instead of a hung
    // test.
    return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_blocked; });
  }
  void Release() {
    {
      // Setting the flag under the lock keeps it from changing between the writer's check of the
      // flag and its going to sleep, which would lose the wakeup.
      std::lock_guard<std::mutex> lock(m_lock);
      m_release = true;
    }
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_blocked = false, m_release = false;
};

TEST(LoggerTest, BatchAboveHighWaterMarkAddsOneLineWithItsSize) {
  auto stream = std::make_shared<CaptureStream>();
  StalledFirstWrite stall(*stream);
  Logger logger(2);
  ASSERT_NE(logger.Start(stream, "APP", "ENV"), 0);
  logger.Log(-1, 1, "wake");  // an error wakes the writer, which then stalls in its first write
  // Without this wait the burst could join the batch of "wake", and the batch size would no longer
  // be exactly 2001.
  ASSERT_TRUE(stall.WaitUntilBlocked());
  for (int i = 0; i < 2001; ++i) logger.Log(2, 1, "burst %d", i);
  stall.Release();
  // The first burst has to be written out before the second begins. If lines of both met in one
  // batch, it could exceed 2001 and add another mark line.
  logger.Flush(true);
  EXPECT_EQ(logger.GetHighWaterMark(), 2001u);
  for (int i = 0; i < 2001; ++i) logger.Log(2, 1, "again %d", i);
  logger.Shutdown();

  auto lines = stream->Lines();
  ASSERT_EQ(lines.size(), 1u + 2001u + 1u + 2001u);
  EXPECT_EQ(TextOf(lines[2001]), "burst 2000");
  EXPECT_NE(lines[2002].find(" | INFO | 00000001 | Queue High Water Mark: 2001"),
            std::string::npos);
  EXPECT_EQ(TextOf(lines.back()), "again 2000");
}

TEST(LoggerTest, StreamBelongsToOneLoggerAndStartsOnlyOnce) {
  auto first = std::make_shared<CaptureStream>();
  auto second = std::make_shared<CaptureStream>();
  Logger a(2), b(2);
  ASSERT_EQ(a.Start(first, "A", "ENV"), first->GetId());
  EXPECT_FALSE(b.AttachStream(first));
  EXPECT_EQ(b.AddStream(first), 0);
  // A second start is refused with 0 and leaves the offered stream unattached, which the stream
  // count of 1 confirms.
  EXPECT_EQ(a.Start(second, "A", "ENV"), 0);
  EXPECT_EQ(a.GetStreamCount(), 1u);
  // Detaching ends the ownership: a second detach finds nothing, and the other logger, never
  // started, can now take the stream.
  EXPECT_TRUE(a.DetachStream(first->GetId()));
  EXPECT_FALSE(a.DetachStream(first->GetId()));
  EXPECT_EQ(b.AddStream(first), first->GetId());
  a.Shutdown();
  b.Shutdown();
}

TEST(LoggerTest, StoppedLoggerWritesLateMessagesOnTheCallingThread) {
  auto stream = std::make_shared<CaptureStream>();
  Logger logger(2);
  ASSERT_NE(logger.Start(stream, "APP", "ENV"), 0);
  ASSERT_TRUE(logger.Shutdown());
  logger.Log(2, 3, "late");
  // No flush is needed here, because after the shutdown the line is written before Log returns.
  auto lines = stream->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TextOf(lines[0]), "late");
}

TEST(LoggerTest, ConcurrentCallersLoseNothingAndKeepTheirOwnOrder) {
  auto stream = std::make_shared<CaptureStream>();
  Logger logger(2);
  ASSERT_NE(logger.Start(stream, "APP", "ENV"), 0);
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kEach; ++i) logger.Log(2, 1, "%d %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  logger.Shutdown();
  // Holds the next number expected from each thread. Lines of different threads may interleave
  // freely, but a gap or swap within one thread fails at once; lines lost at a thread's end show
  // up in the total.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (const std::string& line : stream->Lines()) {
    int t, i;
    if (std::sscanf(TextOf(line).c_str(), "%d %d", &t, &i) != 2) continue;  // mark notices
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    ++total;
  }
  EXPECT_EQ(total, kThreads * kEach);
}

// The last bytes of a file.
std::string Tail(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // The file is opened at its end, so the position is its size. A file that could not be opened
  // gives -1 and falls into the empty result below.
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  // The start is clamped to 0, so a file shorter than the requested tail is returned whole.
  in.seekg(std::max<std::streamoff>(0, size - static_cast<std::streamoff>(bytes)));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t ResidentKb() {
  const std::string status = kx_test::ReadText("/proc/self/status");
  const std::size_t at = status.find("VmRSS:");
  // The figure is in kB. The conversion skips the blanks after the six-character label and stops
  // at the unit; 0 means the label was not found.
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// A flood from one thread keeps the writer writing: the file grows steadily while the logger
// runs, never stalling for the writer's 10 s idle wait, and the queue stays small. Only the
// flood's last lines, fewer than the 250 that wake the writer, may wait for the idle wait or a
// flush.
TEST(LoggerTest, FloodFromOneThreadIsWrittenWhileItLastsWithMemoryBounded) {
  constexpr int kLines = 100000;
  kx_test::TempDir dir;
  Logger logger(2);
  ASSERT_NE(logger.StartFileLog<0>(dir.Path(), "flood", "APP", "ENV", false, kLineFormatDefault),
            0);
  const std::string path = dir.File("flood.log");
  const std::size_t residentBefore = ResidentKb();
  for (int i = 0; i < kLines; ++i) logger.Log(2, 1, "flood line %06d of a busy thread", i);
  const std::size_t residentAfter = ResidentKb();

  std::error_code error;
  std::uintmax_t size = 0;
  auto lastGrowth = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longestStall{};
  const bool complete = kx_test::WaitUntil([&] {
    const std::uintmax_t now = std::filesystem::file_size(path, error);
    const auto when = std::chrono::steady_clock::now();
    // The error has to be checked first: on failure file_size returns the largest possible value,
    // which would pass for growth and block any later growth from counting.
    if (!error && now > size) {
      size = now;
      lastGrowth = when;
    }
    // Measured on every poll, not just when the file grows, so a stall still in progress counts
    // too.
    longestStall = std::max(longestStall, when - lastGrowth);
    return Tail(path, 512 * 1024).find(" | flood line 099750 of a busy thread\r\n") !=
           std::string::npos;
  });
  EXPECT_TRUE(complete);
  // Half of the 10 s idle wait, so a writer that slept through it once would fail here.
  EXPECT_LT(longestStall, std::chrono::seconds(5)) << "the writer slept with lines waiting";
  logger.Flush(true);
  const std::string text = kx_test::ReadText(path);
  std::size_t written = 0;
  for (std::size_t at = text.find("| flood line "); at != std::string::npos;
       at = text.find("| flood line ", at + 1)) {
    ++written;
  }
  EXPECT_EQ(written, static_cast<std::size_t>(kLines));
  EXPECT_LT(residentAfter, residentBefore + 200 * 1024) << "kB resident after the flood";
  logger.Shutdown();
}

// The drop count of a "Queue Full, N messages have been dropped" line, or -1.
long long DroppedIn(const std::string& text) {
  unsigned long long n = 0;
  char tail[64] = {};
  // Trailing text fills the second field, makes the result 2 and is refused, while a carriage
  // return left at the end is skipped as white space. "Queue Full, some messages" stops at the
  // number and gives 0. The width of 63 leaves room in the buffer for the terminating null.
  if (std::sscanf(text.c_str(), "Queue Full, %llu messages have been dropped%63s", &n, tail) != 1)
    return -1;
  return static_cast<long long>(n);
}

// With the writer held in a write, a flood fills the queue to its limit; the lines past it are
// dropped at no cost to the caller and reported by one line once the flood has passed, without
// a flush or a shutdown asking for it.
TEST(LoggerTest, LinesPastTheQueueLimitAreDroppedAndCountedInOneLineAfterTheFlood) {
  LoggerRegistrySettings& settings = GetLoggerRegistrySettings();
  const std::uint32_t savedLimit = settings.m_maxQueuedMegabytes;
  settings.m_maxQueuedMegabytes = 1;
  auto stream = std::make_shared<CaptureStream>();
  StalledFirstWrite stall(*stream);
  Logger logger(2);
  ASSERT_NE(logger.Start(stream, "APP", "ENV"), 0);
  // The setting is shared by the process, so it is put back once the logger has started. The check
  // below shows that the logger keeps the 1 MiB it started with.
  settings.m_maxQueuedMegabytes = savedLimit;
  ASSERT_EQ(logger.GetQueueLimit(), 1 << 20);
  logger.Log(-1, 1, "wake");
  ASSERT_TRUE(stall.WaitUntilBlocked());
  const std::string text(100, 'x');
  // Each text has 107 characters: six digits, a blank and 100 times x. The queue also charges a
  // fixed overhead per line. If the charge came to 200 bytes, for example, 1048576 / 200 would let
  // 5242 lines fit.
  const std::int64_t charge = 107 + static_cast<std::int64_t>(Logger::kQueuedLineOverhead);
  const int fit = static_cast<int>((1 << 20) / charge);
  for (int i = 0; i < fit + 500; ++i) logger.Log(2, 1, "%06d %s", i, text.c_str());
  EXPECT_LE(logger.GetQueuedBytes(), 1 << 20);
  stall.Release();

  // The writer reports the drops on its own once a take finds no new ones.
  ASSERT_TRUE(kx_test::WaitUntil([&] {
    // The stream's own lock allows this polling while the writer runs. Nothing else is logged
    // until the drop line is last, which fixes the order checked below.
    const auto lines = stream->Lines();
    return !lines.empty() && DroppedIn(TextOf(lines.back())) >= 0;
  }));
  logger.Log(2, 1, "after the flood");
  logger.Shutdown();
  // The flood's lines in order, the high-water mark of its batch, then the drop count.
  const auto lines = stream->Lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(TextOf(lines[0]), "wake");
  int written = 0;
  // Counts flood lines for as long as their numbers run on without a gap; the offset of 1 skips
  // "wake". A line missing in the middle would end the count early and fail the size check, so
  // drops may only come at the end.
  while (written + 1 < static_cast<int>(lines.size()) &&
         TextOf(lines[written + 1]) ==
             (std::ostringstream() << std::setw(6) << std::setfill('0') << written << ' ' << text)
                 .str()) {
    ++written;
  }
  // The four others are "wake", the mark line, the drop line and "after the flood".
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(written) + 4u);
  EXPECT_NE(lines[written + 1].find("Queue High Water Mark: "), std::string::npos);
  EXPECT_NE(lines[written + 2].find(" | WARNING | 00000002 | Queue Full, "), std::string::npos);
  const long long dropped = DroppedIn(TextOf(lines[written + 2]));
  EXPECT_EQ(TextOf(lines.back()), "after the flood");
  // The bounds leave one line of slack on either side, but the sum below must be exact: every line
  // is either written or counted as dropped.
  EXPECT_GE(written, fit - 1);
  EXPECT_GE(dropped, 499);
  EXPECT_EQ(written + dropped, fit + 500);
}

// Two million lines of about 97 bytes from one thread, far faster than a write-through file
// takes them: the process stays small, and every line is either in the file or counted by a
// "Queue Full" line.
TEST(LoggerTest, FloodOfTwoMillionLinesKeepsResidentSizeBoundedAndAccountsForEveryLine) {
  constexpr int kLines = 2000000;
  kx_test::TempDir dir;
  Logger logger(2);
  ASSERT_NE(logger.StartFileLog<0>(dir.Path(), "flood", "APP", "ENV", false, kLineFormatDefault),
            0);
  std::size_t peak = ResidentKb();
  std::int64_t mostQueued = 0;
  for (int i = 0; i < kLines; ++i) {
    logger.Log(2, 1, "flood line %07d of one thread, top speed", i);
    // Sampling every 10000 calls gives 200 samples; reading the process status on every call would
    // slow the flood this test depends on.
    if (i % 10000 == 0) {
      peak = std::max(peak, ResidentKb());
      mostQueued = std::max(mostQueued, logger.GetQueuedBytes());
    }
  }
  logger.Flush(true);  // what is left, and the drop count, however slow the disk is
  peak = std::max(peak, ResidentKb());
  logger.Shutdown();

  std::ifstream in(dir.File("flood.log"), std::ios::binary);
  std::string line;
  long long written = 0, dropped = 0;
  std::size_t longest = 0;
  while (std::getline(in, line)) {
    const std::string text = TextOf(line);
    if (text.rfind("flood line ", 0) == 0) {
      ++written;
      // The added 1 stands for the newline that getline removed; the carriage return is still part
      // of the line.
      longest = std::max(longest, line.size() + 1);
    } else if (const long long n = DroppedIn(text); n >= 0) {
      dropped += n;
    }
  }
  // 97 bytes with a five-digit thread id.
  EXPECT_TRUE(longest >= 94 && longest <= 100) << longest << " bytes a line";
  EXPECT_EQ(written + dropped, kLines) << written << " written, " << dropped << " dropped";
  EXPECT_LT(peak, std::size_t{300} << 10) << "kB resident at the peak";
  EXPECT_LE(mostQueued, logger.GetQueueLimit() + 4096);
}

TEST(LoggerTest, ConsoleMutexNameCarriesProcessId) {
  EXPECT_EQ(GetConsoleMutexName(), "KXLoggerConsoleMutex_" + std::to_string(::getpid()));
}

// A child process logs a critical error; it must end with the line written.
int RunCriticalChild(const std::string& dir, std::uint32_t id) {
  // The child leaves by way of _exit on its own paths, so it never returns into the test runner it
  // was copied from. Status 200 means the file log did not start, and 201 that the critical error
  // failed to end the process.
  pid_t pid = ::fork();
  if (pid == 0) {
    Logger logger(2);
    if (logger.StartFileLog<0>(dir, "crit", "APP", "ENV", false, kLineFormatDefault) == 0)
      ::_exit(200);
    logger.Log(2, 1, "before");
    logger.Log(-2, id, "fatal %u", id);
    ::_exit(201);  // not reached
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(LoggerTest, CriticalErrorWritesItsLineAndEndsTheProcess) {
  // Exit statuses are 8 bits; identifiers whose low byte is 0 end with 1.
  const std::pair<std::uint32_t, int> cases[] = {
      {10000310u, 10000310 & 0xFF}, {0u, 1}, {512u, 1}, {7u, 7}};
  for (const auto& [id, expected] : cases) {
    // A fresh directory for each case, so that crit.log holds only the two lines of this child.
    kx_test::TempDir dir;
    int status = RunCriticalChild(dir.Path(), id);
    ASSERT_TRUE(WIFEXITED(status)) << id;
    // 10000310 has a low byte of 182 and exits with it. 512 has a low byte of 0, which would read
    // as success, so the status becomes 1.
    EXPECT_EQ(WEXITSTATUS(status), expected) << id;
    auto lines = CaptureStream::SplitLines(kx_test::ReadText(dir.File("crit.log")));
    ASSERT_EQ(lines.size(), 2u) << id;
    EXPECT_EQ(TextOf(lines[0]), "before");
    char tail[64];
    std::snprintf(tail, sizeof(tail), " | CRITICAL ERROR | %08u | fatal %u", id, id);
    EXPECT_NE(lines[1].find(tail), std::string::npos) << lines[1];
  }
}

// A CRITICAL ERROR logged again by the thread that is ending the process (from an exit
// handler) ends it with the first status instead of hanging it.
TEST(LoggerTest, CriticalErrorLoggedAgainWhileEndingTheProcessEndsIt) {
  kx_test::TempDir dir;
  const auto end = kx_test::RunInChild(
      [&] {
        // Static because the exit handler is a plain function pointer and its lambda can capture
        // nothing. The logger is never deleted, so it is still valid when exit handlers run.
        static Logger* logger = new Logger(2);
        if (logger->StartFileLog<0>(dir.Path(), "twice", "APP", "ENV", false, kLineFormatDefault) ==
            0)
          ::_exit(200);
        std::atexit([] { logger->Log(-2, 7, "second fatal"); });
        // Ending the process runs the handler above on this same thread, which logs the second
        // critical error from within the first. The status has to stay 9, not 7.
        logger->Log(-2, 9, "first fatal");
      },
      "", std::chrono::seconds(60));
  ASSERT_TRUE(end.m_finished) << "the process hung";
  EXPECT_EQ(end.m_exitCode, 9);
  const std::string text = kx_test::ReadText(dir.File("twice.log"));
  EXPECT_NE(text.find(" | CRITICAL ERROR | 00000009 | first fatal\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" | CRITICAL ERROR | 00000007 | second fatal\r\n"), std::string::npos)
      << text;
}

TEST(LoggerTest, CriticalErrorFromOneThreadWhileOthersStillLog) {
  kx_test::TempDir dir;
  // Forking comes before any of the threads below exist, since a fork copies only the calling
  // thread.
  pid_t pid = ::fork();
  if (pid == 0) {
    Logger& log = GetMainLog();
    if (log.StartFileLog<0>(dir.Path(), "busy", "APP", "ENV", false, kLineFormatDefault) == 0)
      ::_exit(200);
    for (int t = 0; t < 3; ++t) {
      // These loops never end and are never joined, so both loggers are still in use while the
      // process is being ended.
      std::thread([&log, t] {
        for (int i = 0;; ++i)
          GetDefaultLogger().Log(2, 1, "default %d %d", t, i), log.Log(2, 1, "main %d %d", t, i);
      }).detach();
    }
    std::thread([&log] { log.Log(-2, 9, "fatal from a thread"); }).join();
    ::_exit(201);  // not reached
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 9);
  EXPECT_NE(kx_test::ReadText(dir.File("busy.log"))
                .find(" | CRITICAL ERROR | 00000009 | fatal from a thread\r\n"),
            std::string::npos);
}

TEST(LoggerTest, ForkedChildCanLogAndDestroyItsCopyOfAStartedLogger) {
  auto stream = std::make_shared<CaptureStream>();
  // Allocated by hand because both processes hold a copy and each deletes its own; the child
  // leaves through _exit, which runs no destructors of local objects.
  auto* logger = new Logger(2);
  ASSERT_NE(logger->Start(stream, "APP", "ENV"), 0);
  kx_test::TempDir dir;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child's copy writes on the calling thread.
    auto file = std::make_shared<NotDatedFileLogStream<0>>(dir.Path(), "child", kLineFormatDefault);
    // Lines captured in the child's memory would be invisible to the parent, so the child swaps
    // the capture stream for a file that both can read.
    logger->DetachStream(stream->GetId());
    logger->AddStream(file);
    logger->Log(2, 1, "in the child");
    delete logger;  // must not wait for the parent's writer thread
    ::_exit(0);
  }
  const kx_test::ChildEnd end = kx_test::WaitChild(pid);
  EXPECT_TRUE(end.m_finished && end.m_exitCode == 0) << end.m_signal;
  EXPECT_NE(kx_test::ReadText(dir.File("child.log")).find(" | in the child\r\n"),
            std::string::npos);
  delete logger;
}

TEST(LoggerTest, FailureHookMakesEveryLoggerWriteItsQueue) {
  auto first = std::make_shared<CaptureStream>();
  auto second = std::make_shared<CaptureStream>();
  Logger a(2), b(2);
  ASSERT_NE(a.Start(first, "A", "ENV"), 0);
  ASSERT_NE(b.Start(second, "B", "ENV"), 0);
  a.Log(2, 1, "queued in a");  // the writers sleep: nothing wakes them for these
  b.Log(2, 1, "queued in b");
  // A code of 0 leaves the loggers running. A nonzero code stops both, though the call names
  // neither, and their queued lines are written without a Shutdown call in the test.
  KXLoggerUnhandledExceptionHook(0);
  EXPECT_NE(a.GetState(), Logger::kStopped);
  KXLoggerUnhandledExceptionHook(1);
  EXPECT_EQ(a.GetState(), Logger::kStopped);
  EXPECT_EQ(b.GetState(), Logger::kStopped);
  ASSERT_EQ(first->Lines().size(), 1u);
  ASSERT_EQ(second->Lines().size(), 1u);
  EXPECT_EQ(TextOf(second->Lines()[0]), "queued in b");
}

}  // namespace
}  // namespace kx_log
