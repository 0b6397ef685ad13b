/*
 * Checks how the relay configuration pairs local exchanges with remote ones. Tests write the file
 * into the fixture's configuration directory, call the static LoadConfiguration, then read the
 * outcome through the two mapping functions and the logged lines. The fixture's exchange ids must
 * be added before the load, because section names and values are resolved against them.
 */
#include "logins/kx_relay_config.h"

#include <gtest/gtest.h>

#include "config/exchange_ids.h"
#include "logins/test/login_test_support.h"

namespace {

using namespace kx_login_test;
using kx_test::WriteText;

class RelayConfigTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    for (int id : {5, 6, 9}) AddExchangeId(id);
  }
  void Write(const std::string& text) { WriteText(m_env.m_configDir + kRelayConfigFileName, text); }
};

TEST_F(RelayConfigTest, SectionsPairLocalAndRemoteExchangesAndTheLaterPairWins) {
  Write(
      "# relay pairs\n"
      "[Exch_5]\nWAN_Exchange = Exch_9\nOther = x\n"
      "[Exch_6]\nwan_exchange Exch_9\n"
      "[EXCH_5]\nWAN_Exchange = Exch_6\n"  // wrong case: not an exchange name
      "[Exch_9]\nWAN_Exchange = Nowhere\n"
      "[Unknown]\nWAN_Exchange = Exch_5\n"
      "[Exch_6 ]\n");
  KXRelayConfig::LoadConfiguration();
  EXPECT_EQ(MapExchangeToRemote(5), 9);
  EXPECT_EQ(MapExchangeToRemote(6), 9);
  // Both 5 and 6 point at 9, so the reverse lookup has two candidates and gives 6, whose section
  // comes later in the file.
  EXPECT_EQ(MapExchangeToLocal(9), 6);
  EXPECT_EQ(MapExchangeToRemote(9), 9);  // no pair: itself
  // Nothing maps to 5: the one section with Exch_5 as its value is Unknown, which is refused, so
  // the id comes back unchanged.
  EXPECT_EQ(MapExchangeToLocal(5), 5);
  EXPECT_EQ(Logged(10000938),
            (std::vector<std::string>{
                "KXRelayConfig::LoadConfiguration() Invalid section value of EXCH_5",
                "KXRelayConfig::LoadConfiguration() Invalid section value of Unknown"}));
  EXPECT_EQ(Logged(10000937),
            (std::vector<std::string>{"KXRelayConfig::LoadConfiguration() Invalid WAN_Exchange "
                                      "name: Nowhere"}));
}

TEST_F(RelayConfigTest, MissingFileIsSilentAndAFileWithoutSectionsIsReported) {
  KXRelayConfig::LoadConfiguration();
  EXPECT_TRUE(Logged(10000936).empty());
  Write("WAN_Exchange = Exch_9\n");
  KXRelayConfig::LoadConfiguration();
  EXPECT_EQ(Logged(10000936), (std::vector<std::string>{"No section names in configuration file: " +
                                                        m_env.m_configDir + kRelayConfigFileName}));
  EXPECT_EQ(MapExchangeToRemote(5), 5);
}

}  // namespace
