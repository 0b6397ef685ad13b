// Seam to the configuration store for string settings and the run-time write-back of resolved
// directories; integer settings are read through ConfigReadInt.
#include "core/hooks/setting_seam.h"

#include <mutex>

namespace kx_core_ns {
namespace {

// Holds one set of three setting functions under a mutex and forwards each read or write to the
// matching one. Current hands out a copy of the set, so the installed function runs after the lock
// is released and may take locks of its own or call back into this seam without deadlock.
bool NotSetString(const char*, std::string&) { return false; }
bool AcceptWrite(const char*, const std::string&) { return true; }
bool NotSetInt(const char*, std::int32_t&) { return false; }

std::mutex g_lock;
SettingFunctions g_functions{&NotSetString, &AcceptWrite, &NotSetInt};

SettingFunctions Current() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_functions;
}

}  // namespace

SettingFunctions SetSettingFunctions(const SettingFunctions& functions) {
  std::lock_guard<std::mutex> lock(g_lock);
  SettingFunctions previous = g_functions;
  // Each member falls back on its own, so a caller may install only some of them and the
  // forwarding calls need no null test. The returned set is complete as well and can be passed
  // back to restore it.
  g_functions.readString = functions.readString ? functions.readString : &NotSetString;
  g_functions.writeRunTimeString =
      functions.writeRunTimeString ? functions.writeRunTimeString : &AcceptWrite;
  g_functions.readInt = functions.readInt ? functions.readInt : &NotSetInt;
  return previous;
}

bool ReadStringSetting(const char* key, std::string& out) { return Current().readString(key, out); }
bool ReadIntSetting(const char* key, std::int32_t& out) { return Current().readInt(key, out); }
bool WriteRunTimeStringSetting(const char* key, const std::string& value) {
  return Current().writeRunTimeString(key, value);
}

}  // namespace kx_core_ns
