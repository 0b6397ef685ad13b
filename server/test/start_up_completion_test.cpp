// Start-up completion against a daemon stand-in: the served exchanges come from their setting
// in its order, key-exchange parameters go out only when the list gained or lost an exchange,
// an empty list leaves the server starting, and a completion that fails part-way goes on from
// the failed step at its next call, making each listener once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/exchange_ids.h"
#include "server/module_calls.h"
#include "server/server_settings.h"
#include "server/server_state.h"
#include "server/start_up_completion.h"
#include "server/test/server_test_support.h"

namespace {

namespace ks = kx_server_ns;
namespace mc = kx_server_ns::module_calls;

const std::string kEnums =
    "<enum-type name=\"ExchIds\"><enum auxstr=\"ALPHA\" value=\"1\"/>"
    "<enum auxstr=\"BETA\" value=\"2\"/><enum auxstr=\"GAMMA\" value=\"3\"/></enum-type>";

// The configuration with the served-exchange setting `served`, loaded once.
class ServedConfig : public kx_server_test::DirectoriesConfig {
 public:
  explicit ServedConfig(const std::string& served)
      : DirectoriesConfig(cofrax_test::Decl(ks::kServedExchangesKey, "string", "local"),
                          cofrax_test::Value(ks::kServedExchangesKey, served), kEnums) {
    EXPECT_TRUE(kx_core_ns::ReloadExchangeIds());
  }
};

bool Called(const std::string& call) {
  const auto calls = mc::RecordedModuleCalls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST(StartUpCompletion, ServesTheSettingsExchangesAndSendsKeysOnlyWhenTheListChanges) {
  ServedConfig config("BETA, ALPHA;NOSUCH BETA");
  kx_server_test::MessagingFixture messaging;
  ASSERT_TRUE(messaging.ready);
  ks::ServerState& state = ks::GetServerState();
  // The setting's order; unknown and repeated names left out; a new list sends keys.
  mc::RecordModuleCalls(true);
  ks::StartServingExchanges();
  EXPECT_EQ(state.servedExchanges, (std::vector<int32_t>{2, 1}));
  EXPECT_TRUE(Called("DHInit"));
  EXPECT_TRUE(Called("PTAttachSubject(KXQEL.VS.VS.2)"));
  EXPECT_EQ(state.statusCode, ks::kStatusServing);
  // The same exchanges again (a reconnection): no keys.
  mc::RecordModuleCalls(true);
  ks::StartServingExchanges();
  EXPECT_FALSE(Called("DHInit"));
  // One exchange fewer: the lengths differ, keys go out.
  state.servedExchanges = {2, 1, 3};
  mc::RecordModuleCalls(true);
  ks::StartServingExchanges();
  EXPECT_TRUE(Called("DHInit"));
  mc::RecordModuleCalls(false);
}

TEST(StartUpCompletion, AnEmptyListLeavesTheServerStartingButMakesTheListeners) {
  ServedConfig config("");
  kx_server_test::MessagingFixture messaging;
  ASSERT_TRUE(messaging.ready);
  mc::RecordModuleCalls(true);
  ks::CompleteInitialization();
  EXPECT_TRUE(ks::GetServerState().servedExchanges.empty());
  EXPECT_EQ(ks::GetServerState().statusCode, ks::kStatusStarting);
  EXPECT_FALSE(Called("DHInit"));
  EXPECT_FALSE(Called("PTAttachToProdTblEventLoop"));
  EXPECT_NE(ks::GetCompletionListeners().administration, nullptr);
  mc::RecordModuleCalls(false);
}

TEST(StartUpCompletion, AFailedStepIsTakenUpAgainAtTheNextCallAndListenersAreMadeOnce) {
  ServedConfig config("ALPHA");
  kx_server_test::MessagingFixture messaging;
  ASSERT_TRUE(messaging.ready);
  ks::ServerState& state = ks::GetServerState();
  mc::RecordModuleCalls(true);
  mc::FailModuleCall("TLLoadTraderDatabase");
  EXPECT_THROW(ks::CompleteInitialization(), kx_stream_ns::KXMException);
  EXPECT_NE(state.completionStep, ks::kCompletionDone);
  EXPECT_EQ(ks::GetCompletionListeners().administration, nullptr);

  mc::RecordModuleCalls(true);
  ks::CompleteInitialization();
  EXPECT_EQ(state.completionStep, ks::kCompletionDone);
  const auto resumed = mc::RecordedModuleCalls();
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed.front(), "TLLoadTraderDatabase");
  EXPECT_FALSE(Called("PTClearTables"));  // the steps before it are not run again
  const ks::CompletionListeners first = ks::GetCompletionListeners();
  EXPECT_NE(first.peers, nullptr);
  EXPECT_NE(first.administration, nullptr);
  EXPECT_NE(first.localServers, nullptr);
  EXPECT_NE(first.inbox, nullptr);
  ASSERT_TRUE(state.ownInbox.has_value());
  EXPECT_TRUE(state.ownInbox->IsSet());

  // A completion after a reconnection runs every step and keeps the listeners.
  state.completionStep = 0;
  mc::RecordModuleCalls(true);
  ks::CompleteInitialization();
  EXPECT_TRUE(Called("PTClearTables"));
  EXPECT_FALSE(Called("DHInit"));  // the same exchange as before
  EXPECT_EQ(ks::GetCompletionListeners().administration, first.administration);
  EXPECT_EQ(ks::GetCompletionListeners().inbox, first.inbox);
  mc::RecordModuleCalls(false);
}

}  // namespace
