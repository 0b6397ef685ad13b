/*
 * Drives RegKey, a registry-style interface whose keys and typed values live in a settings file
 * named by an environment variable. The fixture points that variable at a fresh file for each of
 * its tests; RegKey calls then go through Open or Create on a parent key, followed by queries or
 * changes on the opened key. Child processes write to the same file to show that values pass
 * between processes without being lost. Other tests write the file by hand to check which texts
 * are accepted, and confirm that files which can't be rewritten faithfully, or read at all, are
 * left alone and reported through the log callback.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/gcc_false_warnings.h"
#include "testsupport/temp_dir.h"

namespace kx_platform_ns {
namespace {

using kx_test::ReadText;
using kx_test::TempDir;
using kx_test::WriteText;

class Registry : public ::testing::Test {
 protected:
  // The variable is set before a test forks, so child processes inherit it and work on the same
  // file.
  void SetUp() override {
    m_file = m_dir.File("registry.ini");
    setenv("KX_REGISTRY_FILE", m_file.c_str(), 1);
  }
  void TearDown() override { unsetenv("KX_REGISTRY_FILE"); }

  // Runs body in a child process; true when it returned true there.
  template <typename Body>
  static pid_t StartChild(Body body) {
    // _exit ends the child right after body, so it neither carries on with the parent's test nor
    // runs the parent's exit handlers. The result of body travels back as status 0 or 1.
    const pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    return pid;
  }
  // Reaps the child, so it can be asked once per pid. A failed fork, whose pid is -1, and a child
  // killed by a signal both count as failure.
  static bool ChildSucceeded(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  TempDir m_dir;
  std::string m_file;
};

TEST_F(Registry, ReadsBackTypedValuesWrittenByAnotherProcess) {
  // Writing in a child leaves nothing in this process's memory, so the values read below must come
  // from the file. The chain stops at the first failing call and the child then reports failure.
  const pid_t writer = StartChild([] {
    RegKey services;
    RegKey dirs;
    RegKey cofrax;
    return services.Create(RegKey::LocalMachine(), "SOFTWARE\\Norvale\\Services", KEY_WRITE) == 0 &&
           services.SetDword("velmserv", 1700000000u) == 0 &&
           dirs.Create(services, "WorkingDirs", KEY_WRITE) == 0 &&
           dirs.SetString("velmserv", "%HOME%/run", REG_EXPAND_SZ) == 0 &&
           cofrax.Create(RegKey::LocalMachine(), "Software\\Norvale\\Cofrax", KEY_WRITE) == 0 &&
           cofrax.SetString("FileLocation", "/etc/norvale/config") == 0;
  });
  ASSERT_TRUE(ChildSucceeded(writer));

  RegKey services;
  // Key paths and value names match regardless of case, both here and in the query for "VELMSERV"
  // below.
  ASSERT_EQ(services.Open(RegKey::LocalMachine(), "software\\NORVALE\\services", KEY_READ),
            ERROR_SUCCESS);
  std::uint32_t type = REG_NONE;
  std::uint32_t stopTime = 0;
  EXPECT_EQ(services.QueryDword("VELMSERV", &stopTime, &type), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(stopTime, 1700000000u);

  RegKey dirs;
  // The path is relative to the opened parent, so this reaches the same key the child created
  // under its own "services".
  ASSERT_EQ(dirs.Open(services, "WorkingDirs", KEY_READ), ERROR_SUCCESS);
  std::string text;
  EXPECT_EQ(dirs.QueryString("velmserv", &text, &type), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  // An expandable string comes back as stored: the %HOME% in it is not replaced by the query.
  EXPECT_EQ(text, "%HOME%/run");

  // Type and size first, then the bytes with their terminating zero.
  RegKey cofrax;
  ASSERT_EQ(cofrax.Open(RegKey::LocalMachine(), "Software\\Norvale\\Cofrax", KEY_QUERY_VALUE),
            ERROR_SUCCESS);
  std::uint32_t size = 0;
  ASSERT_EQ(cofrax.QueryValue("FileLocation", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // The size counts the terminating zero: 19 characters make 20 bytes.
  ASSERT_EQ(size, std::string("/etc/norvale/config").size() + 1);
  std::vector<char> buffer(size);
  ASSERT_EQ(cofrax.QueryValue("FileLocation", &type, buffer.data(), &size), ERROR_SUCCESS);
  EXPECT_STREQ(buffer.data(), "/etc/norvale/config");
  unsigned char dword[4];
  size = sizeof dword;
  ASSERT_EQ(services.QueryValue("velmserv", &type, dword, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  // The number is handed out low byte first. 1700000000 is 0x6553F100, so the bytes are 00 F1 53
  // 65, and the top one is small enough to be shifted by 24 within an int.
  EXPECT_EQ(dword[0] | dword[1] << 8 | dword[2] << 16 | dword[3] << 24, 1700000000);

  // The type checks callers rely on.
  EXPECT_EQ(services.QueryString("velmserv", &text, &type), ERROR_INVALID_DATA);
  EXPECT_EQ(type, REG_DWORD);
  // type still holds REG_DWORD from the query before and must change to REG_SZ, so the stored type
  // is filled in even when the call fails on it.
  EXPECT_EQ(cofrax.QueryDword("FileLocation", &stopTime, &type), ERROR_INVALID_DATA);
  EXPECT_EQ(type, REG_SZ);
}

// The name of writer w's value i.
std::string StressValueName(int w, int i) {
  KX_GCC_FALSE_RESTRICT_BEGIN
  return "w" + std::to_string(w) + "_" + std::to_string(i);
  KX_GCC_FALSE_WARNING_END
}

// Both children are started before either is waited for, so their writes can overlap. Each
// SetDword has to build on what the other process has saved meanwhile; a write from an outdated
// copy would drop some of the 50 values.
TEST_F(Registry, ConcurrentWritersInOtherProcessesLoseNothing) {
  WriteText(m_file, "# machine settings\n[Software\\Norvale\\Stress]\nkept=dword:7\n");
  constexpr int kWriters = 2;
  constexpr int kValues = 25;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(StartChild([w] {
      RegKey key;
      if (key.Create(RegKey::LocalMachine(), "Software\\Norvale\\Stress", KEY_WRITE) != 0)
        return false;
      for (int i = 0; i < kValues; ++i) {
        if (key.SetDword(StressValueName(w, i), static_cast<std::uint32_t>(i)) != 0) {
          return false;
        }
      }
      return true;
    }));
  }
  for (pid_t pid : writers) EXPECT_TRUE(ChildSucceeded(pid));

  RegKey key;
  ASSERT_EQ(key.Open(RegKey::LocalMachine(), "Software\\Norvale\\Stress", KEY_READ), ERROR_SUCCESS);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kValues; ++i) {
      // Starts outside the range 0 to 24 that the writers use, so a query that fills nothing in
      // can't pass as a match.
      std::uint32_t value = 999;
      EXPECT_EQ(key.QueryDword(StressValueName(w, i), &value), ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<std::uint32_t>(i));
    }
  }
  std::uint32_t kept = 0;
  EXPECT_EQ(key.QueryDword("kept", &kept), ERROR_SUCCESS);
  EXPECT_EQ(kept, 7u);
  // Searching backwards from position 0 can match at the start alone, so this is a starts-with
  // test: the hand-written comment, header and value must still lead the file.
  EXPECT_EQ(
      ReadText(m_file).rfind("# machine settings\n[Software\\Norvale\\Stress]\nkept=dword:7\n", 0),
      0u);
}

TEST_F(Registry, StringsNamesAndKeyPathsSurviveTheFile) {
  RegKey key;
  // Brackets, a blank and a percent sign in a key name must not disturb the section header it is
  // stored under.
  const std::string path =
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\My App [x] 100%";
  ASSERT_EQ(key.Create(RegKey::LocalMachine(), path, KEY_ALL_ACCESS), ERROR_SUCCESS);
  // Each entry holds something the file format could swallow or misread: outer blanks, "=",
  // quotes, control characters that would break a line, and text that looks like a type prefix.
  // "dword:1" must come back as a string, not as the number 1.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"Empty", ""},
      {"Blanks", "  blanks at both ends \t"},
      {"with = equals", "quote \" and backslash \\ and %PATH%"},
      {"with blank", "line\nfeed\ttab\rreturn\x01\x7f"},
      {"Quoted", "\"whole text quoted\""},
      {"sz:lookalike", "dword:1"},
  };
  for (const auto& [name, text] : values)
    ASSERT_EQ(key.SetString(name, text), ERROR_SUCCESS) << name;

  RegKey again;
  ASSERT_EQ(
      again.Open(RegKey::LocalMachine(),
                 "system\\currentcontrolset\\services\\eventlog\\application\\MY APP [X] 100%",
                 KEY_READ),
      ERROR_SUCCESS);
  for (const auto& [name, text] : values) {
    // The preset text makes the "Empty" case meaningful, since the query has to overwrite it with
    // an empty string.
    std::string read = "unset";
    std::uint32_t type = REG_NONE;
    EXPECT_EQ(again.QueryString(name, &read, &type), ERROR_SUCCESS) << name;
    EXPECT_EQ(read, text) << name;
    EXPECT_EQ(type, REG_SZ);
  }
  // Keys above a key exist; keys beside it do not.
  RegKey parent;
  EXPECT_EQ(parent.Open(RegKey::LocalMachine(), "\\System\\CurrentControlSet\\", KEY_READ),
            ERROR_SUCCESS);
  // Backslashes at the ends are dropped, and the path keeps the spelling of this call rather than
  // the "SYSTEM" used when the key was created.
  EXPECT_EQ(parent.Path(), "System\\CurrentControlSet");
  // "System\Current" is the beginning of an existing path as text, but paths match by whole parts,
  // so it is no key.
  EXPECT_EQ(parent.Open(RegKey::LocalMachine(), "System\\Current", KEY_READ), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ReadsHandWrittenValuesAndRefusesMalformedOnes) {
  // The last lines contain zero bytes, so they are built with an explicit length of 58; without it
  // the string would end at the first zero. The number must be adjusted whenever that text
  // changes.
  WriteText(m_file,
            "[Software\\Norvale\\KXLogger]\n"
            "# written by hand\n"
            "SeverityThreshold = dword:12\n"
            "LogToWindowsEventLog=DWORD:0x3\n"
            "Plain=sz:text without quotes\n"
            "Negative=dword:-1\n"
            "TooBig=dword:0x100000000\n"
            "Binary=hex:00,01\n"
            "BadEscape=sz:\"a\\qb\"\n"
            "Tabbed=dword:\t5\n"
            "Spaced=dword:\v5\n" +
                std::string("WithNul=dword:7\0"
                            "9\n"
                            "SzWithNul=sz:a\0b\n"
                            "QuotedWithNul=sz:\"a\0b\"\n",
                            58));
  RegKey key;
  ASSERT_EQ(key.Open(RegKey::LocalMachine(), "Software\\Norvale\\KXLogger", KEY_QUERY_VALUE),
            ERROR_SUCCESS);
  std::uint32_t value = 0;
  // Blanks around "=" are ignored, the type prefix may be in either case, and numbers may be
  // decimal or hexadecimal.
  EXPECT_EQ(key.QueryDword("SeverityThreshold", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 12u);
  EXPECT_EQ(key.QueryDword("LogToWindowsEventLog", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 3u);
  std::string text;
  EXPECT_EQ(key.QueryString("plain", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "text without quotes");
  // 0x100000000 is one more than 32 bits can hold. "Tabbed" and "Spaced" would pass a number
  // parser that skips leading white space, and "WithNul" would read as 7 if parsing stopped at the
  // zero byte; all of them must be refused.
  for (const char* name : {"Negative", "TooBig", "Binary", "BadEscape", "Tabbed", "Spaced",
                           "WithNul", "SzWithNul", "QuotedWithNul"}) {
    std::uint32_t type = 99;
    // Even with no buffer and no size asked for, the text is checked, so a type query doesn't
    // succeed on a value that can't be read.
    EXPECT_EQ(key.QueryValue(name, &type, nullptr, nullptr), ERROR_INVALID_DATA) << name;
  }
  // A missing value has its own code, distinct from the one for a value that is present but
  // malformed.
  EXPECT_EQ(key.QueryDword("Missing", &value), ERROR_FILE_NOT_FOUND);
}

// Collects the log lines for the callbacks below, which capture nothing. The list lasts as long as
// the process, so a test clears it before installing its callback.
std::vector<std::string>& Reported() {
  static std::vector<std::string> lines;
  return lines;
}

// A file with a byte-order mark keeps its first section; one with lines ending in CR alone or a
// line without a value name is not rewritten (its values would be lost or changed), and the
// refusal is reported.
TEST_F(Registry, ByteOrderMarkAndFilesThatWouldNotReadBackAsWritten) {
  WriteText(m_file, "\xEF\xBB\xBF[Software\\Norvale\\First]\nkept=dword:7\n");
  RegKey first;
  ASSERT_EQ(first.Open(RegKey::LocalMachine(), "Software\\Norvale\\First", KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  std::uint32_t value = 0;
  EXPECT_EQ(first.QueryDword("kept", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);

  struct Case {
    std::string text, reason;
  };
  const std::vector<Case> cases{
      {"[Software\\Norvale\\Cr]\rkept=dword:7\rother=sz:x\r", "lines ending in CR alone"},
      // Written back as "other=sz:x", the nameless line would become a value.
      {"[Software\\Norvale\\Cr]\nkept=dword:7\n=other=sz:x\n", "a line without a value name"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteText(m_file, c.text);
    RegKey key;
    // Opening works for both texts, as reading is still allowed; the refusal comes with the first
    // change.
    ASSERT_EQ(key.Open(RegKey::LocalMachine(), "Software\\Norvale\\Cr", KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    Reported().clear();
    SetRegistryLog([](const std::string& text) { Reported().push_back(text); });
    EXPECT_EQ(key.SetDword("added", 1), ERROR_INVALID_DATA);
    // The callback is removed before the checks, so later tests don't add to the list.
    SetRegistryLog(nullptr);
    EXPECT_EQ(ReadText(m_file), c.text);
    EXPECT_EQ(Reported(), std::vector<std::string>{"Settings file " + m_file +
                                                   " does not read back as it was written (" +
                                                   c.reason + "); not rewritten"});
  }
}

// A FIFO or a huge file in the settings file's place is refused at once with a line naming it:
// no key opens and nothing is written over it.
TEST_F(Registry, AFifoOrAHugeSettingsFileIsRefusedWithALineNamingIt) {
  for (const bool fifo : {true, false}) {
    // On the first round there is no file yet, which remove accepts; on the second it clears away
    // the FIFO so that a regular file can take its place.
    std::filesystem::remove(m_file);
    if (fifo) {
      ASSERT_EQ(::mkfifo(m_file.c_str(), 0600), 0);
    } else {
      WriteText(m_file, "");
      // Extends the empty file to 2147483648 bytes without writing any data, which keeps the test
      // quick.
      std::filesystem::resize_file(m_file, std::uintmax_t{2} << 30);
    }
    Reported().clear();
    SetRegistryLog([](const std::string& text) { Reported().push_back(text); });
    RegKey key;
    EXPECT_EQ(key.Open(RegKey::LocalMachine(), "Software", KEY_READ), ERROR_ACCESS_DENIED);
    EXPECT_EQ(key.Create(RegKey::LocalMachine(), "Software\\Norvale\\New", KEY_ALL_ACCESS),
              ERROR_ACCESS_DENIED);
    SetRegistryLog(nullptr);
    const std::string why = fifo ? "not a regular file" : "larger than a file of its kind may be";
    // Open and Create each report the refusal, hence the same line twice.
    EXPECT_EQ(Reported(),
              std::vector<std::string>(2, "Refused settings file " + m_file + ": " + why));
    // The FIFO is still a FIFO afterwards, so Create did not replace it with a new settings file.
    EXPECT_EQ(std::filesystem::is_fifo(m_file), fifo);
  }
}

TEST_F(Registry, FailuresReportTheirCodeAndLeaveTheKeyAsItWas) {
  RegKey closed;
  std::uint32_t value = 0;
  EXPECT_EQ(closed.QueryDword("x", &value), ERROR_INVALID_HANDLE);
  EXPECT_EQ(closed.SetDword("x", 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(closed.Close(), ERROR_INVALID_HANDLE);
  // No settings file has been written at this point; that reads as a key that isn't there, and the
  // handle stays closed.
  EXPECT_EQ(closed.Open(RegKey::LocalMachine(), "Software", KEY_READ), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(closed.IsOpen());

  RegKey key;
  ASSERT_EQ(key.Create(RegKey::LocalMachine(), "Software\\Norvale\\Errors",
                       KEY_ALL_ACCESS | KEY_WOW64_64KEY),
            ERROR_SUCCESS);
  EXPECT_EQ(key.View(), KEY_WOW64_64KEY);
  // A failed Open on a key already in use must not disturb it: path and view stay those of the
  // earlier Create.
  EXPECT_EQ(key.Open(RegKey::LocalMachine(), "Software\\Norvale\\Missing", KEY_READ),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.Path(), "Software\\Norvale\\Errors");
  EXPECT_EQ(key.View(), KEY_WOW64_64KEY);

  // Names the file format could not give back exactly are refused before anything is stored, among
  // them an empty one and those starting like a comment or a header.
  for (const char* name : {"", "#hash", "[bracket", " lead", "trail\t", "quo\"te", "new\nline"}) {
    EXPECT_EQ(key.SetDword(name, 1), ERROR_INVALID_PARAMETER) << name;
  }
  // A REG_DWORD takes four bytes, so two are refused.
  EXPECT_EQ(key.SetValue("x", REG_DWORD, "ab", 2), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key.SetValue("x", 3, "ab", 2), ERROR_INVALID_PARAMETER);
  // The explicit length puts a zero byte inside the string, which a zero-terminated value can't
  // represent.
  EXPECT_EQ(key.SetString("x", std::string("a\0b", 3)), ERROR_INVALID_PARAMETER);

  ASSERT_EQ(key.SetString("Text", "abcdef"), ERROR_SUCCESS);
  // "abcdef" needs 7 bytes with its terminating zero. The 4-byte buffer is too small, and size is
  // set to 7 so the caller can retry with enough room.
  char small[4];
  std::uint32_t size = sizeof small;
  EXPECT_EQ(key.QueryValue("Text", nullptr, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(key.DeleteValue("TEXT"), ERROR_SUCCESS);
  EXPECT_EQ(key.DeleteValue("Text"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.QueryValue("Text", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

  RegKey readOnly;
  ASSERT_EQ(readOnly.Open(RegKey::LocalMachine(), "Software\\Norvale\\Errors", KEY_QUERY_VALUE),
            ERROR_SUCCESS);
  // Rights are fixed when a key is opened and checked on each of these calls. No value "x" was
  // ever stored, yet the delete here and the query on the write-only key report denied access
  // rather than a missing value. Creating a subkey needs write access on the parent.
  EXPECT_EQ(readOnly.SetDword("x", 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(readOnly.DeleteValue("x"), ERROR_ACCESS_DENIED);
  RegKey sub;
  EXPECT_EQ(sub.Create(readOnly, "Sub", KEY_WRITE), ERROR_ACCESS_DENIED);
  RegKey writeOnly;
  ASSERT_EQ(writeOnly.Open(RegKey::LocalMachine(), "Software\\Norvale\\Errors", KEY_SET_VALUE),
            ERROR_SUCCESS);
  EXPECT_EQ(writeOnly.QueryDword("x", &value), ERROR_ACCESS_DENIED);

  EXPECT_EQ(key.Close(), ERROR_SUCCESS);
  EXPECT_FALSE(key.IsOpen());
  EXPECT_EQ(key.View(), 0u);
}

// Needs no fixture, and has its own suite name because GoogleTest doesn't allow TEST and TEST_F in
// one suite. The variable is looked up on every call, so a change takes effect at once; it is
// unset at the end so the path doesn't reach later tests.
TEST(RegistryFile, PathComesFromTheEnvironmentWithAFixedDefault) {
  unsetenv("KX_REGISTRY_FILE");
  EXPECT_EQ(RegistryFilePath(), "/etc/norvale/registry.ini");
  setenv("KX_REGISTRY_FILE", "/tmp/elsewhere.ini", 1);
  EXPECT_EQ(RegistryFilePath(), "/tmp/elsewhere.ini");
  unsetenv("KX_REGISTRY_FILE");
}

}  // namespace
}  // namespace kx_platform_ns
