// The traders whose change or deletion a client stored here since this server last took a peer's
// risk data whole: what this server acknowledged that a peer's files may lack. The names are kept
// in memory and in "AcknowledgedTraders.lst" in the data folder, one trader key a line, so that an
// install of a peer's files or a fetch by messages, also after a restart, says at once which of
// those changes it undoes. Every call comes from the receive loop; the state has its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kx_server_ns {

inline constexpr const char* kAcknowledgedTradersFile = "AcknowledgedTraders.lst";
// How many traders are kept; past it a change of a trader not yet named is refused.
inline constexpr size_t kAcknowledgedTradersKept = 100000;

// Before a client's change or deletion of `trader` is stored: notes the trader, in memory and
// synced in the data folder, written as the table's key. A trader the table does not hold is not
// noted (its deletion changes nothing an install could undo). False, with the reason, when the
// note could not be written or the bound is reached: the change must then not be stored.
bool NoteChangeAcknowledgedHere(const std::string& trader, std::string& reason);
// The change just noted for `trader` was not stored: the note it made, if any, is taken back, so
// that no install names a change that was never acknowledged.
void TakeBackAcknowledgedNote(const std::string& trader);

// Those of the traders an install or fetch from `peer` replaces, removes or brings back (its data
// at update count `theirs`, this server's `own`) that are noted here, said in one ERROR line on
// both logs; the line is in the main log's file when this returns. Nothing is forgotten: the
// caller forgets them once the step that undoes them is done.
std::vector<std::string> SayAcknowledgedChangesLost(uint32_t peer, int32_t own, int32_t theirs,
                                                    const std::vector<std::string>& replaced,
                                                    const std::vector<std::string>& removed,
                                                    const std::vector<std::string>& added);
// Forgets the traders in memory; the file keeps them until every name is forgotten.
void ForgetAcknowledgedTraders(const std::vector<std::string>& traders);
// Forgets every trader, in memory and in the data folder.
void ForgetChangesAcknowledgedHere();

// Called with the name of each I/O step of the record and of an install (a test program kills
// itself there); none in the server. The steps: "note" and "noted" (before a name's append and
// after its sync), "taken back", "set aside" (a non-file at the file's place renamed), "said"
// (the line naming lost changes is written), "forget" and "forgot" (before and after the file's
// unlink), "install" and "installed" (before an install's first rename and after its last).
using ReplicationStepHook = void (*)(const char* step);
void SetReplicationStepHook(ReplicationStepHook hook);
void ReplicationStep(const char* step);

}  // namespace kx_server_ns
