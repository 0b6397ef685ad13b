// Loading the configuration store from its files: once per process on first use, again on a
// reload, with the switch into and out of deferred writing.
#pragma once

#include "config/cofrax_schema.h"

namespace BriskoNS {

// True when the store is loaded, loading it first when it is not.
[[nodiscard]] bool EnsureCofraxLoaded(bool deferred);
// Loads once; a caller's map of allowed names takes effect only when this call loads.
[[nodiscard]] bool LoadCofrax(const AllowedNamesMap& allowedNames, bool deferred);
// Locates and fully loads now; the new values replace the old ones in one step.
[[nodiscard]] bool ReloadCofrax();
// The full load sequence. A main file missing one of its sections changes nothing and gives
// false (message 10000020).
[[nodiscard]] bool LoadCofraxFiles();
[[nodiscard]] bool IsCofraxLoaded();
// A load succeeded once. Stays true through reloads, which swap the new values in at once.
[[nodiscard]] bool IsCofraxFilled();

}  // namespace BriskoNS
