// Sockets start-up and the IPv4 address by which this host is known on the messaging network.
#include "core/host/host_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/hooks/core_log_hook.h"
#include "core/hooks/setting_seam.h"

namespace kx_core_ns {

// Finds the IPv4 address of this host, guided by a given interface text or else the configured
// one. SysGetIPAddress lists the interfaces and lets ChooseHostAddress pick, while
// SysGetIPAddressByHostName resolves the host's own name. Addresses stay in network byte order
// throughout and are turned into dotted text for comparison with the wanted one. In
// SysGetIPAddress a result of 1 means that the interfaces could be listed; the address may still
// be 0 if none was suitable.
std::string DottedText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

namespace {

std::string InterfaceText(const char* given) {
  std::string text = given != nullptr ? given : "";
  if (text.empty()) ReadStringSetting(kLocalInterfaceSetting, text);
  return text;
}

}  // namespace

int SysSocketsStartup() { return 0; }

int SysGetLocalIPAddress(uint32_t& address, const char* interfaceText) {
  return SysGetIPAddress(address, interfaceText);
}

uint32_t ChooseHostAddress(const std::vector<kx_platform_ns::HostInterface>& interfaces,
                           const std::string& interfaceText, bool& matched) {
  matched = false;
  uint32_t fallback = 0;
  for (const auto& adapter : interfaces) {
    if (!adapter.upAndRunning || adapter.ipv4Addresses.empty()) continue;
    const uint32_t current = adapter.ipv4Addresses.front();
    // With no text, the first usable adapter wins whatever its address, loopback included.
    // Reporting a match keeps SysGetIPAddress from trying the text as an address.
    if (interfaceText.empty()) {
      matched = true;
      return current;
    }
    const std::string dotted = DottedText(current);
    if (fallback == 0 && dotted.rfind("169.254", 0) != 0 && dotted != "127.0.0.1")
      fallback = current;
    for (uint32_t address : adapter.ipv4Addresses) {
      if (DottedText(address) == interfaceText) {
        matched = true;
        return address;
      }
    }
  }
  return fallback;
}

int SysGetIPAddress(uint32_t& address, const char* interfaceText) {
  address = 0;
  const std::string wanted = InterfaceText(interfaceText);
  std::vector<kx_platform_ns::HostInterface> interfaces;
  int error = 0;
  if (!kx_platform_ns::ListHostInterfaces(interfaces, error)) {
    // Running out of memory has its own message; either way the caller gets 0 and an address of 0.
    if (error == ENOMEM) {
      CoreLog(CoreLogTarget::Main, kSevError, 10000357,
              "Memory allocation failed for IP_ADAPTER_ADDRESSES struct in SysGetIPAddress");
      return 0;
    }
    CoreLog(CoreLogTarget::Main, kSevError, 10000360,
            "Call to GetAdaptersAddresses failed with error: %d\n", error);
    CoreLog(CoreLogTarget::Main, kSevError, 10000359,
            "No addresses were found for the requested parameters in SysGetIPAddress with error %s",
            std::strerror(error));
    return 0;
  }
  bool matched = false;
  address = ChooseHostAddress(interfaces, wanted, matched);
  // Any local address may be configured (a loopback alias for one of several instances).
  in_addr configured{};
  // inet_pton gives 1 only for a well-formed dotted address, so any other text keeps the fallback
  // chosen above, as does an address that is not local.
  if (!matched && !wanted.empty() && ::inet_pton(AF_INET, wanted.c_str(), &configured) == 1 &&
      kx_platform_ns::IsLocalIPv4Address(configured.s_addr)) {
    address = configured.s_addr;
  }
  return 1;
}

int SysGetIPAddressByHostName(uint32_t& address, const char* interfaceText) {
  address = 0;
  char host[257] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
  // cut.
  if (::gethostname(host, sizeof host - 1) != 0) return 0;
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in in the loop valid.
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) return 0;
  const std::string wanted = InterfaceText(interfaceText);
  uint32_t fallback = 0;
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    const uint32_t current = reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr.s_addr;
    // The first resolved address is kept for the case that the wanted text matches none; it is
    // used after the loop while address is still 0.
    if (fallback == 0) fallback = current;
    if (wanted.empty() || DottedText(current) == wanted) {
      address = current;
      break;
    }
  }
  ::freeaddrinfo(list);
  if (address == 0) address = fallback;
  return 1;
}

}  // namespace kx_core_ns
