// The per-change debug log of the limit listener: while one trader's limits are applied, the
// audit entries of the change go to a dated file in the log directory instead of the audit log.
// It shares the audit file's place, so it opens only while no audit period is open.
#pragma once

namespace kx_deprecated_core_ns {

// Opens "<log dir><module>_<dd>_<mm>_<yyyy>_Risk.log" for appending and writes the heading
// "<date>-<time> Updating Risk Parameters of <key>" and a rule of stars. 0, logged "Could not
// open debug log for writing.", when an audit or debug file is already open (it stays open and
// in use) or the file cannot be opened.
int TLOpenRiskDebugLog(const char* key);
// Closes whichever file is open in the audit file's place; returns 1.
int TLCloseRiskDebugLog();

}  // namespace kx_deprecated_core_ns
