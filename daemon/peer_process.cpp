// The peer end of a loopback connection in /proc/net/tcp, and process liveness from /proc.
#include "daemon/peer_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace kxmd {
namespace {

// "AABBCCDD:PPPP" as /proc/net/tcp writes an IPv4 address (host order of the kernel) and port.
std::string ProcAddress(const sockaddr_in& address) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr, ntohs(address.sin_port));
  return text;
}

// The inode and owner of the socket whose local end is `local` and remote end `remote`.
bool FindSocket(const std::string& local, const std::string& remote, unsigned long& inode,
                uid_t& uid) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localText, remoteText, state, queues, timer, retransmits;
    unsigned long owner = 0, timeout = 0, node = 0;
    if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >>
          owner >> timeout >> node))
      continue;
    if (localText == local && remoteText == remote) {
      inode = node;
      uid = static_cast<uid_t>(owner);
      return true;
    }
  }
  return false;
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
  if (!FindSocket(ProcAddress(theirs), ProcAddress(ours), inode, owner) || inode == 0) return false;
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(directory.c_str());
  if (fds == nullptr) {
    struct stat process {};
    return errno == EACCES && ::stat(("/proc/" + std::to_string(pid)).c_str(), &process) == 0 &&
           process.st_uid == owner;
  }
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (const dirent* e = ::readdir(fds)) {
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

bool ProcessGone(pid_t pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return !in.is_open();
  const char state = text[paren + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace kxmd
