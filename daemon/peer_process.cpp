// The peer end of a loopback connection asked of the kernel, and process liveness from /proc.
#include "daemon/peer_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/process_handle.h"

namespace kxmd {
namespace {

// Descriptors of a claimed process read at most, so that the check costs the same whatever that
// process holds (claims naming a process that holds thousands would have the daemon's loop read
// them all, claim after claim).
// Past the bound the socket's user decides, as for a process whose descriptors cannot be read.
// A client's own connection is among its first descriptors unless it holds hundreds.
constexpr size_t kMaxDescriptorsRead = 256;

// The inode and owner of the TCP socket from `local` to `remote`, asked of the kernel for that
// one connection (sock_diag), so the cost does not grow with the host's connections.
bool FindSocket(const sockaddr_in& local, const sockaddr_in& remote, unsigned long& inode,
                uid_t& uid) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = local.sin_port;
  query.request.id.idiag_dport = remote.sin_port;
  query.request.id.idiag_src[0] = local.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  query.request.id.idiag_if = 0;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
    // One exact socket was asked for: the first message is its answer (or an error).
    if (n > 0 && NLMSG_OK(h, static_cast<size_t>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      inode = message->idiag_inode;
      uid = message->idiag_uid;
      found = true;
    }
  }
  ::close(fd);
  return found;
}

// Whether process `pid` runs as user `owner`.
bool OwnedBy(pid_t pid, uid_t owner) {
  struct stat process {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &process) == 0 && process.st_uid == owner;
}

}  // namespace

bool PeerSocketHeldBy(int fd, pid_t pid) {
  sockaddr_in ours{}, theirs{};
  socklen_t length = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0) return false;
  length = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return false;
  unsigned long inode = 0;
  uid_t owner = 0;
  if (!FindSocket(theirs, ours, inode, owner) || inode == 0) return false;
  // A process, not one of its threads: a thread's id also names the process's descriptors, and
  // each would count as a process of its own. The kernel opens a handle on a process only.
  kx_platform_ns::ProcessHandle process;
  if (!process.Open(pid)) return false;
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(directory.c_str());
  if (fds == nullptr) return errno == EACCES && OwnedBy(pid, owner);
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  size_t read = 0;
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    if (++read > kMaxDescriptorsRead) break;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found || (read > kMaxDescriptorsRead && OwnedBy(pid, owner));
}

std::string ProgramNameOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char name[64];
  const ssize_t n = ::read(fd, name, sizeof name);
  ::close(fd);
  if (n <= 0) return {};
  std::string text(name, static_cast<size_t>(n));
  if (text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace kxmd
