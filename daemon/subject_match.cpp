// Token-wise matching of a published subject name against a subscribed pattern.
#include "daemon/subject_match.h"

namespace kxmd {
namespace {

// The next token of `text` from `at`; `at` moves past its separator (npos at the end).
std::string_view NextToken(std::string_view text, size_t& at) {
  const size_t dot = text.find('.', at);
  const std::string_view token =
      text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
  at = dot == std::string_view::npos ? std::string_view::npos : dot + 1;
  return token;
}

}  // namespace

bool SubjectMatches(std::string_view pattern, std::string_view name) {
  if (pattern.empty() || name.empty()) return false;
  size_t p = 0, n = 0;
  while (p != std::string_view::npos) {
    const std::string_view want = NextToken(pattern, p);
    if (want == ">" && p == std::string_view::npos) return n != std::string_view::npos;
    if (n == std::string_view::npos) return false;
    const std::string_view have = NextToken(name, n);
    if (want != "*" && want != have) return false;
  }
  return n == std::string_view::npos;
}

}  // namespace kxmd
