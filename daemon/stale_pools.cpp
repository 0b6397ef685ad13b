// Finding and removing the pools of daemons that were killed.
#include "daemon/stale_pools.h"

#include <algorithm>
#include <filesystem>

#include "messaging/transport/pool/pool_format.h"
#include "messaging/transport/pool/pool_owner.h"
#include "platform/shared_memory.h"

namespace kxmd {
namespace {

bool Digits(const std::string& text, size_t from, size_t to) {
  return from < to && to <= text.size() &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                     text.begin() + static_cast<std::ptrdiff_t>(to),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// "<prefix>_<digits>_<digits>": a pool name this daemon's prefix gives.
bool OwnPoolName(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size() + 1, prefix + "_") != 0) return false;
  const size_t first = prefix.size() + 1;
  const size_t second = name.find('_', first);
  return second != std::string::npos && Digits(name, first, second) &&
         Digits(name, second + 1, name.size());
}

}  // namespace

std::vector<std::string> RemoveStalePools(const std::string& prefix, const std::string& directory) {
  const std::string objectPrefix = kx_smq_ns::ObjectName("").substr(1);  // without the '/'
  std::vector<std::string> pools, banks;
  std::error_code error;
  // Iterated with error codes: an object removed meanwhile must not end the start with a throw.
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::string file = it->path().filename().string();
    if (file.compare(0, objectPrefix.size(), objectPrefix) != 0) continue;
    const std::string name = file.substr(objectPrefix.size());
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
      if (OwnPoolName(name, prefix)) pools.push_back(name);
    } else if (OwnPoolName(name.substr(0, dot), prefix) && Digits(name, dot + 1, name.size())) {
      banks.push_back(name);
    }
  }
  std::vector<std::string> removed;
  for (const std::string& pool : pools)
    if (kx_smq_ns::SMQPoolOwner::RemoveIfStale(pool)) removed.push_back(pool);
  // A bank outlives its bank 0 when a removal was cut short: nothing can open it any more.
  for (const std::string& bank : banks) {
    const std::string pool = bank.substr(0, bank.find('.'));
    if (std::find(pools.begin(), pools.end(), pool) == pools.end())
      kx_platform_ns::SharedMemory::Unlink(kx_smq_ns::ObjectName(bank));
  }
  return removed;
}

}  // namespace kxmd
