// The sanitizer options of every program of a sanitizer build, compiled in so that a program
// reports the same whether ctest, a developer or a test with its own environment starts it.
#ifndef KX_LSAN_SUPPRESSIONS
#error "KX_LSAN_SUPPRESSIONS names the leak suppression file"
#endif

// Failed allocations return null, as the code under test expects of malloc. Allocations keep
// the fast unwinder: the slow one, which follows stacks through the XML parser library (it has
// no frame pointers), made allocation-heavy tests five times slower; the suppressions of that
// library's own leaks name what the fast unwinder sees of them (lsan.supp).
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" const char* __lsan_default_options() {
  return "suppressions=" KX_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
