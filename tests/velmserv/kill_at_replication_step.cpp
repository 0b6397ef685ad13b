// Linked into the test build of the server program only (velmserv_test): with
// KX_TEST_KILL_AT_STEP=<step> in its environment the server kills itself at the first I/O step of
// that name of its record of acknowledged changes or of an install (see ReplicationStep), and with
// "<step>#<n>" at the n-th one, so that a process test can show what a kill there leaves and what
// the next start makes of it.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "server/acknowledged_changes.h"

namespace {

void KillAtStepWhenAsked(const char* step) {
  static int seen = 0;
  const char* wanted = std::getenv("KX_TEST_KILL_AT_STEP");
  if (wanted == nullptr) return;
  const char* mark = std::strchr(wanted, '#');
  const std::string name = mark != nullptr ? std::string(wanted, mark) : std::string(wanted);
  if (name != step) return;
  if (++seen == (mark != nullptr ? std::atoi(mark + 1) : 1)) ::raise(SIGKILL);
}

const bool g_killAtStepInstalled =
    (kx_server_ns::SetReplicationStepHook(&KillAtStepWhenAsked), true);

}  // namespace
