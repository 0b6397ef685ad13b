// Small helpers shared across the libraries: cached decimal texts of small numbers, integer to
// text in any radix, the cached local IPv4 address, request sequence numbers, member test.
#pragma once

#include <cstdint>

namespace kx_coreutils_ns {

// Decimal text of 0..32767 from a process-wide cache; any other number gives "". The
// characters stay valid until the process exits.
const char* GetNumberString(int number);

// Writes value in radix 2..36 (lower-case digits, leading '-' when negative) into buffer,
// which must hold 34 bytes. Returns buffer, or null and writes nothing for a bad radix.
char* IntToText(std::int32_t value, char* buffer, int radix);

// Source of the local address: fills the IPv4 address in network byte order for an interface
// text ("" for the configured one); returns non-zero when the address list could be read.
using LocalAddressSource = int (*)(std::uint32_t& networkOrderAddress, const char* interfaceText);

// Replaces the source (tests); null restores the operating-system layer's host-address look-up
// (SysGetLocalIPAddress).
void SetLocalAddressSource(LocalAddressSource source);

// The local IPv4 address in host byte order (127.0.0.1 is 0x7F000001), cached. Looks up again
// when refresh is true or while the cache holds 0 or the loopback address; a loopback result
// logs a warning.
std::uint32_t GetLocalIPAddress(bool refresh);

// Process-wide request numbers: the first lies between 1001 and 2000, each call adds one.
std::int32_t NextRequestSequence();

// True when member begins with "KXORD"; group and trader are not examined.
bool IsKXORDMember(const char* member, const char* group, const char* trader);

}  // namespace kx_coreutils_ns
