// Daemon settings from defaults, the configuration file and options; the handshake's string.
#include "daemon/kxmd_config.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/regular_file.h"

namespace kxmd {
namespace {

// Every key a client reads from the string, in the order it reads them, with the stand-in's
// values: a single host with every service local, no multicast, a receive-queue limit that
// lets pushes through.
const std::pair<const char*, const char*> kClientDefaults[] = {
    {"KXMNG_PROTOCOL_VERSION", "2.0"},
    {"local", "true"},
    {"proxy", ""},
    {"LocalServices", ""},
    {"MTU", "1460"},
    {"DisableDirectSendApi", "true"},
    {"PublisherCleanupTimerMs", "60000"},
    {"PublisherTimeoutIntvl", "20"},
    {"ClientReceiverQueueLimit", "100000"},
    {"PGMPublisherQueueLimit", "10000"},
    {"ReceiverTimeoutMs", "5000"},
    {"CanExpandPoolOnDemand", "false"},
    {"ReceiverCacheSwitch", "750"},
    {"ReceiverSlowConsumerCutoff", "5242880"},
    {"MaxAdditionalTimestamps", "5"},
    {"MaxDataEnd", "0"},
    {"MinidumpInterval", "40"},
    {"MinidumpsPerCycle", "3"},
    {"MinidumpCycles", "3"},
    {"StartCachingOffloadMinidumps", "false"},
    {"SmoothIntvl", "1"},
    {"SmoothSize", "0"},
    {"TSRate", "300"},
    {"TSScale", "1"},
    {"TSEnable", "false"},
};

// Strips '\r' too, so files with CRLF line ends parse. For " a b " first is 1 and the last kept
// position 3, giving 3 - 1 + 1 = 3 characters, "a b".
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  // Without this return, substr would get npos as its start and throw on blank text.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A decimal number within [low, high].
bool ParseNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t& out) {
  // Ten digits always fit in 64 bits, so the range check below sees the true value. The digit test
  // also keeps out signs and leading spaces, which strtoull would accept.
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  out = std::strtoull(text.c_str(), nullptr, 10);
  return out >= low && out <= high;
}

// A value may not carry what would end its token or start another one.
bool ValidClientValue(const std::string& value) {
  // An empty value passes, as several defaults are empty. Space, ';' and '=' are refused because
  // ClientConfigString writes values without escaping.
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == ',' || c == ':' || c == '-';
  });
}

}  // namespace

KxmdConfig::KxmdConfig() {
  for (const auto& [key, value] : kClientDefaults) m_client.emplace_back(key, value);
  if (const char* port = std::getenv("KXM_SMQ_REQUEST_PORT")) {
    uint64_t n = 0;
    // A value that is no number from 1 to 65535 is ignored without an error, and the port keeps
    // its default.
    if (ParseNumber(port, 1, 65535, n)) m_requestPort = static_cast<uint16_t>(n);
  }
}

// Applies one setting for both the file and the options; a repeated name overwrites the earlier
// value. Client keys are looked up before the daemon's own names. Each value is checked before it
// is stored, so a false return leaves the old setting in place and the reason in error.
bool KxmdConfig::Set(const std::string& name, const std::string& value, std::string& error) {
  uint64_t n = 0;
  // Leaves the parsed number in n for the branch that called it. The bounds also keep the later
  // casts from losing bits: 65536 is refused instead of becoming port 0.
  auto number = [&](uint64_t low, uint64_t high) {
    if (ParseNumber(value, low, high, n)) return true;
    error = "bad value for " + name + ": \"" + value + "\"";
    return false;
  };
  for (auto& [key, stored] : m_client) {
    if (key != name) continue;
    if (!ValidClientValue(value)) {
      error = "bad value for " + name + ": \"" + value + "\"";
      return false;
    }
    stored = value;
    return true;
  }
  if (name == "port" || name == "Daemon-Port" || name == "daemon-port") {
    // Zero is accepted here, unlike in the environment variable. Only "port" sets the request
    // port; the other two spellings set the daemon port.
    if (!number(0, 65535)) return false;
    (name == "port" ? m_requestPort : m_daemonPort) = static_cast<uint16_t>(n);
  } else if (name == "pool-prefix") {
    // The prefix, a '_' and two numbers must still make a valid name.
    if (!ValidPoolName(value) || value.size() > 96) {
      error = "bad pool prefix \"" + value + "\"";
      return false;
    }
    m_poolPrefix = value;
  } else if (name == "log-dir") {
    m_logDir = value;
  } else if (name == "environment") {
    m_environment = value;
  } else if (name == "log-severity") {
    if (!number(0, 4)) return false;
    m_logSeverity = static_cast<int>(n);
  } else if (name == "syslog") {
    if (value != "true" && value != "false") {
      error = "bad value for syslog: \"" + value + "\"";
      return false;
    }
    m_syslog = value == "true";
  } else if (name == "state-file") {
    m_stateFile = value;
  } else if (name == "lifeline-fd") {
    // Starts at 3 because descriptors 0 to 2 are the standard streams.
    if (!number(3, 65535)) return false;
    m_lifelineFd = static_cast<int>(n);
  } else if (name == "stats-interval-ms") {
    if (!number(10, 3600000)) return false;
    m_statsIntervalMs = static_cast<uint32_t>(n);
  } else if (name == "sweep-interval-ms") {
    if (!number(10, 3600000)) return false;
    m_sweepIntervalMs = static_cast<uint32_t>(n);
  } else if (name == "handshake-timeout-ms") {
    if (!number(10, 3600000)) return false;
    m_handshakeTimeoutMs = static_cast<uint32_t>(n);
  } else if (name == "max-clients") {
    if (!number(1, 100000)) return false;
    m_maxClients = static_cast<uint32_t>(n);
  } else if (name == "queues") {
    if (!number(8, 255)) return false;
    m_queues = static_cast<uint32_t>(n);
  } else if (name == "extra-entries") {
    if (!number(0, 1u << 20)) return false;
    m_extraEntries = static_cast<uint32_t>(n);
  } else if (name == "buffers") {
    if (!number(16, 65535)) return false;
    m_buffers = static_cast<uint32_t>(n);
  } else if (name == "data-size") {
    if (!number(1024, 65535)) return false;
    m_dataSize = static_cast<uint32_t>(n);
  } else if (name == "max-banks") {
    if (!number(1, 255)) return false;
    m_maxBanks = static_cast<uint32_t>(n);
  } else if (name == "multicast-group") {
    uint32_t group = 0;
    if (!ParseAddress(value, group) || (group >> 24) != 239) {
      error = "bad multicast-group \"" + value + "\" (an address within 239.0.0.0/8)";
      return false;
    }
    m_multicastGroup = group;
  } else if (name == "multicast-interface") {
    uint32_t address = 0;
    // An empty value is allowed and stores 0.
    if (!value.empty() && !ParseAddress(value, address)) {
      error = "bad multicast-interface \"" + value + "\"";
      return false;
    }
    m_multicastInterface = address;
  } else if (name == "multicast-ttl") {
    if (!number(1, 255)) return false;
    m_multicastTtl = static_cast<int>(n);
  } else if (name == "multicast-allow") {
    // Parsed into a local list, so a bad item late in the text leaves the current networks
    // untouched. A good value replaces the whole list instead of adding to it.
    std::vector<std::pair<uint32_t, uint32_t>> networks;
    if (!ParseNetworks(value, networks)) {
      error = "bad multicast-allow \"" + value + "\" (a.b.c.d/n, comma-separated)";
      return false;
    }
    m_multicastAllow = std::move(networks);
  } else {
    error = "unknown setting \"" + name + "\"";
    return false;
  }
  return true;
}

// Applies the lines in order and stops at the first bad one; settings from the lines before it
// stay applied.
bool KxmdConfig::LoadFile(const std::string& path, std::string& error) {
  // A handful of lines: anything near the bound is not a configuration file. A FIFO or device
  // in its place is refused rather than waited on.
  constexpr size_t kMaxFileBytes = 1 << 20;
  std::string text;
  const kx_platform_ns::RegularFileRead read =
      kx_platform_ns::ReadRegularFile(path, kMaxFileBytes, text);
  if (read != kx_platform_ns::RegularFileRead::kRead) {
    error = "cannot read " + path + ": " + kx_platform_ns::RegularFileReadText(read);
    return false;
  }
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A '#' anywhere starts a comment, so no value in a file can contain one. Without a '#', find
    // gives npos and substr keeps the whole line.
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    // Only the first '=' splits, so a value may contain more of them. "data-size = 2048" gives
    // "data-size" and "2048" once both sides are trimmed.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      error = path + ":" + std::to_string(number) + ": expected name=value";
      return false;
    }
    if (!Set(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)), error)) {
      // Puts the place in front of the text Set left in error. Blank and comment lines are counted
      // too, so the number matches what an editor shows.
      error = path + ":" + std::to_string(number) + ": " + error;
      return false;
    }
  }
  return true;
}

// Works from left to right with the last setting winning. A --config file is loaded at its
// position, so options after it override the file and the file overrides options before it.
bool KxmdConfig::ParseOptions(int argc, char** argv, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (arg.rfind("--", 0) != 0) {
      // The service shell's own switches are left to it.
      if (strcasecmp(arg.c_str(), "NOSVC") == 0 || strcasecmp(arg.c_str(), "L2C") == 0) continue;
      error = "unexpected argument \"" + arg + "\"";
      return false;
    }
    arg.erase(0, 2);
    std::string name = arg, value;
    const size_t equals = arg.find('=');
    // "--port=5" carries its value itself, and "--syslog=" passes an empty one on to Set.
    if (equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like, even one starting with "--"; advancing i
      // keeps the loop from reading it again as an option.
      value = argv[++i];
    } else {
      error = "option --" + name + " needs a value";
      return false;
    }
    // "config" is handled here and not in Set, so a config line inside a file is an unknown
    // setting and files cannot load one another.
    const bool ok = name == "config" ? LoadFile(value, error) : Set(name, value, error);
    if (!ok) return false;
  }
  return true;
}

// Keeps the order of the defaults table, since Set overwrites values in place. With the defaults
// the text starts "config KXMNG_PROTOCOL_VERSION=2.0; local=true;".
std::string KxmdConfig::ClientConfigString() const {
  std::string text = "config";
  for (const auto& [key, value] : m_client) {
    text.append(" ").append(key).append("=").append(value).append(";");
  }
  return text;
}

std::string KxmdConfig::ClientValue(const std::string& key) const {
  for (const auto& [name, value] : m_client)
    if (name == key) return value;
  // An unknown key gives the same empty string as a key whose value is empty.
  return {};
}

bool KxmdConfig::ParseAddress(const std::string& text, uint32_t& out) {
  uint32_t address = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    // The last part runs to the end of the text, so a fifth part or trailing characters end up in
    // it and fail the digit check.
    const size_t end = part < 3 ? text.find('.', at) : text.size();
    uint64_t byte = 0;
    // With fewer than four parts a dot is missing and end is npos. An empty part is refused by
    // ParseNumber, and one over three characters, such as "0001", by its length.
    if (end == std::string::npos || end - at > 3 ||
        !ParseNumber(text.substr(at, end - at), 0, 255, byte))
      return false;
    address = (address << 8) | static_cast<uint32_t>(byte);
    at = end + 1;
  }
  out = address;
  return true;
}

// Produces pairs of network address and mask. Blank text is a valid empty list, but an empty item,
// as after a trailing comma, fails. On false, out may already hold the items before the bad one.
bool KxmdConfig::ParseNetworks(const std::string& text,
                               std::vector<std::pair<uint32_t, uint32_t>>& out) {
  out.clear();
  if (Trim(text).empty()) return true;
  size_t at = 0;
  for (;;) {
    const size_t comma = text.find(',', at);
    const std::string item = Trim(text.substr(at, comma == std::string::npos ? comma : comma - at));
    const size_t slash = item.find('/');
    uint32_t address = 0;
    // An item without a slash keeps 32 bits and so names a single address.
    uint64_t bits = 32;
    if (!ParseAddress(item.substr(0, slash), address) ||
        (slash != std::string::npos && !ParseNumber(item.substr(slash + 1), 0, 32, bits)))
      return false;
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    out.emplace_back(address & mask, mask);
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

// Accepts 1 to 128 characters. Set caps the prefix at 96, which leaves 32 for the '_' and the
// numbers added to it.
bool KxmdConfig::ValidPoolName(const std::string& name) {
  return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '.' || c == '-';
  });
}

}  // namespace kxmd
