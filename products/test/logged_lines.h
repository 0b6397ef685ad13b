// The default logger's lines in the product tests: captured once per process, read per test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/log/test/log_test_util.h"

namespace kx_products_test {

// The texts logged under an identifier since the object was made.
class LoggedLines {
 public:
  LoggedLines() : m_start(Lines().size()) {}
  std::vector<std::string> operator()(unsigned id) const {
    const std::vector<std::string> lines = Lines();
    std::vector<std::string> texts;
    for (size_t i = m_start; i < lines.size(); ++i)
      if (lines[i].find(" | " + std::to_string(id) + " | ") != std::string::npos)
        texts.push_back(kx_log_test::TextOf(lines[i]));
    return texts;
  }

 private:
  static std::vector<std::string> Lines() {
    static const std::shared_ptr<kx_log_test::CaptureStream> stream = [] {
      auto s = std::make_shared<kx_log_test::CaptureStream>();
      kx_log::GetDefaultLogger().Start(s, "TEST", "ENV");
      return s;
    }();
    kx_log::GetDefaultLogger().Flush(true);
    return stream->Lines();
  }
  size_t m_start;
};

}  // namespace kx_products_test
