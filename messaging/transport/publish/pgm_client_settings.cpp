// The installed sources of the PGM senders' client settings.
#include "messaging/transport/publish/pgm_client_settings.h"

#include <atomic>

namespace kxm::pgm {

namespace {
// Two process-wide function pointers, swapped atomically, link the PGM senders to the client state
// they read; each getter calls the source installed at that moment, or gives a default when there
// is none.
std::atomic<PGMSettingsSource> g_settings{nullptr};
std::atomic<DaemonConnectedSource> g_connected{nullptr};
}  // namespace

PGMSettingsSource SetPGMSettingsSource(PGMSettingsSource source) {
  return g_settings.exchange(source);
}

DaemonConnectedSource SetDaemonConnectedSource(DaemonConnectedSource source) {
  return g_connected.exchange(source);
}

PGMClientSettings GetPGMClientSettings() {
  // Loaded once, so the pointer tested is the pointer called.
  const PGMSettingsSource source = g_settings.load();
  return source ? source() : PGMClientSettings{};
}

bool IsDaemonConnected() {
  const DaemonConnectedSource source = g_connected.load();
  return source ? source() : true;
}

}  // namespace kxm::pgm
