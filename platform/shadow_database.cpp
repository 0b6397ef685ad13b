// Password ageing data of an account in the shadow-password format (days since 1970).
#include "platform/shadow_database.h"

#include <shadow.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace kx_platform_ns {
namespace {

// Accepts a field only when strtol consumes all of it and the number is not negative: "90" gives
// 90, while "", "90x" and "-5" give -1, the value ShadowEntry uses for an empty field.
long Field(const std::string& text) {
  if (text.empty()) return -1;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return (*end == '\0' && value >= 0) ? value : -1;
}

class SystemShadowSource final : public ShadowSource {
 public:
  bool Find(const std::string& user, ShadowEntry& entry, int& error) override {
    spwd record{};
    spwd* result = nullptr;
    std::vector<char> buffer(4096);
    int rc;
    // ERANGE means the buffer is too small for the record's strings. It doubles from 4096 bytes up
    // to 1 MiB, eight times at most; if that is still too small, ERANGE becomes the error
    // reported.
    while ((rc = ::getspnam_r(user.c_str(), &record, buffer.data(), buffer.size(), &result)) ==
               ERANGE &&
           buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
    }
    // A null result with return code 0 means that the lookup worked but found no entry, hence
    // ENOENT.
    if (result == nullptr) {
      error = rc != 0 ? rc : ENOENT;
      return false;
    }
    entry.lastChange = result->sp_lstchg;
    entry.maximumAge = result->sp_max;
    return true;
  }
};

class ShadowFileSource final : public ShadowSource {
 public:
  explicit ShadowFileSource(std::string path) : m_path(std::move(path)) {}

  bool Find(const std::string& user, ShadowEntry& entry, int& error) override {
    std::ifstream in(m_path);
    if (!in) {
      error = errno != 0 ? errno : ENOENT;
      return false;
    }
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      size_t start = 0;
      // Adjacent colons yield empty fields, so positions stay fixed: "ann:x:19000:0:90:7:::" gives
      // 19000 in fields[2] and 90 in fields[4]. The text after the last colon is added below the
      // loop.
      for (size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
        fields.push_back(line.substr(start, colon - start));
      }
      fields.push_back(line.substr(start));
      // Short lines are passed over before fields[4] is touched; the first line that matches wins.
      if (fields.size() < 5 || fields[0] != user) continue;
      entry.lastChange = Field(fields[2]);
      entry.maximumAge = Field(fields[4]);
      return true;
    }
    error = ENOENT;
    return false;
  }

 private:
  std::string m_path;
};

}  // namespace

std::unique_ptr<ShadowSource> MakeSystemShadowSource() {
  return std::make_unique<SystemShadowSource>();
}
std::unique_ptr<ShadowSource> MakeShadowFileSource(const std::string& path) {
  return std::make_unique<ShadowFileSource>(path);
}

}  // namespace kx_platform_ns
