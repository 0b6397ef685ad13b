// Sets environment variables for one scope (tests).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kxm::sys::testing {

// Sets or clears environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    if (m_saved.end() == std::find_if(m_saved.begin(), m_saved.end(),
                                      [&](const auto& s) { return s.first == name; })) {
      const char* old = std::getenv(name);
      m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : m_saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}  // namespace kxm::sys::testing
