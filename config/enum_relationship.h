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

namespace BriskoNS {

class EnumRelationshipCollection {
public:
    using Pair = std::pair<std::int32_t, std::int32_t>;

    // False, collection unchanged, when the identical pair is present already.
    bool Add(std::int32_t lhs, std::int32_t rhs);
    // Removes all pairs.
    void Clear();
    // The pairs ascending by LHS, then RHS. Sorting happens under the collection's lock and the
    // caller gets a copy, so a reader never sees a sort or an addition half done.
    std::vector<Pair> GetSorted();

private:
    std::mutex lock_;
    std::vector<Pair> pairs_;
    bool sorted_ = false;
};

// Attaches to the process-wide collection of that name, creating an empty one when no holder
// is attached; the collection is destroyed when the last holder lets go. Stand-in for the
// process-shared instance block: all modules of the process link this one library.
std::shared_ptr<EnumRelationshipCollection> AttachEnumRelationship(std::string_view name);

// Keeps a filled collection alive until exit under its name. Returns false and keeps the
// registered one when a collection of that name is registered already.
bool CommitEnumRelationship(std::string_view name,
                            std::shared_ptr<EnumRelationshipCollection> collection);

class EnumRelationshipReader {
public:
    explicit EnumRelationshipReader(const char* name) : name_(name != nullptr ? name : "") {}
    EnumRelationshipReader(const EnumRelationshipReader&) = delete;
    EnumRelationshipReader& operator=(const EnumRelationshipReader&) = delete;

    // Attaches on first use; never null.
    EnumRelationshipCollection* Collection();
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    std::shared_ptr<EnumRelationshipCollection> holder_;
};

}  // namespace BriskoNS
