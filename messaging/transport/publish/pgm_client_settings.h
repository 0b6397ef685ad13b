// What the PGM senders read of the messaging client's state: the traffic-shaping, smoothing and
// offload queue-limit values of the client configuration, and the daemon-connected flag. Both live
// in the client library above this one, which installs the sources at start-up; without sources
// shaping is off with its default rate and scale, and the daemon counts as connected.
#pragma once

#include <cstdint>

namespace kxm::pgm {

struct PGMClientSettings {
  bool m_tsEnable = false;
  uint32_t m_tsRate = 300;  // megabits per second
  uint32_t m_tsScale = 1;   // refills per second
  uint32_t m_queueLimit = 0;
  uint32_t m_smoothIntvl = 1;  // microseconds between the blocks of a large message, 0 for none
  uint32_t m_smoothSize = 0;   // total length above which a message is smoothed
};

using PGMSettingsSource = PGMClientSettings (*)();
using DaemonConnectedSource = bool (*)();

// Install a source; nullptr restores the default. Each returns the previous source.
PGMSettingsSource SetPGMSettingsSource(PGMSettingsSource source);
DaemonConnectedSource SetDaemonConnectedSource(DaemonConnectedSource source);

PGMClientSettings GetPGMClientSettings();
bool IsDaemonConnected();

}  // namespace kxm::pgm
