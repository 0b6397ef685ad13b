// The client configuration that the messaging daemon sends in every handshake: which services
// are local or proxied, PGM packet size, queue limits, receiver, publisher, mini-dump and
// traffic-shaping values. Every part of the library reads it through cKXMClientConfigInfo::Get.
//
// A parse builds a new set of values and publishes it with one atomic store, so readers on other
// threads see either the previous set or the new one, never defaults or a mix. Published sets are
// kept until the object is destroyed, so a reader may hold a reference across a reconnection.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "messaging/transport/sys/singleton.h"

namespace kxm::client {

// List counts of the pool's queues have 18 bits: larger capacities cannot be honoured.
inline constexpr uint32_t kMaxQueueCapacity = 0x3FFFF;
inline constexpr uint32_t kMaxTSScale = 1000;

struct ClientConfigValues {
  uint8_t m_local = 0;
  uint8_t m_parsed = 0;
  std::map<uint32_t, uint8_t> m_proxyServices;
  std::map<uint32_t, uint8_t> m_localServices;
  uint32_t m_mtu = 1460;
  uint32_t m_publisherCleanupTimeMs = 60000;
  uint32_t m_publisherTimeoutIntvl = 20;
  int32_t m_daemonProtocolMajor = -1;
  int32_t m_daemonProtocolMinor = -1;
  uint8_t m_multicastAvailable = 0;
  uint8_t m_directSendDisabled = 1;
  uint8_t m_poolMayGrow = 0;
  uint32_t m_clientReceiverQueueLimit = 0;
  uint32_t m_pgmPublisherQueueLimit = 0;
  uint32_t m_receiverTimeoutMs = 5000;
  uint32_t m_receiverCacheSwitch = 750;
  uint32_t m_receiverSlowConsumerCutoff = 5242880;
  uint32_t m_maxAdditionalTimestamps = 5;
  uint32_t m_maxDataEnd = 0;
  uint32_t m_minidumpInterval = 40;
  uint32_t m_minidumpsPerCycle = 3;
  uint32_t m_minidumpCycles = 3;
  uint8_t m_startCachingOffloadMinidumps = 0;
  uint32_t m_smoothIntvl = 1;
  uint32_t m_smoothSize = 0;
  uint32_t m_tsRate = 300;
  uint32_t m_tsScale = 1;
  uint8_t m_tsEnable = 0;

  // Empties both service maps, clears the local and parsed flags and sets every defaulted value;
  // maximum data end, smoothing, traffic shaping and the multicast flag are kept.
  void SetDefaults();
  // Parses a configuration string into these values (logged errors; see the .cpp for the
  // grammar). False for a null text or one that does not begin with "config".
  bool Parse(const char* text);

  // Services 9900 to 9999 are always local; else the service's own entry; else the local flag.
  bool IsLocalService(uint32_t service) const;
  bool IsProxyService(uint32_t service) const;

 private:
  // The sections of a configuration body, in the order Parse reads them.
  void ParseProtocolVersion(const char* body);
  void ParseServices(const char* body);
  void ParseLimits(const char* body);
  void ParseSwitches(const char* body);
  void ParseShaping(const char* body);
};

class cKXMClientConfigInfo : public kxm::util::Singleton<cKXMClientConfigInfo, 13> {
 public:
  static cKXMClientConfigInfo* Get() { return Instance(); }

  // The values in force.
  const ClientConfigValues& Current() const { return *m_current.load(std::memory_order_acquire); }

  // Publishes the defaults (SetDefaults of the values in force).
  void SetDefaults();
  // Parses into a copy of the values in force and publishes the result.
  bool buildInstanceInfo(const char* text);
  // What every handshake does: defaults, then the daemon's string, published as one step.
  bool ResetAndBuild(const char* text);

  bool IsLocalService(uint32_t service) const { return Current().IsLocalService(service); }
  bool IsProxyService(uint32_t service) const { return Current().IsProxyService(service); }

  uint8_t GetLocal() const { return Current().m_local; }
  uint8_t IsParsed() const { return Current().m_parsed; }
  uint32_t GetMTU() const { return Current().m_mtu; }
  uint32_t GetPublisherCleanupTimerMs() const { return Current().m_publisherCleanupTimeMs; }
  uint32_t GetPublisherTimeoutIntvl() const { return Current().m_publisherTimeoutIntvl; }
  int32_t GetDaemonProtocolMajor() const { return Current().m_daemonProtocolMajor; }
  int32_t GetDaemonProtocolMinor() const { return Current().m_daemonProtocolMinor; }
  uint8_t IsMulticastAvailable() const { return Current().m_multicastAvailable; }
  uint8_t IsDirectSendDisabled() const { return Current().m_directSendDisabled; }
  uint8_t CanExpandPoolOnDemand() const { return Current().m_poolMayGrow; }
  uint32_t GetClientReceiverQueueLimit() const { return Current().m_clientReceiverQueueLimit; }
  uint32_t GetPGMPublisherQueueLimit() const { return Current().m_pgmPublisherQueueLimit; }
  uint32_t GetReceiverTimeoutMs() const { return Current().m_receiverTimeoutMs; }
  uint32_t GetReceiverCacheSwitch() const { return Current().m_receiverCacheSwitch; }
  uint32_t GetReceiverSlowConsumerCutoff() const { return Current().m_receiverSlowConsumerCutoff; }
  uint32_t GetMaxAdditionalTimestamps() const { return Current().m_maxAdditionalTimestamps; }
  uint32_t GetMaxDataEnd() const { return Current().m_maxDataEnd; }
  uint32_t GetMinidumpInterval() const { return Current().m_minidumpInterval; }
  uint32_t GetMinidumpsPerCycle() const { return Current().m_minidumpsPerCycle; }
  uint32_t GetMinidumpCycles() const { return Current().m_minidumpCycles; }
  uint8_t GetStartCachingOffloadMinidumps() const {
    return Current().m_startCachingOffloadMinidumps;
  }
  uint32_t GetSmoothIntvl() const { return Current().m_smoothIntvl; }
  uint32_t GetSmoothSize() const { return Current().m_smoothSize; }
  uint32_t GetTSRate() const { return Current().m_tsRate; }
  uint32_t GetTSScale() const { return Current().m_tsScale; }
  uint8_t GetTSEnable() const { return Current().m_tsEnable; }

  // The process-wide daemon-connected flag.
  static bool GetBoolSetting() { return s_daemonConnected.load(std::memory_order_acquire); }
  static bool SetBoolSetting(bool connected) {
    s_daemonConnected.store(connected, std::memory_order_release);
    return connected;
  }

  // How the multicast flag is found at construction (tests); nullptr restores the probe.
  using MulticastProbe = bool (*)();
  static MulticastProbe SetMulticastProbe(MulticastProbe probe);

 private:
  friend class kxm::util::Singleton<cKXMClientConfigInfo, 13>;
  cKXMClientConfigInfo();

  void Publish(std::unique_ptr<ClientConfigValues> values);

  std::mutex m_writeLock;  // one writer at a time (handshake thread)
  std::atomic<const ClientConfigValues*> m_current{nullptr};
  std::vector<std::unique_ptr<const ClientConfigValues>> m_published;

  static inline std::atomic<bool> s_daemonConnected{false};
};

}  // namespace kxm::client
