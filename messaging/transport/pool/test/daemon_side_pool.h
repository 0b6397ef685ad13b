// Test helper: a pool made as the daemon makes it, the process connected to it through the pool
// manager, and the daemon's queues that a test reads as the daemon would.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/test/pool_fixture.h"

namespace kx_smq_ns::test {

struct DaemonSidePool {
  explicit DaemonSidePool(const char* tag) : p(tag, Params(64, 1024, 256, 4096, 1, true)) {}

  // Connects the pool manager to this pool.
  bool Connect() { return p.pool && kxm::ipc::cPoolManager::Instance()->Connect(p.name, false); }
  // Creates a daemon queue of that name, open for writers with the capacity.
  QueueReader& AddQueue(const std::string& name, uint32_t capacity = 0xFFFFFFFF) {
    auto& reader = queues[name];
    reader = std::make_unique<QueueReader>();
    QueueKey key;
    key.m_name = name;
    EXPECT_TRUE(reader->CreateQueue(p.pool, key)) << name;
    reader->OpenForWriters(capacity);
    return *reader;
  }

  TestPool p;
  std::map<std::string, std::unique_ptr<QueueReader>> queues;
};

}  // namespace kx_smq_ns::test
