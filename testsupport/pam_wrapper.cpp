// Running PAM in tests.
#include "testsupport/pam_wrapper.h"

#include <filesystem>

namespace kx_test {

std::string FindPamWrapperDir() {
  for (const char* dir :
       {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    const std::string d = dir;
    if (std::filesystem::exists(d + "/libpam_wrapper.so") &&
        std::filesystem::exists(d + "/pam_wrapper/pam_matrix.so")) {
      return d;
    }
  }
  return {};
}

}  // namespace kx_test
