// Named POSIX shared-memory objects: exclusive creation with owner-and-group access, opening an
// existing object after checking who owns it and who may use it, and mapping it shared.
#pragma once

#include <cstddef>
#include <string>

namespace kx_platform_ns {

enum class ShmOpen { Failed, Opened, Created };

class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory() { Close(); }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  SharedMemory(SharedMemory&& other) noexcept { *this = std::move(other); }
  SharedMemory& operator=(SharedMemory&& other) noexcept;

  // Opens `name` (a leading '/' and no other). With `create` set, an absent object is created
  // exclusively with mode 0660 and `size` bytes; an existing one is opened whatever its size.
  // Without `create` an absent object fails with ENOENT. The error is an errno value.
  ShmOpen Open(const std::string& name, size_t size, bool create, int& error);
  // Maps the whole object (its current size) for reading and writing; false with errno.
  [[nodiscard]] bool Map(int& error);
  // Current size of the object (0 on failure).
  [[nodiscard]] size_t CurrentSize() const;
  void Close();

  void* Address() const { return m_address; }
  [[nodiscard]] size_t MappedSize() const { return m_mapped; }
  [[nodiscard]] int Fd() const { return m_fd; }

  static bool Unlink(const std::string& name);
  // Only the owner's and group's read and write bits, no execute bits, and an owner or group that
  // is this process's own.
  [[nodiscard]] static bool AccessAcceptable(unsigned mode, unsigned uid, unsigned gid);

 private:
  int m_fd = -1;
  void* m_address = nullptr;
  size_t m_mapped = 0;
};

}  // namespace kx_platform_ns
