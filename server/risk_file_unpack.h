// The unpack of a received risk-files archive, run on a thread of its own so that the receive
// loop keeps answering and broadcasting beside it; the checked files are taken and the trader
// database reloaded on the receive loop. An archive that arrives while a client's limit change
// runs is kept, checked, until the change has ended. The unpack holds the receive lock until
// the archive is taken or refused, and the archive goes then. A peer's archive that was refused
// is not fetched again at the same update counter.
#pragma once

#include <cstdint>
#include <string>

namespace kx_server_ns {

// The peer an archive came from and the update counter it advertised when it was asked.
struct RiskFileSource {
  uint32_t address = 0;
  int32_t counter = 0;
};

// Starts the unpack of the archive (a path in the data directory) and takes over the receive
// lock, which the caller holds. False when it could not start: the archive is removed and the
// lock given back.
bool StartRiskFileUnpack(const std::string& archive, const RiskFileSource& source);
// A client's change has ended: a kept archive is taken on the receive loop once no change runs.
void ClientChangeEnded();
// Takes a kept archive now when no client's change runs (receive loop).
void ApplyKeptRiskFiles();
// True when the peer's archive at this counter was refused.
bool RiskFilesRefused(uint32_t address, int32_t counter);
// True from the start of an unpack until its archive is taken or refused.
bool RiskFileUnpackPending();
// Stops a running unzip and drops what is kept: the private folder, the archive and the lock
// (at exit, once the receive loop has ended; tests).
void StopRiskFileUnpack();
// Forgets the refused archives (tests).
void ForgetRefusedRiskFiles();

}  // namespace kx_server_ns
