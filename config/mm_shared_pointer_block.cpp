// MMSharedPointerBlock: one instance of a type per process, found by name, shared by every user in
// the process.
#include "config/mm_shared_pointer_block.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <typeindex>

namespace kx_core_ns {
namespace mmspb_detail {

struct SharedBlock {
  explicit SharedBlock(const std::type_info& t) : type(t) {}
  std::mutex lock;  // serialises attach and release with the creation of the instance
  // Changed under the lock; read without it.
  std::atomic<int32_t> count{0};
  std::atomic<void*> address{nullptr};
  std::type_index type;
  int32_t handles = 0;  // open holders; guarded by the registry lock
  std::map<std::string, SharedBlock*>::iterator self;
};

namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, SharedBlock*> blocks;
};

// Never destroyed: holders kept in statics of other units close their blocks at exit.
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

SharedBlock* OpenBlock(const std::string& mappingName, const std::type_info& type) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.blocks.find(mappingName);
  if (it == r.blocks.end()) {
    auto* block = new SharedBlock(type);
    it = r.blocks.emplace(mappingName, block).first;
    block->self = it;
  } else if (it->second->type != std::type_index(type)) {
    return nullptr;
  }
  ++it->second->handles;
  return it->second;
}

void CloseBlock(SharedBlock* block) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (--block->handles > 0) return;
  r.blocks.erase(block->self);
  delete block;
}

void AddRef(SharedBlock* block, CreateFn create) {
  std::lock_guard<std::mutex> guard(block->lock);
  if (block->count.load(std::memory_order_relaxed) == 0) {
    // A failed creation leaves the block as it was, so a later user retries.
    block->address.store(create(), std::memory_order_release);
  }
  block->count.fetch_add(1, std::memory_order_release);
}

void Release(SharedBlock* block, DestroyFn destroy) {
  void* doomed = nullptr;
  {
    std::lock_guard<std::mutex> guard(block->lock);
    int32_t count = block->count.load(std::memory_order_relaxed);
    if (count <= 0) return;
    block->count.store(count - 1, std::memory_order_release);
    if (count == 1) doomed = block->address.exchange(nullptr, std::memory_order_acq_rel);
  }
  // Destroyed outside the lock: the instance's destructor may release blocks of its own.
  if (doomed != nullptr) destroy(doomed);
}

void* Instance(const SharedBlock* block) { return block->address.load(std::memory_order_acquire); }

int32_t ReferenceCount(const SharedBlock* block) {
  return block->count.load(std::memory_order_acquire);
}

}  // namespace mmspb_detail

const std::string& GetMMSPBPrefix() {
  static const std::string prefix = "KX_MMSPB" + std::to_string(::getpid()) + "_";
  return prefix;
}

}  // namespace kx_core_ns
