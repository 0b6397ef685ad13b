#include "config/enum_relationship.h"

#include <algorithm>
#include <map>

namespace BriskoNS {
namespace {

struct RelationshipTables {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<EnumRelationshipCollection>, std::less<>> attached;
    std::map<std::string, std::shared_ptr<EnumRelationshipCollection>, std::less<>> committed;
};

RelationshipTables& Tables() {
    static RelationshipTables tables;
    return tables;
}

}  // namespace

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

std::shared_ptr<EnumRelationshipCollection> AttachEnumRelationship(std::string_view name) {
    RelationshipTables& t = Tables();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.attached.find(name);
    if (it != t.attached.end()) {
        if (auto live = it->second.lock()) return live;
    }
    auto fresh = std::make_shared<EnumRelationshipCollection>();
    if (it != t.attached.end()) {
        it->second = fresh;
    } else {
        t.attached.emplace(std::string(name), fresh);
    }
    return fresh;
}

bool CommitEnumRelationship(std::string_view name,
                            std::shared_ptr<EnumRelationshipCollection> collection) {
    RelationshipTables& t = Tables();
    std::lock_guard<std::mutex> hold(t.lock);
    return t.committed.emplace(std::string(name), std::move(collection)).second;
}

EnumRelationshipCollection* EnumRelationshipReader::Collection() {
    if (!holder_) holder_ = AttachEnumRelationship(name_);
    return holder_.get();
}

}  // namespace BriskoNS
