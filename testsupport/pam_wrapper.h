// Running PAM in tests: where pam_wrapper and its pam_matrix module are installed, and the files
// and environment that make a program check its accounts against a pam_matrix account file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kx_test {

// The library folder holding libpam_wrapper.so and pam_wrapper/pam_matrix.so; empty when they
// are not installed.
std::string FindPamWrapperDir();

// Writes into `dir` a pam_matrix account file of `accounts` ("name:password", each for
// `service`) and a PAM service `service` whose authentication and account checks read it; returns
// the environment entries that make a program preload pam_wrapper with that service. Empty when
// pam_wrapper is not installed. A failed authentication then takes about `failDelayMicroseconds`
// (pam_faildelay), as a real account check's refusal does.
// The environment entries that make a program preload pam_wrapper with a PAM service `service`
// whose file, written into `dir`, holds `serviceText`. Empty when pam_wrapper is not installed.
std::vector<std::string> PamServiceEnvironment(const std::filesystem::path& dir,
                                               const std::string& serviceText,
                                               const std::string& service = "velmserv");
std::vector<std::string> PamMatrixEnvironment(const std::filesystem::path& dir,
                                              const std::vector<std::string>& accounts,
                                              const std::string& service = "velmserv",
                                              int failDelayMicroseconds = 0);

}  // namespace kx_test
