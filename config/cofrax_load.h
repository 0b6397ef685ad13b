// Loading the configuration store from its files: once per process on first use, again on a
// reload, with the switch into and out of deferred writing.
#pragma once

#include <string>
#include <vector>

#include "config/cofrax_schema.h"
#include "config/xml_help.h"

namespace BriskoNS {

// True when the store is loaded, loading it first when it is not.
bool EnsureCofraxLoaded(bool deferred);
// Loads once; a caller's map of allowed names takes effect only when this call loads.
bool LoadCofrax(const AllowedNamesMap& allowedNames, bool deferred);
// Locates and fully loads now; the new values replace the old ones in one step.
bool ReloadCofrax();
// The full load sequence. A main file missing one of its sections changes nothing and gives
// false (message 10000020).
bool LoadCofraxFiles();
bool IsCofraxLoaded();
// A load succeeded once. Stays true through reloads, which swap the new values in at once.
bool IsCofraxFilled();

// The first element, in document order from `begin`, whose name is `name` (or one of `names`);
// the end walker when there is none.
kx_xmlhelp_ns::ElementWalker FindFirstElement(kx_xmlhelp_ns::ElementWalker begin,
                                              const std::string& name);
kx_xmlhelp_ns::ElementWalker FindFirstElement(kx_xmlhelp_ns::ElementWalker begin,
                                              const std::vector<std::string>& names);

}  // namespace BriskoNS
