// Runs an application's main routine as a service under the service manager, or directly in a
// console ("NOSVC", with "L2C" for console logging). In service mode SIGTERM is the stop request
// and SIGUSR1 the user control code 132 (a call-stack report); SIGINT stops either kind of run,
// SIGHUP (a closed terminal) a console run only: a service logs and ignores it.
// Status goes to the service manager when it gave the process a notification socket. A stop
// that exceeds its allowance is ended by the "DynamiteThread" with exit code -17.
#pragma once

#include <cstdint>
#include <string>

namespace kx_core_ns {

using ServiceMainRoutine = int (*)(int argc, char** argv);
using ServiceStopCallback = void (*)(unsigned controlCode);

// Options bits.
constexpr unsigned kServiceNoRegistryMarks = 1;  // no stop-time marks in the registry
constexpr unsigned kServiceNoDynamite = 4;       // no watchdog on a stop
// Readiness goes to the service manager when the main routine calls ReportServiceReady, not
// when the routine starts.
constexpr unsigned kServiceReadyFromMain = 8;

constexpr unsigned kServiceControlStop = 1;
constexpr unsigned kServiceControlShutdown = 5;
constexpr unsigned kServiceControlCallStack = 132;
constexpr int kServiceResultStopTimeMark = 16398;
// The result of a run whose main routine let an exception out (exit status 255).
constexpr int kServiceResultFailed = -1;

inline constexpr const char* kServicesKey = "SOFTWARE\\Norvale\\Services";

int RunService(const char* serviceName, ServiceMainRoutine mainRoutine, unsigned char* flag,
               ServiceStopCallback stopCallback, unsigned options, int argc, char** argv,
               uint32_t stopAllowanceMs);

// Tells the service manager that the service is ready (with kServiceReadyFromMain).
void ReportServiceReady();

// Answers a control code as the service manager's requests are answered.
void ServiceControlHandler(unsigned controlCode);

// Sets the registry value named after the service under kServicesKey (failures are silent).
void WriteServiceStopTime(uint32_t time);
// The working directory from the subkey "WorkingDirs" (expandable strings expanded).
void ReadServiceWorkingDirectory(const char* serviceName);
// The name of the service manager's unit running this process; the current name when none.
std::string FindOwnServiceName();
std::string GetServiceName();

}  // namespace kx_core_ns
