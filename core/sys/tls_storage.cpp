// Per-thread storage.
#include "core/sys/tls_storage.h"

#include <vector>

namespace NTLSStorage {
namespace detail {
namespace {

thread_local std::vector<void (*)()> t_heldItems;

}  // namespace

void RegisterCurrentThreadItem(void (*release)()) {
  for (auto* known : t_heldItems) {
    if (known == release) {
      return;
    }
  }
  t_heldItems.push_back(release);
}

void ReleaseCurrentThreadItems() {
  // Deleters may create or release further items; take the list first.
  while (!t_heldItems.empty()) {
    std::vector<void (*)()> held;
    held.swap(t_heldItems);
    for (auto* release : held) {
      release();
    }
  }
}

}  // namespace detail
}  // namespace NTLSStorage

namespace kx_coreutils_ns {

uint64_t* GetThreadReceiveTimestamp() {
  uint64_t* item = nullptr;
  if (!NTLSStorage::TLSSlot<uint64_t>::Instance().GetOrCreate(item, [](uint64_t& value) {
        value = 0;
        return true;
      })) {
    return nullptr;
  }
  return item;
}

}  // namespace kx_coreutils_ns
