// Loading the configuration store from its files: once per process on first use, again on a reload,
// with the switch into and out of deferred writing.
#include "config/cofrax_load.h"

#include <atomic>

#include "config/cofrax_files.h"
#include "config/xml_help.h"
#include "core/sys/critical_section_lock.h"

namespace BriskoNS {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_xmlhelp_ns::ElementWalker;

std::atomic<bool> g_loaded{false};
std::atomic<bool> g_filled{false};  // a load succeeded once: the store holds file values

kx_coreutils_ns::KXCriticalSection& LoadLock() {
  static kx_coreutils_ns::KXCriticalSection lock(3000);
  return lock;
}

bool MissingSection(const std::string& path) {
  LogLoadFailure(path, "a configuration section is missing");
  return false;
}

}  // namespace

bool IsCofraxLoaded() { return g_loaded.load(std::memory_order_acquire); }
bool IsCofraxFilled() { return g_filled.load(std::memory_order_acquire); }

bool EnsureCofraxLoaded(bool deferred) {
  static const AllowedNamesMap empty;
  return LoadCofrax(empty, deferred);
}

bool LoadCofrax(const AllowedNamesMap& allowedNames, bool deferred) {
  if (g_loaded.load(std::memory_order_acquire)) return true;
  CriticalSectionLock hold(LoadLock(), true);
  GetCofraxFiles().SetDeferred(deferred, false);
  if (!g_loaded.load(std::memory_order_acquire)) {
    if (&allowedNames != &AllowedEnumNames()) AllowedEnumNames() = allowedNames;
    DataStore* store = GetDataStore();
    if (store != nullptr && store->IsEmpty()) {
      if (!ReloadCofrax()) LogUnloadedSettings();
    } else if (store != nullptr) {
      g_filled.store(true, std::memory_order_release);
      g_loaded.store(true, std::memory_order_release);
    }
  }
  return g_loaded.load(std::memory_order_acquire);
}

bool ReloadCofrax() {
  CriticalSectionLock hold(LoadLock(), true);
  g_loaded.store(false, std::memory_order_release);
  const bool loaded = LocateCofraxFiles() && LoadCofraxFiles();
  if (loaded) g_filled.store(true, std::memory_order_release);
  g_loaded.store(loaded, std::memory_order_release);
  return loaded;
}

bool LoadCofraxFiles() {
  DataStore* store = GetDataStore();
  if (store == nullptr) return false;
  const bool first = store->IsEmpty();
  const std::string path = CofraxMainPath();
  auto helper = kx_xmlhelp_ns::XMLHelp::Create("xerces-c");
  kx_xmlhelp_ns::ElementTree tree;
  if (!helper || !LoadXmlDocument(*helper, path, tree)) return false;

  // Parse everything first: nothing changes unless every section is there.
  const ElementWalker end;
  const ElementWalker config = FindFirstElement(ElementWalker(tree), "brisko-config");
  if (config == end) return MissingSection(path);
  ElementWalker walk = ElementWalker::Subtree(config);
  ++walk;
  if (!(walk == end)) ++walk;
  if (walk == end) return MissingSection(path);
  ParsedSchema schema;
  ReadValueTypeDeclarations(walk, schema);
  if (walk == end) return MissingSection(path);
  ReadEnumTypes(walk, schema);
  if (walk == end) return MissingSection(path);
  ReadEnumRelationships(walk, schema);
  if (walk == end) return MissingSection(path);
  std::vector<LoadedValue> values;
  (void)ReadConfigValues(walk, end, values);

  ApplySchema(schema, *store, first);
  if (first) {
    (void)store->ReplaceLoaded(schema.defaults, false);
    ExpandBracketNames(*store, GetCofraxFiles().IsDeferred());
  } else {
    values.insert(values.begin(), schema.defaults.begin(), schema.defaults.end());
  }
  const bool result = LoadLocalSettings(values);
  // On a reload the old file and run-time values give way to the new ones in one step, so
  // readers never see the defaults in between.
  (void)store->ReplaceLoaded(values, !first);
  return result;
}

}  // namespace BriskoNS
