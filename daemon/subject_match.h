// Subject matching of the subscription manager: names are tokens separated by '.'; in a
// subscribed name "*" matches exactly one token and ">" (last) one or more trailing tokens.
#pragma once

#include <string_view>

namespace kxmd {

// True when `name` (a published subject, no wildcards) matches the subscribed `pattern`.
bool SubjectMatches(std::string_view pattern, std::string_view name);

}  // namespace kxmd
