/*
 * Supplies the time, timer intervals and local address used by transfers, from an installed
 * environment or, while none is installed, from the system. The release store pairs with the
 * acquire load, so a thread that gets a new environment also sees its earlier initialisation.
 */
#include "transfer/transfer_environment.h"

#include <atomic>
#include <ctime>

#include "core/host/host_address.h"

namespace kx_core_ns {
namespace {

class SystemTransferEnvironment : public TransferEnvironment {
 public:
  int64_t NowSeconds() override { return static_cast<int64_t>(std::time(nullptr)); }
  uint32_t TimerMs(uint32_t ms) override { return ms; }
  uint32_t LocalAddress() override {
    uint32_t address = 0;
    SysGetLocalIPAddress(address);
    return address;
  }
};

SystemTransferEnvironment g_system;
std::atomic<TransferEnvironment*> g_installed{nullptr};

}  // namespace

TransferEnvironment& GetTransferEnvironment() {
  TransferEnvironment* installed = g_installed.load(std::memory_order_acquire);
  return installed ? *installed : g_system;
}

// Stores the bare pointer, so the caller must keep the object alive while installed; null restores
// the system environment.
void SetTransferEnvironment(TransferEnvironment* environment) {
  g_installed.store(environment, std::memory_order_release);
}

}  // namespace kx_core_ns
