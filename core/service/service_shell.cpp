// Runs an application's main routine as a service, or directly in a console.
#include "core/service/service_shell.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "core/hooks/core_hooks.h"
#include "core/hooks/core_log_hook.h"
#include "core/service/logging_setup.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/environment.h"
#include "core/sys/sys_thread.h"
#include "core/sys/sys_thread_condition.h"
#include "platform/registry.h"
#include "platform/service_notify.h"
#include "platform/service_signals.h"

namespace kx_core_ns {
namespace cu = kx_coreutils_ns;
namespace pf = kx_platform_ns;

namespace {

// Bounds two waits that follow one another in ServiceMain, for the stop handler and for the
// watchdog's answer, so together they can add 60 seconds to a stop.
constexpr uint32_t kStopWaitMs = 30000;
constexpr uint32_t kStopPendingHintMs = 60000;
// A parent process sees the low eight bits of this, 256 - 17 = 239.
constexpr int kDynamiteExitCode = -17;
constexpr uint32_t kWorkingDirCapacity = 256;

enum class ServiceState { StartPending = 2, StopPending = 3, Running = 4, Stopped = 1 };

// specificExitCode carries the reason when exitCode is 1066; otherwise both are 0.
struct StatusRecord {
  ServiceState state = ServiceState::StartPending;
  uint32_t exitCode = 0;
  uint32_t specificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// The handshake between ServiceMain and the watchdog: ServiceMain signals disarm, the watchdog
// signals answer once it has given up its countdown. RunService replaces the default waitMs with
// the caller's allowance.
struct DynamiteRecord {
  // Manual reset: one signal disarms every watchdog started by repeated stop requests.
  cu::SYSThreadCondition disarm{true};
  cu::SYSThreadCondition answer{false};
  std::atomic<bool> started{false};
  std::atomic<uint32_t> waitMs{180000};
};

// State of the one run a process can have at a time. The status record and its counter change
// under the stop-pending lock once signals can arrive; the routine, callback and options are set
// before the signal thread starts and cleared after it stops.
struct Shell {
  std::mutex nameLock;
  std::string serviceName;
  ServiceMainRoutine mainRoutine = nullptr;
  ServiceStopCallback stopCallback = nullptr;
  unsigned options = 0;
  StatusRecord status;
  bool statusHandle = false;
  uint32_t stopPendingCounter = 0;
  // Tells ServiceMain whether the main routine returned by itself or after a stop request, in
  // which case the control handler signals stopEvent.
  std::atomic<unsigned char> stopRequested{0};
  std::atomic<bool> consoleMode{false};
  bool readyReported = false;  // under the stop-pending lock
  cu::SYSThreadCondition stopEvent{false};
  DynamiteRecord dynamite;
  std::string workingDirectory;
};

Shell& TheShell() {
  static Shell* shell = new Shell;  // outlives every thread that may still answer a signal
  return *shell;
}

// ReportServiceStatus takes the name lock while holding this one, so code that holds the name lock
// must not ask for this one.
cu::KXCriticalSection& StopPendingLock() {
  static cu::KXCriticalSection* section = new cu::KXCriticalSection(3000);
  return *section;
}

// Returns a copy, so callers can format the name without holding the lock while ServiceMain
// replaces it.
std::string ServiceNameCopy() {
  Shell& shell = TheShell();
  std::lock_guard<std::mutex> lock(shell.nameLock);
  return shell.serviceName;
}

void SetServiceName(const std::string& name) {
  Shell& shell = TheShell();
  std::lock_guard<std::mutex> lock(shell.nameLock);
  shell.serviceName = name;
}

const char* StateName(ServiceState state) {
  switch (state) {
    case ServiceState::StartPending:
      return "start pending";
    case ServiceState::Running:
      return "running";
    case ServiceState::StopPending:
      return "stop pending";
    case ServiceState::Stopped:
      return "stopped";
  }
  return "unknown";
}

void ReportServiceStatus() {
  Shell& shell = TheShell();
  if (!shell.statusHandle) return;
  // The record is changed under the stop-pending lock (re-entrant), so read it under it too.
  cu::CriticalSectionLock lock(StopPendingLock());
  const StatusRecord s = shell.status;
  std::string message;
  // With kServiceReadyFromMain a running service is reported without READY=1 until
  // ReportServiceReady has been called.
  const bool ready = (shell.options & kServiceReadyFromMain) == 0 || shell.readyReported;
  if (s.state == ServiceState::Running && ready) message = "READY=1\n";
  if (s.state == ServiceState::StopPending) {
    // The manager expects microseconds: a hint of 60000 ms becomes 60000000. The product is made
    // in 64 bits because 32 bits overflow from 4294968 ms on.
    message =
        "STOPPING=1\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{s.waitHint} * 1000) + "\n";
  }
  message += std::string("STATUS=") + StateName(s.state) + ", check point " +
             std::to_string(s.checkPoint) + ", exit code " + std::to_string(s.exitCode) + "/" +
             std::to_string(s.specificExitCode);
  const int error = pf::ServiceNotify(message);
  if (error != 0) {
    CoreLog(CoreLogTarget::Main, kSevError, 10004803,
            "Unable to set service status for service %s, error: %s.", ServiceNameCopy().c_str(),
            std::strerror(error));
  }
}

// The counter numbers the reports of one stop. The first goes out as check point 0 with exit codes
// 1066/1818, a second as check point 1 with 0/0; ServiceMain sets the counter back to 0 at the
// end.
void ReportStopPending(uint32_t waitHintMs) {
  Shell& shell = TheShell();
  cu::CriticalSectionLock lock(StopPendingLock());
  if (shell.stopPendingCounter == 0) {
    shell.status.exitCode = 1066;  // service-specific error
    shell.status.specificExitCode = 1818;
  } else {
    shell.status.exitCode = 0;
    shell.status.specificExitCode = 0;
  }
  shell.status.checkPoint = shell.stopPendingCounter++;
  shell.status.state = ServiceState::StopPending;
  shell.status.waitHint = waitHintMs;
  ReportServiceStatus();
}

// Ends the process unless disarmed within waitMs. A wait that throws counts as not disarmed, so a
// broken condition cannot leave a hung stop without a limit. The call stack is written before
// _exit, which runs no destructors or exit handlers that could hang in their turn.
uint32_t DynamiteThread(void*) {
  DynamiteRecord& dynamite = TheShell().dynamite;
  bool disarmed = false;
  try {
    disarmed = cu::SysConditionWait(dynamite.disarm, dynamite.waitMs.load());
  } catch (const std::exception&) {
    disarmed = false;
  }
  if (disarmed) {
    dynamite.answer.Signal();
    return 0;
  }
  cu::CrashWriteUserRequestedCallStack("Dynamite thread invoked - dumping call stack");
  ::_exit(kDynamiteExitCode);
}

// Repeated stop requests each start a watchdog with its own countdown, so the earliest one sets
// the limit.
void StartDynamiteThread() {
  DynamiteRecord& dynamite = TheShell().dynamite;
  cu::SysThread thread;
  // Only a watchdog that runs will answer the disarm; the shell waits for no other.
  if (cu::SysThreadCreate(&thread, &DynamiteThread, nullptr, "DynamiteThread", true, "kxservice",
                          765) == 0) {
    dynamite.started = true;
  }
}

// The order of the tests matters: SIGUSR1 gives a report in both modes, while in a console run any
// other signal delivered here, SIGHUP included, is a stop. The console path calls the callback
// directly, without watchdog, registry mark or status report.
void OnServiceSignal(int signalNumber) {
  Shell& shell = TheShell();
  if (signalNumber == SIGUSR1) {
    ServiceControlHandler(kServiceControlCallStack);
  } else if (shell.consoleMode) {
    shell.stopRequested = 1;
    if (shell.stopCallback != nullptr) shell.stopCallback(kServiceControlStop);
  } else if (signalNumber == SIGHUP) {
    // A service has no terminal to lose: it stops on SIGTERM (the service manager's stop) or
    // fails, so that a restart on failure brings back every end but an asked-for stop.
    CoreLog(CoreLogTarget::Main, kSevWarning, 10004804,
            "Hang-up signal ignored: the service %s stops on SIGTERM", ServiceNameCopy().c_str());
  } else {
    ServiceControlHandler(kServiceControlStop);
  }
}

// Runs the main routine. An exception it lets out (a start that failed before the routine could
// log) ends the run like any failed run, logged and with kServiceResultFailed, rather than by
// terminate, whose abort writes a crash report and leaves no exit status.
int RunMainRoutine(int argc, char** argv) {
  try {
    return TheShell().mainRoutine(argc, argv);
  } catch (const std::exception& e) {
    CoreLog(CoreLogTarget::Main, kSevError, 10004805,
            "The main routine of service %s ended by an exception: %s", ServiceNameCopy().c_str(),
            e.what());
  }
  return kServiceResultFailed;
}

void NameMainThread() {
  const std::string name = ServiceNameCopy() + "MainThread";
  cu::SysThreadSetName(name.c_str(), cu::SysGetCurrentThreadId());
}

// Runs the whole service life: name, status channel, signals, working directory, main routine,
// then the end of the stop and the final status. Signals are answered from before the main routine
// starts until after the stopped state is reported.
int ServiceMain(int argc, char** argv) {
  Shell& shell = TheShell();
  // A unit name from the service manager replaces the name given to RunService, and from here on
  // is used for registry marks, messages and the thread name.
  const std::string found = FindOwnServiceName();
  SetServiceName(found);
  shell.statusHandle = pf::ServiceManagerPresent();
  // The running mark goes first, so that a stop requested at once keeps its stop time.
  if ((shell.options & kServiceNoRegistryMarks) == 0) WriteServiceStopTime(0);
  if (pf::StartServiceSignalThread(&OnServiceSignal)) {
    cu::CriticalSectionLock lock(StopPendingLock());
    // A stop can arrive between the start of the signal thread and this lock. The state is then
    // already stop pending and must not go back to running.
    if (shell.status.state == ServiceState::StartPending)
      shell.status.state = ServiceState::Running;
    ReportServiceStatus();
  } else {
    // Not fatal: the main routine still runs, but the state stays start pending.
    CoreLog(CoreLogTarget::Main, kSevError, 10004801,
            "Unable to register service control handler for service %s, error: %s.", found.c_str(),
            std::strerror(errno));
  }
  if (!shell.workingDirectory.empty()) {
    // An unusable working directory leaves the current one.
    [[maybe_unused]] const int rc = ::chdir(shell.workingDirectory.c_str());
  }
  NameMainThread();
  const int result = RunMainRoutine(argc, argv);
  // Without a stop request no handler will signal the event, so it is signalled here and the wait
  // below ends at once. After a request the wait lets the handler finish its callback, which may
  // still be running although the main routine has returned.
  if (shell.stopRequested == 0) shell.stopEvent.Signal();
  try {
    cu::SysConditionWait(shell.stopEvent, kStopWaitMs);
  } catch (const std::exception&) {
  }
  // Disarming comes after the main routine and the stop handler, so the allowance covers both.
  // Waiting for the answer keeps the watchdog from still using the record when a later run resets
  // it.
  if (shell.dynamite.started) {
    shell.dynamite.disarm.Signal();
    try {
      cu::SysConditionWait(shell.dynamite.answer, kStopWaitMs);
    } catch (const std::exception&) {
      // A failed wait counts as answered.
    }
  }
  if (result == kServiceResultStopTimeMark && (shell.options & kServiceNoRegistryMarks) == 0) {
    WriteServiceStopTime(static_cast<uint32_t>(std::time(nullptr)));
  }
  {
    cu::CriticalSectionLock lock(StopPendingLock());
    shell.stopPendingCounter = 0;
    shell.status.state = ServiceState::Stopped;
    shell.status.checkPoint = 0;
    shell.status.waitHint = 0;
    // The stop-time mark 16398 counts as a clean end like 0. Any other result is reported as
    // specific: -1 from a routine that threw becomes 1066/4294967295.
    const bool clean = result == 0 || result == kServiceResultStopTimeMark;
    shell.status.exitCode = clean ? 0 : 1066;
    shell.status.specificExitCode = clean ? 0 : static_cast<uint32_t>(result);
    ReportServiceStatus();
  }
  pf::StopServiceSignalThread();
  return result;
}

// Chooses the mode from the arguments, compared without regard to case. L2C has an effect only
// together with NOSVC, and flag is written only for a console run, so a caller sets it beforehand
// to tell the two apart.
int StartServiceControl(int argc, char** argv, unsigned char* flag) {
  Shell& shell = TheShell();
  ReadServiceWorkingDirectory(ServiceNameCopy().c_str());
  bool noService = false;
  bool logToConsole = false;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    noService |= ::strcasecmp(argv[i], "NOSVC") == 0;
    logToConsole |= ::strcasecmp(argv[i], "L2C") == 0;
  }
  if (noService) {
    if (logToConsole) EnableConsoleLogging();
    if (flag != nullptr) *flag = 0;
    NameMainThread();
    // Set before the signal thread starts, so that the first signal already takes the console
    // path.
    shell.consoleMode = true;
    const bool signals = pf::StartServiceSignalThread(&OnServiceSignal);
    // The first argument is dropped: "prog NOSVC x" reaches the routine as "NOSVC x" with a count
    // of 2.
    const int result = RunMainRoutine(argc - 1, argv + 1);
    if (signals) pf::StopServiceSignalThread();
    shell.consoleMode = false;
    return result;
  }
  // With no directory from the registry the program's own is used: "/opt/app/bin/server" gives
  // "/opt/app/bin".
  if (shell.workingDirectory.empty() && argc > 0 && argv[0] != nullptr) {
    const std::string program = argv[0];
    const size_t slash = program.find_last_of('/');
    shell.workingDirectory = slash == std::string::npos ? program : program.substr(0, slash);
  }
  return ServiceMain(argc, argv);
}

}  // namespace

// Prepares the shared state and blocks until the run is over. The conditions are reset because
// disarm stays signalled after a stop, and a watchdog of the next run would otherwise give up at
// once.
int RunService(const char* serviceName, ServiceMainRoutine mainRoutine, unsigned char* flag,
               ServiceStopCallback stopCallback, unsigned options, int argc, char** argv,
               uint32_t stopAllowanceMs) {
  Shell& shell = TheShell();
  SetServiceName(serviceName != nullptr ? serviceName : "");
  shell.mainRoutine = mainRoutine;
  shell.stopCallback = stopCallback;
  shell.options = options;
  shell.dynamite.waitMs = stopAllowanceMs;
  shell.status = StatusRecord{};
  shell.stopPendingCounter = 0;
  shell.readyReported = false;
  shell.stopEvent.Reset();
  shell.dynamite.started = false;
  shell.dynamite.disarm.Reset();
  shell.dynamite.answer.Reset();
  const int result = StartServiceControl(argc, argv, flag);
  shell.mainRoutine = nullptr;
  shell.stopCallback = nullptr;
  shell.options = 0;
  shell.stopRequested = 0;
  return result;
}

// Further calls do nothing. If a stop is already pending the call is only remembered, so readiness
// is not announced for a service on its way down.
void ReportServiceReady() {
  Shell& shell = TheShell();
  cu::CriticalSectionLock lock(StopPendingLock());
  if (shell.readyReported) return;
  shell.readyReported = true;
  if (shell.status.state == ServiceState::Running) ReportServiceStatus();
}

void ServiceControlHandler(unsigned controlCode) {
  Shell& shell = TheShell();
  switch (controlCode) {
    case kServiceControlStop:
    case kServiceControlShutdown:
      // Set before the callback, which may make the main routine return at once; ServiceMain must
      // then see the request and wait for stopEvent.
      shell.stopRequested = 1;
      // Armed before the registry, status and callback steps, so that its countdown also covers a
      // hang in one of those.
      if ((shell.options & kServiceNoDynamite) == 0) StartDynamiteThread();
      if ((shell.options & kServiceNoRegistryMarks) == 0 && controlCode == kServiceControlStop) {
        WriteServiceStopTime(static_cast<uint32_t>(std::time(nullptr)));
      }
      ReportStopPending(kStopPendingHintMs);
      if (shell.stopRequested == 1 && shell.stopCallback != nullptr)
        shell.stopCallback(controlCode);
      // Signalled last, because ServiceMain takes it as the sign that the callback has returned.
      shell.stopEvent.Signal();
      return;
    // These codes change nothing and are answered with the current status.
    case 2:
    case 3:
    case 4:
      break;
    case kServiceControlCallStack:
      cu::CrashWriteUserRequestedCallStack("");
      break;
    default:
      CoreLog(CoreLogTarget::Main, kSevError, 10004802,
              "Unknown opCode recieved %d for service %s.", static_cast<int>(controlCode),
              ServiceNameCopy().c_str());
      break;
  }
  ReportServiceStatus();
}

// Zero marks a running service, another value the stop time in seconds since the epoch. Nothing is
// written without a name.
void WriteServiceStopTime(uint32_t time) {
  const std::string name = ServiceNameCopy();
  if (name.empty()) return;
  pf::RegKey key;
  if (key.Create(pf::RegKey::LocalMachine(), kServicesKey, pf::KEY_WRITE) != pf::ERROR_SUCCESS)
    return;
  // Best effort: a missing mark only costs the restart its stop time.
  static_cast<void>(key.SetDword(name, time));
}

// On a missing key, a missing value or one of 256 bytes or more, the directory already held stays
// as it is; a long value is refused, not cut.
void ReadServiceWorkingDirectory(const char* serviceName) {
  if (serviceName == nullptr || *serviceName == '\0') return;
  pf::RegKey key;
  if (key.Open(pf::RegKey::LocalMachine(), std::string(kServicesKey) + "\\WorkingDirs",
               pf::KEY_READ) != pf::ERROR_SUCCESS) {
    return;
  }
  std::string value;
  uint32_t type = 0;
  if (key.QueryString(serviceName, &value, &type) != pf::ERROR_SUCCESS ||
      value.size() >= kWorkingDirCapacity) {
    return;
  }
  TheShell().workingDirectory =
      type == pf::REG_EXPAND_SZ ? cu::SysExpandEnvironmentStrings(value) : value;
}

std::string FindOwnServiceName() {
  const std::string unit = pf::ServiceManagerUnitName();
  return unit.empty() ? ServiceNameCopy() : unit;
}

std::string GetServiceName() { return ServiceNameCopy(); }

}  // namespace kx_core_ns
