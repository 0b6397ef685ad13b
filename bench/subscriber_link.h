// What the benchmarks that publish to a subscriber process share: the monotonic clock, the
// object a sender of the messaging library publishes, and the pipes to the subscriber process.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "stream/message_framework.h"
#include "stream/object_stream.h"

namespace kx_bench {

// Nanoseconds of the monotonic clock: one clock for every process and network namespace.
inline uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The object a sender publishes: one text member of the given size.
class Payload : public kx_stream_ns::Streamable {
 public:
  explicit Payload(size_t size) : m_text(size, 'p') {}
  KX_CLASS_IDENTITY(0, "kxbench::Payload")
  kx_stream_ns::ObjectStream& Stream(kx_stream_ns::ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    if (insert) s.InsertString("text", m_text);
    return s;
  }

 protected:
  std::string m_text;
};

// Pipes between this process and one subscriber process.
struct Link {
  int toChild[2], toParent[2];
  void Open() {
    if (pipe(toChild) != 0 || pipe(toParent) != 0) std::abort();
  }
  // After the fork: each side closes the ends it does not use, so that either sees the other
  // end; the child also dies with this process.
  void Forked(bool child) {
    close(child ? toChild[1] : toChild[0]);
    close(child ? toParent[0] : toParent[1]);
    if (child) prctl(PR_SET_PDEATHSIG, SIGKILL);
  }
  void Send(const void* p, size_t n, bool child) {
    if (write(child ? toParent[1] : toChild[1], p, n) != static_cast<ssize_t>(n)) std::abort();
  }
  bool Receive(void* p, size_t n, bool child) {
    return read(child ? toChild[0] : toParent[0], p, n) == static_cast<ssize_t>(n);
  }
};

}  // namespace kx_bench
