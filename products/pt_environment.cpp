/*
 * Holds the environment the product-table protocol reads, falling back to a default that forwards
 * clock, timer scaling and host address to the file-transfer environment.
 */
#include "products/pt_environment.h"

#include <atomic>

#include "transfer/transfer_environment.h"

namespace kx_core_ns {

namespace {

class TransferClockEnvironment : public PTEnvironment {
 public:
  int64_t NowSeconds() override { return GetTransferEnvironment().NowSeconds(); }
  uint32_t TimerMs(uint32_t ms) override { return GetTransferEnvironment().TimerMs(ms); }
  uint32_t LocalAddress() override { return GetTransferEnvironment().LocalAddress(); }
};

TransferClockEnvironment g_default;
std::atomic<PTEnvironment*> g_ptEnvironment{nullptr};

}  // namespace

// The acquire load pairs with the release store in SetPTEnvironment, so a thread that sees the
// pointer also sees the finished object.
PTEnvironment& GetPTEnvironment() {
  PTEnvironment* environment = g_ptEnvironment.load(std::memory_order_acquire);
  return environment ? *environment : g_default;
}

void SetPTEnvironment(PTEnvironment* environment) {
  g_ptEnvironment.store(environment, std::memory_order_release);
}

}  // namespace kx_core_ns
