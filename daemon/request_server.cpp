// The request and configuration ports: accept, framed bounded reads, handshake, client life.
#include "daemon/request_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "daemon/peer_process.h"

namespace kxmd {
namespace {

// Width of the zero-filled pool name field that opens the handshake reply: at most 128 bytes of
// name and at least one terminating zero.
constexpr size_t kPoolNameField = 129;
// Limit on text held without a line end. ServeConfig applies it to what remains after the complete
// lines are taken out.
constexpr size_t kMaxConfigLine = 256;
constexpr std::string_view kQuery = "GetProxyConfiguration";
constexpr std::string_view kQueryPrefix = kQuery.substr(0, 4);
// Read as a little-endian length, "GetP" is 0x50746547, or 1349805383. Serve tells the query from
// a handshake by these four bytes, so raising kMaxLength to that value must not compile.
static_assert(('G' | 'e' << 8 | 't' << 16 | 'P' << 24) > AdminFrameReader::kMaxLength,
              "the query must not read as a handshake frame's length");

// Port 0 lets the system choose; `bound` receives the real port from getsockname either way.
// Listens on the loopback address only and returns -1 with `error` set on failure.
int ListenOn(uint16_t port, uint16_t& bound, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Lets a restarted daemon bind its port while connections of the previous run are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The text is built before close, which may change errno.
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  bound = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// A request port connection goes from kVersion to kIdentity to kLive, or from kVersion to kConfig
// if its first bytes are the query. A configuration port connection starts in kConfig. Only kLive
// counts as a client; in the other states the connection is in a waiting list and under the
// deadline.
struct RequestServer::Client {
  enum class State { kVersion, kIdentity, kLive, kConfig };
  int m_fd = -1;
  State m_state = State::kVersion;
  // The deadline runs from here and is not extended by later bytes, so sending slowly does not
  // keep a handshake open.
  std::chrono::steady_clock::time_point m_accepted;
  ClientInfo m_info;
  AdminFrameReader m_frames;
  bool m_kindKnown = false;  // request port: handshake or proxy-mode query
  std::string m_line;        // the query's text; the first bytes until the kind is known
};

// Sends the rest after a partial write and waits up to 1000 ms each time the socket buffer is
// full. After a false result part of the data may have gone out, so the connection cannot be used
// further.
bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the daemon.
    const ssize_t sent = ::send(fd, p, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, 1000) <= 0) return false;
      continue;
    }
    if (sent <= 0) return false;
    p += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Both pipe ends are non-blocking: neither the loop's read nor RequestWake's write can stall.
// Listen reports the failure if the pipe could not be made.
RequestServer::RequestServer(const ConnectionLimits& limits) : m_limits(limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    m_wakeRead = fds[0];
    m_wakeWrite = fds[1];
  }
}

// Closes the sockets without calling clientGone. Where that hook must run, CloseClients has to be
// called first.
RequestServer::~RequestServer() {
  for (auto& [fd, client] : m_clients) ::close(fd);
  for (int fd : {m_requestFd, m_configFd, m_wakeRead, m_wakeWrite})
    if (fd >= 0) ::close(fd);
}

// If the second port fails, the first stays open until the destructor closes it.
bool RequestServer::Listen(uint16_t requestPort, uint16_t configPort, std::string& error) {
  if (m_wakeRead < 0) {
    error = "no wake pipe";
    return false;
  }
  m_requestFd = ListenOn(requestPort, m_requestPort, error);
  if (m_requestFd < 0) return false;
  m_configFd = ListenOn(configPort, m_configPort, error);
  return m_configFd >= 0;
}

// One byte on the pipe ends the poll in Run. The result of write can be ignored: when the pipe is
// full, bytes are already waiting that wake the loop.
void RequestServer::RequestWake(Wake wake) {
  const char code = wake == Wake::kRestart ? 'r' : 's';
  [[maybe_unused]] const ssize_t n = ::write(m_wakeWrite, &code, 1);
}

// Slots 0 to 3 of the poll list are the wake pipe, the two listening sockets and the lifeline;
// clients start at 4. The indexes below depend on this order.
RequestServer::Wake RequestServer::Run(const Hooks& hooks) {
  std::vector<pollfd> fds;
  for (;;) {
    // Done before the list is built, so that no closed descriptor is polled. The poll timeout
    // brings the loop back here even when nothing arrives.
    CloseOverdue(hooks);
    fds.clear();
    fds.push_back({m_wakeRead, POLLIN, 0});
    fds.push_back({m_requestFd, POLLIN, 0});
    fds.push_back({m_configFd, POLLIN, 0});
    fds.push_back({m_lifeline, POLLIN, 0});  // ignored by poll while negative
    for (const auto& [fd, client] : m_clients) fds.push_back({fd, POLLIN, 0});
    if (hooks.idle) hooks.idle();
    if (::poll(fds.data(), fds.size(), kIdleMs) < 0) {
      if (errno == EINTR) continue;
      kx_log::GetMainLog().Log(-1, 10400001, "poll failed: %s", std::strerror(errno));
      return Wake::kStop;
    }
    if (fds[0].revents != 0) {
      char codes[16];
      const ssize_t n = ::read(m_wakeRead, codes, sizeof codes);
      Wake wake = Wake::kNone;
      // A stop outranks a restart in either order: both "rs" and "sr" give kStop.
      for (ssize_t i = 0; i < n; ++i) {
        if (codes[i] == 's') wake = Wake::kStop;
        if (codes[i] == 'r' && wake == Wake::kNone) wake = Wake::kRestart;
      }
      if (wake != Wake::kNone) return wake;
    }
    if (fds[3].revents != 0) {
      char ignored[16];
      const ssize_t n = ::read(m_lifeline, ignored, sizeof ignored);
      // Zero means that the other end of the lifeline was closed. Bytes that do arrive are read
      // and thrown away.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        kx_log::GetMainLog().Log(2, 10400022, "The program that started kxmd has ended: stopping");
        return Wake::kStop;
      }
    }
    // Who is connected is served first; new connections come a batch at a time.
    for (size_t i = 4; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const auto found = m_clients.find(fds[i].fd);
      if (found == m_clients.end()) continue;
      if (!Serve(*found->second, hooks)) Drop(fds[i].fd, hooks);
    }
    // Accepting comes after the clients' turn because it may close a waiting connection and get
    // the same descriptor number again. An event polled for the old connection would then be taken
    // for the new one's.
    if (fds[1].revents != 0) Accept(m_requestFd, false, hooks);
    if (fds[2].revents != 0) Accept(m_configFd, true, hooks);
  }
}

// Takes at most acceptsPerTurn connections, then returns so that connected clients get their turn.
// The rest wait in the backlog.
void RequestServer::Accept(int listenFd, bool config, const Hooks& hooks) {
  // List 0 holds request port handshakes, list 1 configuration queries, and list 2 those that have
  // not sent their version yet. They are keyed by connection id, which only rises, so the first
  // entry is the oldest.
  std::map<uint64_t, int>& waiting = m_waiting[config ? 1 : 0];
  const size_t limit = config ? m_limits.queries : m_limits.handshakes;
  for (size_t taken = 0; taken < m_limits.acceptsPerTurn; ++taken) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors: a waiting connection makes room, else the rest stay in the backlog.
      if ((errno == EMFILE || errno == ENFILE) && CloseOldestWaiting(config, hooks)) continue;
      return;
    }
    if (!config && m_live >= m_limits.clients) {
      Refuse(Refusal::kTooMany, m_live);
      ::close(fd);
      continue;
    }
    // A full list does not turn the newcomer away; an older connection goes instead. With a limit
    // of 2 and ids 5 and 6 waiting, 5 goes, unless 5 has sent its version and 6 has not: then 6
    // goes.
    if (waiting.size() >= limit) CloseOldestWaiting(config, hooks);
    auto client = std::make_unique<Client>();
    client->m_fd = fd;
    client->m_info.m_id = m_nextId++;
    client->m_accepted = std::chrono::steady_clock::now();
    if (config) client->m_state = Client::State::kConfig;
    waiting[client->m_info.m_id] = fd;
    if (!config) m_waiting[2][client->m_info.m_id] = fd;
    m_clients[fd] = std::move(client);
  }
}

bool RequestServer::CloseOldestWaiting(bool config, const Hooks& hooks) {
  // On the request port, one that has not sent its version yet goes before one half-way.
  std::map<uint64_t, int>& waiting =
      !config && !m_waiting[2].empty() ? m_waiting[2] : m_waiting[config ? 1 : 0];
  if (waiting.empty()) return false;
  // The pair is copied because the entry it comes from is erased next.
  const auto [id, fd] = *waiting.begin();
  m_waiting[config ? 1 : 0].erase(id);
  m_waiting[2].erase(id);
  Drop(fd, hooks);
  ++m_displaced;
  return true;
}

void RequestServer::CloseOverdue(const Hooks& hooks) {
  const auto now = std::chrono::steady_clock::now();
  for (int port = 0; port < 2; ++port) {
    std::map<uint64_t, int>& waiting = m_waiting[port];
    // Oldest first: the first one still within its deadline ends the walk.
    while (!waiting.empty()) {
      const auto oldest = waiting.begin();
      const int fd = oldest->second;
      const auto found = m_clients.find(fd);
      // A connection that moved from list 0 to list 1 keeps its id and accept time, so the lists
      // stay in order of age and the walk may stop here.
      if (found != m_clients.end() && now - found->second->m_accepted < m_limits.handshakeDeadline)
        break;
      // Drop does nothing for an unknown descriptor, so an entry without a client has to be erased
      // here or the loop would not end.
      if (found == m_clients.end()) {
        m_waiting[2].erase(oldest->first);
        waiting.erase(oldest);
      } else {
        Drop(fd, hooks);
      }
      ++m_overdue;
    }
  }
  if ((m_displaced != 0 || m_overdue != 0) && now >= m_nextReport) {
    kx_log::GetMainLog().Log(0, 10400009,
                             "Closed %llu connections to make room for new ones and %llu that "
                             "did not finish their handshake within %lld ms",
                             static_cast<unsigned long long>(m_displaced),
                             static_cast<unsigned long long>(m_overdue),
                             static_cast<long long>(m_limits.handshakeDeadline.count()));
    m_displaced = m_overdue = 0;
    m_nextReport = now + std::chrono::seconds(1);
  }
  ReportRefusals(now);
  ReportClientLines(now);
  // One line a second for each process refused, naming it; quiet processes are forgotten.
  for (auto it = m_overProcess.begin(); it != m_overProcess.end();) {
    ProcessRefusals& refused = it->second;
    if (now < refused.nextReport) {
      ++it;
    } else if (refused.count == 0) {
      // A report sets the count to zero but keeps the entry for another second. It is forgotten if
      // no refusal came in that time.
      it = m_overProcess.erase(it);
    } else {
      kx_log::GetMainLog().Log(0, 10400023,
                               "Refused %llu connections of process %d (%s), which held %zu "
                               "connections already",
                               static_cast<unsigned long long>(refused.count), it->first,
                               kx_log::EscapeControlBytes(refused.program).c_str(),
                               m_limits.perProcess);
      refused.count = 0;
      refused.nextReport = now + std::chrono::seconds(1);
      ++it;
    }
  }
}

// Reads once, at most 4096 bytes; poll reports the socket again if more is waiting. A false result
// makes the caller drop the connection.
bool RequestServer::Serve(Client& client, const Hooks& hooks) {
  char buffer[4096];
  const ssize_t n = ::recv(client.m_fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) return false;
  if (client.m_state == Client::State::kConfig) {
    client.m_line.append(buffer, static_cast<size_t>(n));
    return ServeConfig(client);
  }
  if (client.m_state == Client::State::kVersion && !client.m_kindKnown) {
    // The request port answers the proxy-mode query too, so that one port setting serves the
    // clients' handshake and the query. The query's first four bytes read as a frame length far
    // over the limit, so no handshake starts with them.
    client.m_line.append(buffer, static_cast<size_t>(n));
    // The first bytes may come in pieces: after "Ge" alone the kind is still open, so they are
    // kept in m_line until four are there.
    if (client.m_line.size() < kQueryPrefix.size()) return true;
    client.m_kindKnown = true;
    if (client.m_line.compare(0, kQueryPrefix.size(), kQueryPrefix) == 0) {
      client.m_state = Client::State::kConfig;
      // The connection changes lists with its state, since Drop chooses the list to clean by that
      // state.
      m_waiting[0].erase(client.m_info.m_id);
      m_waiting[1][client.m_info.m_id] = client.m_fd;
      return ServeConfig(client);
    }
    // The held bytes are the start of the first frame and must reach the frame reader before
    // anything received later.
    client.m_frames.Feed(client.m_line.data(), client.m_line.size());
    client.m_line.clear();
  } else {
    client.m_frames.Feed(buffer, static_cast<size_t>(n));
  }
  AdminPairs pairs;
  // One read may bring several frames or part of one, so frames are served until the reader asks
  // for more bytes.
  for (;;) {
    switch (client.m_frames.Next(pairs)) {
      case AdminFrameReader::Result::kNeedMore:
        return true;
      case AdminFrameReader::Result::kBad:
        Refuse(Refusal::kMalformed, client.m_info.m_id);
        return false;
      case AdminFrameReader::Result::kFrame:
        if (!ServeRequest(client, pairs, hooks)) return false;
        break;
    }
  }
}

// Expects the version frame first and the identity frame second; the state decides how a frame is
// read. Each refusal is only counted here, and the false result closes the connection.
bool RequestServer::ServeRequest(Client& client, const AdminPairs& pairs, const Hooks& hooks) {
  if (client.m_state == Client::State::kVersion) {
    const std::string* version = FindPair(pairs, "KXMNG_PROTOCOL_VERSION");
    if (version == nullptr) {
      Refuse(Refusal::kNoVersion, client.m_info.m_id);
      return false;
    }
    const std::string pool = hooks.poolName();
    const std::string config = hooks.configString();
    // The reply is the fixed name field, four length bytes with the lowest first, then the
    // configuration. For 300 bytes of configuration the length reads 2C 01 00 00 and the reply has
    // 433 bytes.
    std::string reply(kPoolNameField, '\0');
    std::memcpy(reply.data(), pool.data(), std::min(pool.size(), kPoolNameField - 1));
    const uint32_t length = static_cast<uint32_t>(config.size());
    for (int i = 0; i < 4; ++i) reply.push_back(static_cast<char>(length >> (8 * i)));
    reply += config;
    if (!SendAll(client.m_fd, reply.data(), reply.size())) return false;
    client.m_state = Client::State::kIdentity;
    // It leaves the list of silent connections but stays in list 0: the deadline still applies
    // until the identity is accepted.
    m_waiting[2].erase(client.m_info.m_id);
    return true;
  }
  if (client.m_state == Client::State::kIdentity) {
    const std::string* pid = FindPair(pairs, "pid");
    const std::string* name = FindPair(pairs, "procName");
    char* end = nullptr;
    const long value = pid != nullptr ? std::strtol(pid->c_str(), &end, 10) : 0;
    // The order of the tests matters: `end` stays null without a pid, so it may be read only after
    // that test. "12x" is refused because `end` stops at the x, and an empty text by its own test.
    if (pid == nullptr || pid->empty() || *end != '\0' || value <= 0 || value > 0x3FFFFFFF) {
      Refuse(Refusal::kNoPid, client.m_info.m_id);
      return false;
    }
    // One identity a connection: it is live or closed after this frame. A process at its share
    // is refused before the costlier check of its claim.
    if (ClientsOf(static_cast<pid_t>(value)) >= m_limits.perProcess) {
      RefuseOverProcess(client, static_cast<pid_t>(value));
      return false;
    }
    // The id decides whose listeners and queues go when this connection closes.
    if (!PeerSocketHeldBy(client.m_fd, static_cast<pid_t>(value))) {
      Refuse(Refusal::kFalsePid, client.m_info.m_id, value);
      return false;
    }
    // Counted once the claim has passed its checks. Drop takes it back for live connections only,
    // so the count and the kLive state must change together.
    ++m_perProcess[static_cast<pid_t>(value)];
    client.m_info.m_pid = static_cast<pid_t>(value);
    // The name as the client gives it, with its control bytes escaped: a name cannot forge a
    // line of the log or reach a terminal that shows it.
    client.m_info.m_procName =
        name != nullptr ? kx_log::EscapeControlBytes(name->substr(0, 260)) : std::string();
    client.m_state = Client::State::kLive;
    m_waiting[0].erase(client.m_info.m_id);
    ++m_live;
    if (TakeClientLine(client.m_info.m_pid, true)) {
      kx_log::GetMainLog().Log(2, 10400006, "Client %s (pid %d) connected on connection %llu",
                               client.m_info.m_procName.c_str(), client.m_info.m_pid,
                               static_cast<unsigned long long>(client.m_info.m_id));
    }
    // Called last, when the state and the counts already show the client as live. Drop calls
    // clientGone for the same info later.
    if (hooks.clientReady) hooks.clientReady(client.m_info);
    return true;
  }
  // A live client sends nothing further that the daemon acts on.
  return true;
}

// Counts and remembers the latest case without logging, so a flood of bad connections does not
// become a flood of lines. ReportRefusals writes the summary.
void RequestServer::Refuse(Refusal kind, uint64_t connection, long pid) {
  RefusalCount& refused = m_refusals[static_cast<size_t>(kind)];
  ++refused.count;
  refused.lastConnection = connection;
  refused.lastPid = pid;
}

// Each kind has its own count and its own time for the next line, so one busy kind does not delay
// the others.
void RequestServer::ReportRefusals(std::chrono::steady_clock::time_point now) {
  for (size_t kind = 0; kind < m_refusals.size(); ++kind) {
    RefusalCount& refused = m_refusals[kind];
    if (refused.count == 0 || now < refused.nextReport) continue;
    const auto count = static_cast<unsigned long long>(refused.count);
    // For kTooMany this is not a connection id: Accept passes the number of live clients, which
    // the message prints.
    const auto last = static_cast<unsigned long long>(refused.lastConnection);
    kx_log::Logger& log = kx_log::GetMainLog();
    switch (static_cast<Refusal>(kind)) {
      case Refusal::kTooMany:
        log.Log(0, 10400002, "Too many connections, refused %llu (%llu clients connected)", count,
                last);
        break;
      case Refusal::kMalformed:
        log.Log(0, 10400003,
                "Malformed admin message on %llu connections, closed them (the last: connection "
                "%llu)",
                count, last);
        break;
      case Refusal::kNoVersion:
        log.Log(
            0, 10400004,
            "%llu connections sent no protocol version, closed them (the last: connection %llu)",
            count, last);
        break;
      case Refusal::kNoPid:
        log.Log(
            0, 10400005,
            "%llu connections sent no valid process id, closed them (the last: connection %llu)",
            count, last);
        break;
      case Refusal::kFalsePid:
        log.Log(0, 10400008,
                "%llu connections claimed a pid that does not hold them, closed them (the last: "
                "connection %llu, pid %ld)",
                count, last, refused.lastPid);
        break;
      case Refusal::kKinds:
        break;
    }
    refused.count = 0;
    refused.nextReport = now + std::chrono::seconds(1);
  }
}

// Starts a new window with a zero count once the old one has run out. It does not take a line
// itself; the caller raises `written`.
bool RequestServer::HasRoom(ClientLines& lines, uint64_t most,
                            std::chrono::steady_clock::time_point now) {
  if (now >= lines.window + kClientLineWindow) lines = {now, 0};
  return lines.written < most;
}

// With perProcess at 8 and a window count of 10, a process may write 80 lines in a window and all
// processes together 320. Whatever goes past that is counted for ReportClientLines.
bool RequestServer::TakeClientLine(pid_t pid, bool connected) {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t share = m_limits.perProcess * kClientLineWindow.count();
  ClientLines& lines = m_clientLines[pid];
  // Both limits are tested before either count is raised, so a line refused by the common limit
  // does not use up the process's share.
  if (HasRoom(lines, share, now) && HasRoom(m_allClientLines, 4 * share, now)) {
    ++lines.written;
    ++m_allClientLines.written;
    return true;
  }
  ++(connected ? m_unloggedConnects : m_unloggedDisconnects);
  return false;
}

// Draws on the common limit alone, with no share for the single process.
bool RequestServer::TakeGoneProcessLine() {
  const uint64_t share = m_limits.perProcess * kClientLineWindow.count();
  if (HasRoom(m_allClientLines, 4 * share, std::chrono::steady_clock::now())) {
    ++m_allClientLines.written;
    return true;
  }
  ++m_unloggedGone;
  return false;
}

void RequestServer::ReportClientLines(std::chrono::steady_clock::time_point now) {
  // Entries whose window has passed would start from zero anyway. Erasing them keeps the map from
  // growing with each process id that ever connected.
  std::erase_if(m_clientLines,
                [&](const auto& entry) { return now >= entry.second.window + kClientLineWindow; });
  if ((m_unloggedConnects == 0 && m_unloggedDisconnects == 0 && m_unloggedGone == 0) ||
      now < m_nextClientLinesReport) {
    return;
  }
  kx_log::GetMainLog().Log(2, 10400024,
                           "%llu more clients connected, %llu disconnected and %llu gone "
                           "processes released (past their share of lines)",
                           static_cast<unsigned long long>(m_unloggedConnects),
                           static_cast<unsigned long long>(m_unloggedDisconnects),
                           static_cast<unsigned long long>(m_unloggedGone));
  m_unloggedConnects = m_unloggedDisconnects = m_unloggedGone = 0;
  m_nextClientLinesReport = now + std::chrono::seconds(1);
}

void RequestServer::RefuseOverProcess(const Client& client, pid_t pid) {
  ProcessRefusals& refused = m_overProcess[pid];
  // Looked up while the entry has no name yet, so repeated refusals of one process do not repeat
  // the lookup.
  if (refused.program.empty()) refused.program = ProgramNameOf(pid);
  ++refused.count;  // reported once a second, not once a connection
  // The client's daemon link reads what arrives after its handshake as one text; it is told why
  // before the close. Not waited for: a client that reads nothing must not hold up the loop.
  char reason[128];
  const int length = std::snprintf(reason, sizeof reason,
                                   "Refused: process %d holds %zu connections to the daemon "
                                   "already",
                                   static_cast<int>(pid), m_limits.perProcess);
  if (length > 0)
    static_cast<void>(::send(client.m_fd, reason,
                             std::min(static_cast<size_t>(length), sizeof reason - 1),
                             MSG_NOSIGNAL | MSG_DONTWAIT));
}

// Answers each complete line and keeps the unfinished rest. After "GetProxyConfiguration\nGetPro"
// one answer goes out and "GetPro" stays in m_line for the next read.
bool RequestServer::ServeConfig(Client& client) {
  for (;;) {
    const size_t end = client.m_line.find('\n');
    if (end == std::string::npos) return client.m_line.size() <= kMaxConfigLine;
    const std::string request = client.m_line.substr(0, end);
    client.m_line.erase(0, end + 1);
    // The match is exact: even a carriage return before the line end closes the connection.
    if (request != kQuery) return false;
    // A single-host stand-in: no proxy daemons.
    static constexpr char kAnswer[] = "NumberOfDaemons=0\n";
    if (!SendAll(client.m_fd, kAnswer, sizeof kAnswer - 1)) return false;
  }
}

// Does nothing for a descriptor that is not in the map. The client is moved out before its entry
// is erased, so its info is still there for the log line and the hook.
void RequestServer::Drop(int fd, const Hooks& hooks) {
  const auto found = m_clients.find(fd);
  if (found == m_clients.end()) return;
  std::unique_ptr<Client> client = std::move(found->second);
  m_clients.erase(found);
  ::close(fd);
  if (client->m_state != Client::State::kLive) {
    m_waiting[client->m_state == Client::State::kConfig ? 1 : 0].erase(client->m_info.m_id);
    m_waiting[2].erase(client->m_info.m_id);
  } else {
    --m_live;
    const auto held = m_perProcess.find(client->m_info.m_pid);
    // The entry goes when its count reaches zero, so the map holds just the processes with live
    // connections.
    if (held != m_perProcess.end() && --held->second == 0) m_perProcess.erase(held);
    if (TakeClientLine(client->m_info.m_pid, false)) {
      kx_log::GetMainLog().Log(2, 10400007, "Client %s (pid %d) disconnected",
                               client->m_info.m_procName.c_str(), client->m_info.m_pid);
    }
    // Only a client that became live gets this call, and only after the counts have been lowered.
    if (hooks.clientGone) hooks.clientGone(client->m_info);
  }
}

void RequestServer::CloseClients(const Hooks& hooks) {
  while (!m_clients.empty()) Drop(m_clients.begin()->first, hooks);
}

}  // namespace kxmd
