// Two hosts on one machine for a test: two network namespaces joined by a veth pair, each end
// with an address on a private /24, multicast on and a route for 239.0.0.0/8, torn down when the
// test ends. Programs, this test program and the kxmd stand-in run inside either host. Needs
// root; a test checks TwoHosts::Unavailable() first (KX_SKIP_UNLESS_TWO_HOSTS).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"

namespace kx_test {

// argv prefixed so that it runs inside the named network namespace (argv[0] must be a path).
std::vector<std::string> InNetworkNamespace(const std::string& netns,
                                            const std::vector<std::string>& argv);

class TwoHosts {
 public:
  struct Host {
    std::string m_netns;          // namespace name, unique per process and harness
    std::string m_interface;      // its end of the veth pair
    std::string m_address;        // dotted address on the pair's /24
    uint32_t m_addressValue = 0;  // the same, host byte order
  };

  // Why two hosts cannot be made here (not root, no `ip`, no network namespaces), or "".
  // Probed once per process.
  static std::string Unavailable();

  // Builds both namespaces and the pair; Ready() tells whether it worked, Error() why not.
  // Namespaces left by earlier test processes that were killed are removed first.
  TwoHosts();
  // Deletes both namespaces (their veth ends go with them). Processes still running inside keep
  // their namespace alive until they end, so stop them first (declare the harness first).
  ~TwoHosts();
  TwoHosts(const TwoHosts&) = delete;
  TwoHosts& operator=(const TwoHosts&) = delete;

  bool Ready() const { return m_ready; }
  const std::string& Error() const { return m_error; }
  // Host 0 and host 1.
  const Host& At(int host) const { return m_hosts[host != 0 ? 1 : 0]; }
  // A multicast group of 239.0.0.0/8 for this harness only, dotted and host byte order.
  const std::string& Group() const { return m_group; }
  uint32_t GroupValue() const { return m_groupValue; }

  std::vector<std::string> InHost(int host, const std::vector<std::string>& argv) const {
    return InNetworkNamespace(At(host).m_netns, argv);
  }
  // SpawnProgram inside the host.
  pid_t Spawn(int host, const std::vector<std::string>& argv,
              const std::vector<std::string>& environment = {}, const std::string& stdoutPath = "",
              const std::string& stderrPath = "") const;
  // SpawnSelf and RunSelf inside the host.
  pid_t SpawnSelf(int host, const std::string& gtestFilter,
                  const std::vector<std::string>& environment = {},
                  const std::string& stderrPath = "") const;
  ChildEnd RunSelf(int host, const std::string& gtestFilter,
                   const std::vector<std::string>& environment = {},
                   const std::string& stderrPath = "",
                   std::chrono::seconds deadline = kChildDeadline) const;
  // Moves the calling thread into the host's namespace (setns): sockets it opens afterwards, and
  // threads and processes it starts, are in that host. Before any other thread starts, the whole
  // process moves.
  bool Enter(int host) const;
  // Sets the host's end of the pair down or up; up again, its multicast route is put back (the
  // kernel drops the routes of a device set down). While one end is down, what the other sends
  // is lost without an error to its sender.
  bool SetLink(int host, bool up) const;
  // The kxmd stand-in inside the host, multicasting on the host's address to Group(), with
  // `extraArgs` after these settings.
  std::unique_ptr<KxmdStandIn> StartKxmd(int host,
                                         const std::vector<std::string>& extraArgs = {}) const;

  // Runs a command to its end (up to a minute); its exit code, -1 when it could not run. Its
  // standard output and error go to `output` when given.
  static int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);
  // The `ip` program's path, or "" when it is not installed.
  static std::string IpPath();

 private:
  bool Build();
  void TearDown();
  bool Ip(const std::vector<std::string>& args);

  Host m_hosts[2];
  std::string m_group;
  uint32_t m_groupValue = 0;
  bool m_ready = false;
  std::string m_error;
};

}  // namespace kx_test

// Skips the current GoogleTest test, with the reason, when two hosts cannot be made here.
#define KX_SKIP_UNLESS_TWO_HOSTS()                                                  \
  do {                                                                              \
    const std::string kxTwoHostsWhy = ::kx_test::TwoHosts::Unavailable();           \
    if (!kxTwoHostsWhy.empty()) GTEST_SKIP() << "two-host test: " << kxTwoHostsWhy; \
  } while (false)
