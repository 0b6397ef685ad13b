// Building a pool bank in its mapping, or attaching to one that exists and checking its layout.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/transport/pool/memory_interface.h"
#include "messaging/transport/pool/pool_views.h"
#include "messaging/transport/pool/smq_result.h"

namespace kx_smq_ns {

// Parameters of a bank to build: queue count q, extra stack entries e, buffer count m, data size
// r, exact-size flag x, and the pool's maximum bank count.
struct BankParams {
  uint32_t queues = 0, extra_entries = 0, buffers = 0, data_size = 0;
  bool exact = false;
  uint32_t max_banks = 1;
};

// Where a bank's regions lie, as checked once when the bank was built or attached.
struct BankLayout {
  uint32_t total = 0, entry_offset = 0, entry_count = 0, buffer_offset = 0, buffer_count = 0;
  uint32_t stride = 0, data_size = 0, slot_offset = 0, record_offset = 0, queues = 0;
};

// The bank-count word of bank 0: maximum bank count, expansion state, last used bank index.
struct BankCount {
  uint64_t word;
  uint16_t Max() const { return static_cast<uint16_t>(word); }
  uint16_t Expansion() const { return static_cast<uint16_t>(word >> 16); }
  uint16_t Last() const { return static_cast<uint16_t>(word >> 32); }
  uint64_t WithMax(uint16_t v) const { return (word & ~uint64_t{0xFFFF}) | v; }
  uint64_t WithLast(uint16_t v) const {
    return (word & ~(uint64_t{0xFFFF} << 32)) | (uint64_t{v} << 32);
  }
};

enum class BankMode { kAttach, kCreateOrAttach };

// What CreateOrAttachBank did: the result, whether it built the bank, and the checked layout.
struct BankResult {
  SMQStatus status;
  bool created = false;
  BankLayout layout;
};

// Builds bank n in slot n of `mi` when it is absent and `mode` allows it, or attaches to it.
// `bank0` is the header of bank 0 for n >= 1 (its lists receive the new bank's objects).
[[nodiscard]] BankResult CreateOrAttachBank(detail::MemoryInterface& mi,
                                            const std::string& pool_name, uint32_t n,
                                            const BankParams& params, BankHeader bank0,
                                            BankMode mode);

// Opens an existing bank mapping into `slot`, waits until it has a size and is ready, and checks
// its version.
[[nodiscard]] SMQStatus OpenReadyBank(detail::MemoryInterface& mi, const std::string& name,
                                      uint32_t slot);

}  // namespace kx_smq_ns
