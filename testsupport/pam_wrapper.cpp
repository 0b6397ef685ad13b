// Running PAM in tests.
#include "testsupport/pam_wrapper.h"

#include <fstream>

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

std::vector<std::string> PamMatrixEnvironment(const std::filesystem::path& dir,
                                              const std::vector<std::string>& accounts,
                                              const std::string& service) {
  const std::string libDir = FindPamWrapperDir();
  if (libDir.empty()) return {};
  const auto passdb = dir / "passdb";
  {
    std::ofstream out(passdb);
    for (const std::string& account : accounts) out << account << ":" << service << "\n";
  }
  const auto services = dir / "services";
  std::filesystem::create_directories(services);
  {
    std::ofstream file(services / service);
    for (const char* type : {"auth", "account"}) {
      file << type << " required " << libDir
           << "/pam_wrapper/pam_matrix.so passdb=" << passdb.string() << "\n";
    }
  }
  return {"LD_PRELOAD=" + libDir + "/libpam_wrapper.so", "PAM_WRAPPER=1",
          "PAM_WRAPPER_SERVICE_DIR=" + services.string()};
}

}  // namespace kx_test
