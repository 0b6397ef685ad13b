// Late-bound hooks through which the lowest layer reaches services built above it.
#include "core/core_hooks.h"

#include <atomic>

#include "core/crash_reporter.h"

namespace kx_coreutils_ns {
namespace {

// Routes configuration reads and crash-report calls through replaceable function pointers, one
// atomic slot for each hook. Until a hook is installed, configuration counts as not loaded and
// reads return the caller's default, while crash calls go to this library's crash reporter. The
// two setters fill the slots through Install, and the public functions load a slot and call what
// it holds.
bool DefaultIsLoaded() { return false; }
bool DefaultReadBool(const char*, bool defaultValue) { return defaultValue; }
int32_t DefaultReadInt(const char*, int32_t defaultValue) { return defaultValue; }

// The crash reporter of this library (created on first use) serves the crash hooks by default.
int32_t DefaultGetMiniDumpType() { return static_cast<int32_t>(GetMiniDumpType()); }
void DefaultSetMiniDumpType(int32_t type) { SetMiniDumpType(static_cast<uint32_t>(type)); }
void DefaultWriteUserRequestedCallStack(const char* reason) { WriteUserRequestedCallStack(reason); }

// Slots start with a default and Install never stores null, so callers need no null check.
// Constant initialisation makes them usable from other static constructors.
std::atomic<bool (*)()> g_isLoaded{&DefaultIsLoaded};
std::atomic<bool (*)(const char*, bool)> g_readBool{&DefaultReadBool};
std::atomic<int32_t (*)(const char*, int32_t)> g_readInt{&DefaultReadInt};
std::atomic<int32_t (*)()> g_getMiniDumpType{&DefaultGetMiniDumpType};
std::atomic<void (*)(int32_t)> g_setMiniDumpType{&DefaultSetMiniDumpType};
std::atomic<void (*)(const char*)> g_writeCallStack{&DefaultWriteUserRequestedCallStack};

template <class F>
void Install(std::atomic<F>& slot, F hook, F fallback) {
  // A null hook restores the default. The release store pairs with the acquire loads, so what the
  // installer wrote beforehand is visible to a thread that calls the new hook.
  slot.store(hook != nullptr ? hook : fallback, std::memory_order_release);
}

}  // namespace

void SetConfigReadHooks(const ConfigReadHooks& hooks) {
  // The slots change one after another, so a concurrent reader may meet a new isLoaded beside an
  // old readInt.
  Install(g_isLoaded, hooks.isLoaded, &DefaultIsLoaded);
  Install(g_readBool, hooks.readBool, &DefaultReadBool);
  Install(g_readInt, hooks.readInt, &DefaultReadInt);
}
bool ConfigIsLoaded() { return g_isLoaded.load(std::memory_order_acquire)(); }
bool ConfigReadBool(const char* key, bool defaultValue) {
  return g_readBool.load(std::memory_order_acquire)(key, defaultValue);
}
int32_t ConfigReadInt(const char* key, int32_t defaultValue) {
  return g_readInt.load(std::memory_order_acquire)(key, defaultValue);
}

void SetCrashReportHooks(const CrashReportHooks& hooks) {
  Install(g_getMiniDumpType, hooks.getMiniDumpType, &DefaultGetMiniDumpType);
  Install(g_setMiniDumpType, hooks.setMiniDumpType, &DefaultSetMiniDumpType);
  Install(g_writeCallStack, hooks.writeUserRequestedCallStack, &DefaultWriteUserRequestedCallStack);
}
int32_t CrashGetMiniDumpType() { return g_getMiniDumpType.load(std::memory_order_acquire)(); }
void CrashSetMiniDumpType(int32_t type) { g_setMiniDumpType.load(std::memory_order_acquire)(type); }
void CrashWriteUserRequestedCallStack(const char* reason) {
  g_writeCallStack.load(std::memory_order_acquire)(reason);
}

}  // namespace kx_coreutils_ns
