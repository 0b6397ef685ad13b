// Runs a program with an argument vector (never through a shell) and waits for it with a limit.
#pragma once

#include <string>
#include <vector>

namespace kx_platform_ns {

enum : int {
  kRunSpawnFailed = -1,  // the program could not be started
  kRunTimedOut = -2,     // still running at the limit: it was killed and reaped
  kRunSignalled = -3,    // ended by a signal
};

// argv[0] is looked up in PATH when it holds no '/'. Returns the program's exit status (0..255)
// or one of the negative results above. timeout_ms < 0 waits without limit.
[[nodiscard]] int RunProgram(const std::vector<std::string>& argv, int timeout_ms);

}  // namespace kx_platform_ns
