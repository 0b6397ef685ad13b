// Reading the process's command line and matching switches in it.
#include "messaging/api/command_line_switch.h"

#include <boost/regex.hpp>
#include <fstream>

#include "config/cofrax_files.h"

namespace kx_stream_ns {

// Each argument in the file ends with a NUL, so splitting on it keeps empty arguments and adds
// none after the last; an unreadable file gives an empty list.
std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  while (std::getline(in, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

std::string ArgumentsAfterProgram() {
  std::vector<std::string> arguments = ProcessArguments();
  // Erasing from an empty vector is undefined, hence the test for a failed read.
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return BriskoNS::JoinCommandLine(arguments);
}

bool HasSwitch(const std::string& line, const std::string& name) {
  // Nothing anchors the end of the name: "log" also matches "-logfile" and "/var/log". The name is
  // read as regex syntax.
  std::string pattern = ".*?(-|/)(";
  pattern.append(name).append(").*?");
  const boost::regex expression(pattern, boost::regex::perl | boost::regex::icase);
  return boost::regex_match(line, expression);
}

bool CommandLineSwitchOn(const std::string& name) {
  return HasSwitch(BriskoNS::ProcessCommandLine(), name);
}

}  // namespace kx_stream_ns
