// The counted core start-up and shutdown of a process.
#include "messaging/startup/kx_init.h"

#include <sys/stat.h>

#include <boost/regex.hpp>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <utility>

#include "config/cofrax_api.h"
#include "core/host/version.h"
#include "core/log/logger.h"
#include "core/service/crash_reporter.h"
#include "core/service/failure_handlers.h"
#include "core/service/logging_setup.h"
#include "core/service/memory_diagnostic.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/environment.h"
#include "core/sys/kx_critical_section.h"
#include "messaging/api/command_line_switch.h"
#include "messaging/api/qelm_fini_helper.h"
#include "messaging/client/kxm_library.h"
#include "messaging/startup/diagnostic_hook.h"
#include "platform/process_image.h"

namespace KX {
namespace {

namespace cu = kx_coreutils_ns;

constexpr std::size_t kOutOfMemoryReserve = 2097152;
constexpr const char* kCoreVersion = "7.9.2.570";

// Constant-initialised: a call made before the core state below is built sees false.
bool g_ready = false;

struct CoreState {
  CoreState() { g_ready = true; }
  cu::KXCriticalSection lock{3000};
  int32_t coreCount = 0;
  int32_t messagingCount = 0;
  // The messaging library was started by this core (not by another user of it in the process, nor
  // inherited from a parent through fork): the library's threads are this process's own.
  bool startedMessaging = false;
  std::unique_ptr<cu::MemoryDiagnostic> diagnostics;
  kx_stream_ns::detail::QELmFiniHelper messaging;
};

CoreState g_core;

cu::Version& ProgramVersion() {
  static cu::Version version;
  return version;
}

std::string VersionDescription() {
  std::string text;
  ProgramVersion().GetDescription(text);
  return text;
}

int32_t ReadCoreInt(const char* key, int32_t fallback) {
  int32_t value = fallback;
  BriskoNS::CofraxApi api(0);
  return api.GetInt(key, value, 1) ? value : fallback;
}

void WalkCoreHooks(CoreEvent& event) {
  DiagnosticHook& hooks = DiagnosticHook::Instance();
  if (!hooks.HasHooks()) return;
  hooks.Walk(kx_stream_ns::walk_mode::kForward, event);
}

}  // namespace

bool Init(const std::string& applicationName, const char* const* exchangeIds, uint16_t count) {
  if (!g_ready) return false;
  Context context;
  context.applicationName = applicationName;
  for (uint16_t i = 0; i < count; ++i) context.exchangeIds.emplace_back(exchangeIds[i]);
  if (!InitCore(context)) return false;
  return InitMessaging(context);
}

bool InitCore(const Context& context) {
  cu::CriticalSectionLock lock(g_core.lock);
  if (g_core.coreCount++ != 0) return true;
  cu::SetCrashReportDescription(VersionDescription());
  cu::InstallPureCallHandler();
  cu::InstallInvalidParameterHandler();
  cu::InstallTerminateHandler();
  cu::InstallOutOfMemoryHandler(kOutOfMemoryReserve);

  BriskoNS::AllowedNamesMap options;
  std::string startText;
  if (!context.exchangeIds.empty()) {
    options["ExchIds"] = context.exchangeIds;
    startText = context.exchangeIds.front();
  }
  BriskoNS::CofraxApi store(options, 0);
  cu::SetCrashReportDirectory(cu::GetLogfileDir());
  const int32_t severity = ReadCoreInt(kx_core_ns::kKXLogSeveritySetting, 2);
  kx_core_ns::InitializeLogging<1>(kx_log::GetDefaultLogger(), "KX", true, severity,
                                   startText.c_str());
  cu::SetMiniDumpType(static_cast<uint32_t>(ReadCoreInt("Cofrax.Core.MiniDumpType", 0)));
  StartMemoryDiagnostics();
  return true;
}

bool InitMessaging(const Context& context) {
  if (!g_ready) return false;
  cu::CriticalSectionLock lock(g_core.lock);
  if (g_core.messagingCount++ != 0) return true;
  const bool libraryClosed = !kx_stream_ns::detail::QELmLibraryStarted();
  if (!kx_stream_ns::detail::QELmInit(g_core.messaging,
                                      context.useParameters ? &context.parameters : nullptr)) {
    FlushMainLog();
    return false;
  }
  g_core.startedMessaging = libraryClosed && context.useParameters;
  CoreEvent event{1, context.applicationName};
  try {
    WalkCoreHooks(event);
  } catch (...) {
    FlushMainLog();
    throw;
  }
  return true;
}

void FlushMainLog() {
  kx_log::Logger& log = kx_log::GetMainLog();
  kx_core_ns::InitializeLogging<1>(log, "KX", true, log.GetSeverityThreshold(),
                                   log.GetApplicationName().c_str());
  log.Wake();
}

void Shutdown() {
  if (!g_ready) return;
  bool stopThreads = false;
  {
    cu::CriticalSectionLock lock(g_core.lock);
    if (--g_core.coreCount != 0) {
      if (g_core.messagingCount > 0) --g_core.messagingCount;
      return;
    }
    g_core.diagnostics.reset();  // stops the worker, waiting up to 15000 ms
    if (g_core.messagingCount > 0) {
      --g_core.messagingCount;
      CoreEvent event{0, {}};
      WalkCoreHooks(event);
      g_core.messaging.Release();
      stopThreads = std::exchange(g_core.startedMessaging, false);
    }
  }
  // Objects the process still holds (listeners the library owns until it closes them, module
  // sessions) keep the messaging library until exit, whose shutdown then runs in an exit handler,
  // after the process's statics are destroyed. The threads the library runs on its own (a
  // reconnection of the daemon link, a timer firing, the low-priority worker's tasks) would run
  // on under those destructors and use what they destroy, so they are joined here while
  // everything is whole: a reconnection under way ends first (bounded by the handshake's
  // time-out and the worker's 1 s wait), then a timer callback that runs, and none starts after
  // them. The library goes on without them until it ends.
  if (stopThreads) kxm::StopKXMThreads();
  kx_core_ns::ShutdownLogging();
}

void StartMemoryDiagnostics() {
  if (g_core.diagnostics) return;
  uint32_t periodMs = 0;
  if (!ParseDiagSwitch(kx_stream_ns::ArgumentsAfterProgram(), periodMs)) return;
  const std::string version = GetCoreVersionText();
  const std::string directory = cu::GetLogfileDir();
  const std::string moduleName = cu::SysGetModuleName();
  std::string baseName = moduleName;
  const auto dot = baseName.rfind('.');
  if (dot != std::string::npos && dot != 0) baseName.erase(dot);
  g_core.diagnostics =
      std::make_unique<cu::MemoryDiagnostic>(directory, baseName, moduleName, periodMs, version);
  g_core.diagnostics->Start();
}

bool ParseDiagSwitch(const std::string& arguments, uint32_t& periodMs) {
  static const boost::regex expression(R"(.*?(-|/)(diag:|diag)(\s*)(\d+|.*?)(\s*).*?)",
                                       boost::regex::perl | boost::regex::icase);
  boost::smatch match;
  if (!boost::regex_match(arguments, match, expression)) return false;
  periodMs = 1000;
  const std::string digits = match[4].str();
  if (!digits.empty()) periodMs = static_cast<uint32_t>(std::atoi(digits.c_str()));
  return true;
}

std::string GetCoreVersionText() {
  std::string text = VersionDescription();
  text.append("\r\nCore Version: ").append(kCoreVersion);
  char path[260];
  struct stat status {};
  char date[100];
  if (kx_platform_ns::ReadProgramPath(path, sizeof path) && ::stat(path, &status) == 0 &&
      ::ctime_r(&status.st_ctime, date) != nullptr) {
    text.append("\r\nExecutable Date: ").append(date);
  }
  return text;
}

int32_t CoreCount() {
  cu::CriticalSectionLock lock(g_core.lock);
  return g_core.coreCount;
}

int32_t MessagingCount() {
  cu::CriticalSectionLock lock(g_core.lock);
  return g_core.messagingCount;
}

}  // namespace KX
