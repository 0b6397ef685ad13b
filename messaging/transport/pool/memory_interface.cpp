// Bank mappings on POSIX shared-memory objects and the validation of the pool's object names.
#include "messaging/transport/pool/memory_interface.h"

#include <limits.h>

#include <cerrno>

#include "messaging/transport/pool/pool_format.h"

namespace kx_smq_ns {
namespace detail {

bool MemoryInterface::Initialise(uint32_t slots, int& sys_error) {
  if (!m_bases.empty()) return true;
  if (slots == 0 || slots > 255) {
    sys_error = EINVAL;
    return false;
  }
  m_bases.assign(slots, nullptr);
  m_sizes.assign(slots, 0);
  return true;
}

void MemoryInterface::CloseAll() {
  for (uint32_t s = 0; s < SlotCount(); ++s) ReleaseSlot(s);
  m_bases.clear();
  m_sizes.clear();
}

}  // namespace detail

bool MMFBasedPool::Initialise(uint32_t slots, int& sys_error) {
  if (!m_maps.empty()) return true;
  if (!MemoryInterface::Initialise(slots, sys_error)) return false;
  m_maps.resize(slots);
  return true;
}

int MMFBasedPool::CreateOrOpenMapping(const std::string& name, uint64_t size, uint32_t slot,
                                      bool create, int& sys_error) {
  if (slot >= m_maps.size()) {
    sys_error = EINVAL;
    return 0;
  }
  ReleaseSlot(slot);
  kx_platform_ns::SharedMemory& map = m_maps[slot];
  const kx_platform_ns::ShmOpen opened = map.Open(ObjectName(name), size, create, sys_error);
  if (opened == kx_platform_ns::ShmOpen::Failed) return 0;
  // An existing object keeps its own size; one still being sized by its creator has none yet and
  // is opened unmapped, so that the caller treats it as not ready.
  if (opened == kx_platform_ns::ShmOpen::Opened && map.CurrentSize() == 0) return 1;
  if (!map.Map(sys_error)) {
    map.Close();
    return 0;
  }
  m_bases[slot] = static_cast<uint8_t*>(map.Address());
  m_sizes[slot] = map.MappedSize();
  return opened == kx_platform_ns::ShmOpen::Created ? 2 : 1;
}

void MMFBasedPool::CloseAll() {
  if (m_maps.empty()) return;
  MemoryInterface::CloseAll();
  m_maps.clear();
}

void MMFBasedPool::ReleaseSlot(uint32_t slot) {
  if (slot >= m_maps.size()) return;
  m_maps[slot].Close();
  m_bases[slot] = nullptr;
  m_sizes[slot] = 0;
}

namespace {
bool ValidObjectName(const std::string& name, int& sys_error) {
  const std::string full = ObjectName(name);
  if (full.size() > NAME_MAX || full.find('/', 1) != std::string::npos) {
    sys_error = full.size() > NAME_MAX ? ENAMETOOLONG : EINVAL;
    return false;
  }
  return true;
}
}  // namespace

bool MMFBasedPool::OpenEvent(const std::string& name, int& sys_error) {
  return ValidObjectName(name, sys_error);
}

bool MMFBasedPool::OpenSemaphore(const std::string& name, int& sys_error) {
  return ValidObjectName(name, sys_error);
}

}  // namespace kx_smq_ns
