// Checks an account's name and password through PAM (authentication and account management)
// under a given service name. The password is handed only to the PAM conversation.
#pragma once

#include <chrono>
#include <string>

namespace kx_platform_ns {

// 0 (PAM_SUCCESS) when the account may log on, else the PAM error code; `text` gets its text.
// With `refusalDelay`, the delay that PAM's modules ask for after a refused authentication is not
// slept inside the check: it is handed to the caller (0 for any other outcome), who answers the
// refusal that much later without holding its thread.
[[nodiscard]] int PamCheckAccount(const std::string& service, const std::string& user,
                                  const std::string& password, std::string& text,
                                  std::chrono::microseconds* refusalDelay = nullptr);

// Whether PAM's account management under `service` knows `user`, asked without a password: false
// when it answers that the user is unknown or not permitted (PAM_USER_UNKNOWN, PAM_PERM_DENIED,
// PAM_AUTH_ERR); true for any other answer, so that a failure of PAM itself counts the account
// as one that exists.
[[nodiscard]] bool PamAccountKnown(const std::string& service, const std::string& user);

}  // namespace kx_platform_ns
