#include "config/enum_relationship.h"

#include <algorithm>

#include "config/brisko_updater.h"

namespace BriskoNS {

bool EnumRelationshipCollection::Add(std::int32_t lhs, std::int32_t rhs) {
  std::lock_guard<std::mutex> hold(lock_);
  const Pair p{lhs, rhs};
  if (std::find(pairs_.begin(), pairs_.end(), p) != pairs_.end()) return false;
  pairs_.push_back(p);
  sorted_ = false;
  return true;
}

void EnumRelationshipCollection::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  pairs_.clear();
}

std::vector<EnumRelationshipCollection::Pair> EnumRelationshipCollection::GetSorted() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!sorted_) {
    std::sort(pairs_.begin(), pairs_.end());
    sorted_ = true;
  }
  return pairs_;
}

EnumRelationshipCollection* EnumRelationshipReader::Collection() {
  if (holder_ == nullptr) holder_ = NewCollectionHolder<EnumRelationshipCollection>(name_.c_str());
  return holder_->Instance();
}

}  // namespace BriskoNS
