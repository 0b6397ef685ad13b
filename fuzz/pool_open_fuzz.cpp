// Opens a pool whose bank 0 holds arbitrary bytes, as a client opens whatever it finds under a
// pool's name: the layout checks must refuse every header that does not describe a bank fitting
// its mapping, and a pool they accept closes again without a read past the mapping. The first
// seed is the bank 0 of a small pool as its owner built it, the others cut or change it.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "messaging/transport/pool/memory_interface.h"
#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_events.h"
#include "messaging/transport/pool/pool_format.h"
#include "messaging/transport/pool/pool_views.h"

namespace {

// Bank 0 is the input; events and semaphores open; no other bank exists.
class InputBank : public kx_smq_ns::detail::MemoryInterface {
 public:
  explicit InputBank(std::vector<uint8_t>& bytes) : m_bytes(bytes) {}
  ~InputBank() override { CloseAll(); }
  int CreateOrOpenMapping(const std::string&, uint64_t, uint32_t slot, bool create,
                          int& sys_error) override {
    // Shorter than a header: a creator that has not sized the object yet, which a client waits
    // for (a second), not a layout to check.
    if (slot != 0 || create || slot >= m_bases.size() ||
        m_bytes.size() < kx_smq_ns::bank::kHeaderSize) {
      sys_error = ENOENT;
      return 0;
    }
    m_bases[0] = m_bytes.data();
    m_sizes[0] = m_bytes.size();
    return 1;
  }
  void ReleaseSlot(uint32_t slot) override {
    if (slot < m_bases.size()) {
      m_bases[slot] = nullptr;
      m_sizes[slot] = 0;
    }
  }
  bool OpenEvent(const std::string&, int&) override { return true; }
  bool OpenSemaphore(const std::string&, int&) override { return true; }

 private:
  std::vector<uint8_t>& m_bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that the sanitizer sees any read past the mapping.
  std::vector<uint8_t> bytes(data, data + size);
  // This process as the pool's creator, so that it keeps no ownership ledger in shared memory,
  // and the bank marked ready, as a client waits a second for one that is not.
  if (bytes.size() >= kx_smq_ns::bank::kHeaderSize) {
    const uint32_t self = static_cast<uint32_t>(::getpid());
    std::memcpy(bytes.data() + kx_smq_ns::bank::kCreatorPid, &self, sizeof self);
    kx_smq_ns::ReadySet(kx_smq_ns::BankHeader(bytes.data()).Ready());
  }
  {
    kx_smq_ns::MMSharedPoolPtr pool(
        new kx_smq_ns::MMSharedPool(std::make_unique<InputBank>(bytes)));
    static_cast<void>(pool->Open("kxfuzz", kx_smq_ns::kMemoryVersion, false));
  }
  return 0;
}
