// Starting and stopping the kxmd stand-in for a test, and a hand-made client handshake.
#include "testsupport/kxmd_stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/two_hosts.h"
#include "testsupport/wait_until.h"

namespace kx_test {
namespace {

// Returns the value of a "name=value" line, or an empty string when the line is missing. A match
// on the first line wins, otherwise the last one in the text. The newline put before the key keeps
// "port" from matching inside "daemon-port": in "daemon-port=80\nport=70\n" the newline is found
// at 14, the line starts at 15 and the value is "70".
std::string StateValue(const std::string& text, const std::string& name) {
  const std::string key = name + "=";
  size_t at = text.rfind("\n" + key);
  at = text.compare(0, key.size(), key) == 0 ? 0 : (at == std::string::npos ? at : at + 1);
  if (at == std::string::npos) return {};
  const size_t end = text.find('\n', at);
  if (end == std::string::npos) return {};  // not written whole yet
  return text.substr(at + key.size(), end - at - key.size());
}

// Reads exactly size bytes, or fails if the peer closes first. The 60 seconds limit each wait for
// more data, not the whole read; a size of 0 succeeds without touching the socket.
bool RecvAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 60000) <= 0) return false;
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into a failed call; without it SIGPIPE would end
    // the test process.
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string KxmdPath() { return KX_KXMD_PATH; }

KxmdStandIn::KxmdStandIn(const std::vector<std::string>& extraArgs,
                         std::chrono::milliseconds deadline, const std::string& netns) {
  std::filesystem::create_directories(m_dir.Path() / "logs");
  std::vector<std::string> argv{KxmdPath(),
                                "NOSVC",
                                "--port=0",
                                "--daemon-port=0",
                                "--syslog=false",
                                "--log-dir=" + m_dir.File("logs"),
                                "--state-file=" + m_dir.File("kxmd.state"),
                                "--pool-prefix=kxt"};
  // The daemon keeps the read end of a pipe whose only write end this process holds (never
  // passed on to a child): when this process ends by any road, even SIGKILL, the daemon reads
  // end-of-file and stops. The read end is open in children spawned meanwhile, which is harmless.
  int lifeline[2] = {-1, -1};
  // Both ends start close-on-exec, then the flag is cleared on the read end alone, so only that
  // one survives the daemon's exec.
  if (::pipe2(lifeline, O_CLOEXEC) == 0) {
    ::fcntl(lifeline[0], F_SETFD, 0);
    argv.push_back("--lifeline-fd=" + std::to_string(lifeline[0]));
    m_lifeline = lifeline[1];
  }
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  if (!netns.empty()) argv = InNetworkNamespace(netns, argv);
  // A group of its own: a daemon the test holds stopped must not be woken and restarted by the
  // hang-up the kernel sends to the test's group when that group is left orphaned.
  m_pid = SpawnProgram(argv, {"KXM_SMQ_REQUEST_PORT", "NOTIFY_SOCKET"}, m_dir.File("stdout.txt"),
                       m_dir.File("stderr.txt"), true);
  // The child inherits this descriptor through the spawn, so it can be closed only afterwards.
  if (lifeline[0] >= 0) ::close(lifeline[0]);
  if (m_pid <= 0) return;
  std::string pool;
  m_started = WaitUntil(
      [&] {
        if (ReadState(pool)) return true;
        int status = 0;
        // This call reaps a daemon that ended early, so the pid must be forgotten: the system may
        // give the number to another process, which Stop or Kill would then signal.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
          m_pid = -1;
          return true;  // ended: not started
        }
        return false;
      },
      deadline);
  // The wait also ends with true when the daemon has exited; the cleared pid tells that case from
  // a real start. After a timeout the pid stays set, so the destructor still stops the process.
  m_started = m_started && m_pid > 0;
}

KxmdStandIn::~KxmdStandIn() {
  if (m_pid > 0) Stop();
  if (m_lifeline >= 0) ::close(m_lifeline);
}

// The ports are stored only once all three values are complete, so a half-written file just leads
// to another try. The pool argument is overwritten either way.
bool KxmdStandIn::ReadState(std::string& pool) {
  const std::string text = ReadText(m_dir.File("kxmd.state"));
  const std::string port = StateValue(text, "port");
  const std::string configPort = StateValue(text, "daemon-port");
  pool = StateValue(text, "pool");
  if (port.empty() || configPort.empty() || pool.empty()) return false;
  m_port = static_cast<uint16_t>(std::stoi(port));
  m_configPort = static_cast<uint16_t>(std::stoi(configPort));
  return true;
}

std::string KxmdStandIn::PoolName() const {
  return StateValue(ReadText(m_dir.File("kxmd.state")), "pool");
}

std::string KxmdStandIn::LogText() const {
  std::string text;
  std::error_code ignored;
  // With the error code, a log directory that cannot be opened adds nothing instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path() / "logs", ignored))
    text += ReadText(entry.path());
  return text + ReadText(m_dir.File("stderr.txt"));
}

bool KxmdStandIn::Restart(std::chrono::milliseconds deadline) {
  if (m_pid <= 0) return false;
  // Read before the signal: a quick restart could otherwise publish its new name first, and the
  // wait would never see a change.
  const std::string before = PoolName();
  ::kill(m_pid, SIGHUP);
  return WaitUntil(
      [&] {
        const std::string now = PoolName();
        return !now.empty() && now != before;
      },
      deadline);
}

// Clears the pid once the wait returns, so a second call, or the destructor, sends nothing and
// gets an empty result. A daemon stopped by Hold does not act on SIGTERM until Resume; Kill works
// on it even so.
ChildEnd KxmdStandIn::Stop(std::chrono::seconds deadline) {
  if (m_pid <= 0) return ChildEnd{};
  ::kill(m_pid, SIGTERM);
  const ChildEnd end = WaitChild(m_pid, deadline);
  m_pid = -1;
  return end;
}

ChildEnd KxmdStandIn::Kill() {
  if (m_pid <= 0) return ChildEnd{};
  ::kill(m_pid, SIGKILL);
  const ChildEnd end = WaitChild(m_pid, std::chrono::seconds(60));
  m_pid = -1;
  return end;
}

namespace {

// Whether every thread of a process shows the stopped state in /proc.
bool AllThreadsStopped(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "stat");
    std::string text;
    std::getline(in, text);
    // The program name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the one that counts. In "42 (a) b) T" it is at 8 and the state letter at 10.
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'T') {
      return false;
    }
    ++threads;
  }
  // A process that is gone lists no threads and must not pass as stopped.
  return !error && threads > 0;
}

}  // namespace

// SIGSTOP takes effect some time after kill returns, hence the wait for every thread. When the
// deadline passes, the signal has still been sent, so Resume is needed then too.
bool KxmdStandIn::Hold(std::chrono::milliseconds deadline) {
  if (m_pid <= 0 || ::kill(m_pid, SIGSTOP) != 0) return false;
  return WaitUntil([&] { return AllThreadsStopped(m_pid); }, deadline);
}

void KxmdStandIn::Resume() {
  if (m_pid > 0) ::kill(m_pid, SIGCONT);
}

// Each key and value ends in a zero byte, and a four-byte length, lowest byte first, goes in front
// without counting itself. The pair "pid", "42" gives a body of 4 + 3 = 7 bytes and a message of
// 11.
std::string KxmdClientConnection::AdminMessage(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string body;
  for (const auto& [key, value] : pairs) {
    body.append(key).push_back('\0');
    body.append(value).push_back('\0');
  }
  std::string message(4, '\0');
  for (int i = 0; i < 4; ++i) message[i] = static_cast<char>(body.size() >> (8 * i));
  return message + body;
}

// The order is fixed: send the version, receive 129 bytes of pool name and a four-byte length,
// receive that many bytes of configuration, then send the process name and pid. A pid of 0 stands
// for the calling process. After a failure the socket stays open until Close or the next Connect.
bool KxmdClientConnection::Connect(uint16_t port, const std::string& procName, pid_t pid) {
  Close();
  m_received.clear();
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  if (!SendAll(m_fd, AdminMessage({{"KXMNG_PROTOCOL_VERSION", "2.0"}}))) return false;
  char pool[129];
  uint8_t length[4];
  if (!RecvAll(m_fd, pool, sizeof pool) || !RecvAll(m_fd, length, sizeof length)) return false;
  pool[128] = '\0';
  m_poolName = pool;
  // The lowest byte comes first, so 0, 2, 0, 0 means 512. The top byte is widened to unsigned
  // before the shift, which keeps it out of an int's sign bit.
  m_config.assign(length[0] | (length[1] << 8) | (length[2] << 16) | (uint32_t{length[3]} << 24),
                  '\0');
  if (!RecvAll(m_fd, m_config.data(), m_config.size())) return false;
  return SendAll(m_fd, AdminMessage({{"procName", procName},
                                     {"pid", std::to_string(pid != 0 ? pid : ::getpid())}}));
}

void KxmdClientConnection::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// Succeeds only on an orderly end of stream; bytes that arrive before it are kept in m_received.
// Neither poll nor recv blocks, so WaitUntil alone governs the deadline. After Close the
// descriptor is -1, which poll ignores, so the wait runs out and fails.
bool KxmdClientConnection::WaitClosedByDaemon(std::chrono::milliseconds deadline) {
  return WaitUntil(
      [&] {
        pollfd in{m_fd, POLLIN, 0};
        if (::poll(&in, 1, 0) <= 0) return false;
        char text[512];
        const ssize_t n = ::recv(m_fd, text, sizeof text, MSG_DONTWAIT);
        if (n > 0) m_received.append(text, static_cast<size_t>(n));
        return n == 0;
      },
      deadline);
}

}  // namespace kx_test
