// Operating-system account checks: logon with name and password (PAM, service name from the
// setting "Cofrax.Core.Accounts.PamService", default "velmserv") and days until the password
// expires (shadow database).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/shadow_database.h"

namespace kx_core_ns {

inline constexpr const char* kPamServiceSetting = "Cofrax.Core.Accounts.PamService";
inline constexpr const char* kDefaultPamService = "velmserv";
// Account names and passwords hold at most 31 characters; longer ones are refused.
inline constexpr size_t kAccountTextCapacity = 32;

struct SysLogonToken {
  std::string account;
};

// With `refusalDelay`, a refusal by PAM returns at once and the delay its modules ask for (about
// 2 s, the same for a made-up name as for a wrong password) is stored there for the caller to
// take; without it the check itself waits it out.
std::optional<SysLogonToken> SysLogonAccount(const char* account, const char* password,
                                             std::chrono::microseconds* refusalDelay = nullptr);
bool SysValidateAccount(const char* account, const char* password,
                        std::chrono::microseconds* refusalDelay = nullptr);
// Whether the account check knows the account, asked without a password (PAM account
// management); an empty or over-long name is unknown.
bool SysAccountKnown(const char* account);

// Whole days until the password expires, never below 0; -1 when it never expires or the
// information cannot be read.
int SysGetPasswordDaysLeft(const char* account);
// The same against a given source and day number (days since 1970).
int PasswordDaysLeft(kx_platform_ns::ShadowSource& source, const std::string& account, long today);

// Replaces the shadow source (the system database by default); returns the previous one.
std::unique_ptr<kx_platform_ns::ShadowSource> SetShadowSource(
    std::unique_ptr<kx_platform_ns::ShadowSource> source);

}  // namespace kx_core_ns
