// Counts the program's heap allocations by standing in front of malloc, calloc, realloc and
// aligned_alloc, so a benchmark can show that a path allocates nothing whichever front end
// (operator new, the failure handlers' replacement, a library) asks for memory. Include it in
// exactly one source file of a benchmark program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace kx_bench {
inline std::atomic<uint64_t> g_allocations{0};
// Allocations made so far by the whole program.
inline uint64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace kx_bench

extern "C" {
void* malloc(size_t size) noexcept {
  kx_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  kx_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* memory, size_t size) noexcept {
  kx_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(memory, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  kx_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
}
