// Silences, around one statement, warnings that GCC 12 gives at -O3 (the Release build) on code
// that is sound, inside the standard library's inlined string code. Each use names the warning;
// other compilers see empty macros.
//   -Wrestrict: a string literal joined in front of a temporary std::string ("x" + s), which
//     GCC 12 reports as a memcpy of 2^63 bytes that may overlap (a known GCC 12 fault).
//   -Wstringop-truncation: strncpy into a fixed-width field that is cut to fit on purpose.
//   -Warray-bounds, -Wstringop-overread: a byte vector grown by resize, whose move of the old
//     bytes into the new storage GCC 12 reports as reading past them.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define KX_GCC_FALSE_RESTRICT_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define KX_GCC_FALSE_TRUNCATION_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wstringop-truncation\"")
#define KX_GCC_FALSE_GROWTH_BEGIN                                                     \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Warray-bounds\"") \
      _Pragma("GCC diagnostic ignored \"-Wstringop-overread\"")
#define KX_GCC_FALSE_WARNING_END _Pragma("GCC diagnostic pop")
#else
#define KX_GCC_FALSE_RESTRICT_BEGIN
#define KX_GCC_FALSE_TRUNCATION_BEGIN
#define KX_GCC_FALSE_GROWTH_BEGIN
#define KX_GCC_FALSE_WARNING_END
#endif
