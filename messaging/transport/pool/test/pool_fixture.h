// Helpers for pool tests: unique pool names and a created pool that is unlinked afterwards.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_owner.h"
#include "messaging/transport/pool/smq_queue.h"

namespace kx_smq_ns::test {

inline std::string UniquePoolName(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string("t") + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

inline BankParams Params(uint32_t queues, uint32_t extra, uint32_t buffers, uint32_t data,
                         uint32_t max_banks = 1, bool exact = false) {
  return BankParams{queues, extra, buffers, data, exact, max_banks};
}

// A pool created for one test and a client view of it.
struct TestPool {
  std::string name;
  std::unique_ptr<SMQPoolOwner> owner;
  MMSharedPoolPtr pool;

  TestPool(const char* tag, const BankParams& p, bool allow_expand = false)
      : name(UniquePoolName(tag)) {
    SMQStatus status;
    owner = SMQPoolOwner::Create(name, p, status);
    if (owner) pool = MMSharedPool::OpenPool(name, allow_expand).pool;
  }
  ~TestPool() {
    pool.Reset();
    owner.reset();
  }
};

}  // namespace kx_smq_ns::test
