// The pool view: opening, global allocators, critical records and teardown.
#include "messaging/transport/pool/kxm_pool.h"

#include "messaging/transport/pool/smq_result.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "messaging/transport/sys/kxm_system.h"

namespace kxm::ipc {

// Binds one pool pointer to a row of request allocators in which index i matches entry i of
// kGlobalRequestTypes. The constructor only builds the allocators. Open then connects the pool,
// opens them in kGlobalOpenOrder and checks through ReserveCriticalBuffers that the reserved types
// can obtain a record. When the pool or a reservation fails, m_pool is left empty.
cKXMPool::cKXMPool() {
  for (size_t i = 0; i < kAllocatorCount; ++i) {
    const auto& info = kx_smq_ns::kGlobalRequestTypes[i];
    m_allocators[i] = std::make_unique<RequestAllocator>(info.type, info.recordSize);
  }
}

cKXMPool::~cKXMPool() {
  for (uint32_t type : kx_smq_ns::kGlobalOpenOrder)
    if (RequestAllocator* a = Allocator(type)) a->Drain();
  m_pool.Reset();
  // The index is unsigned, so it is tested before it is decremented: three allocators are closed
  // as 2, 1, 0.
  for (size_t i = kAllocatorCount; i-- > 0;) m_allocators[i]->Close();
}

RequestAllocator* cKXMPool::Allocator(uint32_t requestType) {
  for (size_t i = 0; i < kAllocatorCount; ++i)
    if (kx_smq_ns::kGlobalRequestTypes[i].type == requestType) return m_allocators[i].get();
  return nullptr;
}

bool cKXMPool::Open(const std::string& name, bool allowExpand) {
  kx_smq_ns::OpenedPool opened = kx_smq_ns::MMSharedPool::OpenPool(name, allowExpand);
  m_pool = std::move(opened.pool);
  if (!m_pool) {
    const int result = opened.status.result, osError = opened.status.sys_error;
    std::string osText;
    kxm::sys::GetSystemErrorText(osError, osText);
    KXM_LOG(0, 10118617,
            "Unable to connect to IPC pool named %s; errCode=%d, errStr=%s; osErrCode=%d, "
            "osErrStr=%s",
            name.c_str(), result, kx_smq_ns::SMQResultText(result), osError, osText.c_str());
    return false;
  }
  // Types in kGlobalOpenOrder must also be in kGlobalRequestTypes, since Allocator returns null
  // for others. The result is dropped, so a failed open does not by itself fail this method.
  for (uint32_t type : kx_smq_ns::kGlobalOpenOrder) (void)Allocator(type)->Open(m_pool);
  if (!ReserveCriticalBuffers()) {
    m_pool.Reset();
    return false;
  }
  return true;
}

bool cKXMPool::ReserveCriticalBuffers() {
  // One failure does not end the loop: the remaining reserved types are still tried, and the
  // result is false at the end.
  bool all = true;
  for (const auto& info : kx_smq_ns::kGlobalRequestTypes) {
    if (!info.reserved) continue;
    RequestAllocator* a = Allocator(info.type);
    kx_smq_ns::sIPCMessagePtr record;
    if (a->TakeOrCarve(record, 1000))
      a->Recycle(record);
    else
      all = false;
  }
  if (!all) KXM_LOG(0, 10118618, "Failed to reserve all critical buffers for KXMPool");
  return all;
}

const char* KXMSubMgrQueueName() { return "KXMSubMgr"; }
const char* PGMOutMgrQueueName() { return "PGMOutMgr"; }
const char* StatsQueueName() { return "StatsQueue"; }
const char* ProxyQueueName() { return "ProxyQueue"; }
const char* LowPriorWorkQueueName() { return "LowPriorWork"; }

}  // namespace kxm::ipc
