// What the daemon checks of a client process: that the process id it claims holds the client's
// end of the connection (so one client cannot have another's listeners and queues released).
#pragma once

#include <sys/types.h>

#include <string>

namespace kxmd {

// True when process `pid` (a process id, not a thread's) holds the peer end of the loopback TCP
// connection `fd`: its socket is among the process's first descriptors; where those cannot be
// read, or the process holds more, the socket belongs to the process's user.
bool PeerSocketHeldBy(int fd, pid_t pid);

// The program name the kernel keeps for process `pid` (/proc/PID/comm, at most 15 bytes, as the
// process set it: not escaped); empty when it cannot be read.
std::string ProgramNameOf(pid_t pid);

}  // namespace kxmd
