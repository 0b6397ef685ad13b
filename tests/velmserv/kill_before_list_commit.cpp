// Linked into the test build of the server program only (velmserv_test): with
// KX_TEST_KILL_BEFORE_LIST_COMMIT=<trader key> in its environment the server kills itself between
// the renames of that trader's risk file and the traders list, so that a process test can show
// what such a kill leaves and what the next start makes of it; with "#<n>" it does so at the n-th
// such commit of the process, whatever its trader.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "risk/trader_change.h"

namespace {

void KillBeforeListCommitWhenAsked(const std::string& key) {
  static int commits = 0;
  const char* wanted = std::getenv("KX_TEST_KILL_BEFORE_LIST_COMMIT");
  if (wanted == nullptr) return;
  ++commits;
  if (wanted[0] == '#' ? std::atoi(wanted + 1) == commits : key == wanted) ::raise(SIGKILL);
}

const bool g_killBeforeListCommitInstalled =
    (kx_deprecated_core_ns::TLSetBeforeListCommitHook(&KillBeforeListCommitWhenAsked), true);

}  // namespace
