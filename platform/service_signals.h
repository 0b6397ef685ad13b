// Receives the service's signals (SIGTERM, SIGINT, SIGHUP, SIGUSR1) on a thread of its own: the
// handler only writes the signal number into a pipe, and the thread calls the callback with it.
#pragma once

namespace kx_platform_ns {

using ServiceSignalCallback = void (*)(int signalNumber);

// Installs the handlers and starts the thread; false when either fails (nothing installed).
[[nodiscard]] bool StartServiceSignalThread(ServiceSignalCallback callback);
// Restores the previous handlers and ends the thread (not from the callback).
void StopServiceSignalThread();

}  // namespace kx_platform_ns
