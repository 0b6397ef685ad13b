/*
 * Holds the single ServerState behind GetServerState and puts its fields back to their starting
 * values between tests.
 */
#include "server/server_state.h"

namespace kx_server_ns {

namespace {
ServerState* g_state = new ServerState;  // lives to process exit: timers may still read it
}  // namespace

ServerState& GetServerState() { return *g_state; }

void ResetServerState() {
  ServerState& s = *g_state;
  s.session.reset();
  s.stop = false;
  s.startDeadline = 0;
  s.ready = false;
  s.disableCofraxReceive = false;
  s.disableCofraxSend = false;
  s.daemonConfigPort = 10200;
  // The timer pointers are cleared, not deleted, because CoreObjects in the main routine owns the
  // timers.
  s.trdLimitReqTimeout = nullptr;
  s.trdLimitVmrTimeout = nullptr;
  s.statusBroadcast = nullptr;
  s.watchDog = nullptr;
  s.statusCode = kStatusStarting;
  s.servedExchanges.clear();
  s.ownInbox.reset();
  s.statusCallerKind = 0;
  s.completionStep = 0;
  s.limitTransferPartner = 0;
  s.priceServerTableFlags.clear();
  s.lastRequestedDump = 0;
}

}  // namespace kx_server_ns
