// What the locked-account table's sources share: the stored form of a field, and the refusals
// and room-making that keep each space's bound.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "logins/locked_accounts.h"

namespace kx_core_ns {

template <size_t N>
void CopyField(char (&field)[N], const char* text) {
  const size_t length = text != nullptr ? ::strnlen(text, N - 1) : 0;
  if (length > 0) std::memcpy(field, text, length);
  std::memset(field + length, 0, N - length);
}

// Counts and logs a refused account; the caller holds LoginServiceLock.
void RefuseAccount(int32_t exchange, const std::string& reason);
// With the unknown space full, its oldest entry gives way; the caller holds LoginServiceLock.
void MakeRoomForUnknown(LockedAccountTable& table);

}  // namespace kx_core_ns
