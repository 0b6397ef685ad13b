// One leak-tracer registration walks the stack: compare its capture of up to 30 frames with
// Boost.Stacktrace capturing the same frames, and a full register/unregister pair.
#define BOOST_STACKTRACE_LINK
#include <benchmark/benchmark.h>

#include <boost/stacktrace/stacktrace.hpp>

#include "core/service/debug_help_wrapper.h"
#include "core/service/leak_tracer.h"

namespace {

using namespace kx_coreutils_ns;

// A stack some frames deep, so both captures walk a realistic depth.
template <int Depth, class F>
__attribute__((noinline)) void AtDepth(F& body) {
  if constexpr (Depth == 0) {
    body();
  } else {
    AtDepth<Depth - 1>(body);
  }
  benchmark::ClobberMemory();
}

void BM_CaptureStack(benchmark::State& state) {
  DebugHelpWrapper debugHelp;
  auto body = [&] {
    for (auto _ : state) {
      StackTrace trace;
      debugHelp.CaptureStack(trace, LeakTracer::kSkipFrames, LeakTracer::kMaxFrames);
      benchmark::DoNotOptimize(trace.data());
    }
  };
  AtDepth<20>(body);
}
BENCHMARK(BM_CaptureStack);

void BM_BoostCapture(benchmark::State& state) {
  auto body = [&] {
    for (auto _ : state) {
      boost::stacktrace::stacktrace trace(LeakTracer::kSkipFrames, LeakTracer::kMaxFrames);
      benchmark::DoNotOptimize(trace.size());
    }
  };
  AtDepth<20>(body);
}
BENCHMARK(BM_BoostCapture);

void BM_LeakTracerRegisterUnregister(benchmark::State& state) {
  LeakTracer tracer;
  int holder = 0;
  auto body = [&] {
    for (auto _ : state) {
      tracer.Register(&holder);
      tracer.Unregister(&holder);
    }
  };
  AtDepth<20>(body);
}
BENCHMARK(BM_LeakTracerRegisterUnregister);

}  // namespace

BENCHMARK_MAIN();
