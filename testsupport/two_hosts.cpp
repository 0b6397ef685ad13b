// Two hosts from network namespaces joined by a veth pair, built and torn down with `ip`.
#include "testsupport/two_hosts.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace kx_test {
namespace {

// Every namespace of the harness is named "kxth<pid>n<serial><a|b>", so that one left by a
// killed test process can be told by its pid.
constexpr const char* kPrefix = "kxth";

// Each harness takes the next value, which keeps the names of several harnesses in one process
// apart.
std::atomic<unsigned> g_serial{0};

std::string Dotted(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::filesystem::path NetnsDir() {
  return std::filesystem::exists("/run/netns") ? "/run/netns" : "/var/run/netns";
}

// The pid in a harness namespace name, or 0 when the name is not one.
pid_t OwnerOf(const std::string& name) {
  // rfind with position 0 matches only at the start of the name.
  if (name.rfind(kPrefix, 0) != 0) return 0;
  pid_t pid = 0;
  // Reads digits up to the first other character: "kxth1234n1a" gives 1234, and so does the probe
  // name "kxth1234probe", so a probe left behind is swept up as well. Without a digit after the
  // prefix the result stays 0.
  for (size_t i = std::char_traits<char>::length(kPrefix); i < name.size() && isdigit(name[i]);
       ++i) {
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

}  // namespace

std::vector<std::string> InNetworkNamespace(const std::string& netns,
                                            const std::vector<std::string>& argv) {
  std::vector<std::string> out{TwoHosts::IpPath(), "netns", "exec", netns};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string TwoHosts::IpPath() {
  // The first path that this process may execute wins.
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

int TwoHosts::RunCommand(const std::vector<std::string>& argv, std::string* output) {
  TempDir dir;
  // SpawnProgram's pid goes straight to WaitChild. A failed spawn gives a pid of -1, which
  // WaitChild reports as not finished, so it ends as -1 below like a time-out or a death by
  // signal.
  const ChildEnd end =
      WaitChild(SpawnProgram(argv, {}, dir.File("out"), dir.File("err")), std::chrono::seconds(60));
  // Read while `dir` still exists, since its destructor deletes both files. Standard error follows
  // all of standard output, whatever order they were written in.
  if (output != nullptr) *output = ReadText(dir.File("out")) + ReadText(dir.File("err"));
  return end.m_finished && !end.m_signalled ? end.m_exitCode : -1;
}

std::string TwoHosts::Unavailable() {
  // `why` is written only inside call_once and read after it, so later callers get the first
  // result without another probe. Nothing called in the lambda may call Unavailable() again,
  // because call_once would then wait for itself.
  static std::once_flag once;
  static std::string why;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      why = "needs root to make network namespaces (running as uid " + std::to_string(::geteuid()) +
            ")";
      return;
    }
    const std::string ip = IpPath();
    if (ip.empty()) {
      why = "the ip program (iproute2) is not installed";
      return;
    }
    const std::string probe = std::string(kPrefix) + std::to_string(::getpid()) + "probe";
    std::string output;
    // Being root is not enough in, for example, a container without the needed capabilities, so a
    // namespace is really added and deleted again.
    if (RunCommand({ip, "netns", "add", probe}, &output) != 0) {
      why = "network namespaces are not available here: ip netns add: " + output;
      return;
    }
    RunCommand({ip, "netns", "del", probe});
  });
  return why;
}

TwoHosts::TwoHosts() {
  const unsigned serial = g_serial++;
  const std::string base =
      std::string(kPrefix) + std::to_string(::getpid()) + "n" + std::to_string(serial);
  // Addresses and group differ between harnesses of one process and, mostly, between processes;
  // the namespaces keep them apart anyway.
  const uint32_t key = (static_cast<uint32_t>(::getpid()) * 8 + serial) & 0xFFFF;
  const uint32_t net = 0x0A000000u | (key << 8);
  for (int i = 0; i < 2; ++i) {
    Host& host = m_hosts[i];
    host.m_netns = base + (i == 0 ? "a" : "b");
    // At most "kxv65535a", nine characters, which stays below Linux's limit of 15 for interface
    // names.
    host.m_interface = "kxv" + std::to_string(key) + (i == 0 ? "a" : "b");
    host.m_addressValue = net | static_cast<uint32_t>(i + 1);
    host.m_address = Dotted(host.m_addressValue);
  }
  m_groupValue = 0xEF000001u | (key << 8);
  m_group = Dotted(m_groupValue);
  // Checked after the names and addresses are set, so At() and Group() give filled values even
  // when the harness is not ready.
  const std::string why = Unavailable();
  if (!why.empty()) {
    m_error = why;
    return;
  }
  m_ready = Build();
  // Removes what a build that stopped halfway has made. The destructor calls TearDown() again,
  // which then finds no namespace to delete.
  if (!m_ready) TearDown();
}

TwoHosts::~TwoHosts() { TearDown(); }

bool TwoHosts::Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{IpPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  if (RunCommand(argv, &output) == 0) return true;
  // Replaces any earlier message with the whole failed command and its output, which is what
  // Error() returns.
  m_error = "ip";
  for (const auto& arg : args) m_error.append(" ").append(arg);
  m_error.append(": ").append(output);
  return false;
}

bool TwoHosts::Build() {
  // Namespaces of test processes that were killed before their harness was torn down, and ours
  // when this pid was used before.
  std::error_code ignored;
  // A missing directory gives no entries through the error code, so there is nothing to sweep.
  for (const auto& entry : std::filesystem::directory_iterator(NetnsDir(), ignored)) {
    const std::string name = entry.path().filename().string();
    const pid_t owner = OwnerOf(name);
    // Also keeps kill() below from getting pid 0, which would address the caller's own process
    // group.
    if (owner <= 0) continue;
    const bool ours = name == m_hosts[0].m_netns || name == m_hosts[1].m_netns;
    // Signal 0 is not delivered but only tests whether the process exists. Only ESRCH proves that
    // the owner is gone; a refusal such as EPERM means it still runs, and its namespace stays.
    if (ours || (::kill(owner, 0) != 0 && errno == ESRCH))
      RunCommand({IpPath(), "netns", "del", name});
  }

  const Host& a = m_hosts[0];
  const Host& b = m_hosts[1];
  // Both namespaces must exist before the pair, whose second end is created directly inside the
  // second one.
  if (!Ip({"netns", "add", a.m_netns}) || !Ip({"netns", "add", b.m_netns})) return false;
  if (!Ip({"-n", a.m_netns, "link", "add", a.m_interface, "type", "veth", "peer", "name",
           b.m_interface, "netns", b.m_netns})) {
    return false;
  }
  // The link is set up before the route is added, as the kernel refuses a route through a device
  // that is down.
  for (const Host& host : m_hosts) {
    // The stand-in's request port is on 127.0.0.1 of its namespace.
    if (!Ip({"-n", host.m_netns, "link", "set", "lo", "up"}) ||
        !Ip({"-n", host.m_netns, "addr", "add", host.m_address + "/24", "dev", host.m_interface}) ||
        !Ip({"-n", host.m_netns, "link", "set", host.m_interface, "multicast", "on", "up"}) ||
        !Ip({"-n", host.m_netns, "route", "add", "239.0.0.0/8", "dev", host.m_interface})) {
      return false;
    }
  }
  // The pair carries packets once both ends report their carrier.
  for (const Host& host : m_hosts) {
    // Keeps the output of the last poll, so that a time-out can report the state the link was in.
    std::string state;
    const bool up = WaitUntil([&] {
      RunCommand({IpPath(), "-n", host.m_netns, "-o", "link", "show", "dev", host.m_interface},
                 &state);
      return state.find("LOWER_UP") != std::string::npos;
    });
    if (!up) {
      m_error = "the veth end " + host.m_interface + " did not come up: " + state;
      return false;
    }
  }
  return true;
}

void TwoHosts::TearDown() {
  // Where namespaces cannot be made, none was built, and `ip` may not even be installed.
  if (!Unavailable().empty()) return;
  // Deleting a namespace destroys its veth end, and so the pair.
  for (const Host& host : m_hosts) {
    // The test makes this usable after a partial build and a second time after a full teardown.
    if (std::filesystem::exists(NetnsDir() / host.m_netns))
      RunCommand({IpPath(), "netns", "del", host.m_netns});
  }
}

pid_t TwoHosts::Spawn(int host, const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, const std::string& stdoutPath,
                      const std::string& stderrPath) const {
  // `ip netns exec` replaces itself with the program, so the pid returned is that of the program
  // and can be waited for or signalled directly.
  return SpawnProgram(InHost(host, argv), environment, stdoutPath, stderrPath);
}

pid_t TwoHosts::SpawnSelf(int host, const std::string& gtestFilter,
                          const std::vector<std::string>& environment,
                          const std::string& stderrPath) const {
  // Resolved here: inside `ip netns exec`, /proc/self/exe would be ip itself.
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  // RunSelf passes this -1 on to WaitChild, which reports a child that did not finish.
  if (error) return -1;
  return Spawn(host, {self, "--gtest_filter=" + gtestFilter}, environment, "", stderrPath);
}

ChildEnd TwoHosts::RunSelf(int host, const std::string& gtestFilter,
                           const std::vector<std::string>& environment,
                           const std::string& stderrPath, std::chrono::seconds deadline) const {
  return WaitChild(SpawnSelf(host, gtestFilter, environment, stderrPath), deadline);
}

bool TwoHosts::Enter(int host) const {
  // The descriptor is needed only for setns(): the thread stays in the namespace after it is
  // closed. O_CLOEXEC keeps it out of programs started meanwhile by other threads.
  const int fd = ::open((NetnsDir() / At(host).m_netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

bool TwoHosts::SetLink(int host, bool up) const {
  const std::string ip = IpPath();
  const Host& at = At(host);
  if (RunCommand({ip, "-n", at.m_netns, "link", "set", at.m_interface, up ? "up" : "down"}) != 0)
    return false;
  // Setting the link down needs no more work. For up, `replace` succeeds whether or not the route
  // is still there, where `add` would fail on an existing one.
  return !up || RunCommand({ip, "-n", at.m_netns, "route", "replace", "239.0.0.0/8", "dev",
                            at.m_interface}) == 0;
}

std::unique_ptr<KxmdStandIn> TwoHosts::StartKxmd(int host,
                                                 const std::vector<std::string>& extraArgs) const {
  // Multicast on the host's end of the pair, to the harness's own group.
  std::vector<std::string> args{"--multicast-interface=" + At(host).m_address,
                                "--multicast-group=" + m_group};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return std::make_unique<KxmdStandIn>(args, std::chrono::seconds(60), At(host).m_netns);
}

}  // namespace kx_test
