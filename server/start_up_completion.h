// Completion of the server's start-up once the start delay has passed: the served exchanges and
// the product tables, the modules' data, and the listeners of peers, administration clients,
// local servers and the own inbox (each made once for the life of the process). It runs again
// after every reconnection to the daemon. A completion that fails part-way resumes at the step
// that failed when it is called again (at the next watchdog tick).
#pragma once

#include <cstdint>

namespace kx_server_ns {

class LSVelmSrvr;
class LSVelmora;
class LSServer;
class LSInbox;

void CompleteInitialization();
// Rebuilds the served-exchange list and attaches the product tables to it.
void StartServingExchanges();

// The listeners made by the completion (null until made).
struct CompletionListeners {
  LSVelmSrvr* peers = nullptr;
  LSVelmora* administration = nullptr;
  LSServer* localServers = nullptr;
  LSInbox* inbox = nullptr;
  bool forwardedLogins = false;
};
CompletionListeners& GetCompletionListeners();

}  // namespace kx_server_ns
