// The process's own image as fault reports see it: the program path, the loaded module and load
// segment holding an address, the nearest dynamic symbol, and a copy of the memory map. All of it
// may be called from a signal handler (no allocation, fixed buffers, plain system calls).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx_platform_ns {

// Full path of the running program (from /proc/self/exe); false when it cannot be read or does
// not fit. The result is terminated.
[[nodiscard]] bool ReadProgramPath(char* buffer, std::size_t size);

// Where an address lies among the loaded modules.
struct ModuleLocation {
  const char* m_path =
      nullptr;                  // module file path ("" for the main program as the loader names it)
  std::uintptr_t m_base = 0;    // load base
  unsigned m_segment = 0;       // 1-based number of the loadable segment holding the address
  std::uintptr_t m_offset = 0;  // offset from that segment's start
};
// Searches the loaded modules' loadable segments in header order; a segment covers its address
// up to and including its end. False when the address lies in no module.
[[nodiscard]] bool FindModuleLocation(std::uintptr_t address, ModuleLocation* location);

// Nearest exported symbol at or below an address (mangled name as the loader holds it).
struct SymbolLocation {
  const char* m_module = nullptr;
  std::uintptr_t m_moduleBase = 0;
  const char* m_name = nullptr;  // null when no symbol is known
  std::uintptr_t m_address = 0;  // the symbol's address
};
[[nodiscard]] bool FindSymbol(std::uintptr_t address, SymbolLocation* symbol);

// Copies /proc/self/maps to the descriptor; false on a read or write error.
[[nodiscard]] bool CopyMemoryMap(int fd);

// Writes all bytes (retrying on interruption and short writes); false on error.
bool WriteAll(int fd, const char* data, std::size_t size);

// True when a tracer (debugger) is attached to the process.
[[nodiscard]] bool DebuggerAttached();

}  // namespace kx_platform_ns
