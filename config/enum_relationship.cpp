// Enumeration relationships: named sets of (LHS, RHS) pairs of enumeration values, one collection
// per name and process, filled by the configuration loader and read by any module.
#include "config/enum_relationship.h"

#include <algorithm>

#include "config/brisko_updater.h"

namespace BriskoNS {

bool EnumRelationshipCollection::Add(std::int32_t lhs, std::int32_t rhs) {
  std::lock_guard<std::mutex> hold(m_lock);
  const Pair p{lhs, rhs};
  if (std::find(m_pairs.begin(), m_pairs.end(), p) != m_pairs.end()) return false;
  m_pairs.push_back(p);
  m_sorted = false;
  return true;
}

void EnumRelationshipCollection::Clear() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_pairs.clear();
}

std::vector<EnumRelationshipCollection::Pair> EnumRelationshipCollection::GetSorted() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_sorted) {
    std::sort(m_pairs.begin(), m_pairs.end());
    m_sorted = true;
  }
  return m_pairs;
}

EnumRelationshipCollection* EnumRelationshipReader::Collection() {
  if (m_holder == nullptr)
    m_holder = NewCollectionHolder<EnumRelationshipCollection>(m_name.c_str());
  return m_holder->Instance();
}

}  // namespace BriskoNS
