// Creating a pool's bank 0 after clearing what an earlier pool of the same name left behind.
#include "messaging/transport/pool/pool_owner.h"

#include <signal.h>

#include <cerrno>

#include "messaging/transport/pool/ownership_ledger.h"
#include "messaging/transport/pool/shared_atomic.h"

namespace kx_smq_ns {
namespace {

// True when pool `name` exists and its creator no longer runs.
bool IsStale(const std::string& name) {
  kx_platform_ns::SharedMemory probe;
  int err = 0;
  if (probe.Open(ObjectName(name), 0, false, err) != kx_platform_ns::ShmOpen::Opened) return false;
  if (probe.CurrentSize() < bank::kHeaderSize || !probe.Map(err)) return false;
  const uint32_t pid = BankHeader(static_cast<uint8_t*>(probe.Address())).CreatorPid().Acquire();
  return pid != 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool Absent(const std::string& name) {
  kx_platform_ns::SharedMemory probe;
  int err = 0;
  return probe.Open(ObjectName(name), 0, false, err) == kx_platform_ns::ShmOpen::Failed &&
         err == ENOENT;
}

}  // namespace

std::unique_ptr<SMQPoolOwner> SMQPoolOwner::Create(const std::string& name,
                                                   const BankParams& params, SMQStatus& status) {
  status = SMQStatus{};
  if (params.max_banks < 1 || params.max_banks > 255) {
    status.result = SMQ_BANK_COUNT_RANGE;
    return nullptr;
  }
  std::unique_ptr<SMQPoolOwner> owner(new SMQPoolOwner());
  owner->m_name = name;
  owner->m_max_banks = params.max_banks;
  if (!owner->m_memory.Initialise(1, status.sys_error)) {
    status.result = SMQ_MEMORY_INTERFACE;
    return nullptr;
  }
  if (!RemoveIfStale(name) && Absent(name)) {
    // Banks that outlived their bank 0 belong to an earlier pool: a new one must not find them.
    for (uint32_t n = 1; n < 255; ++n)
      kx_platform_ns::SharedMemory::Unlink(ObjectName(BankName(name, n)));
    OwnershipLedger::RemoveAll(name);
  }
  const BankResult made =
      CreateOrAttachBank(owner->m_memory, name, 0, params, BankHeader(), BankMode::kCreateOrAttach);
  status = made.status;
  if (status.Ok() && !made.created) {
    // Someone else's live pool: leave it alone.
    owner->Bank0().AttachCount().Sub(1);
    owner->m_memory.CloseAll();
    owner->m_max_banks = 0;
    status = SMQStatus{SMQ_MAP_FAILED, EEXIST};
  }
  if (!status.Ok()) {
    owner->m_max_banks = 0;
    return nullptr;
  }
  return owner;
}

SMQPoolOwner::~SMQPoolOwner() {
  m_memory.CloseAll();
  if (m_max_banks) Unlink(m_name, m_max_banks);
}

bool SMQPoolOwner::RemoveIfStale(const std::string& name) {
  if (!IsStale(name)) return false;
  Unlink(name, 255);
  return true;
}

void SMQPoolOwner::Unlink(const std::string& name, uint32_t max_banks) {
  for (uint32_t n = 0; n < max_banks; ++n)
    kx_platform_ns::SharedMemory::Unlink(ObjectName(BankName(name, n)));
  // The clients' ledgers go with the pool.
  OwnershipLedger::RemoveAll(name);
}

}  // namespace kx_smq_ns
