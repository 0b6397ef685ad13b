// Running PAM in tests.
#include "testsupport/pam_wrapper.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

namespace kx_test {

namespace {

// pam_wrapper gives each process it is preloaded into a folder among the 62 "/tmp/pam.?" names and
// takes back only one whose "pid" file names a process that is gone; a folder left without it (a
// process killed between its steps, or two processes that took one name at once) holds its name
// for good, and once all are held every preloaded program exits at its start. This removes this
// user's folders whose process is gone, and those a minute old without a "pid" file.
void RemoveStalePamWrapperFolders() {
  namespace fs = std::filesystem;
  const auto now = fs::file_time_type::clock::now();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/tmp", error)) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    if (name.size() != 5 || name.rfind("pam.", 0) != 0 || ::lstat(entry.path().c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      continue;
    std::ifstream pidFile(entry.path() / "pid");
    long pid = 0;
    bool stale;
    if (pidFile >> pid)
      stale = pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    else
      stale = now - fs::last_write_time(entry.path(), error) > std::chrono::minutes(1) && !error;
    if (stale) fs::remove_all(entry.path(), error);
  }
}

}  // namespace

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

std::vector<std::string> PamServiceEnvironment(const std::filesystem::path& dir,
                                               const std::string& serviceText,
                                               const std::string& service) {
  const std::string libDir = FindPamWrapperDir();
  if (libDir.empty()) return {};
  RemoveStalePamWrapperFolders();
  const auto services = dir / "services";
  std::filesystem::create_directories(services);
  std::ofstream(services / service) << serviceText;
  // pam_wrapper's start is taken one process at a time, and the programs a server under test
  // starts go without it (see the libraries around it).
  std::string preload = libDir + "/libpam_wrapper.so";
  if (std::filesystem::exists(KX_PAM_INIT_LOCK) && std::filesystem::exists(KX_PAM_INIT_UNLOCK))
    preload = std::string(KX_PAM_INIT_UNLOCK) + ":" + preload + ":" + KX_PAM_INIT_LOCK;
  return {"LD_PRELOAD=" + preload, "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + services.string()};
}

std::vector<std::string> PamMatrixEnvironment(const std::filesystem::path& dir,
                                              const std::vector<std::string>& accounts,
                                              const std::string& service,
                                              int failDelayMicroseconds) {
  const std::string libDir = FindPamWrapperDir();
  if (libDir.empty()) return {};
  const auto passdb = dir / "passdb";
  {
    std::ofstream out(passdb);
    for (const std::string& account : accounts) out << account << ":" << service << "\n";
  }
  std::string text;
  if (failDelayMicroseconds > 0) {
    text += "auth optional " + libDir +
            "/security/pam_faildelay.so delay=" + std::to_string(failDelayMicroseconds) + "\n";
  }
  for (const char* type : {"auth", "account"})
    text += std::string(type) + " required " + libDir +
            "/pam_wrapper/pam_matrix.so passdb=" + passdb.string() + "\n";
  return PamServiceEnvironment(dir, text, service);
}

}  // namespace kx_test
