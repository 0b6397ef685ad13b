// Late-bound hooks through which the lowest layer reaches services built above it
// (configuration store, crash reporter). Each hook has a default that works without them; the
// higher layers install theirs at start-up. Setting a null hook restores the default. The crash
// reporter installs the crash hooks' defaults itself, so these hooks depend on nothing.
// Lines for the process's loggers go through CoreLog (core_log_hook.h).
#pragma once

#include <cstdint>

namespace kx_coreutils_ns {

// Configuration store reads that never cause a load, for the settings a lock reads (a load takes
// locks itself). Other settings go through setting_seam.h. Defaults: the store is never loaded,
// so every read gives its default.
struct ConfigReadHooks {
  bool (*isLoaded)() = nullptr;
  bool (*readBool)(const char* key, bool defaultValue) = nullptr;
  int32_t (*readInt)(const char* key, int32_t defaultValue) = nullptr;
};
void SetConfigReadHooks(const ConfigReadHooks& hooks);
bool ConfigIsLoaded();
bool ConfigReadBool(const char* key, bool defaultValue);
int32_t ConfigReadInt(const char* key, int32_t defaultValue);

// Crash reporter. Defaults: the process's crash reporter (crash_reporter.cpp installs them with
// SetDefaultCrashReportHooks when it is loaded); without it, type 0 and no call stack.
struct CrashReportHooks {
  int32_t (*getMiniDumpType)() = nullptr;
  void (*setMiniDumpType)(int32_t type) = nullptr;
  void (*writeUserRequestedCallStack)(const char* reason) = nullptr;
};
void SetCrashReportHooks(const CrashReportHooks& hooks);
void SetDefaultCrashReportHooks(const CrashReportHooks& hooks);
int32_t CrashGetMiniDumpType();
void CrashSetMiniDumpType(int32_t type);
void CrashWriteUserRequestedCallStack(const char* reason);

}  // namespace kx_coreutils_ns
