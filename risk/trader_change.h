// Storing one trader's change from an administration client as a whole: the trader's risk file
// and the traders list are written with the trader's and the global update counters raised, or
// neither is, the counters stay and the trader returns to what the table held before the change.
// So nothing is acknowledged that was not stored, and the list never names a trader whose risk
// file was not written. All calls come from the receive thread.
#pragma once

#include <string>
#include <vector>

namespace kx_deprecated_core_ns {

// Keeps a copy of the trader as the table holds it now (or that it is unknown), the first time a
// change names it; later calls for the same key keep the first copy.
void TLKeepTraderBeforeChange(const std::string& key);

// Raises the trader's and the global counter and replaces the trader's risk file and the traders
// list, the list last: its rename is the commit point, and until it is done the risk file's
// previous state is kept aside in the folder. 1 when both are in place; else 0 with `reason` set,
// the counters and both files as they were, and the trader restored from its kept copy (the audit
// period is closed first, with a note saying why, so that the restore writes no entries). Either
// way the kept copy is dropped.
int TLSaveTraderChange(const std::string& key, std::string& reason);

// Deletes the trader (audited while a period is open), raises the global counter and replaces the
// traders list. 1 when the list is in place or the trader was unknown (counter and list are then
// written all the same); else 0 with `reason` set, the audit period closed with a note saying
// why, and the counter, the list and the trader as they were.
int TLDeleteTraderStored(const std::string& key, std::string& reason);

// Drops the kept copies (a new change starts).
void TLForgetKeptTraders();

// Restores every trader still kept (its change was not stored), each logged and audited with
// `reason` as TLSaveTraderChange does, and drops the copies; returns their keys.
std::vector<std::string> TLUndoKeptTraders(const std::string& reason);

// What a run that stopped between a change's two renames left: each risk file set aside is put
// back unless the traders list in place carries that change's counter (then the new risk file
// stays). An aside whose counter fits neither (N is neither the list's counter nor one above it)
// was left by no interrupted change: it is renamed "<aside>.stray" with a line and never applied.
// What the folder refuses stays unsettled: the trader is loaded from its aside, and no change is
// stored until the next change or load settles it. Called before the traders list is loaded.
void TLSettleInterruptedChanges();

// The file that holds the trader's stored state: its risk file, or the aside of a change whose
// put-back the folder refused.
std::string TLCommittedRiskFilePath(const char* key);

// Called with the trader's key between the renames of the risk file and the traders list (a
// test program stops there); none by default.
using TLBeforeListCommitHook = void (*)(const std::string& key);
void TLSetBeforeListCommitHook(TLBeforeListCommitHook hook);

}  // namespace kx_deprecated_core_ns
