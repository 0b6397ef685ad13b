// Late-bound hooks through which the lowest layer reaches services built above it.
#include "core/hooks/core_hooks.h"

#include <atomic>

namespace kx_coreutils_ns {
namespace {

// Keeps every hook in an atomic function pointer and forwards each call to whatever is installed
// at that moment. The configuration slots hold a callable function from the start, so the read
// functions load and call without a null test. The crash hooks have two layers: an override slot
// that may be null, and a default slot that never is. Atomicity holds for a single slot, not for a
// whole set.
bool DefaultIsLoaded() { return false; }
bool DefaultReadBool(const char*, bool defaultValue) { return defaultValue; }
int32_t DefaultReadInt(const char*, int32_t defaultValue) { return defaultValue; }

// Until the crash reporter installs its own.
int32_t NoMiniDumpType() { return 0; }
void IgnoreMiniDumpType(int32_t) {}
void IgnoreCallStackRequest(const char*) {}

std::atomic<bool (*)()> g_isLoaded{&DefaultIsLoaded};
std::atomic<bool (*)(const char*, bool)> g_readBool{&DefaultReadBool};
std::atomic<int32_t (*)(const char*, int32_t)> g_readInt{&DefaultReadInt};
// The crash hooks' defaults, then the hooks installed over them (null: the default).
std::atomic<int32_t (*)()> g_defaultGetMiniDumpType{&NoMiniDumpType};
std::atomic<void (*)(int32_t)> g_defaultSetMiniDumpType{&IgnoreMiniDumpType};
std::atomic<void (*)(const char*)> g_defaultWriteCallStack{&IgnoreCallStackRequest};
std::atomic<int32_t (*)()> g_getMiniDumpType{nullptr};
std::atomic<void (*)(int32_t)> g_setMiniDumpType{nullptr};
std::atomic<void (*)(const char*)> g_writeCallStack{nullptr};

template <class F>
void Install(std::atomic<F>& slot, F hook, F fallback) {
  // Swapping null for the fallback here keeps null out of the slot, which the callers rely on. The
  // release store pairs with their acquire loads, so whatever the installer wrote beforehand is
  // visible to a thread that picks up the new pointer.
  slot.store(hook != nullptr ? hook : fallback, std::memory_order_release);
}

// The installed hook, else the default.
template <class F>
F Hook(const std::atomic<F>& slot, const std::atomic<F>& fallback) {
  // Loaded once into a local, so the pointer tested is the pointer returned even if another thread
  // clears the slot in between.
  const F hook = slot.load(std::memory_order_acquire);
  return hook != nullptr ? hook : fallback.load(std::memory_order_acquire);
}

}  // namespace

void SetConfigReadHooks(const ConfigReadHooks& hooks) {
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
  // Null is stored as it is, not replaced as in Install: it is the mark by which Hook turns to the
  // default. Since the default is looked up at call time, one installed later still takes effect.
  g_getMiniDumpType.store(hooks.getMiniDumpType, std::memory_order_release);
  g_setMiniDumpType.store(hooks.setMiniDumpType, std::memory_order_release);
  g_writeCallStack.store(hooks.writeUserRequestedCallStack, std::memory_order_release);
}
void SetDefaultCrashReportHooks(const CrashReportHooks& hooks) {
  Install(g_defaultGetMiniDumpType, hooks.getMiniDumpType, &NoMiniDumpType);
  Install(g_defaultSetMiniDumpType, hooks.setMiniDumpType, &IgnoreMiniDumpType);
  Install(g_defaultWriteCallStack, hooks.writeUserRequestedCallStack, &IgnoreCallStackRequest);
}
int32_t CrashGetMiniDumpType() { return Hook(g_getMiniDumpType, g_defaultGetMiniDumpType)(); }
void CrashSetMiniDumpType(int32_t type) { Hook(g_setMiniDumpType, g_defaultSetMiniDumpType)(type); }
void CrashWriteUserRequestedCallStack(const char* reason) {
  Hook(g_writeCallStack, g_defaultWriteCallStack)(reason);
}

}  // namespace kx_coreutils_ns
