// Enumeration relationships: named sets of (LHS, RHS) pairs of enumeration values, one
// collection per name and process, filled by the configuration loader and read by any module.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/mm_shared_pointer_block.h"

namespace BriskoNS {

class EnumRelationshipCollection {
 public:
  using Pair = std::pair<std::int32_t, std::int32_t>;

  // False, collection unchanged, when the identical pair is present already.
  [[nodiscard]] bool Add(std::int32_t lhs, std::int32_t rhs);
  // Removes all pairs.
  void Clear();
  // The pairs ascending by LHS, then RHS. Sorting happens under the collection's lock and the
  // caller gets a copy, so a reader never sees a sort or an addition half done.
  [[nodiscard]] std::vector<Pair> GetSorted();

 private:
  std::mutex m_lock;
  std::vector<Pair> m_pairs;
  bool m_sorted = false;
};

// One collection per relationship name and process lives in a process-shared instance block;
// the loader fills it through a BriskoUpdater<EnumRelationshipCollection>, whose commit keeps it
// alive until exit. A reader attaches on first use and lets go when it ends.
using EnumRelationshipHolder = kx_core_ns::MMSharedPointerBlock<EnumRelationshipCollection>;

class EnumRelationshipReader {
 public:
  explicit EnumRelationshipReader(const char* name) : m_name(name != nullptr ? name : "") {}
  ~EnumRelationshipReader() { kx_core_ns::ReleaseAndDelete(m_holder); }
  EnumRelationshipReader(const EnumRelationshipReader&) = delete;
  EnumRelationshipReader& operator=(const EnumRelationshipReader&) = delete;

  // Attaches on first use (an unknown name gets an empty collection); null when the block
  // does not open.
  EnumRelationshipCollection* Collection();
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
  EnumRelationshipHolder* m_holder = nullptr;
};

}  // namespace BriskoNS
