// The configuration facade: typed reads of settings by distinguished name with their source, run-
// time changes (optionally persisted into the configuration files) and reloads.
#include "config/cofrax_api.h"

#include "config/cofrax_files.h"
#include "config/cofrax_load.h"
#include "config/cofrax_log.h"
#include "config/exchange_ids.h"
#include "core/hooks/core_hooks.h"
#include "core/hooks/setting_seam.h"
#include "core/host/kx_version.h"
#include "core/sys/critical_section_lock.h"

namespace BriskoNS {
namespace {

// Levels are the store's own numbering, 0 to 2, and not the API source codes. Both log functions
// below pass levels; the source code 3 for file would come out as "unknown" here.
const char* LevelWord(std::int32_t level) {
  switch (level) {
    case 0:
      return "default";
    case 1:
      return "file";
    case 2:
      return "runtime";
    default:
      return "unknown";
  }
}

// A value of another kind than the policy's ends here. ReadSetting catches exactly this exception
// type and turns it into false; another type would escape through the getters to the caller.
[[noreturn]] void RefuseKind() {
  throw std::invalid_argument("Invalid argument passed to policy class");
}

// Renders a value for the log with the setting's own spec. The text stays empty when the store
// does not know the name or hands out no spec, so a missing text does not turn a successful read
// or change into a failure.
std::string ValueText(DataStore& store, const std::string& name, const TypedValue& value) {
  std::string specText;
  bool global = false;
  DataStore::SpecPtr spec;
  std::string text;
  if (store.GetInfo(name, specText, global, spec) && spec) (void)spec->ToText(value, text);
  return text;
}

void LogCofraxGot(const char* name, std::int32_t level, const std::string& text) {
  kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10000032, "%sgot %s from %s as \"%s\"",
                           kCofraxInfoPrefix, name, LevelWord(level), text.c_str());
}

void LogCofraxSet(const char* name, std::int32_t level, const std::string& text) {
  kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10000031, "%sset %s at %s to\"%s\"",
                           kCofraxInfoPrefix, name, LevelWord(level), text.c_str());
}

// A read of a loaded store, steps 2 to 8 of every getter.
template <typename Policy, typename T>
bool ReadSetting(const char* name, T& out, std::int32_t wantedSource, std::int32_t* scope,
                 std::int32_t* source) {
  // No load is started here: the public getters load first, while the lock hooks and ReadIntLoaded
  // come straight in. Without a store or a name the read just fails.
  DataStore* store = GetDataStore();
  if (store == nullptr || name == nullptr) return false;
  // The wanted source picks the lookup. kSourceFile (3) becomes level 1 and that level alone is
  // asked; kSourceBest (1) becomes -1, and GetBest then reports the level it found through the
  // same variable. If that is 2, the caller's source receives kSourceRuntime (2).
  std::int32_t level = FromApiSource(wantedSource);
  TypedValue value;
  bool first = false;
  const bool found = level != -1 ? store->GetAt(name, level, value, first)
                                 : store->GetBest(name, value, level, first);
  if (!found) return false;
  if (scope != nullptr || first) {
    std::string specText;
    bool global = false;
    DataStore::SpecPtr spec;
    if (!store->GetInfo(name, specText, global, spec)) return false;
    if (scope != nullptr) *scope = global ? 1 : 0;
  }
  // The conversion runs before out is assigned, so a value of the wrong kind leaves the caller's
  // value as it was.
  try {
    out = Policy::FromVariant(value);
  } catch (const std::invalid_argument&) {
    return false;
  }
  if (source != nullptr) *source = ToApiSource(level);
  if (first) LogCofraxGot(name, level, ValueText(*store, name, value));
  return true;
}

// The lock settings are read without a load: a load takes locks itself.
bool HookReadBool(const char* key, bool defaultValue) {
  // The result of ReadSetting can be dropped: after a failed read, value still holds the default
  // it started with.
  bool value = defaultValue;
  if (IsCofraxFilled()) ReadSetting<BoolPolicy>(key, value, kSourceBest, nullptr, nullptr);
  return value;
}

std::int32_t HookReadInt(const char* key, std::int32_t defaultValue) {
  std::int32_t value = defaultValue;
  if (IsCofraxFilled()) ReadSetting<IntPolicy>(key, value, kSourceBest, nullptr, nullptr);
  return value;
}

// Every other setting of the lower layers is read and changed through the facade, which loads
// the store on first use, so a fresh process starts from its configuration.
bool HookReadString(const char* key, std::string& out) {
  return CofraxGetString(key, out, kSourceBest);
}

bool HookReadIntSetting(const char* key, std::int32_t& out) {
  return CofraxGetInt(key, out, kSourceBest);
}

bool HookWriteRunTimeString(const char* key, const std::string& value) {
  // The false keeps the change at the run-time level, so the lower layers cannot alter the
  // configuration files this way.
  return CofraxSetString(key, value, false);
}

}  // namespace

// Any code but the three named here, kSourceBest included, gives -1, which ReadSetting takes as a
// request for the best value.
std::int32_t FromApiSource(std::int32_t source) {
  switch (source) {
    case kSourceDefault:
      return 0;
    case kSourceFile:
      return 1;
    case kSourceRuntime:
      return 2;
    default:
      return -1;
  }
}

// The way back from a level, for example 1 to kSourceFile (3). An unknown level gives 0, which is
// none of the source codes.
std::int32_t ToApiSource(std::int32_t level) {
  switch (level) {
    case 0:
      return kSourceDefault;
    case 1:
      return kSourceFile;
    case 2:
      return kSourceRuntime;
    default:
      return 0;
  }
}

// The variant must hold exactly a bool. Nothing is converted: a setting stored as the integer 1 is
// refused, not read as true. The two policies below are equally strict.
bool BoolPolicy::FromVariant(const TypedValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  RefuseKind();
}

std::int32_t IntPolicy::FromVariant(const TypedValue& value) {
  if (const std::int32_t* i = std::get_if<std::int32_t>(&value)) return *i;
  RefuseKind();
}

std::string StringPolicy::FromVariant(const TypedValue& value) {
  if (const std::string* s = std::get_if<std::string>(&value)) return *s;
  RefuseKind();
}

// The && skips the read when the load fails, so value keeps what the caller put there. The false
// asks for a load without deferred writing. The integer and string getters work the same way.
bool CofraxGetBool(const char* name, bool& value, std::int32_t wantedSource, std::int32_t* scope,
                   std::int32_t* source) {
  return EnsureCofraxLoaded(false) &&
         ReadSetting<BoolPolicy>(name, value, wantedSource, scope, source);
}

bool CofraxGetInt(const char* name, std::int32_t& value, std::int32_t wantedSource,
                  std::int32_t* scope, std::int32_t* source) {
  return EnsureCofraxLoaded(false) &&
         ReadSetting<IntPolicy>(name, value, wantedSource, scope, source);
}

bool CofraxGetString(const char* name, std::string& value, std::int32_t wantedSource,
                     std::int32_t* scope, std::int32_t* source) {
  return EnsureCofraxLoaded(false) &&
         ReadSetting<StringPolicy>(name, value, wantedSource, scope, source);
}

bool ReadIntLoaded(const char* name, std::int32_t& value) {
  return ReadSetting<IntPolicy>(name, value, kSourceBest, nullptr, nullptr);
}

bool ChangeSettingLoaded(const std::string& name, const TypedValue& value, bool persist) {
  DataStore* store = GetDataStore();
  if (store == nullptr) return false;
  bool result = false;
  if (persist) {
    // One persisted change at a time, so a failed one can put its key back.
    CofraxFiles& files = GetCofraxFiles();
    // Held from the snapshot until the key is put back. WriteValueToFile takes the same lock again
    // and, for a main-file setting, comes back into this function through RaiseRevisionCount, so
    // the lock has to be re-entrant.
    kx_coreutils_ns::CriticalSectionLock hold(files.Lock(), true);
    EntryLevels before;
    if (!store->GetLevels(name, before)) return false;
    (void)store->ClearValue(name, 2);
    // The order matters: the store judges the value first, and one that it refuses does not reach
    // the file. If the file cannot be written, the next line undoes the change in the store, so
    // both still agree.
    result = store->SetValue(name, 1, value) && WriteValueToFile(name, value);
    if (!result) (void)store->SetLevels(name, before);
  } else {
    result = store->SetValue(name, 2, value);
  }
  if (result) LogCofraxSet(name.c_str(), persist ? 1 : 2, ValueText(*store, name, value));
  return result;
}

// The null test comes first because ChangeSettingLoaded takes a std::string, and building one from
// a null pointer is undefined behaviour.
bool CofraxSetString(const char* name, const std::string& value, bool persist) {
  return name != nullptr && EnsureCofraxLoaded(false) &&
         ChangeSettingLoaded(name, TypedValue(value), persist);
}

bool CofraxSetValue(const char* name, std::int32_t value, bool persist) {
  return name != nullptr && EnsureCofraxLoaded(false) &&
         ChangeSettingLoaded(name, TypedValue(value), persist);
}

// The function-local static runs the lambda once, even with concurrent callers, so calling this
// again after program start does not replace hooks that were set in the meantime.
void InstallCofraxCoreHooks() {
  static const bool installed = [] {
    kx_coreutils_ns::ConfigReadHooks hooks;
    hooks.isLoaded = &IsCofraxFilled;
    hooks.readBool = &HookReadBool;
    hooks.readInt = &HookReadInt;
    kx_coreutils_ns::SetConfigReadHooks(hooks);
    kx_core_ns::SettingFunctions settings;
    settings.readString = &HookReadString;
    settings.writeRunTimeString = &HookWriteRunTimeString;
    settings.readInt = &HookReadIntSetting;
    kx_core_ns::SetSettingFunctions(settings);
    kx_core_ns::SetExchangeNameLookup(
        [](int exchangeId) { return std::string(kx_core_ns::GetExchangeName(exchangeId)); });
    return true;
  }();
  (void)installed;
}

namespace {
// Any program that uses the facade reads its settings through it from the start.
[[maybe_unused]] const bool g_coreHooksInstalled = (InstallCofraxCoreHooks(), true);
}  // namespace

// Mode 1 passes true for deferred writing; any mode other than 1 and 2 loads with direct writing.
// The constructor does not report a failed load; IsLoaded has to be asked.
CofraxApi::CofraxApi(int loadMode) {
  if (loadMode != 2) (void)EnsureCofraxLoaded(loadMode == 1);
}

CofraxApi::CofraxApi(const AllowedNamesMap& allowedNames, int loadMode) {
  (void)LoadCofrax(allowedNames, loadMode == 1);
}

// The class has no fields: every object works on the same process-wide store, and a value set
// through one is seen through the others.
bool CofraxApi::GetBool(const char* name, bool& value, std::int32_t wantedSource,
                        std::int32_t* scope, std::int32_t* source) {
  return CofraxGetBool(name, value, wantedSource, scope, source);
}
bool CofraxApi::GetBool(const std::string& name, bool& value, std::int32_t wantedSource,
                        std::int32_t* scope, std::int32_t* source) {
  return CofraxGetBool(name.c_str(), value, wantedSource, scope, source);
}
bool CofraxApi::GetInt(const char* name, std::int32_t& value, std::int32_t wantedSource,
                       std::int32_t* scope, std::int32_t* source) {
  return CofraxGetInt(name, value, wantedSource, scope, source);
}
bool CofraxApi::GetInt(const std::string& name, std::int32_t& value, std::int32_t wantedSource,
                       std::int32_t* scope, std::int32_t* source) {
  return CofraxGetInt(name.c_str(), value, wantedSource, scope, source);
}
bool CofraxApi::GetString(const char* name, std::string& value, std::int32_t wantedSource,
                          std::int32_t* scope, std::int32_t* source) {
  return CofraxGetString(name, value, wantedSource, scope, source);
}
bool CofraxApi::GetString(const std::string& name, std::string& value, std::int32_t wantedSource,
                          std::int32_t* scope, std::int32_t* source) {
  return CofraxGetString(name.c_str(), value, wantedSource, scope, source);
}
bool CofraxApi::SetString(const std::string& name, const std::string& value, bool persist) {
  return CofraxSetString(name.c_str(), value, persist);
}
bool CofraxApi::SetString(const char* name, const std::string& value, bool persist) {
  return CofraxSetString(name, value, persist);
}
bool CofraxApi::Reload() { return ReloadCofrax(); }
bool CofraxApi::IsLoaded() { return IsCofraxLoaded(); }

// Locating first makes this usable before any load. The text is empty when no configuration folder
// was found.
std::string CofraxApi::GetFilePath() {
  (void)LocateCofraxFiles();
  return CofraxMainPath();
}

}  // namespace BriskoNS
