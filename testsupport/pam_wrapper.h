// Running PAM in tests: where pam_wrapper and its pam_matrix module are installed.
#pragma once

#include <string>

namespace kx_test {

// The library folder holding libpam_wrapper.so and pam_wrapper/pam_matrix.so; empty when they
// are not installed.
std::string FindPamWrapperDir();

}  // namespace kx_test
