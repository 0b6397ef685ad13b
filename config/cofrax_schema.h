// The declaration, enumeration and relationship sections of the main configuration file, and
// the expansion of declared names that hold an enumeration name in brackets.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/data_store.h"
#include "config/enum_relationship.h"
#include "config/runtime_enum_names.h"
#include "config/xml_help.h"

namespace BriskoNS {

using AllowedNamesMap = std::map<std::string, std::vector<std::string>>;

// The process-wide map restricting bracket expansion: enumeration name to allowed entry names.
AllowedNamesMap& AllowedEnumNames();

// What the schema sections of the main file hold. A load parses the whole file first and
// changes nothing unless every section is present.
struct Declaration {
  std::string name;
  std::string text;
  bool global = false;
  DataStore::SpecPtr spec;
};
struct RelationshipType {
  std::string name;
  std::vector<EnumRelationshipCollection::Pair> pairs;
  bool noEntries = false;  // written without entries: its collection is emptied
};
struct ParsedSchema {
  std::vector<Declaration> declarations;
  std::vector<LoadedValue> defaults;                     // level 0, in file order
  std::vector<std::pair<std::string, EnumNames>> enums;  // types with entries only
  std::vector<RelationshipType> relationships;
};

// Reads the declarations from the container at `walk` and leaves the walk on the element after
// them. A declaration whose type element is unknown is passed over whole.
void ReadValueTypeDeclarations(kx_xmlhelp_ns::ElementWalker& walk, ParsedSchema& schema);
// Reads an optional default-value element after the type element.
void ApplyDefaultValue(kx_xmlhelp_ns::ElementWalker& walk, const std::string& name,
                       std::vector<LoadedValue>& defaults);
// Enumeration types; the walk is left on the relationship container. A missing "auxstr"
// throws std::runtime_error "auxStr is required"; an empty type name std::invalid_argument.
void ReadEnumTypes(kx_xmlhelp_ns::ElementWalker& walk, ParsedSchema& schema);
// Relationship types; the walk is left after the section.
void ReadEnumRelationships(kx_xmlhelp_ns::ElementWalker& walk, ParsedSchema& schema);

// Registers the declarations (first load only), then fills the run-time enumerations and the
// relationship collections.
void ApplySchema(const ParsedSchema& schema, DataStore& store, bool firstLoad);

// Expands every declared name holding "[Enum]" into one key per entry of that enumeration.
// While writing is deferred the patterns stay in the store beside their expansions.
void ExpandBracketNames(DataStore& store, bool deferred);
void ExpandPattern(const std::string& pattern, const std::string& candidate,
                   std::vector<std::pair<std::string, std::string>>& expanded);
void RemovePatternEntries(const std::vector<std::pair<std::string, std::string>>& expanded,
                          DataStore& store, bool deferred);

}  // namespace BriskoNS
