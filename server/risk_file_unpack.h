// The unpack of a received risk-files archive, run on a thread of its own so that the receive
// loop keeps answering and broadcasting beside it; the checked files are taken and the trader
// database reloaded on the receive loop. An archive that arrives while a client's limit change
// runs is kept, checked, until the change has ended. An archive is never taken over a change
// stored here after it was asked for: it is dropped, and the next resync fetches afresh (the peer
// then holds the forwarded change). The unpack holds the receive lock until the archive is taken
// or dropped, and the archive goes then. A peer's archive that was refused for a fault of its
// own is not fetched again from the same source at the same update counter; a local failure is
// retried.
#pragma once

#include <cstdint>
#include <string>

namespace kx_server_ns {

// The peer an archive came from, the update counter it advertised when it was asked, this
// server's own update counter at that moment, and the inbox the request went to (the one the
// status packet it was asked on named as its reply subject).
struct RiskFileSource {
  uint32_t address = 0;
  int32_t counter = 0;
  int32_t ownCounter = 0;
  std::string inbox;
  // Asked at an equal counter to compare, not to take: a difference is a fork, said at once.
  bool compareOnly = false;
};

// Starts the unpack of the archive (a path in the data directory) and takes over the receive
// lock, which the caller holds. False when it could not start: the archive is removed and the
// lock given back.
bool StartRiskFileUnpack(const std::string& archive, const RiskFileSource& source);
// A client's change has ended: a kept archive is taken on the receive loop once no change runs.
void ClientChangeEnded();
// On the receive loop: takes (or drops) a finished unpack's archive now when no client's change
// runs. The unpack posts it once it has finished; the watchdog calls it at every tick as well.
void ApplyKeptRiskFiles();
// Remembers a verdict on the archive that source served at that counter: it is not fetched from
// that source again. Kept for the address and inbox together, so that a sender naming a peer's
// address with an inbox of its own cannot get the peer's own archive refused.
void RememberRefusedRiskFiles(const RiskFileSource& source);
// True when the archive served from this address and inbox at this counter was refused.
bool RiskFilesRefused(uint32_t address, const std::string& inbox, int32_t counter);
// A status on this address and inbox advertises `counter`. An archive refused there as older
// than the counter it was asked at, whose list carried this one, is forgotten: the inbox's word
// now matches what it served, so the higher counter was some other sender's (anyone can name
// the inbox), and must not keep the peer out once it really reaches it.
void ForgetOutrunRiskFileRefusals(uint32_t address, const std::string& inbox, int32_t counter);
// True from the start of an unpack until its archive is taken or dropped.
bool RiskFileUnpackPending();
// Stops a running unzip and drops what is kept: the private folder, the archive and the lock
// (at exit, once the receive loop has ended; tests).
void StopRiskFileUnpack();
// Forgets the refused archives (tests).
void ForgetRefusedRiskFiles();

}  // namespace kx_server_ns
