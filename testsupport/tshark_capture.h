// Capturing PGM packets with tshark for a test: the command line that prints chosen fields of
// each packet on a line, and the reading of those lines, including tshark's checksum verdict.
#pragma once

#include <string>
#include <vector>

namespace kx_test {

// tshark's path, or "" when it is not installed.
std::string FindTshark();

// A tshark command that captures IPv4 protocol 113 sent to `group` on `interface`, verifies
// PGM checksums and prints, one packet a line, the `fields` separated by '|' (a field that
// occurs more than once in a packet has its values joined by ';'). `options` go before the
// capture filter (for example "-c", "1").
std::vector<std::string> TsharkPgmCommand(const std::string& tshark, const std::string& interface,
                                          const std::string& group,
                                          const std::vector<std::string>& fields,
                                          const std::vector<std::string>& options = {});
// The same printing of the packets in a capture file.
std::vector<std::string> TsharkPgmReadCommand(const std::string& tshark, const std::string& file,
                                              const std::vector<std::string>& fields);

// The text split at each `by`.
std::vector<std::string> SplitText(const std::string& text, char by);

// Whether the printed "pgm.hdr.cksum.status" of a packet says its checksum is good.
bool TsharkChecksumGood(const std::string& statusField);

}  // namespace kx_test
