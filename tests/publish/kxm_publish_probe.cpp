// A publishing process for the two-process tests: starts the messaging library against the
// daemon (port from KXM_SMQ_REQUEST_PORT) and publishes on cue. Each step waits for its file in
// the control directory and reports on standard output:
//   "first"  a sender on KX.Two.Feed and 5 messages (seq 0-4): "PUB FIRST unresolved=<count>"
//   "second" 5 more (seq 5-9): "PUB SECOND direct=<0|1>"
//   "big"    32768 data bytes (seq 10), then 32769: "PUB BIG ok" and "PUB OVER <exception text>"
//   "local"  one message (seq 20) on _LOCAL.Two.Feed: "PUB LOCAL local=1 proxy=0 pgm=0"
//   "burst"  12 messages (seq 30-41) on KX.Two.Burst: "PUB BURST blocked=<lines> unresolved=<n>"
//   "stop"   shuts the library down: "PUB STOP"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_sender.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "messaging/transport/sys/log_sink.h"
#include "stream/stream_exceptions.h"
#include "tests/publish/blob.h"

namespace {

std::atomic<int> g_blockedLines{0};

void Sink(kxm::sys::LogTarget, int, uint32_t id, const char*) {
  if (id == 10118813) ++g_blockedLines;
}

bool WaitFor(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

kxm::message::cSubject Named(const char* name) {
  kxm::message::cSubject s;
  s.Init(name, 7, 1);
  return s;
}

void Report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kxm_publish_probe CONTROL_DIR\n");
    return 2;
  }
  using kxm_publish_test::Blob;
  const std::filesystem::path control = argv[1];
  kxm::KXMStartParams params;
  kx_stream_ns::detail::QELmFiniHelper library;
  if (!kx_stream_ns::detail::QELmInit(library, &params)) {
    Report("PUB INIT failed");
    return 1;
  }
  kxm::sys::SetLogSink(&Sink);
  (void)kxm::sys::KXM_Log_Msg::Instance()->SetTracingLevel(2);
  Report("PUB INIT ok");
  try {
    if (!WaitFor(control / "first")) return 3;
    kx_stream_ns::QELmSender feed(Named("KX.Two.Feed"), 0, 0);
    for (uint32_t i = 0; i < 5; ++i) {
      Blob b(i, 100);
      feed.Send(b);
    }
    Report("PUB FIRST unresolved=" +
           std::to_string(feed.Publisher()->LocalPath()->UnresolvedSends()));
    if (!WaitFor(control / "second")) return 3;
    for (uint32_t i = 5; i < 10; ++i) {
      Blob b(i, 100);
      feed.Send(b);
    }
    Report("PUB SECOND direct=" + std::to_string(feed.Publisher()->LocalPath()->IsDirect()));

    if (!WaitFor(control / "big")) return 3;
    Blob exact(10, 0), over(11, 0);
    if (!exact.FitTo(32768) || !over.FitTo(32769)) return 4;
    feed.Send(exact);
    Report("PUB BIG ok");
    try {
      feed.Send(over);
      Report("PUB OVER sent");
    } catch (const kx_stream_ns::KXMException& e) {
      Report("PUB OVER " + e.GetMessage());
    }

    if (!WaitFor(control / "local")) return 3;
    kx_stream_ns::QELmSender local(Named("_LOCAL.Two.Feed"), 0, 0);
    const auto& p = local.Publisher();
    Report("PUB LOCAL local=" + std::to_string(p->HasLocalPath()) + " proxy=" +
           std::to_string(p->HasProxyPath()) + " pgm=" + std::to_string(p->HasPGMPath()));
    Blob one(20, 10);
    local.Send(one);

    if (!WaitFor(control / "burst")) return 3;
    kx_stream_ns::QELmSender burst(Named("KX.Two.Burst"), 0, 0);
    for (uint32_t i = 30; i < 42; ++i) {
      Blob b(i, 10);
      burst.Send(b);
    }
    Report("PUB BURST blocked=" + std::to_string(g_blockedLines.load()) +
           " unresolved=" + std::to_string(burst.Publisher()->LocalPath()->UnresolvedSends()));
  } catch (const kx_stream_ns::KXMException& e) {
    Report("PUB FAILED " + e.GetMessage());
  }
  if (!WaitFor(control / "stop")) return 3;
  library.Release();
  Report("PUB STOP");
  return 0;
}
