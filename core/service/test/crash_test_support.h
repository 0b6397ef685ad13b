// Helpers for tests of the failure paths: reading the files a dying child left.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/sys/unhandled_exception_hook_chain.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"

namespace kx_core_test {

inline std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Adds a failure hook that appends "kind K mode M;" to a file each time it runs.
inline void RecordHookRuns(const std::filesystem::path& file) {
  auto& chain = kx_coreutils_ns::GetUnhandledExceptionHookChain();
  chain.AddHook(5, [file, &chain](int32_t*, const kx_coreutils_ns::UnhandledExceptionEvent* event) {
    std::ofstream(file, std::ios::app)
        << "kind " << event->m_kind << " mode " << chain.GetMode() << ";";
  });
}

// The dump files (".mdmp") in a directory.
inline std::vector<std::filesystem::path> FindDumps(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".mdmp") dumps.push_back(entry.path());
  }
  return dumps;
}

// This test program's name, as reports are named after it.
inline std::string ProgramName() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

}  // namespace kx_core_test
