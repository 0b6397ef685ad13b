// The messaging settings of the configuration store turned into the daemon list, network string
// and service string, loaded once per process.
#include "messaging/core/core_config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <map>
#include <vector>

#include "config/cofrax_api.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/kx_critical_section.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_coreutils_ns::KXCriticalSection;

constexpr std::int32_t kConfigured = BriskoNS::kSourceBest;
constexpr std::int32_t kSchemaDefault = BriskoNS::kSourceDefault;

// Ports above this are refused (the range the daemon accepts for its request port).
constexpr std::uint32_t kMaxDaemonPort = 32766;

constexpr int kNotLoaded = 0;
constexpr int kLoading = 1;
constexpr int kLoaded = 2;

// The six texts of each proximity; a proximity that was never loaded reads as empty.
struct CachedTexts {
  std::map<int, std::string> address;
  std::map<int, std::string> port;
  std::map<int, std::string> iface;
  std::map<int, std::string> group;
  std::map<int, std::string> network;
  std::map<int, std::string> daemon;
};

KXCriticalSection& CoreConfigLock() {
  static KXCriticalSection lock(3000);
  return lock;
}

std::atomic<int>& LoadFlag() {
  static std::atomic<int> flag{kNotLoaded};
  return flag;
}

CachedTexts& Texts() {
  static CachedTexts texts;
  return texts;
}

// One cached text of a proximity, loading first when needed; empty for a proximity never loaded.
std::string ReadCached(std::map<int, std::string> CachedTexts::*member, int proximity) {
  CriticalSectionLock hold(CoreConfigLock());
  CoreConfig::EnsureLoaded();
  const std::map<int, std::string>& texts = Texts().*member;
  const auto it = texts.find(proximity);
  return it == texts.end() ? std::string() : it->second;
}

std::vector<std::string> Split(const std::string& normalised) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= normalised.size()) {
    std::string::size_type end = normalised.find(',', start);
    if (end == std::string::npos) end = normalised.size();
    if (end > start) parts.push_back(normalised.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Decimal digits only, fitting in 32 bits.
bool ParseUnsignedNumber(const std::string& text, std::uint32_t& value) {
  if (text.empty()) return false;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return false;
  }
  value = static_cast<std::uint32_t>(n);
  return true;
}

// True when the text is an IPv4 address in one of the dotted forms; `address` then holds it.
bool ParseDotted(const std::string& text, in_addr& address) {
  return ::inet_aton(text.c_str(), &address) != 0;
}

// The first IPv4 address of a host name in dotted form, empty when the look-up fails.
std::string ResolveHostName(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* first = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
  const bool ok = ::inet_ntop(AF_INET, &first->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(list);
  return ok ? std::string(text) : std::string();
}

bool IsAnyAddress(const std::string& text) {
  in_addr address{};
  return ParseDotted(text, address) && address.s_addr == 0;
}

void LogNoSchemaDefault(const std::string& key) {
  KXM_API_LOG(-1, 10000821, "no schema default for %s", key.c_str());
}

// Adds the key's schema default to the ports, or logs that there is none.
void AddSchemaDefaultPort(BriskoNS::CofraxApi& api, const std::string& key,
                          std::vector<std::string>& ports) {
  std::string value;
  if (api.GetString(key, value, kSchemaDefault)) {
    ports.push_back(value);
  } else {
    LogNoSchemaDefault(key);
  }
}

// Addresses: an empty entry stands for the daemon's default address.
std::vector<std::string> ReadAddresses(BriskoNS::CofraxApi& api, const std::string& key,
                                       std::string& text) {
  std::vector<std::string> addresses;
  std::string value;
  if (api.GetString(key, value, kConfigured)) {
    text = CoreConfig::NormaliseList(value);
    for (const std::string& part : Split(text)) {
      in_addr parsed{};
      if (part == "default") {
        addresses.emplace_back();
      } else if (part == "loopback") {
        addresses.emplace_back("127.0.0.1");
      } else if (!ParseDotted(part, parsed)) {
        addresses.push_back(ResolveHostName(part));
      } else {
        addresses.push_back(part);
      }
    }
  }
  if (addresses.empty()) {
    text = "default";
    addresses.emplace_back();
  }
  return addresses;
}

// Ports: a refused entry falls back to the key's schema default where the value reads as 0.
std::vector<std::string> ReadPorts(BriskoNS::CofraxApi& api, const std::string& key,
                                   std::string& text) {
  std::vector<std::string> ports;
  std::string value;
  if (!api.GetString(key, value, kConfigured)) {
    text = "default";
    return ports;
  }
  text = CoreConfig::NormaliseList(value);
  for (const std::string& part : Split(text)) {
    if (part == "default") {
      AddSchemaDefaultPort(api, key, ports);
      continue;
    }
    std::uint32_t port = 0;
    if (!ParseUnsignedNumber(part, port)) {
      KXM_API_LOG(-1, 10000819, "coreconfig didn't understand daemon port");
      port = 0;
    }
    if (port >= 1 && port <= kMaxDaemonPort) {
      ports.push_back(part);
      continue;
    }
    KXM_API_LOG(-1, 10000820, "coreconfig parsed invalid daemon port: %u", port);
    if (port == 0) AddSchemaDefaultPort(api, key, ports);
  }
  return ports;
}

// Interfaces: an empty entry stands for no interface of its own; names are kept as written.
std::vector<std::string> ReadInterfaces(BriskoNS::CofraxApi& api, const std::string& key,
                                        std::string& text) {
  std::vector<std::string> interfaces;
  std::string value;
  if (!api.GetString(key, value, kConfigured)) {
    interfaces.emplace_back();
    text = "default";
    return interfaces;
  }
  text = CoreConfig::NormaliseList(value);
  for (const std::string& part : Split(text)) {
    if (part == "default") {
      interfaces.emplace_back();
    } else if (part == "loopback") {
      interfaces.emplace_back("127.0.0.1");
    } else if (IsAnyAddress(part)) {
      interfaces.emplace_back();
    } else {
      interfaces.push_back(part);
    }
  }
  return interfaces;
}

// Multicast group: "default" or the any-address stands for the key's schema default.
void ReadGroup(BriskoNS::CofraxApi& api, const std::string& key, std::string& group) {
  if (!api.GetString(key, group, kConfigured)) {
    KXM_API_LOG(-1, 10000822, "cannot get a default mcast group");
  } else if (group == "default" || IsAnyAddress(group)) {
    if (!api.GetString(key, group, kSchemaDefault)) LogNoSchemaDefault(key);
  }
}

// One port for every address: none given means none for each, one is shared; otherwise the
// counts must agree, or only the first pair is kept.
void MatchPortsToAddresses(std::vector<std::string>& addresses, std::vector<std::string>& ports) {
  const std::size_t a = addresses.size();
  const std::size_t p = ports.size();
  if (p == 0) {
    ports.assign(a, std::string());
  } else if (p == 1 && a > 1) {
    ports.assign(a, ports.front());
  } else if (p != a) {
    KXM_API_LOG(-1, 10000823,
                "Invalid configuration %lu Daemon-Address entries and %lu Daemon-Ports entries. "
                "Only using the first entries: \"%s\":\"%s\"",
                static_cast<unsigned long>(a), static_cast<unsigned long>(p),
                addresses.front().c_str(), ports.front().c_str());
    addresses.resize(1);
    ports.resize(1);
  }
}

std::string JoinDaemonEndpoints(const std::vector<std::string>& addresses,
                                const std::vector<std::string>& ports) {
  std::string daemon;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    const std::string& port = ports[i];
    if (port.empty()) {
      daemon += address + ",";
    } else if (address.empty()) {
      daemon += "tcp:" + port + ",";
    } else {
      daemon += "tcp:" + address + ":" + port + ",";
    }
  }
  if (!daemon.empty()) daemon.pop_back();
  return daemon;
}

std::string JoinNetwork(const std::vector<std::string>& interfaces, const std::string& ifaceText,
                        const std::string& group) {
  std::string network;
  for (const std::string& entry : interfaces) {
    if (ifaceText == "127.0.0.1") {
      network += entry + ",";
    } else if (!group.empty()) {
      network += entry + ";" + group + ",";
    } else if (!ifaceText.empty()) {
      network += entry + ",";
    }
  }
  if (!network.empty()) network.pop_back();
  return network;
}

}  // namespace

std::string CoreConfig::ProximityName(int proximity) {
  switch (proximity) {
    case kLocal:
      return "Local";
    case kRemote:
      return "Remote";
    default:
      return {};
  }
}

std::string CoreConfig::ServiceCategoryName(int category) {
  static const char* const kNames[] = {"Default", "Price", "Status", "Order"};
  if (category < 0 || category >= static_cast<int>(std::size(kNames))) return {};
  return kNames[category];
}

std::string CoreConfig::NormaliseList(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const bool separator = c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!separator) {
      out.push_back(c);
    } else if (out.empty() || out.back() != ',') {
      out.push_back(',');
    }
  }
  return out;
}

void CoreConfig::EnsureLoaded() {
  std::atomic<int>& flag = LoadFlag();
  if (flag.load(std::memory_order_acquire) == kLoaded) return;
  // The lock before the flag, in the order of every getter: a thread that took the flag and then
  // waited for the lock would wait for ever on a getter that holds the lock and waits for the
  // flag. Under the lock a flag still at "loading" belongs to a load further up this stack.
  CriticalSectionLock hold(CoreConfigLock());
  int expected = kNotLoaded;
  if (!flag.compare_exchange_strong(expected, kLoading, std::memory_order_acq_rel)) return;
  try {
    LoadAll();
  } catch (...) {
    flag.store(kNotLoaded, std::memory_order_release);
    throw;
  }
  flag.store(kLoaded, std::memory_order_release);
}

void CoreConfig::LoadAll() {
  CriticalSectionLock hold(CoreConfigLock());
  Load(kLocal);
  Load(kRemote);
}

void CoreConfig::Load(int proximity) {
  CriticalSectionLock hold(CoreConfigLock());
  CachedTexts& texts = Texts();
  std::string& addressText = texts.address[proximity] = "";
  std::string& portText = texts.port[proximity] = "";
  std::string& ifaceText = texts.iface[proximity] = "";
  std::string& groupText = texts.group[proximity] = "";
  std::string& network = texts.network[proximity] = "";
  std::string& daemon = texts.daemon[proximity] = "";

  const std::string base = std::string(kProximityPrefix) + ProximityName(proximity);
  BriskoNS::CofraxApi api(0);
  std::vector<std::string> addresses = ReadAddresses(api, base + ".Daemon-Address", addressText);
  std::vector<std::string> ports = ReadPorts(api, base + ".Daemon-Port", portText);
  const std::vector<std::string> interfaces = ReadInterfaces(api, base + ".Interface", ifaceText);
  ReadGroup(api, base + ".Multicast-Group", groupText);
  MatchPortsToAddresses(addresses, ports);
  daemon = JoinDaemonEndpoints(addresses, ports);
  network = JoinNetwork(interfaces, ifaceText, groupText);
}

std::string CoreConfig::GetDaemon(int proximity) {
  return ReadCached(&CachedTexts::daemon, proximity);
}

std::string CoreConfig::GetNetwork(int proximity) {
  return ReadCached(&CachedTexts::network, proximity);
}

std::string CoreConfig::GetInterface(int proximity) {
  return ReadCached(&CachedTexts::iface, proximity);
}

std::string CoreConfig::GetService(int category) {
  CriticalSectionLock hold(CoreConfigLock());
  EnsureLoaded();
  BriskoNS::CofraxApi api(0);
  std::string environment;
  (void)api.GetString(kEnvironmentKey, environment, kConfigured);
  const char* prefix = environment == "SIM" ? kSimulationPrefix : kProductionPrefix;
  std::string service;
  (void)api.GetString(std::string(prefix) + ServiceCategoryName(category), service, kConfigured);
  return service;
}

namespace detail {

void ResetCoreConfig() {
  CriticalSectionLock hold(CoreConfigLock());
  Texts() = CachedTexts();
  LoadFlag().store(kNotLoaded, std::memory_order_release);
}

}  // namespace detail
}  // namespace kx_core_ns
