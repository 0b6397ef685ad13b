// Whether this is a sanitizer build (KX_SANITIZE: AddressSanitizer and
// UndefinedBehaviorSanitizer, or ThreadSanitizer with KX_SANITIZE_THREAD as well); a test that
// cannot run there skips itself, saying why.
#pragma once

namespace kx_test {

#ifdef KX_SANITIZE
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

#ifdef KX_SANITIZE_THREAD
inline constexpr bool kThreadSanitizerBuild = true;
#else
inline constexpr bool kThreadSanitizerBuild = false;
#endif

}  // namespace kx_test

#define KX_SKIP_UNDER_SANITIZERS(reason) \
  if (kx_test::kSanitizerBuild) GTEST_SKIP() << "not under the sanitizers: " << (reason)
