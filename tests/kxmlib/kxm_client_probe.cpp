// A client process for the library's process tests: starts the messaging library (daemon port
// from KXM_SMQ_REQUEST_PORT), answers "ask" files in its control directory with the pool it runs
// in, and shuts the library down when a "stop" file appears. "--leak" keeps a message block
// referenced across the shutdown; "--again" tries to start the library once more afterwards.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "messaging/client/kxm_library.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/pool_manager.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kxm_client_probe CONTROL_DIR [--leak] [--again]\n");
    return 2;
  }
  const std::filesystem::path control = argv[1];
  bool leak = false, again = false;
  for (int i = 2; i < argc; ++i) {
    leak = leak || std::strcmp(argv[i], "--leak") == 0;
    again = again || std::strcmp(argv[i], "--again") == 0;
  }
  kxm::KXMStartParams params;
  params.m_logStreams = 1;
  const bool started = kxm::InitializeKXM(params);
  std::printf("PROBE INIT %s\n", started ? "ok" : "failed");
  std::fflush(stdout);

  kx_smq_ns::sIPCMessagePtr held;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (started && !std::filesystem::exists(control / "stop") &&
         std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(control / "ask")) {
      std::filesystem::remove(control / "ask");
      const auto pool = kxm::ipc::cPoolManager::Instance()->GetPool();
      kx_smq_ns::sIPCMessagePtr block;
      const bool stamped = pool && kxm::message::StampMessageBlock(pool->Pool(), block);
      std::printf("PROBE POOL %s %s\n", pool ? pool->Pool()->Name().c_str() : "-",
                  stamped ? "usable" : "unusable");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (leak) {
    const auto pool = kxm::ipc::cPoolManager::Instance()->GetPool();
    if (pool) (void)kxm::message::StampMessageBlock(pool->Pool(), held);
  }
  kxm::ShutdownKXM();
  std::printf("PROBE SHUTDOWN\n");
  if (again) std::printf("PROBE AGAIN %s\n", kxm::InitializeKXM(params) ? "ok" : "refused");
  std::fflush(stdout);
  held.Detach();  // the leak stays a leak: nothing is released after the check
  return started ? 0 : 1;
}
