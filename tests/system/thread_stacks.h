// The stacks of every thread of a running process, taken with gdb, for a test's failure output:
// a restarted server that stops making progress (logs nothing more, never gets ready) shows
// where it waits before the test kills it, and its daemon stand-in shows why it does not answer.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace kx_system_test {

inline std::string ThreadStacks(pid_t pid) {
  if (pid <= 0) return "\n(no process to take stacks of)\n";
  // The command holds only the number.
  const std::string command =
      "timeout 60 gdb -nx -batch -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>&1";
  std::string text = "\nstacks of process " + std::to_string(pid) + ":\n";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return text + "(gdb could not be started)\n";
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0 && text.size() < (size_t{1} << 20))
    text.append(buffer, n);
  ::pclose(out);
  return text;
}

}  // namespace kx_system_test
