// Sockets start-up and the IPv4 address by which this host is known on the messaging network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host_interfaces.h"

namespace kx_core_ns {

inline constexpr const char* kLocalInterfaceSetting =
    "Cofrax.Core.Messaging.Proximity-Specific.Local.Interface";

// The dotted text of an address in network byte order ("10.0.0.1").
std::string DottedText(uint32_t address);

// Nothing to start on this platform; 0 is success.
int SysSocketsStartup();

// Address in network byte order (0: none). interfaceText null or empty: the configured interface.
int SysGetLocalIPAddress(uint32_t& address, const char* interfaceText = nullptr);
int SysGetIPAddress(uint32_t& address, const char* interfaceText = nullptr);
int SysGetIPAddressByHostName(uint32_t& address, const char* interfaceText = nullptr);

// The adapter choice: the first address of the first interface that is up when no text is given;
// otherwise the interface address equal to the text, else the first address that is neither
// link-local (169.254.x.x) nor 127.0.0.1. `matched` tells whether the text was found.
uint32_t ChooseHostAddress(const std::vector<kx_platform_ns::HostInterface>& interfaces,
                           const std::string& interfaceText, bool& matched);

}  // namespace kx_core_ns
