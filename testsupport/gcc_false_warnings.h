// Silences, around one statement, warnings that GCC 12 gives at -O3 (the Release build) on code
// that is sound, inside the standard library's inlined string code. Each use names the warning;
// other compilers see empty macros.
//   -Wrestrict: a string literal joined in front of a temporary std::string ("x" + s), which
//     GCC 12 reports as a memcpy of 2^63 bytes that may overlap (GCC bug 105651).
//   -Wstringop-truncation: strncpy into a fixed-width field that is cut to fit on purpose.
//   -Warray-bounds: a std::vector<uint8_t> grown by resize, whose move of the old bytes into
//     the new storage GCC 12 reports as reading one past the old end.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define KX_GCC_FALSE_RESTRICT_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define KX_GCC_FALSE_TRUNCATION_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wstringop-truncation\"")
#define KX_GCC_FALSE_ARRAY_BOUNDS_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Warray-bounds\"")
#define KX_GCC_FALSE_WARNING_END _Pragma("GCC diagnostic pop")
#else
#define KX_GCC_FALSE_RESTRICT_BEGIN
#define KX_GCC_FALSE_TRUNCATION_BEGIN
#define KX_GCC_FALSE_ARRAY_BOUNDS_BEGIN
#define KX_GCC_FALSE_WARNING_END
#endif
