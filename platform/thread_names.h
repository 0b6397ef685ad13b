// Thread names: the kernel keeps 15 characters (visible to ps, top and debuggers); the full name
// is kept in a process-wide table for logs and reports.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kx_platform_ns {

// Names the thread: kernel name (first 15 characters) and the full name in the table.
void SetThreadName(uint32_t threadId, const std::string& name);

// The full name recorded for the thread, empty when none.
std::string GetThreadName(uint32_t threadId);

// Drops the table entry (when the thread ends; thread ids are reused).
void ForgetThreadName(uint32_t threadId);

// Every (thread id, full name) recorded, ordered by thread id.
std::vector<std::pair<uint32_t, std::string>> ListThreadNames();

constexpr size_t kKernelThreadNameLength = 15;

}  // namespace kx_platform_ns
