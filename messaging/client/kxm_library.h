// The messaging library's start and stop in a process: InitializeKXM connects to the local
// daemon and creates the library's managers and threads in a fixed order; ShutdownKXM stops the
// daemon link, tears every library singleton down and checks the daemon's pool for leaks. A
// library that was shut down cannot be started again in the same process.
#pragma once

#include <cstdint>
#include <string>

namespace kxm {

// A receiver queue limit that stands for the client configuration's "ClientReceiverQueueLimit=".
inline constexpr uint32_t kQueueLimitFromClientConfig = 0xFFFFFFFF;

struct KXMStartParams {
  uint8_t m_logStreams = 0;       // 1: the library attaches its own log streams
  uint16_t m_daemonPort = 10400;  // the daemon's request port on 127.0.0.1
  uint16_t m_pgmPublisherParam = 2;
};

// True when every step succeeded; a failed start undoes nothing and may be run again.
bool InitializeKXM(const KXMStartParams& params);
bool ShutdownKXM();
// Ends the threads the library runs on its own (the daemon link, the timers, the low-priority
// worker) and waits for them; the rest of the library stays up for the references still held,
// and ShutdownKXM tears it down when the last one goes. For a process that is ending.
void StopKXMThreads();

bool IsKXMInitialized();
bool IsKXMShutDown();
// The leak-trace flag: set by KXM_SMQ_LEAK_TRACE=TRUE at start or by the API's
// "traceIntrusivePtrLeaks" switch; never cleared.
void SetKXMLeakTrace();
bool IsKXMLeakTrace();

// Reads an environment variable into `result` when it is set; 0 (there is no failure here).
int GetEnvironmentVariableString(std::string& result, const char* name);

}  // namespace kxm
