// The pool's only way to the operating system: named shared-memory mappings, one slot per bank,
// and the pool's named events and semaphores. On Linux the events and semaphores are futex words
// inside the banks themselves, so opening one only validates its name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/shared_memory.h"

namespace kx_smq_ns {
namespace detail {

class MemoryInterface {
 public:
  virtual ~MemoryInterface() = default;

  // Prepares `slots` bank slots (at most 255); true at once when already prepared.
  [[nodiscard]] virtual bool Initialise(uint32_t slots, int& sys_error);
  // Opens the mapping `name` into `slot`; with `create` an absent one is created with `size`
  // bytes. Returns 0 failed, 1 opened an existing mapping, 2 created it.
  [[nodiscard]] virtual int CreateOrOpenMapping(const std::string& name, uint64_t size,
                                                uint32_t slot, bool create, int& sys_error) = 0;
  // Releases every slot and the tables.
  virtual void CloseAll();
  virtual void ReleaseSlot(uint32_t slot) = 0;
  [[nodiscard]] virtual bool OpenEvent(const std::string& name, int& sys_error) = 0;
  [[nodiscard]] virtual bool OpenSemaphore(const std::string& name, int& sys_error) = 0;

  uint8_t* Base(uint32_t slot) const { return slot < m_bases.size() ? m_bases[slot] : nullptr; }
  uint64_t Size(uint32_t slot) const { return slot < m_sizes.size() ? m_sizes[slot] : 0; }
  uint32_t SlotCount() const { return static_cast<uint32_t>(m_bases.size()); }

 protected:
  std::vector<uint8_t*> m_bases;
  std::vector<uint64_t> m_sizes;
};

}  // namespace detail

// Banks in POSIX shared-memory objects named with the "/KX_SMQ_" prefix.
class MMFBasedPool : public detail::MemoryInterface {
 public:
  ~MMFBasedPool() override { MMFBasedPool::CloseAll(); }
  [[nodiscard]] bool Initialise(uint32_t slots, int& sys_error) override;
  [[nodiscard]] int CreateOrOpenMapping(const std::string& name, uint64_t size, uint32_t slot,
                                        bool create, int& sys_error) override;
  void CloseAll() override;
  void ReleaseSlot(uint32_t slot) override;
  [[nodiscard]] bool OpenEvent(const std::string& name, int& sys_error) override;
  [[nodiscard]] bool OpenSemaphore(const std::string& name, int& sys_error) override;

 private:
  std::vector<kx_platform_ns::SharedMemory> m_maps;
};

}  // namespace kx_smq_ns
