// The sanitizer options of every libFuzzer program. The XML parser library has no frame pointers,
// so the suppressions of its own leaks (cmake/lsan.supp) match only stacks taken by the slow
// unwinder; a target that reaches it through any path, however rarely, must use that unwinder.
// A target adds options of its own through KX_FUZZ_ASAN_OPTIONS (kx_fuzz_target's ASAN_OPTIONS).
#ifndef KX_LSAN_SUPPRESSIONS
#error "KX_LSAN_SUPPRESSIONS names the leak suppression file"
#endif
#ifndef KX_FUZZ_ASAN_OPTIONS
#define KX_FUZZ_ASAN_OPTIONS ""
#endif

extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0:" KX_FUZZ_ASAN_OPTIONS;
}

extern "C" const char* __lsan_default_options() {
  return "suppressions=" KX_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
