// The library reference count, its leak tracer and the exit-time report and shutdown.
#include "messaging/api/qelm_fini_helper.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>

#include "core/log/log_message_stream.h"
#include "core/log/logger.h"
#include "core/service/leak_tracer.h"
#include "messaging/api/command_line_switch.h"
#include "messaging/transport/pool/timing_collector.h"

namespace kx_stream_ns::detail {
namespace {

// Counts the holders of the messaging library and stops it with the last one. QELmInit raises the
// count from 0 and hands that reference to a helper; Acquire adds more only while the count is
// open, and Release gives them back. An optional tracer records the holders, and an exit handler
// reports those that remain.
std::atomic<int32_t> g_count{0};
std::atomic<bool> g_startedHere{false};
std::atomic<kx_coreutils_ns::LeakTracer*> g_tracer{nullptr};

// The two leak switches, read once per process.
struct LeakSwitches {
  bool traceQelLeaks = false;
  bool traceIntrusivePtrLeaks = false;
};

const LeakSwitches& ReadLeakSwitches() {
  static std::once_flag once;
  static LeakSwitches switches;
  std::call_once(once, [] {
    switches.traceQelLeaks = CommandLineSwitchOn("traceQelLeaks");
    switches.traceIntrusivePtrLeaks = CommandLineSwitchOn("traceIntrusivePtrLeaks");
  });
  return switches;
}

// The exchange lets one caller shut down per start. The flag stays false when QELmInit got no
// parameters, so that library is left running.
void ShutdownIfStartedHere() {
  if (g_startedHere.exchange(false)) kxm::ShutdownKXM();
}

// References still held at exit: report them when traced, then stop the library.
void AtProcessExit() {
  if (g_count.load() == 0) return;
  // Taking the pointer out first makes a Release in a later static destructor find null instead of
  // the deleted tracer.
  if (kx_coreutils_ns::LeakTracer* tracer = g_tracer.exchange(nullptr)) {
    std::ostringstream report;
    tracer->Report(report);
    const std::string text = report.str();
    // The debugger output of this platform is standard error.
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    kx_log::LogMessageStream line(kx_log::GetDefaultLogger(), kx_log::kSeverityError, 0);
    line << text;
    line.Flush();
    delete tracer;
  }
  ShutdownIfStartedHere();
}

// Initialising this constant is what registers the exit handler.
const bool kExitHandlerRegistered = std::atexit(AtProcessExit) == 0;

}  // namespace

void QELmFiniHelper::Take() {
  m_held = 1;
  if (kx_coreutils_ns::LeakTracer* tracer = g_tracer.load()) tracer->Register(this);
}

bool QELmFiniHelper::Acquire() {
  // An old value of 0 means the count is closed, so the increment is undone.
  if (g_count.fetch_add(1) == 0) {
    g_count.fetch_sub(1);
    return false;
  }
  Take();
  return true;
}

void QELmFiniHelper::Release() {
  // Makes a repeated call harmless to the count, such as the destructor's after an explicit
  // Release.
  if (!m_held) return;
  m_held = 0;
  if (g_count.fetch_sub(1) == 1) ShutdownIfStartedHere();
  if (kx_coreutils_ns::LeakTracer* tracer = g_tracer.load()) tracer->Unregister(this);
}

// The helper must hold nothing on entry: m_held is a flag, so a second reference would raise the
// count twice and be given back once.
bool QELmInit(QELmFiniHelper& helper, const kxm::KXMStartParams* params) {
  if (g_count.fetch_add(1) == 0) {
    if (params) {
      if (!kxm::InitializeKXM(*params)) {
        g_count.fetch_sub(1);
        return false;
      }
      g_startedHere = true;
    }
    const LeakSwitches& switches = ReadLeakSwitches();
    if (switches.traceIntrusivePtrLeaks) kxm::SetKXMLeakTrace();
    if (switches.traceQelLeaks && !g_tracer.load()) {
      auto* tracer = new kx_coreutils_ns::LeakTracer();
      kx_coreutils_ns::LeakTracer* none = nullptr;
      // If another thread installed a tracer meanwhile, this one is dropped. The installed one
      // outlives a count of 0 and serves the next opening.
      if (!g_tracer.compare_exchange_strong(none, tracer)) delete tracer;
    }
    if (CommandLineSwitchOn("enableMessageTimestamping")) kxm::util::SetMessageTimestamping(true);
  }
  helper.Take();
  return true;
}

bool QELmLibraryStarted() { return g_count.load() != 0; }

int32_t QELmLibraryCount() { return g_count.load(); }

}  // namespace kx_stream_ns::detail
