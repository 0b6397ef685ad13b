// The process's own image as fault reports see it.
#include "platform/process_image.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kx_platform_ns {

bool ReadProgramPath(char* buffer, std::size_t size) {
  if (buffer == nullptr || size < 2) return false;
  const ssize_t n = ::readlink("/proc/self/exe", buffer, size - 1);
  // readlink cuts a long path silently and adds no terminator. A result that fills all size - 1
  // bytes may have been cut, so it is refused: with size 16 the longest path accepted has 14
  // bytes.
  if (n <= 0 || static_cast<std::size_t>(n) >= size - 1) {
    buffer[0] = '\0';
    return false;
  }
  buffer[n] = '\0';
  return true;
}

namespace {

struct SegmentSearch {
  std::uintptr_t m_address;
  ModuleLocation* m_out;
  bool m_found;
};

int VisitModule(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<SegmentSearch*>(data);
  unsigned number = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    // Counts PT_LOAD headers alone, so the number is not the index in the header table.
    ++number;
    const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    // The memory size exceeds the file size where a segment ends in zero-filled data; that part
    // belongs to it too.
    const std::uintptr_t size = header.p_memsz > header.p_filesz ? header.p_memsz : header.p_filesz;
    // A segment at 0x1000 of size 0x500 also matches 0x1500, giving offset 0x500.
    if (search->m_address >= start && search->m_address <= start + size) {
      search->m_out->m_path = info->dlpi_name != nullptr ? info->dlpi_name : "";
      search->m_out->m_base = info->dlpi_addr;
      search->m_out->m_segment = number;
      search->m_out->m_offset = search->m_address - start;
      search->m_found = true;
      // A nonzero result stops dl_iterate_phdr, so the first match stands.
      return 1;
    }
  }
  return 0;
}

}  // namespace

bool FindModuleLocation(std::uintptr_t address, ModuleLocation* location) {
  if (location == nullptr) return false;
  SegmentSearch search{address, location, false};
  ::dl_iterate_phdr(&VisitModule, &search);
  return search.m_found;
}

bool FindSymbol(std::uintptr_t address, SymbolLocation* symbol) {
  if (symbol == nullptr) return false;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0) return false;
  // Both strings belong to the loader and are not copied; they hold while the module stays loaded.
  symbol->m_module = info.dli_fname;
  symbol->m_moduleBase = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  symbol->m_name = info.dli_sname;
  symbol->m_address = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  return true;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write, the next round continues with the remaining bytes.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool CopyMemoryMap(int fd) {
  const int in = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero is the end of the file and leaves `ok` as it is; a read error has cleared it above.
    if (n <= 0) break;
    if (!WriteAll(fd, buffer, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  return ok;
}

bool DebuggerAttached() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t n;
  do {
    // One byte is kept back for the terminator that strstr needs. The TracerPid line must lie
    // within this single read.
    n = ::read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  const char* line = std::strstr(buffer, "TracerPid:");
  if (line == nullptr) return false;
  line += std::strlen("TracerPid:");
  while (*line == ' ' || *line == '\t') ++line;
  // The kernel writes 0 when nobody traces the process, and a pid has no leading zero, so the
  // first digit decides.
  return *line >= '1' && *line <= '9';
}

}  // namespace kx_platform_ns
