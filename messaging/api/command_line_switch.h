// Command-line switches of the messaging API and the core start-up: a switch is its name after a
// "-" or "/", in any letter case.
#pragma once

#include <string>
#include <vector>

namespace kx_stream_ns {

// The process's arguments as /proc/self/cmdline holds them, the program first.
std::vector<std::string> ProcessArguments();
// The arguments after the program name, joined by blanks; a switch inside the program's own path
// never counts.
std::string ArgumentsAfterProgram();
// True when `line` as a whole matches ".*?(-|/)(name).*?" without regard to case.
bool HasSwitch(const std::string& line, const std::string& name);
// HasSwitch over the whole process command line (program path included).
bool CommandLineSwitchOn(const std::string& name);

}  // namespace kx_stream_ns
