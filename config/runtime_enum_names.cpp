// The named run-time enumerations as the configuration loader and the exchange-identifier table use
// them: whole lists of names in, names and members out.
#include "config/runtime_enum_names.h"

#include <strings.h>
#include <stdexcept>

#include "config/aenum_types.h"
#include "config/brisko_enum_collection.h"

namespace BriskoNS {

void SetRuntimeEnumNames(const std::string& enumName, const EnumNames& names) {
  BriskoUpdater<> updater(enumName);
  RuntimeBriskoEnumCollection* collection = updater.Collection();
  if (collection == nullptr) return;
  for (const auto& [value, name] : names) (void)collection->SetName(value, name);
}

std::vector<std::string> RuntimeEnumNamesOf(const std::string& enumName) {
  std::vector<std::string> names;
  BriskoUpdater<> updater(enumName);
  RuntimeBriskoEnumCollection* collection = updater.Collection();
  if (collection == nullptr) return names;
  auto access = collection->SortedEntries();
  for (const Entry& e : access.Entries()) names.emplace_back(access.EntryName(e));
  return names;
}

EnumNames ExchangeMembers() {
  using kx_core_ns::AEnum_ExchIds;
  EnumNames members;
  const std::size_t count = AEnum_ExchIds::Count();
  try {
    for (std::size_t p = 0; p < count; ++p) {
      members.emplace_back(AEnum_ExchIds::ValueAt(p), AEnum_ExchIds::NameAt(p));
    }
  } catch (const std::out_of_range&) {
    // The collection changed under the walk; the members so far are consistent.
  }
  return members;
}

std::int32_t ExchangeIdByName(const std::string& name) {
  std::int32_t value = -1;
  if (!kx_core_ns::AEnum_ExchIds::ValueByName(name.c_str(), value, &strcasecmp)) return -1;
  return value;
}

}  // namespace BriskoNS
