// The counted core start-up of a process: KX::Init brings up the failure handlers, the
// configuration store, the "KX" log, the mini-dump type, the optional memory diagnostics
// (switch "diag") and the messaging library, then runs the core start-up hooks; KX::Shutdown
// undoes one KX::Init and the last one tears everything down.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/client/kxm_library.h"

namespace KX {

// What KX::Init hands to its two steps.
struct Context {
  uint8_t useParameters = 1;
  kxm::KXMStartParams parameters{0, 10400, 2};
  std::string applicationName;
  std::vector<std::string> exchangeIds;
};

// True when the core and the messaging library are up (or were already); false during static
// initialisation and when the messaging library could not be started. Call KX::Shutdown once for
// every call, whatever it returned.
bool Init(const std::string& applicationName, const char* const* exchangeIds, uint16_t count);
void Shutdown();

bool InitCore(const Context& context);
bool InitMessaging(const Context& context);
// Makes the main log's queued lines reach its "KX" file.
void FlushMainLog();
void StartMemoryDiagnostics();

// The "diag" switch in the arguments after the program name: "-diag" or "/diag", optionally
// with ":" and a period in ms (1000 without digits). False when absent.
bool ParseDiagSwitch(const std::string& arguments, uint32_t& periodMs);
std::string GetCoreVersionText();

// The two counts, for tests and diagnostics.
int32_t CoreCount();
int32_t MessagingCount();

}  // namespace KX
