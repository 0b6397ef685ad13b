/*
 * Checks how daemon settings are taken from defaults, a file, the command line and single name and
 * value pairs, and how they reach clients as one configuration string. Where the string matters,
 * it is passed through the client's own parser, so both sides must agree on its format. Refused
 * settings must leave a reason in the error text. The shipped sample file is compared with the
 * built-in defaults, so changing one side may mean changing the other.
 */
#include "daemon/kxmd_config.h"

#include <gtest/gtest.h>

#include "messaging/core/kxm_client_config_info.h"
#include "testsupport/temp_dir.h"

namespace kxmd {
namespace {

TEST(KxmdConfig, StringCarriesEveryKeyAndParsesAsTheClientReadsIt) {
  KxmdConfig config;
  const std::string text = config.ClientConfigString();
  // Each name is searched for with its equals sign, so a name without an assignment does not
  // count.
  for (const char* key : {"KXMNG_PROTOCOL_VERSION=",
                          "local=",
                          "proxy=",
                          "LocalServices=",
                          "MTU=",
                          "DisableDirectSendApi=",
                          "PublisherCleanupTimerMs=",
                          "PublisherTimeoutIntvl=",
                          "ClientReceiverQueueLimit=",
                          "PGMPublisherQueueLimit=",
                          "ReceiverTimeoutMs=",
                          "CanExpandPoolOnDemand=",
                          "ReceiverCacheSwitch=",
                          "ReceiverSlowConsumerCutoff=",
                          "MaxAdditionalTimestamps=",
                          "MaxDataEnd=",
                          "MinidumpInterval=",
                          "MinidumpsPerCycle=",
                          "MinidumpCycles=",
                          "StartCachingOffloadMinidumps=",
                          "SmoothIntvl=",
                          "SmoothSize=",
                          "TSRate=",
                          "TSScale=",
                          "TSEnable="})
    EXPECT_NE(text.find(key), std::string::npos) << key;
  // Finding the names does not show that the string can be read, so the client's parser takes it
  // and the default values are compared.
  kxm::client::ClientConfigValues values;
  ASSERT_TRUE(values.Parse(text.c_str()));
  EXPECT_EQ(values.m_daemonProtocolMajor, 2);
  EXPECT_EQ(values.m_local, 1);
  EXPECT_TRUE(values.m_proxyServices.empty());
  EXPECT_EQ(values.m_clientReceiverQueueLimit, 100000u);
  EXPECT_EQ(values.m_mtu, 1460u);
}

TEST(KxmdConfig, FileThenOptionsOverride) {
  kx_test::TempDir dir;
  // The file mixes a comment line, spaces around an equals sign and none, and both daemon settings
  // and client keys.
  kx_test::WriteText(dir.File("kxmd.cfg"),
                     "# stand-in settings\nport = 10500\nClientReceiverQueueLimit=500\n"
                     "proxy=5,7\nbuffers=64\n");
  KxmdConfig config;
  std::string error;
  std::string file = "--config=" + dir.File("kxmd.cfg");
  // Covers both option forms, name=value in one argument and the value in the next, plus a bare
  // word that must not fail the parse. The array points into the file string, which therefore has
  // to outlive the call.
  char* argv[] = {const_cast<char*>("kxmd"), file.data(), const_cast<char*>("--port"),
                  const_cast<char*>("0"), const_cast<char*>("NOSVC")};
  ASSERT_TRUE(config.ParseOptions(5, argv, error)) << error;
  // The file says 10500 and the later option says 0, so the option wins; buffers, given only in
  // the file, stays 64.
  EXPECT_EQ(config.m_requestPort, 0);
  EXPECT_EQ(config.m_buffers, 64u);
  kxm::client::ClientConfigValues values;
  ASSERT_TRUE(values.Parse(config.ClientConfigString().c_str()));
  EXPECT_EQ(values.m_clientReceiverQueueLimit, 500u);
  EXPECT_EQ(values.m_proxyServices.size(), 2u);
}

TEST(KxmdConfig, SampleFileHoldsTheDefaults) {
  KxmdConfig sample, defaults;
  std::string error;
  ASSERT_TRUE(sample.LoadFile(std::string(KX_ETC_DIR) + "/kxmd.cfg", error)) << error;
  // One comparison covers every client key: a default changed in the code but not in the sample
  // file, or the reverse, fails here.
  EXPECT_EQ(sample.ClientConfigString(), defaults.ClientConfigString());
  // The pool is sized for a server's host, above the built-in size.
  EXPECT_EQ(sample.m_buffers, 2 * defaults.m_buffers);
  EXPECT_EQ(sample.m_extraEntries, 2 * defaults.m_extraEntries);
  EXPECT_EQ(sample.m_daemonPort, defaults.m_daemonPort);
  EXPECT_EQ(sample.m_multicastGroup, defaults.m_multicastGroup);
  // Compared with a literal, so this one does not follow a change of the built-in default.
  EXPECT_EQ(sample.m_multicastTtl, 64);
  EXPECT_EQ(sample.m_sweepIntervalMs, defaults.m_sweepIntervalMs);
  EXPECT_EQ(sample.m_handshakeTimeoutMs, defaults.m_handshakeTimeoutMs);
  EXPECT_EQ(sample.m_multicastInterface, 0u);
  EXPECT_TRUE(sample.m_multicastAllow.empty());
}

TEST(KxmdConfig, MulticastSettingsTakeGroupInterfaceTtlAndSourceNetworks) {
  KxmdConfig config;
  std::string error;
  ASSERT_TRUE(config.Set("multicast-group", "239.1.2.3", error)) << error;
  ASSERT_TRUE(config.Set("multicast-interface", "10.7.0.1", error)) << error;
  ASSERT_TRUE(config.Set("multicast-ttl", "1", error)) << error;
  ASSERT_TRUE(config.Set("multicast-allow", "10.7.0.0/16, 192.168.1.9,0.0.0.0/0", error)) << error;
  EXPECT_EQ(config.m_multicastGroup, 0xEF010203u);
  EXPECT_EQ(config.m_multicastInterface, 0x0A070001u);
  EXPECT_EQ(config.m_multicastTtl, 1);
  // Each entry is a network and its mask. A /16 gives FFFF0000, an address without a prefix length
  // gets the full mask, and /0 gives mask 0, which matches every source. The space after the first
  // comma is accepted.
  const std::vector<std::pair<uint32_t, uint32_t>> allow = {
      {0x0A070000u, 0xFFFF0000u}, {0xC0A80109u, 0xFFFFFFFFu}, {0, 0}};
  EXPECT_EQ(config.m_multicastAllow, allow);
  // An empty value is valid and clears the list, while the trailing comma in the refused cases
  // below is an error.
  ASSERT_TRUE(config.Set("multicast-allow", "", error));
  EXPECT_TRUE(config.m_multicastAllow.empty());
}

TEST(KxmdConfig, BadSettingsAreRefusedWithAReason) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {{"port", "70000"},
               {"port", "-1"},
               {"buffers", "2"},
               {"nosuch", "1"},
               {"MTU", "1400; local=true"},
               {"proxy", "5;TSEnable=true"},
               {"pool-prefix", "a/b"},
               {"syslog", "yes"},
               {"stats-interval-ms", "x"},
               {"sweep-interval-ms", "0"},
               {"handshake-timeout-ms", "5"},
               {"multicast-group", "224.0.0.1"},
               {"multicast-group", "239.1.2"},
               {"multicast-group", "239.1.2.256"},
               {"multicast-interface", "host.example"},
               {"multicast-ttl", "0"},
               {"multicast-ttl", "256"},
               {"multicast-allow", "10.0.0.0/33"},
               {"multicast-allow", "10.0.0.0/8,"},
               {"multicast-allow", "10.0.0.0/8;rm"}};
  for (const Case& c : cases) {
    // A new object and an empty error for each case, so a reason left by an earlier one cannot
    // satisfy the check.
    KxmdConfig config;
    std::string error;
    EXPECT_FALSE(config.Set(c.name, c.value, error)) << c.name << "=" << c.value;
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  KxmdConfig config;
  EXPECT_FALSE(config.LoadFile("/nonexistent/kxmd.cfg", error));
}

TEST(KxmdConfig, PoolNamesAreCheckedCharacterByCharacter) {
  EXPECT_TRUE(KxmdConfig::ValidPoolName("kxmd_1234_1"));
  // The length limit is inclusive: 128 characters pass and 129 do not.
  EXPECT_TRUE(KxmdConfig::ValidPoolName(std::string(128, 'a')));
  EXPECT_FALSE(KxmdConfig::ValidPoolName(std::string(129, 'a')));
  EXPECT_FALSE(KxmdConfig::ValidPoolName(""));
  EXPECT_FALSE(KxmdConfig::ValidPoolName("../x"));
  EXPECT_FALSE(KxmdConfig::ValidPoolName("a b"));
}

}  // namespace
}  // namespace kxmd
