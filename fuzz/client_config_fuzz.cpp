// Parses arbitrary bytes as a daemon configuration string and checks the bounds it promises.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "messaging/core/kxm_client_config_info.h"
#include "messaging/transport/sys/log_sink.h"

namespace {
void Quiet(kxm::sys::LogTarget, int, uint32_t, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (kxm::sys::SetLogSink(&Quiet), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);  // the handshake adds the zero
  kxm::client::ClientConfigValues values;
  values.m_multicastAvailable = size % 2;
  values.SetDefaults();
  if (values.Parse(text.c_str())) {
    if (values.m_tsScale < 1 || values.m_tsScale > kxm::client::kMaxTSScale) std::abort();
    if (values.m_clientReceiverQueueLimit > kxm::client::kMaxQueueCapacity) std::abort();
    if (values.m_pgmPublisherQueueLimit > kxm::client::kMaxQueueCapacity) std::abort();
    values.IsLocalService(static_cast<uint32_t>(size));
  }
  return 0;
}
