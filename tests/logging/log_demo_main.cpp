// Logs a number of numbered lines to a log file through the main log, then shuts it down.
// Usage: kx_log_demo DIR NAME COUNT TYPE(0|1) DATED(0|1) TAG
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log/logger.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s DIR NAME COUNT TYPE DATED TAG\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1], name = argv[2], tag = argv[6];
  const int count = std::atoi(argv[3]);
  const bool shared = std::string(argv[4]) == "1";
  const bool dated = std::string(argv[5]) == "1";
  kx_log::Logger& log = kx_log::GetMainLog();
  int id =
      shared ? log.StartFileLog<1>(dir, name, "DEMO", "TEST", dated, kx_log::kLineFormatWithSource)
             : log.StartFileLog<0>(dir, name, "DEMO", "TEST", dated, kx_log::kLineFormatDefault);
  if (id == 0) {
    std::fprintf(stderr, "cannot start the log in %s\n", dir.c_str());
    return 1;
  }
  for (int i = 0; i < count; ++i) log.Log(2, 100, "%s %d", tag.c_str(), i);
  return log.Shutdown() ? 0 : 3;
}
