// The creator's side of a pool: builds bank 0 of a new pool (the daemon does this; tests share
// it) and removes the pool's shared-memory objects when it closes.
#pragma once

#include <memory>
#include <string>

#include "messaging/transport/pool/memory_interface.h"
#include "messaging/transport/pool/pool_bank.h"
#include "messaging/transport/pool/pool_views.h"
#include "messaging/transport/pool/smq_result.h"

namespace kx_smq_ns {

class SMQPoolOwner {
 public:
  // Builds bank 0 of pool `name` with the given contents and maximum bank count (1 to 255).
  // A leftover pool of the same name whose creator no longer runs is removed first, and so are
  // banks left without their bank 0; a pool whose creator still runs is refused. Returns nullptr
  // with the SMQ code and system error in `status`.
  [[nodiscard]] static std::unique_ptr<SMQPoolOwner> Create(const std::string& name,
                                                            const BankParams& params,
                                                            SMQStatus& status);
  // Unlinks every bank of the pool.
  ~SMQPoolOwner();

  BankHeader Bank0() const { return BankHeader(m_memory.Base(0)); }
  const std::string& Name() const { return m_name; }
  // Removes the objects of pool `name` (banks 0 to max - 1).
  static void Unlink(const std::string& name, uint32_t max_banks);
  // Removes pool `name` with all its banks when its creator no longer runs; true when removed.
  // A pool whose bank 0 names no creator yet (being built) is left alone.
  static bool RemoveIfStale(const std::string& name);

 private:
  SMQPoolOwner() = default;
  MMFBasedPool m_memory;
  std::string m_name;
  uint32_t m_max_banks = 0;
};

}  // namespace kx_smq_ns
