// The client configuration the daemon sends: parsing its string and publishing the values in force.
#include "messaging/core/kxm_client_config_info.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "messaging/transport/sys/kxm_log_msg.h"
#include "messaging/transport/sys/multicast_socket.h"

// Configuration string: "config", one character that is skipped, then tokens "key=value" in any
// order. Each key (case-sensitive, with its "=") is found by its first occurrence in the body;
// numbers are leading decimal digits (0 when none), booleans are true when the value begins with
// "true", lists run to the first ";" after the value.

namespace kxm::client {
namespace {

constexpr const char* kPrefix = "cKXMClientConfigInfo::buildInstanceInfo ";

// The value after `key`, or nullptr when the key is absent.
const char* Find(const char* body, const char* key) {
  const char* at = std::strstr(body, key);
  return at ? at + std::strlen(key) : nullptr;
}

// atoi with a defined result for values beyond the int range (clamped there).
int ReadInt(const char* value) {
  const long n = std::strtol(value, nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

bool ReadBool(const char* value) { return std::strncmp(value, "true", 4) == 0; }

// End of a list value: its first ";", or the end of the text.
const char* ListEnd(const char* value) {
  const char* semi = std::strchr(value, ';');
  return semi ? semi : value + std::strlen(value);
}

void Missing(uint32_t id, const char* text) { KXM_LOG(0, id, "%s%s", kPrefix, text); }

// Sets `field` from a number key; logs the missing text when it is required and absent.
void Number(const char* body, const char* key, uint32_t& field, uint32_t missing_id = 0,
            const char* missing_text = nullptr) {
  if (const char* v = Find(body, key)) {
    field = static_cast<uint32_t>(ReadInt(v));
  } else if (missing_text) {
    Missing(missing_id, missing_text);
  }
}

void SetTrue(const char* body, const char* key, uint8_t& field) {
  if (const char* v = Find(body, key); v && ReadBool(v)) field = 1;
}

void CapCapacity(const char* name, uint32_t& field) {
  if (field > kMaxQueueCapacity) {
    KXM_LOG(0, 10118545, "%s%s value %u capped to %u", kPrefix, name, field, kMaxQueueCapacity);
    field = kMaxQueueCapacity;
  }
}

std::atomic<cKXMClientConfigInfo::MulticastProbe> g_probe{&kxm::net::ProbeMulticast};

}  // namespace

void ClientConfigValues::SetDefaults() {
  m_proxyServices.clear();
  m_localServices.clear();
  m_local = 0;
  m_parsed = 0;
  m_mtu = 1460;
  m_publisherCleanupTimeMs = 60000;
  m_publisherTimeoutIntvl = 20;
  m_daemonProtocolMajor = -1;
  m_daemonProtocolMinor = -1;
  m_directSendDisabled = m_multicastAvailable ? 0 : 1;
  m_poolMayGrow = 0;
  m_clientReceiverQueueLimit = 0;
  m_pgmPublisherQueueLimit = 0;
  m_receiverTimeoutMs = 5000;
  m_receiverCacheSwitch = 750;
  m_receiverSlowConsumerCutoff = 5242880;
  m_maxAdditionalTimestamps = 5;
  m_minidumpInterval = 40;
  m_minidumpsPerCycle = 3;
  m_minidumpCycles = 3;
  m_startCachingOffloadMinidumps = 0;
}

bool ClientConfigValues::Parse(const char* text) {
  if (text == nullptr) {
    KXM_LOG(0, 10118596, "%sconfig string is empty", kPrefix);
    return false;
  }
  if (std::strncmp(text, "config", 6) != 0) {
    KXM_LOG(0, 10118597, "%serror parsing config string", kPrefix);
    return false;
  }
  // The separator after "config" is skipped; a text of just "config" has an empty body.
  const char* body = text[6] != '\0' ? text + 7 : text + 6;

  ParseProtocolVersion(body);
  ParseServices(body);
  ParseLimits(body);
  ParseSwitches(body);
  ParseShaping(body);
  m_parsed = 1;
  return true;
}

void ClientConfigValues::ParseProtocolVersion(const char* body) {
  if (const char* v = Find(body, "KXMNG_PROTOCOL_VERSION=")) {
    const char* semi = std::strchr(v, ';');
    const char* dot = std::strchr(v, '.');
    if (semi && dot && dot < semi) {
      m_daemonProtocolMajor = ReadInt(v);
      m_daemonProtocolMinor = ReadInt(dot + 1);
    }
  } else {
    Missing(10118598, "unable to find KXMDaemonProtocolVersion token");
  }
}

// The local flag, the proxied services and the per-service local switches.
void ClientConfigValues::ParseServices(const char* body) {
  if (const char* v = Find(body, "local=")) {
    if (ReadBool(v)) m_local = 1;
  } else {
    Missing(10118599, "unable to find local token ");
  }

  if (const char* v = Find(body, "proxy=")) {
    const char* end = ListEnd(v);
    if (v != end) {
      for (const char* p = v;;) {
        m_proxyServices[static_cast<uint32_t>(ReadInt(p))] = 1;
        const char* comma = std::strchr(p, ',');
        if (!comma || comma >= end) break;
        p = comma + 1;
      }
    }
  } else {
    Missing(10118506, "unable to find proxy token ");
  }

  if (const char* v = Find(body, "LocalServices=")) {
    const char* end = ListEnd(v);
    for (const char* p = v; p < end;) {
      const char* colon = std::strchr(p, ':');
      if (!colon || colon >= end) break;
      const auto service = static_cast<uint32_t>(ReadInt(p));
      if (std::strncmp(colon + 1, "true", 4) == 0) {
        m_localServices[service] = 1;
      } else if (std::strncmp(colon + 1, "false", 5) == 0) {
        m_localServices[service] = 0;
        m_local = 0;
      }
      const char* comma = std::strchr(colon, ',');
      if (!comma || comma >= end) break;
      p = comma + 1;
    }
  } else {
    Missing(10118501, "unable to find LocalService token ");
  }
}

// Sizes, intervals and queue limits (capped at what the pool's queues can hold).
void ClientConfigValues::ParseLimits(const char* body) {
  Number(body, "MTU=", m_mtu, 10118502, "unable to find MTU token ");

  if (const char* v = Find(body, "DisableDirectSendApi=")) {
    if (ReadBool(v) && m_multicastAvailable) m_directSendDisabled = 1;
  } else {
    Missing(10118503, "unable to find DisableDirectSendApi token ");
  }

  Number(body, "PublisherCleanupTimerMs=", m_publisherCleanupTimeMs, 10118504,
         "unable to find PublisherCleanupTimerMs token");
  Number(body, "PublisherTimeoutIntvl=", m_publisherTimeoutIntvl, 10118509,
         "unable to find PublisherTimeoutIntvl token");
  Number(body, "ClientReceiverQueueLimit=", m_clientReceiverQueueLimit, 10118514,
         "unable to find ClientReceiverQueueLimit token");
  CapCapacity("ClientReceiverQueueLimit", m_clientReceiverQueueLimit);
  Number(body, "PGMPublisherQueueLimit=", m_pgmPublisherQueueLimit, 10118515,
         "unable to find PGMPublisherQueueLimit token");
  CapCapacity("PGMPublisherQueueLimit", m_pgmPublisherQueueLimit);
  Number(body, "ReceiverTimeoutMs=", m_receiverTimeoutMs, 10118540,
         "unable to find ReceiverIntervalMs token");
}

// Optional switches and diagnostics counts; absent ones keep their values.
void ClientConfigValues::ParseSwitches(const char* body) {
  SetTrue(body, "CanExpandPoolOnDemand=", m_poolMayGrow);
  Number(body, "ReceiverCacheSwitch=", m_receiverCacheSwitch);
  Number(body, "ReceiverSlowConsumerCutoff=", m_receiverSlowConsumerCutoff);
  Number(body, "MaxAdditionalTimestamps=", m_maxAdditionalTimestamps);
  Number(body, "MaxDataEnd=", m_maxDataEnd);
  Number(body, "MinidumpInterval=", m_minidumpInterval);
  Number(body, "MinidumpsPerCycle=", m_minidumpsPerCycle);
  Number(body, "MinidumpCycles=", m_minidumpCycles);
  SetTrue(body, "StartCachingOffloadMinidumps=", m_startCachingOffloadMinidumps);
}

// Traffic smoothing and shaping: absent values take their defaults again.
void ClientConfigValues::ParseShaping(const char* body) {
  m_smoothIntvl = 1;
  Number(body, "SmoothIntvl=", m_smoothIntvl);
  m_smoothSize = 0;
  Number(body, "SmoothSize=", m_smoothSize);
  m_tsRate = 300;
  Number(body, "TSRate=", m_tsRate);
  if (const char* v = Find(body, "TSScale=")) {
    // The shaper divides by the scale: 0 would crash it, huge values starve the bucket.
    const int scale = ReadInt(v);
    const int clamped =
        scale < 1 ? 1 : (scale > static_cast<int>(kMaxTSScale) ? kMaxTSScale : scale);
    if (clamped != scale) {
      KXM_LOG(0, 10118546, "%sTSScale value %d out of range, using %d", kPrefix, scale, clamped);
    }
    m_tsScale = static_cast<uint32_t>(clamped);
  } else {
    m_tsScale = 1;
  }
  if (const char* v = Find(body, "TSEnable=")) m_tsEnable = ReadBool(v) ? 1 : 0;
}

bool ClientConfigValues::IsLocalService(uint32_t service) const {
  if (service >= 9900 && service <= 9999) return true;
  if (const auto it = m_localServices.find(service); it != m_localServices.end())
    return it->second != 0;
  return m_local != 0;
}

bool ClientConfigValues::IsProxyService(uint32_t service) const {
  const auto it = m_proxyServices.find(service);
  return it != m_proxyServices.end() && it->second != 0;
}

cKXMClientConfigInfo::MulticastProbe cKXMClientConfigInfo::SetMulticastProbe(MulticastProbe probe) {
  return g_probe.exchange(probe ? probe : &kxm::net::ProbeMulticast);
}

cKXMClientConfigInfo::cKXMClientConfigInfo() {
  auto values = std::make_unique<ClientConfigValues>();
  values->m_multicastAvailable = g_probe.load()() ? 1 : 0;
  values->SetDefaults();
  Publish(std::move(values));
}

void cKXMClientConfigInfo::Publish(std::unique_ptr<ClientConfigValues> values) {
  m_current.store(values.get(), std::memory_order_release);
  m_published.push_back(std::move(values));
}

void cKXMClientConfigInfo::SetDefaults() {
  std::lock_guard guard(m_writeLock);
  auto values = std::make_unique<ClientConfigValues>(Current());
  values->SetDefaults();
  Publish(std::move(values));
}

bool cKXMClientConfigInfo::buildInstanceInfo(const char* text) {
  std::lock_guard guard(m_writeLock);
  auto values = std::make_unique<ClientConfigValues>(Current());
  if (!values->Parse(text)) return false;
  Publish(std::move(values));
  return true;
}

bool cKXMClientConfigInfo::ResetAndBuild(const char* text) {
  std::lock_guard guard(m_writeLock);
  auto values = std::make_unique<ClientConfigValues>(Current());
  values->SetDefaults();
  const bool parsed = values->Parse(text);
  Publish(std::move(values));  // a refused string leaves the defaults, as a reset would
  return parsed;
}

}  // namespace kxm::client
