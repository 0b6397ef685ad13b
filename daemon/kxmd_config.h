// The stand-in daemon's settings: ports, pool geometry, log place and the client configuration
// string it hands out in every handshake. Defaults, then the configuration file, then options.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kxmd {

class KxmdConfig {
 public:
  static constexpr uint16_t kDefaultRequestPort = 10400;
  static constexpr uint16_t kDefaultDaemonPort = 10200;

  KxmdConfig();

  // Reads "name=value" lines ('#' starts a comment); false with a reason on a bad line.
  bool LoadFile(const std::string& path, std::string& error);
  // Options "--name=value" or "--name value"; "--config FILE" is read where it stands. The
  // names are those of the file. False with a reason on an unknown name or a bad value.
  bool ParseOptions(int argc, char** argv, std::string& error);
  // One setting by name: a daemon setting or a key of the client configuration string.
  bool Set(const std::string& name, const std::string& value, std::string& error);

  // The configuration string of the handshake: "config" then "key=value;" tokens.
  std::string ClientConfigString() const;
  // The value of a configuration-string key ("" when unknown).
  std::string ClientValue(const std::string& key) const;

  // A pool name as shared-memory and queue code accept it: [A-Za-z0-9_.-]{1,128}.
  static bool ValidPoolName(const std::string& name);

  uint16_t m_requestPort = kDefaultRequestPort;  // 0: any free port
  uint16_t m_daemonPort = kDefaultDaemonPort;    // 0: any free port
  std::string m_poolPrefix = "kxmd";
  std::string m_logDir = "/var/log/kxmd";
  std::string m_environment = "KXMD";
  int m_logSeverity = 2;
  bool m_syslog = true;
  // Written (atomically) once the daemon listens: ports and pool name, for scripts and tests.
  std::string m_stateFile;
  // A pipe's read end left open by the program that started the daemon: when every write end
  // has closed (that program ended, however it ended), the daemon stops. -1: none.
  int m_lifelineFd = -1;
  uint32_t m_statsIntervalMs = 5000;
  // How often subjects that nobody uses any more are dropped.
  uint32_t m_sweepIntervalMs = 5000;
  // A connection that has not finished its handshake (or, on the configuration port, its query)
  // within this time is closed.
  uint32_t m_handshakeTimeoutMs = 10000;
  // Client connections through their handshake kept at once; a further one is refused.
  uint32_t m_maxClients = 1000;
  // Pool geometry of bank 0.
  uint32_t m_queues = 255, m_extraEntries = 8192, m_buffers = 8192, m_dataSize = 4096;
  uint32_t m_maxBanks = 1;

  // Multicast side (addresses in host byte order). The one group every stream is sent to and
  // received from, within 239.0.0.0/8.
  uint32_t m_multicastGroup = kDefaultMulticastGroup;
  // The local interface to send and receive on; 0: the host's own address.
  uint32_t m_multicastInterface = 0;
  int m_multicastTtl = 64;
  // Source networks whose packets are received (address, mask); empty accepts any source.
  std::vector<std::pair<uint32_t, uint32_t>> m_multicastAllow;

  static constexpr uint32_t kDefaultMulticastGroup = 0xEFC00001;  // 239.192.0.1
  // A dotted IPv4 address (host byte order); false for anything else.
  static bool ParseAddress(const std::string& text, uint32_t& out);
  // "a.b.c.d/n" or "a.b.c.d" (one host), comma-separated; false for anything else.
  static bool ParseNetworks(const std::string& text,
                            std::vector<std::pair<uint32_t, uint32_t>>& out);

 private:
  std::vector<std::pair<std::string, std::string>> m_client;  // key (without '='), value
};

}  // namespace kxmd
