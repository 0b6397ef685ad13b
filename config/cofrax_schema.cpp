// The declaration, enumeration and relationship sections of the main configuration file, and the
// expansion of declared names that hold an enumeration name in brackets.
#include "config/cofrax_schema.h"

#include <strings.h>
#include <stdexcept>

#include "config/brisko_updater.h"
#include "config/cofrax_log.h"
#include "config/runtime_enum_names.h"
#include "config/value_types.h"

namespace BriskoNS {
namespace {

using kx_xmlhelp_ns::Element;
using kx_xmlhelp_ns::ElementWalker;

// A default-constructed walker is the end position, so reaching the end is tested by comparing
// with one.
bool AtEnd(const ElementWalker& w) { return w == ElementWalker(); }
std::string NameOf(const ElementWalker& w) { return AtEnd(w) ? std::string() : w->Name(); }
std::size_t ChildCount(const ElementWalker& w) {
  return AtEnd(w) ? 0 : w.Node()->Children().size();
}
// Does nothing at the end, where NameOf gives an empty string, so the readers can take several
// steps in a row and a section that stops early just fails the name tests.
void Advance(ElementWalker& w) {
  if (!AtEnd(w)) ++w;
}
// Looks for the key itself, so an attribute that is present but empty still counts.
bool HasAttribute(const Element& e, const char* name) { return e.Attributes().count(name) != 0; }

// Leaves the subtree of the element at depth `depth` (whose subtree the walk is in).
void SkipSubtree(ElementWalker& w, int depth) {
  while (!AtEnd(w) && w.Depth() > depth) ++w;
}

// A limit that is "none" or does not parse is not set on the spec, and the other limit is still
// tried.
void SetLimits(IntTypeSpec& spec, const Element& type) {
  std::int32_t limit = 0;
  const std::string min = type.GetAttribute("min_limit");
  if (min != "none" && IntTypeSpec::ParseText(min, limit)) spec.SetMinLimit(limit);
  const std::string max = type.GetAttribute("max_limit");
  if (max != "none" && IntTypeSpec::ParseText(max, limit)) spec.SetMaxLimit(limit);
}

bool ContainsNoCase(const std::vector<std::string>& list, const std::string& name) {
  for (const std::string& s : list) {
    if (strcasecmp(s.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

}  // namespace

// LoadCofrax may replace this map under the load lock before it loads. An enumeration missing from
// it is unrestricted; one listed with no names stops ExpandPattern at its bracket.
AllowedNamesMap& AllowedEnumNames() {
  static AllowedNamesMap names;
  return names;
}

// Expects the walk on the type element and leaves it after the optional default value. That must
// be the next declaration, or the caller's loop falls out of step.
void ApplyDefaultValue(ElementWalker& walk, const std::string& name,
                       std::vector<LoadedValue>& defaults) {
  Advance(walk);
  if (NameOf(walk) != "default-value") return;
  defaults.push_back(LoadedValue{name, 0, walk->Text()});
  Advance(walk);
}

void ReadValueTypeDeclarations(ElementWalker& walk, ParsedSchema& schema) {
  // The walk goes through nested elements in one sequence, so the children are counted before
  // stepping inside; this count, not the depth, ends the section.
  std::size_t n = ChildCount(walk);
  Advance(walk);
  for (; n > 0 && !AtEnd(walk); --n) {
    const int depth = walk.Depth();
    const std::string name = walk->GetAttribute("dn_spec");
    Advance(walk);
    const std::string text = AtEnd(walk) ? std::string() : walk->Text();
    Advance(walk);
    bool global = false;
    if (NameOf(walk) == "scope") {
      Advance(walk);
      global = NameOf(walk) == "global-scope";
      Advance(walk);
    }
    if (NameOf(walk) == "sources") {
      // Sources with 2 children take 3 steps: two to reach the last child and one to leave it.
      for (std::size_t c = ChildCount(walk); c > 0; --c) Advance(walk);
      Advance(walk);
    }
    // Passes one element without checking its name; the element after it decides the type.
    Advance(walk);
    const std::string type = NameOf(walk);
    if (type != "bool-type" && type != "int-type" && type != "string-type") {
      // A declaration of another type is dropped whole. Walking back up to its own depth puts the
      // loop on the next declaration.
      SkipSubtree(walk, depth);
      continue;
    }
    Declaration d{name, text, global, nullptr};
    if (type == "bool-type") {
      d.spec = std::make_shared<BoolTypeSpec>();
    } else if (type == "int-type") {
      auto spec = std::make_shared<IntTypeSpec>();
      SetLimits(*spec, *walk);
      d.spec = std::move(spec);
    } else {
      d.spec = std::make_shared<StringTypeSpec>();
    }
    schema.declarations.push_back(std::move(d));
    ApplyDefaultValue(walk, name, schema.defaults);
  }
}

// Replaces the first bracket of `candidate` by each name of that enumeration and recurses while
// the rest holds another, keeping `pattern` as the original declared name. With names Red and
// Blue, "Log[Color]Level" gives LogRedLevel and LogBlueLevel, both paired with "Log[Color]Level".
// A name without a complete bracket pair adds nothing.
void ExpandPattern(const std::string& pattern, const std::string& candidate,
                   std::vector<std::pair<std::string, std::string>>& expanded) {
  const auto open = candidate.find('[');
  if (open == std::string::npos) return;
  const auto close = candidate.find(']', open + 1);
  if (close == std::string::npos) return;
  const std::string prefix = candidate.substr(0, open);
  const std::string enumName = candidate.substr(open + 1, close - open - 1);
  const std::string suffix = candidate.substr(close + 1);
  const AllowedNamesMap& allowed = AllowedEnumNames();
  const auto restriction = allowed.find(enumName);
  if (restriction != allowed.end() && restriction->second.empty()) return;
  for (const std::string& entry : RuntimeEnumNamesOf(enumName)) {
    const std::string name = prefix + entry + suffix;
    if (suffix.find('[') != std::string::npos) {
      ExpandPattern(pattern, name, expanded);
    } else if (restriction == allowed.end() || ContainsNoCase(restriction->second, entry)) {
      expanded.emplace_back(name, pattern);
    }
  }
}

// All aliases are added before a pattern is removed, because one pattern can yield several names
// that each refer to it. When deferred, the patterns stay in the store beside their aliases.
void RemovePatternEntries(const std::vector<std::pair<std::string, std::string>>& expanded,
                          DataStore& store, bool deferred) {
  for (const auto& [name, pattern] : expanded) (void)store.AddAlias(pattern, name);
  if (deferred) return;
  for (const auto& [name, pattern] : expanded) (void)store.Remove(pattern);
}

// Needs the enumeration names that ApplySchema registers, so it must run after it. The names are
// listed and expanded in full before the store is changed. A pattern that expands to nothing keeps
// its entry.
void ExpandBracketNames(DataStore& store, bool deferred) {
  std::vector<std::string> patterns;
  if (!store.ListNamesContaining("[", patterns) || patterns.empty()) return;
  std::vector<std::pair<std::string, std::string>> expanded;
  for (const std::string& p : patterns) ExpandPattern(p, p, expanded);
  RemovePatternEntries(expanded, store, deferred);
}

// Only fills `schema`, so an exception thrown here leaves the store as it was.
void ReadEnumTypes(ElementWalker& walk, ParsedSchema& schema) {
  std::size_t n = ChildCount(walk);
  Advance(walk);
  for (; n > 0 && !AtEnd(walk); --n) {
    const std::string typeName = walk->GetAttribute("name");
    std::size_t m = ChildCount(walk);
    Advance(walk);
    // Comes before the name test, so an enumeration without entries is skipped even when it has no
    // name.
    if (m == 0) continue;
    if (typeName.empty()) {
      throw std::invalid_argument("Invalid name passed to BriskoUpdater c-tor()");
    }
    EnumNames names;
    std::int32_t last = -1;
    for (; m > 0 && !AtEnd(walk); --m) {
      if (!HasAttribute(*walk, "auxstr")) throw std::runtime_error("auxStr is required");
      // An entry without a value gets the previous one plus 1, starting at 0: no value, "5", no
      // value gives 0, 5, 6. At INT32_MAX the number repeats instead of overflowing. Text that
      // does not parse keeps this running number and logs a warning.
      std::int32_t value = last == INT32_MAX ? last : last + 1;
      last = value;
      if (HasAttribute(*walk, "value")) {
        const std::string text = walk->GetAttribute("value");
        std::int32_t parsed = 0;
        if (IntTypeSpec::ParseText(text, parsed)) {
          value = last = parsed;
        } else {
          CofraxLog(kx_log::kSeverityWarning, 10000004, kCofraxWarningPrefix,
                    "%scould not convert value for enum type %s enum %s using default "
                    "value of %d",
                    typeName.c_str(), text.c_str(), value);
        }
      }
      names.emplace_back(value, walk->GetAttribute("auxstr"));
      Advance(walk);
    }
    schema.enums.emplace_back(typeName, std::move(names));
  }
}

// Unlike an enumeration, a relationship without a name throws even when it has no entries.
void ReadEnumRelationships(ElementWalker& walk, ParsedSchema& schema) {
  std::size_t n = ChildCount(walk);
  Advance(walk);
  for (; n > 0 && !AtEnd(walk); --n) {
    const std::string name = walk->GetAttribute("name");
    if (name.empty()) throw std::invalid_argument("Invalid name passed to BriskoUpdater c-tor()");
    RelationshipType type{name, {}, false};
    std::size_t m = ChildCount(walk);
    // Taken from the child count, not from the pairs read, so a type whose pairs were all skipped
    // is not treated as empty and does not clear its collection.
    type.noEntries = m == 0;
    Advance(walk);
    for (; m > 0 && !AtEnd(walk); --m) {
      std::int32_t lhs = 0;
      std::int32_t rhs = 0;
      const std::string lhsText = walk->GetAttribute("lhs");
      const std::string rhsText = walk->GetAttribute("rhs");
      // The right side is parsed only when the left one succeeded, so a bad pair logs one warning
      // and is left out while the others are still read.
      if (!IntTypeSpec::ParseText(lhsText, lhs)) {
        CofraxLog(kx_log::kSeverityWarning, 10000005, kCofraxWarningPrefix,
                  "%sskipping erel - could not convert value for enum relationship type "
                  "%s LHS %s",
                  name.c_str(), lhsText.c_str());
      } else if (!IntTypeSpec::ParseText(rhsText, rhs)) {
        CofraxLog(kx_log::kSeverityWarning, 10000006, kCofraxWarningPrefix,
                  "%sskipping erel - could not convert value for enum relationship type "
                  "%s RHS %s",
                  name.c_str(), rhsText.c_str());
      } else {
        type.pairs.emplace_back(lhs, rhs);
      }
      Advance(walk);
    }
    schema.relationships.push_back(std::move(type));
  }
}

// Declarations enter the store on the first load only; a reload applies just the enumerations and
// relationships from here, and LoadCofraxFiles swaps the values in afterwards.
void ApplySchema(const ParsedSchema& schema, DataStore& store, bool firstLoad) {
  if (firstLoad) {
    for (const Declaration& d : schema.declarations) {
      (void)store.AddEntry(d.name, d.text, d.global, d.spec);
    }
  }
  for (const auto& [name, names] : schema.enums) SetRuntimeEnumNames(name, names);
  for (const RelationshipType& type : schema.relationships) {
    BriskoUpdater<EnumRelationshipCollection> updater(type.name);
    EnumRelationshipCollection* collection = updater.Collection();
    if (collection == nullptr) continue;
    // A relationship declared without entries empties its collection, which is how a reload can
    // take away pairs set earlier.
    if (type.noEntries) collection->Clear();
    for (const auto& [lhs, rhs] : type.pairs) (void)collection->Add(lhs, rhs);
  }
}

}  // namespace BriskoNS
