// The tshark command line of the PGM capture tests and the reading of its output.
#include "testsupport/tshark_capture.h"

#include <filesystem>
#include <sstream>

namespace kx_test {

std::string FindTshark() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
    const std::filesystem::path path = std::filesystem::path(dir) / "tshark";
    if (std::filesystem::exists(path)) return path.string();
  }
  return {};
}

namespace {

// Checksums verified; the fields of each packet on a line.
void AddFieldOutput(std::vector<std::string>& argv, const std::vector<std::string>& fields) {
  for (const char* arg :
       {"-o", "pgm.check_checksum:TRUE", "-T", "fields", "-E", "separator=|", "-E", "aggregator=;"})
    argv.emplace_back(arg);
  for (const std::string& field : fields) {
    argv.emplace_back("-e");
    argv.push_back(field);
  }
}

}  // namespace

std::vector<std::string> TsharkPgmCommand(const std::string& tshark, const std::string& interface,
                                          const std::string& group,
                                          const std::vector<std::string>& fields,
                                          const std::vector<std::string>& options) {
  std::vector<std::string> argv{tshark, "-i", interface, "-n", "-l"};
  argv.insert(argv.end(), options.begin(), options.end());
  std::string filter = "ip proto 113 and dst host ";
  filter.append(group);
  argv.emplace_back("-f");
  argv.push_back(filter);
  AddFieldOutput(argv, fields);
  return argv;
}

std::vector<std::string> TsharkPgmReadCommand(const std::string& tshark, const std::string& file,
                                              const std::vector<std::string>& fields) {
  std::vector<std::string> argv{tshark, "-r", file, "-n"};
  AddFieldOutput(argv, fields);
  return argv;
}

std::vector<std::string> SplitText(const std::string& text, char by) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string field; std::getline(in, field, by);) out.push_back(field);
  return out;
}

bool TsharkChecksumGood(const std::string& statusField) {
  // tshark's PGM dissector enters the checksum under the status field as well, as its first
  // byte, before the verdict: "0;1" is a good packet whose checksum starts with 0x00, "90;1" one
  // that starts with 0x5a. The verdict is the last value: 1 good, 0 bad, 2 not verified.
  const std::vector<std::string> values = SplitText(statusField, ';');
  return !values.empty() && values.back() == "1";
}

}  // namespace kx_test
