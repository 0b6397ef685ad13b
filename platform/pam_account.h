// Checks an account's name and password through PAM (authentication and account management)
// under a given service name. The password is handed only to the PAM conversation.
#pragma once

#include <string>

namespace kx_platform_ns {

// 0 (PAM_SUCCESS) when the account may log on, else the PAM error code; `text` gets its text.
[[nodiscard]] int PamCheckAccount(const std::string& service, const std::string& user,
                                  const std::string& password, std::string& text);

}  // namespace kx_platform_ns
