/*
 * Checks the client configuration at two levels: ClientConfigValues filled straight from a text,
 * and the shared cKXMClientConfigInfo instance that rebuilds such values at each handshake while
 * other threads read them. The parsing cases build a text, run it through a common helper and
 * compare fields, and often the log ids gathered by a CapturedLog that has to exist before the
 * parse. The instance cases all work on the one object returned by Get(), so state left by one
 * case is still there for the next.
 */
#include "messaging/core/kxm_client_config_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "messaging/transport/sys/test/captured_log.h"
#include "testsupport/gcc_false_warnings.h"

namespace kxm::client {
namespace {

using kxm::sys::testing::CapturedLog;

// The eleven required keys with plain values.
const std::vector<std::pair<std::string, std::string>> kRequired = {
    {"KXMNG_PROTOCOL_VERSION=", "2.0;"},
    {"local=", "false"},
    {"proxy=", ";"},
    {"LocalServices=", ";"},
    {"MTU=", "1400"},
    {"DisableDirectSendApi=", "false"},
    {"PublisherCleanupTimerMs=", "60000"},
    {"PublisherTimeoutIntvl=", "20"},
    {"ClientReceiverQueueLimit=", "0"},
    {"PGMPublisherQueueLimit=", "0"},
    {"ReceiverTimeoutMs=", "5000"},
};

// Joins the required pairs behind "config " and puts extra last. The keys carry their own "=", so
// without has to be spelled with it or nothing is left out. A key repeated in extra comes second
// in the text, so a test that wants its own value must also leave out the plain one.
std::string RequiredString(const std::string& without = "", const std::string& extra = "") {
  std::string s = "config ";
  for (const auto& [key, value] : kRequired) {
    if (key != without) s += key + value + " ";
  }
  return s + extra;
}

// The multicast flag is set before SetDefaults and Parse because the direct-send result depends on
// it. A refused text is a non-fatal failure, so the values are still returned and the caller's own
// checks run as well.
ClientConfigValues Parsed(const std::string& text, bool multicast = true) {
  ClientConfigValues v;
  v.m_multicastAvailable = multicast;
  v.SetDefaults();
  EXPECT_TRUE(v.Parse(text.c_str())) << text;
  return v;
}

TEST(ClientConfigString, RequiredKeysWithPlainValuesParseCleanly) {
  CapturedLog log;
  const ClientConfigValues v = Parsed(RequiredString());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(v.m_parsed, 1);
  EXPECT_EQ(v.m_mtu, 1400u);
  EXPECT_EQ(v.m_daemonProtocolMajor, 2);
  EXPECT_EQ(v.m_daemonProtocolMinor, 0);
  EXPECT_EQ(v.m_local, 0);
  EXPECT_TRUE(v.m_proxyServices.empty());
  EXPECT_TRUE(v.m_localServices.empty());
  // None of these four keys is in the text: the values come from SetDefaults, and the empty log
  // above shows that leaving out an optional key is not reported.
  EXPECT_EQ(v.m_tsRate, 300u);
  EXPECT_EQ(v.m_tsScale, 1u);
  EXPECT_EQ(v.m_smoothIntvl, 1u);
  EXPECT_EQ(v.m_smoothSize, 0u);
}

TEST(ClientConfigString, EachMissingRequiredKeyIsLoggedWithItsIdAndParsingGoesOn) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"KXMNG_PROTOCOL_VERSION=", 10118598},
      {"local=", 10118599},
      {"proxy=", 10118506},
      {"LocalServices=", 10118501},
      {"MTU=", 10118502},
      {"DisableDirectSendApi=", 10118503},
      {"PublisherCleanupTimerMs=", 10118504},
      {"PublisherTimeoutIntvl=", 10118509},
      {"ClientReceiverQueueLimit=", 10118514},
      {"PGMPublisherQueueLimit=", 10118515},
      {"ReceiverTimeoutMs=", 10118540},
  };
  for (const auto& [key, id] : cases) {
    CapturedLog log;
    const ClientConfigValues v = Parsed(RequiredString(key));
    // Comparing the whole list, not just looking for the id, also proves that one missing key does
    // not make the parser report its neighbours.
    EXPECT_EQ(log.ids(), std::vector<uint32_t>{id}) << key;
    EXPECT_EQ(log.lines().at(0).severity, 0);
    EXPECT_EQ(v.m_parsed, 1) << key;
  }
  CapturedLog log;
  const ClientConfigValues v = Parsed(RequiredString("ReceiverTimeoutMs="));
  EXPECT_EQ(log.lines().at(0).text,
            "cKXMClientConfigInfo::buildInstanceInfo unable to find ReceiverIntervalMs token");
  EXPECT_EQ(v.m_receiverTimeoutMs, 5000u);
  log.clear();
  const ClientConfigValues w = Parsed(RequiredString("MTU="));
  // The texts are compared exactly, down to the space that ends this one.
  EXPECT_EQ(log.lines().at(0).text,
            "cKXMClientConfigInfo::buildInstanceInfo unable to find MTU token ");
  // 1460 is the default and differs from the 1400 in kRequired, so this tells a default from a
  // parsed value; the 5000 above is the same in both.
  EXPECT_EQ(w.m_mtu, 1460u);
}

TEST(ClientConfigString, RefusedTexts) {
  CapturedLog log;
  ClientConfigValues v;
  EXPECT_FALSE(v.Parse(nullptr));
  // Only the first letter changes, from "config" to "Config", so this pins the prefix match as
  // case-sensitive.
  KX_GCC_FALSE_RESTRICT_BEGIN
  EXPECT_FALSE(v.Parse(("C" + RequiredString().substr(1)).c_str()));
  KX_GCC_FALSE_WARNING_END
  EXPECT_FALSE(v.Parse(""));
  // A null pointer has an id of its own, while an empty text is refused with the same id as a
  // wrong prefix.
  EXPECT_EQ(log.ids(), (std::vector<uint32_t>{10118596, 10118597, 10118597}));
  EXPECT_EQ(log.lines()[0].text, "cKXMClientConfigInfo::buildInstanceInfo config string is empty");
  EXPECT_EQ(log.lines()[1].text,
            "cKXMClientConfigInfo::buildInstanceInfo error parsing config string");
  EXPECT_EQ(v.m_parsed, 0);
  // The bare word has an empty body: every required key is reported, nothing is read beyond it.
  log.clear();
  EXPECT_TRUE(v.Parse("config"));
  EXPECT_EQ(log.lines().size(), 11u);
}

TEST(ClientConfigString, LocalAndProxyServices) {
  const ClientConfigValues v = Parsed(
      "config KXMNG_PROTOCOL_VERSION=3.1; local=true LocalServices=100:true,200:false,250:maybe; "
      "proxy=5,7; MTU=1400");
  EXPECT_EQ(v.m_daemonProtocolMajor, 3);
  EXPECT_EQ(v.m_daemonProtocolMinor, 1);
  EXPECT_TRUE(v.IsLocalService(100));
  EXPECT_FALSE(v.IsLocalService(200));
  // "maybe" is neither true nor false, so the pair is not stored: three pairs are given, but the
  // map below has two entries. Service 250 is then judged like 300, by the cleared local flag.
  EXPECT_FALSE(v.IsLocalService(250));
  EXPECT_FALSE(v.IsLocalService(300)) << "a false pair clears the local flag read before it";
  // 9900 to 9999 count as local with no pair of their own and with the flag cleared. The checks
  // take the middle, both ends and 10000, the first number past the range.
  EXPECT_TRUE(v.IsLocalService(9950));
  EXPECT_TRUE(v.IsLocalService(9900));
  EXPECT_TRUE(v.IsLocalService(9999));
  EXPECT_FALSE(v.IsLocalService(10000));
  EXPECT_TRUE(v.IsProxyService(5));
  EXPECT_TRUE(v.IsProxyService(7));
  EXPECT_EQ(v.m_proxyServices.size(), 2u);
  EXPECT_EQ(v.m_localServices.size(), 2u);

  // With no pairs nothing clears local=true, so an unlisted service such as 300 is local. The
  // empty proxy list must not turn into an entry for service 0.
  const ClientConfigValues all_local = Parsed("config local=true proxy=; LocalServices=;");
  EXPECT_TRUE(all_local.IsLocalService(300));
  EXPECT_FALSE(all_local.IsProxyService(0));

  // A version without "." before its ";" is not taken.
  EXPECT_EQ(Parsed("config KXMNG_PROTOCOL_VERSION=2; x.y").m_daemonProtocolMajor, -1);
}

TEST(ClientConfigString, OptionalKeysAndDirectSend) {
  // The plain DisableDirectSendApi=false is left out first; otherwise the text would hold the key
  // twice, with false in front.
  const std::string text = RequiredString(
      "DisableDirectSendApi=",
      "DisableDirectSendApi=true CanExpandPoolOnDemand=true ReceiverCacheSwitch=900 "
      "ReceiverSlowConsumerCutoff=1000 MaxAdditionalTimestamps=2 MaxDataEnd=77 MinidumpInterval=10 "
      "MinidumpsPerCycle=4 MinidumpCycles=6 StartCachingOffloadMinidumps=true SmoothIntvl=3 "
      "SmoothSize=4096 TSRate=100 TSScale=10 TSEnable=true");
  const ClientConfigValues v = Parsed(text, /*multicast=*/true);
  EXPECT_EQ(v.m_directSendDisabled, 1);
  EXPECT_EQ(v.m_poolMayGrow, 1);
  EXPECT_EQ(v.m_receiverCacheSwitch, 900u);
  EXPECT_EQ(v.m_receiverSlowConsumerCutoff, 1000u);
  EXPECT_EQ(v.m_maxAdditionalTimestamps, 2u);
  EXPECT_EQ(v.m_maxDataEnd, 77u);
  EXPECT_EQ(v.m_minidumpInterval, 10u);
  EXPECT_EQ(v.m_minidumpsPerCycle, 4u);
  EXPECT_EQ(v.m_minidumpCycles, 6u);
  EXPECT_EQ(v.m_startCachingOffloadMinidumps, 1);
  EXPECT_EQ(v.m_smoothIntvl, 3u);
  EXPECT_EQ(v.m_smoothSize, 4096u);
  EXPECT_EQ(v.m_tsRate, 100u);
  EXPECT_EQ(v.m_tsScale, 10u);
  EXPECT_EQ(v.m_tsEnable, 1);

  // Direct send is only ever disabled by the string when multicast is there; without it,
  // it stays disabled by default.
  EXPECT_EQ(Parsed(RequiredString()).m_directSendDisabled, 0);
  EXPECT_EQ(Parsed(RequiredString(), /*multicast=*/false).m_directSendDisabled, 1);
}

TEST(ClientConfigString, ScaleAndCapacitiesThatWouldBreakTheClientAreBounded) {
  CapturedLog log;
  // The scale is held to 1..1000: 0 and -3 become 1, 5000 becomes 1000, and each correction logs
  // one line. The limit 1000 itself passes without a line.
  EXPECT_EQ(Parsed(RequiredString("", "TSScale=0")).m_tsScale, 1u);
  EXPECT_EQ(Parsed(RequiredString("", "TSScale=5000")).m_tsScale, 1000u);
  EXPECT_EQ(Parsed(RequiredString("", "TSScale=-3")).m_tsScale, 1u);
  EXPECT_EQ(log.ids(), (std::vector<uint32_t>{10118546, 10118546, 10118546}));
  log.clear();
  EXPECT_EQ(Parsed(RequiredString("", "TSScale=1000")).m_tsScale, 1000u);
  EXPECT_TRUE(log.lines().empty());

  std::string big = "config ClientReceiverQueueLimit=999999 PGMPublisherQueueLimit=262144";
  ClientConfigValues v;
  // Parsed into a freshly built object without SetDefaults, as only the two limits matter here.
  // 999999 and 262144 both end at kMaxQueueCapacity, while 262143 (0x3FFFF) below is kept as
  // given.
  v.Parse(big.c_str());
  EXPECT_EQ(v.m_clientReceiverQueueLimit, kMaxQueueCapacity);
  EXPECT_EQ(v.m_pgmPublisherQueueLimit, kMaxQueueCapacity);
  EXPECT_EQ(Parsed("config ClientReceiverQueueLimit=262143").m_clientReceiverQueueLimit, 0x3FFFFu);
  // Beyond the int range the number reads as the int maximum, then is capped.
  EXPECT_EQ(Parsed("config PGMPublisherQueueLimit=99999999999999999999").m_pgmPublisherQueueLimit,
            kMaxQueueCapacity);
}

bool NoMulticast() { return false; }

class ClientConfigInfoTest : public ::testing::Test {
 protected:
  // Runs once before the first test of this fixture, so the probe is in place before these tests
  // call Get() and the results do not depend on the machine's network.
  static void SetUpTestSuite() { cKXMClientConfigInfo::SetMulticastProbe(&NoMulticast); }
};

TEST_F(ClientConfigInfoTest, HandshakeResetsButKeepsTrafficShapingAndDataEnd) {
  cKXMClientConfigInfo* info = cKXMClientConfigInfo::Get();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->IsMulticastAvailable(), 0);
  EXPECT_TRUE(info->ResetAndBuild(
      RequiredString("proxy=", "TSEnable=true MaxDataEnd=99 proxy=4;").c_str()));
  EXPECT_EQ(info->GetTSEnable(), 1);
  EXPECT_TRUE(info->IsProxyService(4));
  EXPECT_TRUE(info->ResetAndBuild(RequiredString("", "MTU=1200").c_str()));
  EXPECT_EQ(info->GetTSEnable(), 1) << "absent TSEnable keeps the previous handshake's value";
  EXPECT_EQ(info->GetMaxDataEnd(), 99u);
  EXPECT_FALSE(info->IsProxyService(4)) << "the service maps start empty at each handshake";
  EXPECT_EQ(info->GetMTU(), 1400u) << "the first MTU= in the body wins";
  // Only an absent key keeps the old value; an explicit false has to replace the true carried over
  // from the first handshake.
  EXPECT_TRUE(info->ResetAndBuild(RequiredString("", "TSEnable=false").c_str()));
  EXPECT_EQ(info->GetTSEnable(), 0);

  // Going back to the defaults also clears the parsed mark, and the refused text below must not
  // set it again.
  info->SetDefaults();
  EXPECT_EQ(info->IsParsed(), 0);
  EXPECT_EQ(info->GetMTU(), 1460u);
  EXPECT_EQ(info->IsDirectSendDisabled(), 1);
  EXPECT_FALSE(info->buildInstanceInfo("Config"));
  EXPECT_EQ(info->IsParsed(), 0);
}

TEST_F(ClientConfigInfoTest, ReadersSeeOneWholeConfigurationDuringReconnection) {
  cKXMClientConfigInfo* info = cKXMClientConfigInfo::Get();
  // The two texts differ in three fields at once, so a reader that mixes them matches neither is_a
  // nor is_b.
  const std::string a = RequiredString("MTU=", "MTU=1000 TSRate=10 ReceiverCacheSwitch=11");
  const std::string b = RequiredString("MTU=", "MTU=1200 TSRate=20 ReceiverCacheSwitch=22");
  ASSERT_TRUE(info->ResetAndBuild(a.c_str()));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // One reference is taken per round and all three fields are read through it. Calling
      // Current() for each field could rightly span two handshakes and would count as bad.
      const ClientConfigValues& v = info->Current();
      const bool is_a = v.m_mtu == 1000 && v.m_tsRate == 10 && v.m_receiverCacheSwitch == 11;
      const bool is_b = v.m_mtu == 1200 && v.m_tsRate == 20 && v.m_receiverCacheSwitch == 22;
      if (!is_a && !is_b) bad.fetch_add(1);
    }
  });
  // Starts with b because a is already in place, so every round really changes the configuration.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(info->ResetAndBuild((i % 2 ? a : b).c_str()));
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(ClientConfigInfoTest, RegistersForTeardownAtPriority13AndKeepsTheConnectedFlag) {
  cKXMClientConfigInfo::Get();
  bool found = false;
  for (const auto& [priority, name] : kxm::util::cSingletonRegistry::Instance()->Entries()) {
    // An entry with the right name but another priority leaves found false, so both are checked
    // together.
    if (name == "kxm::client::cKXMClientConfigInfo") found = priority == 13;
  }
  EXPECT_TRUE(found);
  // The return value is the one just stored: if it were the one replaced, the call with false
  // would return true.
  EXPECT_TRUE(cKXMClientConfigInfo::SetBoolSetting(true));
  EXPECT_TRUE(cKXMClientConfigInfo::GetBoolSetting());
  EXPECT_FALSE(cKXMClientConfigInfo::SetBoolSetting(false));
  EXPECT_FALSE(cKXMClientConfigInfo::GetBoolSetting());
}

}  // namespace
}  // namespace kxm::client
