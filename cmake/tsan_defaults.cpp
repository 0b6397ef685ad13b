// The ThreadSanitizer options of every program of the thread-sanitizer build, compiled in so that
// a program reports the same whether ctest, a developer or a test with its own environment
// starts it. A report fails the program at its exit; failed allocations return null, as the
// code under test expects of malloc.
extern "C" const char* __tsan_default_options() {
  return "second_deadlock_stack=1:allocator_may_return_null=1:die_after_fork=0";
}
