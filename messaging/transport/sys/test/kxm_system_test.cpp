// System helpers: service start, small helpers, threads and timestamp-list texts.
#include "messaging/transport/sys/kxm_system.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/sys/sys_thread.h"
#include "messaging/transport/sys/test/scoped_env.h"

namespace kxm::sys {
namespace {

using testing::ScopedEnv;

std::vector<std::string> g_argv;
int g_timeout = 0;
int g_result = 0;
int g_runs = 0;
// Takes the place of the real program runner: it starts nothing, keeps the arguments and timeout
// of the last call and returns whatever g_result holds. It is installed as a plain function
// pointer and cannot capture, so its state lives in the globals above.
int RecordRun(const std::vector<std::string>& argv, int timeout_ms) {
  ++g_runs;
  g_argv = argv;
  g_timeout = timeout_ms;
  return g_result;
}

TEST(KxmSystem, DaemonServiceIsStartedThroughSystemctlWithACheckedName) {
  ScopedEnv env;
  // The runner is shared by the whole process, so the previous one is kept and put back before the
  // last check, which needs it.
  const auto previous = SetProgramRunner(&RecordRun);
  g_runs = 0;
  g_result = 0;
  env.Set("KXM_DAEMON_SVC_NAME", nullptr);
  EXPECT_EQ(StartKXMDaemon(), 0);
  // The "--" ends systemctl's options, so a unit name that starts with a dash could not be read as
  // one.
  EXPECT_EQ(g_argv, (std::vector<std::string>{"systemctl", "start", "--", "kxmd"}));
  EXPECT_EQ(g_timeout, 10000);

  env.Set("KXM_DAEMON_SVC_NAME", "kxmd@site-2.service");
  g_result = 1;  // systemctl failed
  EXPECT_EQ(StartKXMDaemon(), -1);
  EXPECT_EQ(g_argv.back(), "kxmd@site-2.service");

  // g_result is still 1 here, hence -1. The timeout is held between 1000 and 10000 ms: 10 is
  // raised to 1000, and the 60000 below is cut to 10000.
  EXPECT_EQ(StartServiceByName("kxmd", 10), -1);
  EXPECT_EQ(g_timeout, 1000);
  g_result = 0;
  EXPECT_EQ(StartServiceByName("kxmd", 60000), 0);
  EXPECT_EQ(g_timeout, 10000);

  // A name set but empty names no unit (a run without a service manager): nothing is started.
  g_runs = 0;
  // Each name is tried both as a direct argument and through the variable. The empty one shows
  // that only an unset variable gives the default "kxmd"; a set but empty one does not.
  for (const char* bad : {"", "kx md", "kxmd;reboot", "../kxmd", "$(id)", "kxmd\n", "a/b"}) {
    env.Set("KXM_DAEMON_SVC_NAME", bad);
    EXPECT_EQ(StartServiceByName(bad, 10000), -1) << bad;
    EXPECT_EQ(StartKXMDaemon(), -1) << bad;
  }
  EXPECT_EQ(g_runs, 0) << "a refused name never reaches systemctl";
  SetProgramRunner(previous);

  // The real path: a service that does not exist is reported as a failure, with or without
  // systemd on the machine.
  EXPECT_EQ(StartServiceByName("kx-no-such-service-" + std::to_string(getpid()), 1000), -1);
}

TEST(KxmSystem, SmallHelpers) {
  EXPECT_TRUE(EqualsNoCase("BOTH", "both"));
  EXPECT_TRUE(EqualsNoCase("BOTH", "BoTh"));
  EXPECT_FALSE(EqualsNoCase("BOTH", "BOTHE"));
  EXPECT_FALSE(EqualsNoCase("FILE", "FIL"));
  EXPECT_TRUE(EqualsNoCase("", ""));

  std::string text;
  EXPECT_EQ(GetSystemErrorText(ENOENT, text), 0);
  EXPECT_EQ(text, "No such file or directory");
  // An unknown error number also empties the text, so the message left by the call before cannot
  // be taken for this one's.
  EXPECT_EQ(GetSystemErrorText(987654, text), -1);
  EXPECT_EQ(text, "");
  errno = EACCES;
  EXPECT_EQ(GetLastErrorText(text), 0);
  EXPECT_EQ(text, "Permission denied");

  std::string name;
  ASSERT_TRUE(GetProcessBaseName(name));
  // This is the name of the test program itself, so renaming that binary means changing this line.
  EXPECT_EQ(name, "kx_transport_tests");
  EXPECT_GT(GetOSMajorVersion(), 0);
  EXPECT_GE(GetOSMinorVersion(), 0);

  KXGuid a{};
  KXGuid b{};
  NewGuid(a);
  NewGuid(b);
  EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
  // A random GUID carries version 4 in the top four bits of Data3 and the variant, binary 10, in
  // the top two bits of Data4[0].
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
}

struct ThreadProbe {
  std::atomic<int> ran{0};
  char name[16] = {};
  std::string full_name;
  int nice = 0;
};

// Runs on the new thread and reads its own name and nice value from there. What it finds was
// therefore in place before its body began, which a check from the starting thread could not show.
unsigned Probe(void* arg) {
  auto* probe = static_cast<ThreadProbe*>(arg);
  pthread_getname_np(pthread_self(), probe->name, sizeof probe->name);
  probe->full_name = kx_coreutils_ns::SysThreadGetName(static_cast<uint32_t>(gettid()));
  errno = 0;
  probe->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  probe->ran = 1;
  return 0;
}

TEST(KxmSystem, StartThreadNamesAndPrioritisesBeforeTheThreadRuns) {
  ThreadProbe probe;
  KXMThread thread;
  ASSERT_EQ(StartThread(thread, &Probe, &probe, "DaemonMonitorThread", false), 0);
  EXPECT_GT(thread.tid, 0);
  // Copied before the wait, so the lookup after the thread has ended does not depend on what
  // WaitForever leaves in the handle.
  const pid_t probe_tid = thread.tid;
  EXPECT_EQ(WaitForever(thread), 0);
  EXPECT_EQ(probe.ran, 1);
  EXPECT_STREQ(probe.name, "DaemonMonitorTh") << "the kernel keeps 15 characters";
  EXPECT_EQ(probe.full_name, "DaemonMonitorThread") << "the full name is in the name table";
  EXPECT_EQ(kx_coreutils_ns::SysThreadGetName(static_cast<uint32_t>(probe_tid)), "")
      << "an ended thread's name is forgotten";
  // On Linux a nice value belongs to a thread and a new thread inherits it, so the calling
  // thread's value is what an ordinary start should show.
  const int base = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(probe.nice, base);

  ThreadProbe high;
  const int rc = StartThread(thread, &Probe, &high, "cTimerManager", true);
  EXPECT_EQ(WaitForever(thread), 0);
  EXPECT_EQ(high.ran, 1) << "the thread runs even when its priority cannot be raised";
  // Lowering a nice value needs privilege, so the result code and the step of 2 are checked for
  // root only.
  if (geteuid() == 0) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(high.nice, base - 2);
  }
  EXPECT_NE(StartThread(thread, nullptr, nullptr, "x", false), 0);
  // The start just above failed, so there is no thread to wait for; the call must return an error
  // and not block.
  EXPECT_NE(WaitForever(thread), 0);
}

// A timestamp list as the timing collector keeps it.
std::vector<uint8_t> List(uint16_t capacity, uint16_t count,
                          const std::vector<std::pair<uint64_t, uint32_t>>& entries) {
  // Layout: capacity and count as 16-bit values, then 16 bytes per entry with the time at offset 0
  // and the tag at offset 8. The last 4 bytes of an entry keep the filler 0xEE, so reading them by
  // mistake would show. A capacity of 4 gives 68 bytes.
  std::vector<uint8_t> bytes(4 + 16 * capacity, 0xEE);
  std::memcpy(bytes.data(), &capacity, 2);
  std::memcpy(bytes.data() + 2, &count, 2);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(bytes.data() + 4 + 16 * i, &entries[i].first, 8);
    std::memcpy(bytes.data() + 12 + 16 * i, &entries[i].second, 4);
  }
  return bytes;
}

// The length is passed on because the output has NUL bytes inside it, where a C string would end.
std::string Bytes(const char* p, int n) { return std::string(p, static_cast<size_t>(n)); }
std::string Time(uint64_t t) { return std::string(reinterpret_cast<const char*>(&t), 8); }

TEST(KxmSystem, FormatTimestampListWritesTagsAndTimes) {
  // The low byte is zero and the upper three hold characters, which is the form written as text,
  // "ABC", and not as "T" with hex digits.
  const uint32_t tagged = ('A' << 8) | ('B' << 16) | (static_cast<uint32_t>('C') << 24);
  const auto list = List(4, 4, {{1111, 101}, {2222, 250}, {3333, 104}, {4444, tagged}});
  char buf[128];

  // The range applies to the tag: 101 (0x65) and 104 (0x68) pass, 250 and the text tag do not.
  // Each entry written takes 4 bytes of tag and 8 of time, so two make 24.
  int n = FormatTimestampList(list.data(), buf, sizeof buf, 100, 200);
  EXPECT_EQ(Bytes(buf, n),
            std::string("T65\0", 4) + Time(1111) + std::string("T68\0", 4) + Time(3333));
  EXPECT_EQ(n, 24);
  // After the first entry 12 of the 24 bytes are left, one too few, so the second entry is dropped
  // although it would just fit.
  EXPECT_EQ(FormatTimestampList(list.data(), buf, 24, 100, 200), 12) << "13 bytes must remain";

  n = FormatTimestampList(list.data(), buf, sizeof buf, -1, -1);
  EXPECT_EQ(Bytes(buf, n), std::string("T65\0", 4) + Time(1111) + std::string("Tfa\0", 4) +
                               Time(2222) + std::string("T68\0", 4) + Time(3333) +
                               std::string("ABC\0", 4) + Time(4444));
  // A reversed range means no filter; a count above the capacity is read as the capacity.
  EXPECT_EQ(FormatTimestampList(list.data(), buf, sizeof buf, 200, 100), 48);
  // The count says 9 but the capacity is 2, so two entries of 12 bytes are written and nothing
  // past the list is read.
  EXPECT_EQ(FormatTimestampList(List(2, 9, {{1, 1}, {2, 2}}).data(), buf, sizeof buf, -1, -1), 24);
  // A long numbered tag is written whole or not at all.
  n = FormatTimestampList(List(1, 1, {{5, 0x12345601}}).data(), buf, 17, -1, -1);
  // This tag takes 10 bytes with its NUL and the time 8, so the entry needs 18 and the buffer has
  // 17.
  EXPECT_EQ(n, 0);
  n = FormatTimestampList(List(1, 1, {{5, 0x12345601}}).data(), buf, sizeof buf, -1, -1);
  EXPECT_EQ(Bytes(buf, n), std::string("T12345601\0", 10) + Time(5));
}

}  // namespace
}  // namespace kxm::sys
