/*
 * Checks the log streams from line formatting up to whole loggers: slices of a batch, file names,
 * open failures, file modes, the change of day, consoles and the event log. Most tests build
 * LogItems with a fixed thread id and time, pass them to a stream as a LogBatch of pointers and
 * compare the exact text that arrives. Clock, registry file, lock directory and event sink are
 * replaced by test versions. Several of these are process-wide, so they are set before the stream
 * or logger that needs them is created.
 */
#include "core/log/log_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>

#include <filesystem>
#include <sstream>

#include "core/log/logger.h"
#include "core/log/logger_registry_settings.h"
#include "core/log/test/log_test_util.h"
#include "platform/registry.h"
#include "testsupport/gcc_false_warnings.h"
#include "testsupport/temp_dir.h"

namespace kx_log {
namespace {

using kx_log_test::CaptureStream;
using kx_log_test::FixedClock;

// The fields run from small to large: day, month, year for a date, and milliseconds, seconds,
// minutes, hours for a time.
const KXDate kMarch5{5, 3, 2024};
const KXDate kMarch6{6, 3, 2024};
const KXTime kNoon{42, 9, 7, 14};  // 14:07:09.042

// Thread id and time are constants, so expected lines can be written out in full; tests vary
// severity, id, text and date.
LogItem Item(LogSeverity severity, std::uint32_t id, const std::string& text,
             KXDate date = kMarch5) {
  LogItem item;
  item.m_severity = severity;
  item.m_messageId = id;
  item.m_threadId = 1234;
  item.m_text = text;
  item.m_time = kNoon;
  item.m_date = date;
  return item;
}

TEST(LogStreamTest, LineFormats) {
  struct Case {
    int format;
    std::string env;
    std::string expected;
  };
  const Case cases[] = {
      {kLineFormatDefault, "PROD", "05.03.2024 14:07:09.042 | 1234 | INFO | 00000001 | hello\r\n"},
      {kLineFormatWithSource, "PROD",
       "05.03.2024 14:07:09.042 | VELMSERVER/PROD | 1234 | INFO | 00000001 | hello\r\n"},
      {kLineFormatWithSource, "",
       "05.03.2024 14:07:09.042 | VELMSERVER | 1234 | INFO | 00000001 | hello\r\n"},
      {kLineFormatNoMessageId, "PROD", "05.03.2024 14:07:09.042 | 1234 | INFO | hello\r\n"},
      {kLineFormatCustom, "PROD", "When using a Custom Log Format, you must override this method"},
  };
  for (const Case& c : cases) {
    CaptureStream stream(c.format);
    // Despite its name, the call produces the complete line, with message text and line end. An
    // empty environment also drops the slash after the application name.
    stream.FormatLineHeader(Item(2, 1, "hello"), LogSource{"VELMSERVER", c.env});
    EXPECT_EQ(stream.Text().Text(), c.expected) << c.format;
  }
  // Fields beyond their usual width print as printf prints them.
  LogItem odd = Item(-3, 123456789, "x", KXDate{255, 255, -1});
  odd.m_threadId = 0;
  odd.m_time = KXTime{1000, 60, 60, 24};
  CaptureStream stream(kLineFormatDefault);
  stream.FormatLineHeader(odd, LogSource{});
  EXPECT_EQ(stream.Text().Text(),
            "255.255.-001 24:60:60.1000 | 0 | Bad severity value | 123456789 | x\r\n");
}

TEST(LogStreamTest, BatchIsWrittenInSlicesAndDroppedWhenOwnerShutsDown) {
  std::vector<LogItem> items;
  KX_GCC_FALSE_RESTRICT_BEGIN
  for (int i = 0; i < 600; ++i) items.push_back(Item(2, 1, "m" + std::to_string(i)));
  KX_GCC_FALSE_WARNING_END
  LogBatch batch;
  // The batch points into items, so the vector must be complete before this loop; a later
  // push_back could move the elements and leave the pointers dangling.
  for (auto& item : items) batch.push_back(&item);
  batch[10] = nullptr;  // a lost slot

  CaptureStream plain;
  plain.Write(batch, LogSource{"A", "E"});
  auto writes = plain.Writes();
  // A slice holds up to 250 lines, so 600 entries give 250, 250 and 100. The empty slot still
  // counts, since an error line takes its place at index 10.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(CaptureStream::SplitLines(writes[0]).size(), 250u);
  EXPECT_EQ(CaptureStream::SplitLines(writes[1]).size(), 250u);
  EXPECT_EQ(CaptureStream::SplitLines(writes[2]).size(), 100u);
  EXPECT_NE(
      CaptureStream::SplitLines(writes[0])[10].find(" | ERROR | 00000002 | Log messages lost"),
      std::string::npos);

  std::atomic<bool> shuttingDown{false};
  CaptureStream owned;
  ASSERT_TRUE(owned.SetOwner(&shuttingDown));
  // The flag goes up during the second write, when 500 lines are out. The stream notices it before
  // the third slice and writes one warning in place of the remaining 100 lines.
  owned.SetOnWrite([&](std::size_t n) {
    if (n == 2) shuttingDown = true;
  });
  owned.Write(batch, LogSource{"A", "E"});
  writes = owned.Writes();
  ASSERT_EQ(writes.size(), 3u);
  auto last = CaptureStream::SplitLines(writes[2]);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(
      last[0].find(" | WARNING | 00000007 | Logger Shut down requested, dropping 100 Messages."),
      std::string::npos);
}

class LogFileTest : public ::testing::Test {
 protected:
  // The lock directory is set before a test creates a stream, so its locks stay apart from those
  // of other runs.
  void SetUp() override { ::setenv("KX_LOCK_DIR", m_locks.Path().c_str(), 1); }
  kx_test::TempDir m_dir;
  kx_test::TempDir m_locks;
};

TEST_F(LogFileTest, DatedAndUndatedPaths) {
  // The date in the file name comes from the clock, which therefore has to be fixed before the
  // streams are constructed.
  FixedClock clock(kMarch5, kNoon);
  // A trailing slash of either kind is not doubled, and "app.log" gets the date before its
  // extension, while "svc" gains ".log". Undated names keep an extension they already have, as
  // "readme.txt" shows.
  EXPECT_EQ(FileLogStream<0>(m_dir.Path().string() + "\\", "app.log", 3).GetPath(),
            m_dir.File("app_2024-03-05.log"));
  EXPECT_EQ(FileLogStream<1>(m_dir.Path().string() + "/", "svc", 3).GetPath(),
            m_dir.File("svc_2024-03-05.log"));
  EXPECT_EQ(NotDatedFileLogStream<0>(m_dir.Path(), "readme.txt", 3).GetPath(),
            m_dir.File("readme.txt"));
  EXPECT_EQ(NotDatedFileLogStream<1>(m_dir.Path(), "app", 3).GetPath(), m_dir.File("app.log"));
}

TEST_F(LogFileTest, ConstructionFailures) {
  // Turns the outcome of a construction into one string with the exception's type in front, so a
  // single comparison checks both type and text. Other exception types pass through and fail the
  // test.
  auto message = [](auto&& make) -> std::string {
    try {
      make();
    } catch (const std::invalid_argument& e) {
      return std::string("invalid_argument: ") + e.what();
    } catch (const std::runtime_error& e) {
      return std::string("runtime_error: ") + e.what();
    }
    return "no exception";
  };
  const std::string dir = m_dir.Path();
  EXPECT_EQ(message([&] { FileLogStream<0>("", "app", 3); }),
            "invalid_argument: No filename or directory name was provided.");
  EXPECT_EQ(message([&] { NotDatedFileLogStream<0>(dir, "", 3); }),
            "invalid_argument: No filename or directory name was provided.");
  // For type 1 an empty name is reported as a missing mutex name, unlike type 0 above.
  EXPECT_EQ(message([&] { FileLogStream<1>(dir, "", 3); }),
            "invalid_argument: mutexName may not be nullptr");
  EXPECT_EQ(message([&] { NotDatedFileLogStream<0>(dir + "/missing", "app", 3); }),
            "runtime_error: Unable to Open File: " + dir +
                "/missing/app.log error( No such file or directory )");
  // A private file has one writer at a time.
  NotDatedFileLogStream<0> owner(dir, "private", 3);
  EXPECT_EQ(message([&] { NotDatedFileLogStream<0>(dir, "private", 3); }),
            "runtime_error: Unable to Open File: " + dir +
                "/private.log error( Resource temporarily unavailable )");
  // A symbolic link planted at the log path is not followed.
  ASSERT_EQ(::symlink("/etc/passwd", m_dir.File("link.log").c_str()), 0);
  // Just the exception type is checked here, not the system's error text.
  EXPECT_NE(message([&] { NotDatedFileLogStream<0>(dir, "link", 3); }).find("runtime_error"),
            std::string::npos);
  // Nor is a FIFO waited on, with or without a reader, nor a device written into.
  ASSERT_EQ(::mkfifo(m_dir.File("fifo.log").c_str(), 0600), 0);
  // Without a reader the open itself fails at once instead of blocking.
  EXPECT_EQ(message([&] { NotDatedFileLogStream<1>(dir, "fifo", 3); }),
            "runtime_error: Unable to Open File: " + dir +
                "/fifo.log error( No such device or address )");
  // O_NONBLOCK lets the test open the read end although no writer exists; without it this call
  // would wait forever. With a reader present the stream's open can succeed, so the refusal now
  // has a different error text.
  const int reader = ::open(m_dir.File("fifo.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(message([&] { NotDatedFileLogStream<1>(dir, "fifo", 3); }),
            "runtime_error: Unable to Open File: " + dir + "/fifo.log error( Invalid argument )");
  ::close(reader);

  Logger logger(2);
  // StartFileLog reports failure by returning 0, not by throwing. The first call lacks a
  // directory, the second an environment name, and the logger remains in its initial state after
  // both.
  EXPECT_EQ(logger.StartFileLog<0>("", "app", "APP", "ENV", true, 3), 0);
  EXPECT_EQ(logger.StartFileLog<0>(dir, "app", "APP", "", true, 3), 0);
  EXPECT_EQ(logger.GetState(), Logger::kNotStarted);
}

TEST_F(LogFileTest, FilesAreNeverWorldAccessibleAndType0AppendsAtTheEnd) {
  // The file exists with one line beforehand, so the test can tell appending from truncating.
  kx_test::WriteText(m_dir.File("private.log"), "old\r\n");
  {
    NotDatedFileLogStream<0> priv(m_dir.Path(), "private", 3);
    NotDatedFileLogStream<1> shared(m_dir.Path(), "shared", 3);
    LogItem item = Item(2, 1, "new");
    priv.Write(LogBatch{&item}, LogSource{});
    // The text buffer is emptied between two batches, so the second write carries just its own
    // line. The file then holds three lines: "old" and two times "new".
    priv.ResetText();
    priv.Write(LogBatch{&item}, LogSource{});
    shared.Write(LogBatch{&item}, LogSource{});
  }
  auto lines = CaptureStream::SplitLines(kx_test::ReadText(m_dir.File("private.log")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "old");
  EXPECT_EQ(kx_log_test::TextOf(lines[2]), "new");
  struct stat st {};
  ASSERT_EQ(::stat(m_dir.File("shared.log").c_str(), &st), 0);
  // The shared file may be written by its group, the private one below just read; both give no
  // access to others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // private.log was created by the test itself, so its mode says nothing about the stream. A file
  // the stream creates is needed here.
  NotDatedFileLogStream<0> fresh(m_dir.Path(), "fresh", 3);
  ASSERT_EQ(::stat(m_dir.File("fresh.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogFileTest, RollsOverToTheNextDaysFileAtTheFirstItemOfThatDay) {
  FixedClock clock(kMarch5, kNoon);
  FileLogStream<0> stream(m_dir.Path(), "app", 3);
  // The clock stays on March 5 throughout, so the change of file can come from the dates of the
  // items alone. One batch covers both days and has to be split between "b" and "c".
  std::vector<LogItem> items = {Item(2, 1, "a", kMarch5), Item(2, 1, "b", kMarch5),
                                Item(2, 1, "c", kMarch6), Item(2, 1, "d", kMarch6)};
  stream.Write(LogBatch{&items[0], &items[1], &items[2], &items[3]}, LogSource{});
  auto day1 = CaptureStream::SplitLines(kx_test::ReadText(m_dir.File("app_2024-03-05.log")));
  auto day2 = CaptureStream::SplitLines(kx_test::ReadText(m_dir.File("app_2024-03-06.log")));
  ASSERT_EQ(day1.size(), 2u);
  ASSERT_EQ(day2.size(), 2u);
  EXPECT_EQ(kx_log_test::TextOf(day1[1]), "b");
  EXPECT_EQ(kx_log_test::TextOf(day2[0]), "c");
  EXPECT_EQ(stream.GetPath(), m_dir.File("app_2024-03-06.log"));
}

TEST_F(LogFileTest, FailedOpenOfTheNewDaysFileIsRetriedAtTheNextBatch) {
  FixedClock clock(kMarch5, kNoon);
  FileLogStream<1> stream(m_dir.Path(), "app", 3);
  // A directory in the way makes the open of the new day's file fail.
  std::filesystem::create_directory(m_dir.File("app_2024-03-06.log"));
  LogItem a = Item(2, 1, "a", kMarch5), lost1 = Item(2, 1, "lost1", kMarch6),
          lost2 = Item(2, 1, "lost2", kMarch6);
  // "a" still goes to the old file. Both items of the new day are lost, and each counts as a write
  // error although the cause is the same.
  stream.Write(LogBatch{&a, &lost1, &lost2}, LogSource{});
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_EQ(stream.GetWriteErrors(), 2u);

  // With the obstacle gone, the next batch opens the file by itself; no call on the stream is
  // needed for that. The two lost items are not written later, so the new file starts with "b".
  std::filesystem::remove(m_dir.File("app_2024-03-06.log"));
  LogItem b = Item(2, 1, "b", kMarch6), c = Item(2, 1, "c", kMarch6);
  stream.ResetText();
  stream.Write(LogBatch{&b, &c}, LogSource{});
  auto day1 = CaptureStream::SplitLines(kx_test::ReadText(m_dir.File("app_2024-03-05.log")));
  auto day2 = CaptureStream::SplitLines(kx_test::ReadText(m_dir.File("app_2024-03-06.log")));
  ASSERT_EQ(day1.size(), 1u);
  ASSERT_EQ(day2.size(), 2u);
  EXPECT_EQ(kx_log_test::TextOf(day2[0]), "b");
  EXPECT_EQ(kx_log_test::TextOf(day2[1]), "c");
}

TEST_F(LogFileTest, LoggerWithDatedFileAcrossMidnight) {
  // The clock reads 23:59:59.999, the last millisecond before the date changes.
  FixedClock clock(kMarch5, KXTime{999, 59, 59, 23});
  Logger logger(2);
  ASSERT_NE(logger.StartFileLog<0>(m_dir.Path(), "night", "APP", "ENV", true, 3), 0);
  logger.Log(2, 1, "before midnight");
  // The first message is flushed before the clock moves, so it is written while the fifth is still
  // the current day.
  logger.Flush(true);
  FixedClock::Set(kMarch6, KXTime{0, 0, 0, 0});
  logger.Log(2, 1, "after midnight");
  logger.Shutdown();
  EXPECT_NE(kx_test::ReadText(m_dir.File("night_2024-03-05.log")).find("23:59:59.999 | "),
            std::string::npos);
  EXPECT_NE(kx_test::ReadText(m_dir.File("night_2024-03-06.log")).find("after midnight"),
            std::string::npos);
}

// The default logger, stopped and writing on the calling thread, rolls its dated file over while
// an old file of the base name cannot be deleted: the purge reports that on the default logger
// itself, from inside its own write.
TEST_F(LogFileTest, StoppedDefaultLoggerReportsAFailedPurgeFromItsOwnRollover) {
  // The child process below inherits the state of the default logger, so the logger must not have
  // been started here before the fork.
  if (GetDefaultLogger().GetState() != Logger::kNotStarted) {
    GTEST_SKIP() << "the default logger starts once per process: run this test alone";
  }
  // Eleven names are one more than the ten a purge keeps. app_2024-01-01.log sorts first, so it is
  // the first one a purge tries to delete.
  for (int day = 1; day <= 11; ++day) {
    char name[64];
    std::snprintf(name, sizeof(name), "app_2024-01-%02d.log", day);
    kx_test::WriteText(m_dir.File(name), "old\r\n");
  }
  // The oldest "file" is a folder that is not empty: its deletion fails every time.
  std::filesystem::remove(m_dir.File("app_2024-01-01.log"));
  std::filesystem::create_directories(m_dir.File("app_2024-01-01.log/keep"));
  // The logger runs in a child process: the parent's default logger stays unstarted, and a crash
  // in the nested write shows up as a signal in the status instead of ending the test program.
  pid_t pid = ::fork();
  if (pid == 0) {
    FixedClock clock(kMarch5, kNoon);
    Logger& log = GetDefaultLogger();
    // Exit code 200 means that the start failed, 201 that the shutdown did. _exit leaves without
    // running destructors or the test framework's own exit work in the child.
    if (log.StartFileLog<0>(m_dir.Path(), "app", "APP", "ENV", true, kLineFormatDefault) == 0)
      ::_exit(200);
    log.Log(2, 1, "before");
    if (!log.Shutdown()) ::_exit(201);
    // The new date makes the next message open a new file, which sets off the purge while that
    // message is being written.
    FixedClock::Set(kMarch6, kNoon);
    log.Log(2, 1, "after");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string day2 = kx_test::ReadText(m_dir.File("app_2024-03-06.log"));
  EXPECT_NE(day2.find(" | INFO | 00000001 | after\r\n"), std::string::npos) << day2;
  // The purge's report must appear in the new file beside the message that caused the rollover.
  EXPECT_NE(day2.find(" | ERROR | 00000004 | Unable to delete old file "), std::string::npos)
      << day2;
}

TEST(StdLogStreamTest, WritesWholeBufferToItsStream) {
  kx_test::TempDir locks;
  ::setenv("KX_LOCK_DIR", locks.Path().c_str(), 1);
  std::ostringstream out;
  StdLogStream stream(out, kLineFormatNoMessageId, "test_console");
  LogItem a = Item(-1, 1, "one"), b = Item(0, 2, "two");
  stream.Write(LogBatch{&a, &b}, LogSource{});
  EXPECT_EQ(out.str(),
            "05.03.2024 14:07:09.042 | 1234 | ERROR | one\r\n05.03.2024 14:07:09.042 | 1234 | "
            "WARNING | two\r\n");
  // The name in the third argument is required; an empty one throws.
  EXPECT_THROW(StdLogStream(out, 2, ""), std::invalid_argument);
}

// One event logged to two loggers shows once on a console they share; a logger's own repeat
// shows, and so does every line of two streams of one logger or of another console.
TEST(StdLogStreamTest, ALineTwoLoggersWriteToOneConsoleShowsOnce) {
  kx_test::TempDir locks;
  ::setenv("KX_LOCK_DIR", locks.Path().c_str(), 1);
  std::ostringstream out, other;
  // Each flag stands for one logger. Streams given the same flag as owner count as belonging to
  // the same logger, as mainStream and mainCopy do.
  std::atomic<bool> mainLogger{false}, defaultLogger{false};
  StdLogStream mainStream(out, kLineFormatNoMessageId, "test_console");
  StdLogStream mainCopy(out, kLineFormatNoMessageId, "test_console");
  StdLogStream defaultStream(out, kLineFormatNoMessageId, "test_console");
  StdLogStream otherConsole(other, kLineFormatNoMessageId, "test_console");
  ASSERT_TRUE(mainStream.SetOwner(&mainLogger));
  ASSERT_TRUE(mainCopy.SetOwner(&mainLogger));
  ASSERT_TRUE(defaultStream.SetOwner(&defaultLogger));
  ASSERT_TRUE(otherConsole.SetOwner(&defaultLogger));
  LogItem exiting = Item(2, 7, "exiting"), login = Item(2, 7, "login");
  const auto write = [](StdLogStream& stream, LogBatch batch) {
    stream.ResetText();  // as the logger does before each batch
    stream.Write(batch, LogSource{});
  };
  write(mainStream, LogBatch{&exiting});
  write(defaultStream, LogBatch{&login, &exiting});
  write(otherConsole, LogBatch{&exiting});
  write(mainStream, LogBatch{&exiting});
  write(mainCopy, LogBatch{&exiting});
  const std::string line = "05.03.2024 14:07:09.042 | 1234 | INFO | exiting\r\n";
  // The first write shows "exiting". The default logger's batch adds just "login", because the
  // main logger has already shown its other line. The repeat by mainStream and the line from
  // mainCopy both appear, as they come from the logger that wrote it first. That makes four lines.
  EXPECT_EQ(out.str(), line + "05.03.2024 14:07:09.042 | 1234 | INFO | login\r\n" + line + line);
  // The second console has the same name and format but another output stream, so nothing shown on
  // the first one suppresses its line.
  EXPECT_EQ(other.str(), line);
}

// Event-log lines go to a sink the test owns.
struct FakeSink : EventLogSink {
  // Events and source are static because the sink itself is handed over to its stream; the test
  // can read them without a pointer to the sink. Tests share them and clear the events before use.
  static std::vector<std::pair<int, std::string>>& Events() {
    static std::vector<std::pair<int, std::string>> events;
    return events;
  }
  static std::string& Source() {
    static std::string source;
    return source;
  }
  void Report(int type, const std::string& line) override { Events().emplace_back(type, line); }
  static std::unique_ptr<EventLogSink> Make(const std::string& source) {
    Source() = source;
    return std::make_unique<FakeSink>();
  }
};

TEST(EventLogTest, ReportsItemsUpToItsThresholdWithTheirEventType) {
  // The factory has to be in place before the stream is constructed, which is when the sink is
  // made. It is reset after the write so that later tests do not get this sink.
  SetEventLogSinkFactory(&FakeSink::Make);
  FakeSink::Events().clear();
  LoggerRegistrySettings settings;
  settings.m_eventLogMode = 1;
  settings.m_programPath = "/opt/bin/velmserv";
  settings.m_eventLogThreshold = 0;
  // With an empty first argument the source name comes from the program path: "/opt/bin/velmserv"
  // gives "velmserv".
  detail::WindowsEventLogLogStream stream("", settings);
  ASSERT_TRUE(stream.HasEventSource());
  EXPECT_EQ(FakeSink::Source(), "velmserv");
  LogItem crit = Item(-2, 1, "c"), warn = Item(0, 2, "w"), info = Item(2, 3, "i");
  stream.Write(LogBatch{&crit, nullptr, &warn, &info}, LogSource{"APP", "ENV"});
  SetEventLogSinkFactory(nullptr);
  auto& events = FakeSink::Events();
  // The threshold of 0 lets severities -2 and 0 through and holds back 2. The empty slot is
  // reported as an error of its own, so four entries give three events.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, EventLogSink::kError);
  EXPECT_EQ(events[0].second,
            "05.03.2024 14:07:09.042 | APP/ENV | 1234 | CRITICAL ERROR | 00000001 | c\r\n");
  EXPECT_EQ(events[1].first, EventLogSink::kError);
  EXPECT_NE(events[1].second.find("Log messages lost"), std::string::npos);
  EXPECT_EQ(events[2].first, EventLogSink::kWarning);
}

// A factory that returns null stands for a machine on which no event source can be had.
std::unique_ptr<EventLogSink> NoEventSource(const std::string&) { return nullptr; }

// The registry asks for event-log output: each started logger gets an event-log stream after the
// stream it was started with, or says why it has none.
TEST(EventLogTest, StartedLoggerAddsTheEventLogStreamTheRegistryAsksFor) {
  kx_test::TempDir dir;
  ::setenv("KX_REGISTRY_FILE", dir.File("registry.ini").c_str(), 1);
  {
    using namespace kx_platform_ns;
    // The key lives in an inner scope, so it is closed before the settings are read.
    RegKey key;
    ASSERT_EQ(key.Create(RegKey::LocalMachine(), "Software\\Norvale\\KXLogger", KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    EXPECT_EQ(key.SetDword("LogToWindowsEventLog", 1), ERROR_SUCCESS);
    // The value is stored as 0xFFFFFFFF and read back as -1, so errors and more severe items reach
    // the event log.
    EXPECT_EQ(key.SetDword("SeverityThreshold", static_cast<std::uint32_t>(-1)), ERROR_SUCCESS);
  }
  // The process's settings may have been loaded by an earlier test, and getting them again would
  // not read the registry, hence the explicit load.
  GetLoggerRegistrySettings().Load();
  SetEventLogSinkFactory(&NoEventSource);
  auto first = std::make_shared<CaptureStream>();
  Logger without(2);
  ASSERT_NE(without.Start(first, "APP", "ENV"), 0);
  // The start still succeeds without an event source. The logger keeps its one stream and reports
  // the failure there as an error line.
  EXPECT_EQ(without.GetStreamCount(), 1u);
  without.Shutdown();
  ASSERT_EQ(first->Lines().size(), 1u);
  EXPECT_NE(first->Lines()[0].find(
                " | ERROR | 00000003 | Failed to initialize logging to the windows event Log"),
            std::string::npos);

  SetEventLogSinkFactory(&FakeSink::Make);
  FakeSink::Events().clear();
  Logger with(2);
  ASSERT_NE(with.Start(std::make_shared<CaptureStream>(), "APP", "ENV"), 0);
  EXPECT_EQ(with.GetStreamCount(), 2u);
  // Severity 2 passes the logger's own limit but not the event log's threshold of -1, so of the
  // two messages just the second becomes an event.
  with.Log(2, 1, "info stays out");
  with.Log(-1, 2, "error goes in");
  with.Shutdown();
  SetEventLogSinkFactory(nullptr);
  ::unsetenv("KX_REGISTRY_FILE");
  // Loading again without the test's registry file keeps its event-log mode from reaching loggers
  // started by later tests.
  GetLoggerRegistrySettings().Load();
  ASSERT_EQ(FakeSink::Events().size(), 1u);
  EXPECT_NE(FakeSink::Events()[0].second.find("| APP/ENV | "), std::string::npos);
  EXPECT_NE(FakeSink::Events()[0].second.find("error goes in"), std::string::npos);
}

TEST(LoggerRegistrySettingsTest, ReadsAndBoundsTheLoggerKey) {
  struct Case {
    std::uint32_t mode, threshold, decrease, maxQueued;
    int expectedMode, expectedThreshold;
    bool expectedDecrease;
    std::uint32_t expectedMaxQueued;
  };
  // A queue limit of 0 keeps the default of 32 MiB.
  const Case cases[] = {{1, 2, 1, 64, 1, 2, true, 64},
                        {3, 12, 2, 0, 0, 4, false, 32},
                        {2, static_cast<std::uint32_t>(-7), 0, 1, 2, -2, false, 1}};
  // In the second case mode 3 is out of range and leaves 0, threshold 12 is cut to 4, and 2 does
  // not count as 1 for the performance switch. In the third, -7 is raised to -2, and a queue limit
  // of 1 is taken as it is.
  for (const Case& c : cases) {
    // A new directory per case gives each one an empty registry file, so no value carries over.
    kx_test::TempDir dir;
    ::setenv("KX_REGISTRY_FILE", dir.File("registry.ini").c_str(), 1);
    using namespace kx_platform_ns;
    RegKey key;
    ASSERT_EQ(key.Create(RegKey::LocalMachine(), "Software\\Norvale\\KXLogger", KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    EXPECT_EQ(key.SetDword("LogToWindowsEventLog", c.mode), ERROR_SUCCESS);
    EXPECT_EQ(key.SetDword("SeverityThreshold", c.threshold), ERROR_SUCCESS);
    EXPECT_EQ(key.SetDword("DecreaseLoggingPerformance", c.decrease), ERROR_SUCCESS);
    EXPECT_EQ(key.SetDword("MaxQueuedMegabytes", c.maxQueued), ERROR_SUCCESS);
    // A local object is loaded here, which leaves the process's shared settings alone.
    LoggerRegistrySettings settings;
    settings.Load();
    EXPECT_EQ(settings.m_eventLogMode, c.expectedMode);
    EXPECT_EQ(settings.m_eventLogThreshold, c.expectedThreshold);
    EXPECT_EQ(settings.m_decreaseLoggingPerformance, c.expectedDecrease);
    EXPECT_EQ(settings.m_maxQueuedMegabytes, c.expectedMaxQueued);
    // The path is taken from the running module, not from the registry, so it is set in each case.
    EXPECT_FALSE(settings.m_programPath.empty());
  }
  ::unsetenv("KX_REGISTRY_FILE");
}

}  // namespace
}  // namespace kx_log
