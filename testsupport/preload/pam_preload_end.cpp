// Preloaded after pam_wrapper into the processes of an account-check test: a server under test
// keeps pam_wrapper, and the programs it starts (unzip, zip, a shell) do not take it, while the
// test's own helpers that start the server pass it on. pam_wrapper makes a folder among 62 fixed
// names under /tmp in every process it is loaded into and removes it at that process's exit;
// short-lived children doing so race the server and the other tests for those names.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

[[gnu::constructor]] void DropPreloadInServer() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (std::strncmp(name, "velmserv", 8) == 0) ::unsetenv("LD_PRELOAD");
}

}  // namespace
