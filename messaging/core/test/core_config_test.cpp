// The session strings built from the messaging settings, against a configuration directory.
#include "messaging/core/core_config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/cofrax_api.h"
#include "config/data_store.h"
#include "config/test/cofrax_fixture.h"
#include "messaging/transport/sys/test/captured_log.h"

namespace kx_core_ns {
namespace {

namespace fs = std::filesystem;
using cofrax_test::CofraxDir;
using cofrax_test::Decl;
using cofrax_test::LocalText;
using cofrax_test::MainText;
using cofrax_test::Value;
using kxm::sys::testing::CapturedLog;
using Settings = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kSuffixes[] = {"Daemon-Address", "Daemon-Port", "Interface",
                                     "Multicast-Group"};
// The position in this list is the category number that GetService takes: 0 is Default, 3 is
// Order.
constexpr const char* kCategories[] = {"Default", "Price", "Status", "Order"};

// Keys are written short: "Daemon-Port" for the Local key, "Remote.Daemon-Port" for the Remote
// one; any name with "Cofrax." in front is taken as it stands.
std::string Key(const std::string& name) {
  if (name.rfind("Cofrax.", 0) == 0) return name;
  const bool remote = name.rfind("Remote.", 0) == 0;
  // "Interface" gets the prefix and "Local.", while "Remote.Interface" gets the prefix alone, as
  // it already names its proximity.
  return std::string(CoreConfig::kProximityPrefix) + (remote ? name : "Local." + name);
}

// The first match wins, so a value that With appends does not replace one of the same name in the
// base. A missing key and an empty value both give an empty string; Has tells them apart.
std::string Find(const Settings& settings, const std::string& key) {
  for (const auto& [name, value] : settings) {
    if (Key(name) == key) return value;
  }
  return {};
}

bool Has(const Settings& settings, const std::string& key) {
  for (const auto& entry : settings) {
    if (Key(entry.first) == key) return true;
  }
  return false;
}

// The schema defaults of every configuration built here. A store keeps the defaults of its first
// load, so they are the same throughout: the Local keys have a port and a group, the Remote
// keys none.
const Settings kSchemaDefaults = {{"Daemon-Port", "10400"}, {"Multicast-Group", "239.9.9.9"}};

// Every key the configuration reads.
std::vector<std::string> KeysRead() {
  // Seventeen keys: the environment, four suffixes for each of two proximities, and four
  // categories for each of two service prefixes.
  std::vector<std::string> keys = {CoreConfig::kEnvironmentKey};
  for (const char* proximity : {"Local.", "Remote."}) {
    for (const char* suffix : kSuffixes) {
      keys.push_back(std::string(CoreConfig::kProximityPrefix) + proximity + suffix);
    }
  }
  for (const char* prefix : {CoreConfig::kProductionPrefix, CoreConfig::kSimulationPrefix}) {
    for (const char* category : kCategories) keys.push_back(std::string(prefix) + category);
  }
  return keys;
}

// A main file declaring every key the configuration reads, with the configured values; a key
// with neither a value nor a default cannot be read.
std::string ConfigText(const Settings& values) {
  std::string declarations;
  std::string configured;
  for (const std::string& key : KeysRead()) {
    const std::string fallback = Find(kSchemaDefaults, key);
    // A null default declares the key without one, which differs from declaring an empty default.
    // That is why Has decides here and not the text that Find returned.
    declarations +=
        Decl(key, "string", "local", Has(kSchemaDefaults, key) ? fallback.c_str() : nullptr);
    if (Has(values, key)) configured += Value(key, Find(values, key));
  }
  return MainText(declarations, configured);
}

// Gives each test its own configuration directory. The texts that CoreConfig builds outlive a
// test, so TearDown drops them and the next test cannot see values from this one.
class CoreConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir.WriteLocal(LocalText("")); }
  void TearDown() override { detail::ResetCoreConfig(); }

  // Loads the store with these values and makes the next getter build its texts anew.
  void Configure(const Settings& values) {
    // The order matters: the file must be written before the store reloads it, and the built texts
    // are dropped last, so that the next getter reads the new values. A failed assertion returns
    // from this helper only, not from the calling test.
    dir.WriteMain(ConfigText(values));
    BriskoNS::CofraxApi api(0);
    ASSERT_TRUE(api.Reload());
    detail::ResetCoreConfig();
  }

  CofraxDir dir;
};

// One row of the table: the configured values, the three texts expected for the given proximity,
// and the log ids that building them must produce.
struct Case {
  const char* name;
  int proximity;
  Settings values;
  std::string daemon;
  std::string network;
  std::string iface;
  std::vector<uint32_t> ids;  // the lines logged, in order
};

// Local rows set a Remote group so that the Remote keys log nothing; the Local keys never log
// for Remote rows (they have defaults).
const Settings kGroup = {{"Multicast-Group", "239.1.2.3"}, {"Remote.Multicast-Group", "239.0.0.9"}};

// Takes the base by value, so the shared kGroup stays unchanged from row to row.
Settings With(Settings base, const Settings& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

constexpr int kL = CoreConfig::kLocal;
constexpr int kR = CoreConfig::kRemote;

TEST_F(CoreConfigTest, SettingsGiveTheDaemonListNetworkStringAndInterface) {
  // The log ids show the path a value took. "10400x" is no number: it logs 10000819, counts as 0,
  // which logs 10000820 as an invalid port, and the schema's 10400 then takes its place. The
  // Remote row with 4294967296, one more than 32 bits can hold, goes the same way but finds no
  // schema default, so 10000821 follows and the address stands without a port or "tcp:". The name
  // ending in ".invalid" is reserved and never resolves, which makes the unknown-host row
  // repeatable.
  const std::vector<Case> cases = {
      {"loopback with a port",
       kL,
       With(kGroup, {{"Daemon-Address", "loopback"}, {"Daemon-Port", "10400"}}),
       "tcp:127.0.0.1:10400",
       ";239.1.2.3",
       "default",
       {}},
      {"both default, port from the schema",
       kL,
       With(kGroup, {{"Daemon-Address", "default"}, {"Daemon-Port", "default"}}),
       "tcp:10400",
       ";239.1.2.3",
       "default",
       {}},
      {"semicolon and space between addresses, one port for both",
       kL,
       With(kGroup, {{"Daemon-Address", "10.0.0.1; 10.0.0.2"}, {"Daemon-Port", "10400"}}),
       "tcp:10.0.0.1:10400,tcp:10.0.0.2:10400",
       ";239.1.2.3",
       "default",
       {}},
      {"tabs, newlines and runs of commas are single separators",
       kL,
       With(kGroup, {{"Daemon-Address", ",10.0.0.1\t\n,,,10.0.0.2;"}, {"Daemon-Port", "10400"}}),
       "tcp:10.0.0.1:10400,tcp:10.0.0.2:10400",
       ";239.1.2.3",
       "default",
       {}},
      {"address and port unreadable",
       kR,
       {{"Remote.Multicast-Group", "239.1.2.3"}},
       "",
       ";239.1.2.3",
       "default",
       {}},
      {"address without a port gets no tcp prefix",
       kR,
       {{"Remote.Daemon-Address", "loopback"}, {"Remote.Multicast-Group", "239.1.2.3"}},
       "127.0.0.1",
       ";239.1.2.3",
       "default",
       {}},
      {"only separators count as the default address",
       kL,
       With(kGroup, {{"Daemon-Address", " ;, "}, {"Daemon-Port", "10400"}}),
       "tcp:10400",
       ";239.1.2.3",
       "default",
       {}},
      {"host name resolved, unknown host keeps only the port",
       kL,
       With(kGroup,
            {{"Daemon-Address", "localhost,no-such-host.invalid"}, {"Daemon-Port", "10400"}}),
       "tcp:127.0.0.1:10400,tcp:10400",
       ";239.1.2.3",
       "default",
       {}},
      {"two addresses and three ports keep the first of each",
       kL,
       With(kGroup,
            {{"Daemon-Address", "10.0.0.1,10.0.0.2"}, {"Daemon-Port", "10400,10401,10402"}}),
       "tcp:10.0.0.1:10400",
       ";239.1.2.3",
       "default",
       {10000823}},
      {"one address and two ports keep the first of each",
       kL,
       With(kGroup, {{"Daemon-Address", "10.0.0.1"}, {"Daemon-Port", "10400 10401"}}),
       "tcp:10.0.0.1:10400",
       ";239.1.2.3",
       "default",
       {10000823}},
      {"port 0 is replaced by the schema default",
       kL,
       With(kGroup, {{"Daemon-Address", "loopback"}, {"Daemon-Port", "0"}}),
       "tcp:127.0.0.1:10400",
       ";239.1.2.3",
       "default",
       {10000820}},
      {"port 40000 is dropped, the other port serves both addresses",
       kL,
       With(kGroup, {{"Daemon-Address", "10.0.0.1,10.0.0.2"}, {"Daemon-Port", "40000,10401"}}),
       "tcp:10.0.0.1:10401,tcp:10.0.0.2:10401",
       ";239.1.2.3",
       "default",
       {10000820}},
      {"a port that is not a number counts as 0",
       kL,
       With(kGroup, {{"Daemon-Address", "loopback"}, {"Daemon-Port", "10400x"}}),
       "tcp:127.0.0.1:10400",
       ";239.1.2.3",
       "default",
       {10000819, 10000820}},
      {"a port beyond 32 bits counts as 0, no schema default",
       kR,
       {{"Remote.Daemon-Address", "loopback"},
        {"Remote.Daemon-Port", "4294967296"},
        {"Remote.Multicast-Group", "239.1.2.3"}},
       "127.0.0.1",
       ";239.1.2.3",
       "default",
       {10000819, 10000820, 10000821}},
      {"default port without a schema default",
       kR,
       {{"Remote.Daemon-Address", "loopback"},
        {"Remote.Daemon-Port", "default"},
        {"Remote.Multicast-Group", "239.1.2.3"}},
       "127.0.0.1",
       ";239.1.2.3",
       "default",
       {10000821}},
      {"two interfaces with a group",
       kL,
       With(kGroup, {{"Interface", "10.1.1.1,10.1.1.2"}}),
       "tcp:10400",
       "10.1.1.1;239.1.2.3,10.1.1.2;239.1.2.3",
       "10.1.1.1,10.1.1.2",
       {}},
      {"loopback interface",
       kL,
       With(kGroup, {{"Interface", "loopback"}}),
       "tcp:10400",
       "127.0.0.1;239.1.2.3",
       "loopback",
       {}},
      {"interface 127.0.0.1 takes no group",
       kL,
       With(kGroup, {{"Interface", "127.0.0.1"}}),
       "tcp:10400",
       "127.0.0.1",
       "127.0.0.1",
       {}},
      {"0.0.0.0 and default interfaces are empty entries",
       kL,
       With(kGroup, {{"Interface", "0.0.0.0;default;eth1"}}),
       "tcp:10400",
       ";239.1.2.3,;239.1.2.3,eth1;239.1.2.3",
       "0.0.0.0,default,eth1",
       {}},
      {"group unreadable",
       kR,
       {{"Remote.Interface", "10.1.1.1"}},
       "",
       "10.1.1.1",
       "10.1.1.1",
       {10000822}},
      {"default group from the schema",
       kL,
       {{"Interface", "10.1.1.1"},
        {"Multicast-Group", "default"},
        {"Remote.Multicast-Group", "239.0.0.9"}},
       "tcp:10400",
       "10.1.1.1;239.9.9.9",
       "10.1.1.1",
       {}},
      {"any-address group from the schema",
       kL,
       {{"Interface", "10.1.1.1"},
        {"Multicast-Group", "0.0.0.0"},
        {"Remote.Multicast-Group", "239.0.0.9"}},
       "tcp:10400",
       "10.1.1.1;239.9.9.9",
       "10.1.1.1",
       {}},
      {"any-address group without a schema default is kept",
       kR,
       {{"Remote.Interface", "10.1.1.1"}, {"Remote.Multicast-Group", "0.0.0.0"}},
       "",
       "10.1.1.1;0.0.0.0",
       "10.1.1.1",
       {10000821}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.values);
    // Capturing starts after Configure, so messages from reloading the store are not counted. The
    // texts are built by the first getter below, inside the capture.
    CapturedLog log;
    EXPECT_EQ(CoreConfig::GetDaemon(c.proximity), c.daemon);
    EXPECT_EQ(CoreConfig::GetNetwork(c.proximity), c.network);
    EXPECT_EQ(CoreConfig::GetInterface(c.proximity), c.iface);
    // Compares the whole sequence, so an additional, repeated or reordered message fails the row
    // as well as a missing one.
    EXPECT_EQ(log.ids(), c.ids);
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.target, kxm::sys::LogTarget::Default);
      EXPECT_EQ(line.severity, -1);
    }
  }
}

// Checks the wording and order of the messages, where the table above checks only their ids.
// Remote keys are used because they have no schema default, which makes each "default" entry log a
// message.
TEST_F(CoreConfigTest, LoggedTextsNameTheValuesAndKeys) {
  Configure({{"Remote.Daemon-Address", "10.0.0.1,10.0.0.2"},
             {"Remote.Daemon-Port", "10400,10401,10402,default,99999"},
             {"Remote.Multicast-Group", "default"}});
  CapturedLog log;
  // Builds the texts without asking for one, so the messages below come from the load itself.
  CoreConfig::EnsureLoaded();
  const std::string portKey = Key("Remote.Daemon-Port");
  // Of the five port entries, "default" and 99999 each log a message and are dropped, in the order
  // they are written. Three ports remain against two addresses, hence the counts 2 and 3 in the
  // last message, which comes after the one about the group.
  const std::vector<std::string> expected = {
      "no schema default for " + portKey,
      "coreconfig parsed invalid daemon port: 99999",
      "no schema default for " + Key("Remote.Multicast-Group"),
      "Invalid configuration 2 Daemon-Address entries and 3 Daemon-Ports entries. Only using the "
      "first entries: \"10.0.0.1\":\"10400\"",
  };
  std::vector<std::string> texts;
  for (const auto& line : log.lines()) texts.push_back(line.text);
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(CoreConfig::GetDaemon(CoreConfig::kRemote), "tcp:10.0.0.1:10400");
  // "default" stays the group text when the schema has none.
  EXPECT_EQ(CoreConfig::GetNetwork(CoreConfig::kRemote), ";default");
}

// The Local and Remote values differ in every text that is read, so a mix-up between the two would
// show.
TEST_F(CoreConfigTest, ProximitiesAreLoadedOnceAndApart) {
  Configure({{"Daemon-Address", "loopback"},
             {"Daemon-Port", "10400"},
             {"Remote.Daemon-Address", "10.2.2.2"},
             {"Remote.Daemon-Port", "10500"},
             {"Remote.Interface", "10.2.2.3"},
             {"Remote.Multicast-Group", "239.2.2.2"}});
  EXPECT_EQ(CoreConfig::GetDaemon(CoreConfig::kRemote), "tcp:10.2.2.2:10500");
  EXPECT_EQ(CoreConfig::GetNetwork(CoreConfig::kRemote), "10.2.2.3;239.2.2.2");
  EXPECT_EQ(CoreConfig::GetInterface(CoreConfig::kRemote), "10.2.2.3");
  // A proximity other than kLocal and kRemote gives an empty text, on either side of the valid
  // range.
  EXPECT_EQ(CoreConfig::GetDaemon(2), "");
  EXPECT_EQ(CoreConfig::GetNetwork(-1), "");
  EXPECT_EQ(CoreConfig::GetInterface(2), "");

  // Later changes in the store do not reach the texts already built.
  dir.WriteMain(ConfigText({{"Daemon-Address", "10.9.9.9"}, {"Daemon-Port", "10400"}}));
  ASSERT_TRUE(BriskoNS::CofraxApi(0).Reload());
  EXPECT_EQ(CoreConfig::GetDaemon(CoreConfig::kLocal), "tcp:127.0.0.1:10400");
  // The new file has no Remote address at all, yet the text built before the reload stays.
  EXPECT_EQ(CoreConfig::GetDaemon(CoreConfig::kRemote), "tcp:10.2.2.2:10500");
}

// Eight threads ask for the same text with nothing built yet. All must get the finished text, and
// the count of log messages shows how often the load ran.
TEST_F(CoreConfigTest, ConcurrentFirstCallsLoadOnce) {
  Configure({{"Daemon-Address", "loopback"}, {"Daemon-Port", "10400"}});
  CapturedLog log;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // reallocates under them.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&results, i] { results[i] = CoreConfig::GetDaemon(CoreConfig::kLocal); });
  }
  // The join must come before the results and the log are read, as it orders each thread's writes
  // before those reads.
  for (auto& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "tcp:127.0.0.1:10400");
  // One load: the Remote keys report their missing group once.
  EXPECT_EQ(log.ids(), (std::vector<uint32_t>{10000822}));
}

TEST_F(CoreConfigTest, EnsureLoadedBesideAGettersFirstCallDoesNotDeadlock) {
  // A getter holds the lock while it waits for the load; EnsureLoaded called on its own at the
  // same moment must not take the load first and then wait for that lock. Many rounds of the
  // race run in a child, whose alarm ends a hang.
  Configure({{"Daemon-Address", "loopback"}, {"Daemon-Port", "10400"}});
  // A deadlock cannot be undone within its own process, so the rounds run in a child that can be
  // ended while the test program carries on.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With its default action SIGALRM ends the process, so a hang lasts at most 60 seconds and
    // reaches the parent as a death by signal.
    alarm(60);
    for (int round = 0; round < 300; ++round) {
      // Every round needs an unloaded state, as only a first call can meet the race. It is safe to
      // reset here because the previous round's getter has been joined.
      detail::ResetCoreConfig();
      // A start gate: each thread adds one and spins until the count is 2, so both calls begin as
      // nearly together as possible. Sleeping instead of spinning would widen the gap and meet the
      // race less often.
      std::atomic<int> ready{0};
      std::string daemon;
      std::thread getter([&] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        daemon = CoreConfig::GetDaemon(CoreConfig::kLocal);
      });
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      CoreConfig::EnsureLoaded();
      // The getter thread writes the string, so it may be read only after this join.
      getter.join();
      // _exit leaves the child at once, without returning into the test framework or running exit
      // handlers copied from the parent. Status 2 means a wrong text, 0 that every round passed.
      if (daemon != "tcp:127.0.0.1:10400") _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // False when a signal ended the child, which covers both the alarm and a crash; the raw status
  // is printed to tell them apart.
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung (or crashed): " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CoreConfigTest, ServiceStringFollowsTheEnvironmentOnEveryCall) {
  // The gaps are deliberate in the table below: Simulation has no Price service, so category 1
  // under "SIM" must give an empty text and fall back neither to the Default category nor to
  // Production.
  const Settings services = {{"Cofrax.Core.Messaging.Service.Production.Default", "7500"},
                             {"Cofrax.Core.Messaging.Service.Production.Status", "7502"},
                             {"Cofrax.Core.Messaging.Service.Simulation.Default", "8500"},
                             {"Cofrax.Core.Messaging.Service.Simulation.Order", "8503"}};
  struct ServiceCase {
    const char* environment;  // nullptr: not set
    int category;
    std::string service;
  };
  // Only the exact text "SIM" selects the simulation keys: lower-case "sim" gives the production
  // service 7500, as does an environment that is not set. Categories 4 and -1 lie just outside the
  // four known ones and give an empty text.
  const std::vector<ServiceCase> cases = {
      {nullptr, 0, "7500"}, {"PROD", 2, "7502"}, {"SIM", 0, "8500"}, {"SIM", 3, "8503"},
      {"sim", 0, "7500"},   {"SIM", 1, ""},      {nullptr, 4, ""},   {nullptr, -1, ""},
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(std::string(c.environment ? c.environment : "(none)") + " category " +
                 std::to_string(c.category));
    Settings values = services;
    // When it is not set, the key is still declared but has neither value nor default, so reading
    // it fails.
    if (c.environment != nullptr) values.emplace_back(CoreConfig::kEnvironmentKey, c.environment);
    // The store is reloaded without resetting the cached texts: the service is read anew.
    dir.WriteMain(ConfigText(values));
    ASSERT_TRUE(BriskoNS::CofraxApi(0).Reload());
    EXPECT_EQ(CoreConfig::GetService(c.category), c.service);
  }
}

// A run of separators becomes one comma, also at the ends: "; a ;" becomes ",a,". The result can
// therefore start or end with an empty entry, which a user of the list has to expect.
TEST(CoreConfigList, NormaliseListKeepsOuterSeparators) {
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"a b\tc\nd;e", "a,b,c,d,e"}, {"a,,,b", "a,b"}, {"; a ;", ",a,"}, {"", ""}, {" \t;", ","}};
  for (const auto& [in, out] : lists) EXPECT_EQ(CoreConfig::NormaliseList(in), out) << in;
}

// The sample configuration declares every key read here, with working defaults.
TEST(CoreConfigSample, SampleFilesGiveTheStandardDaemonAndService) {
  CofraxDir dir;
  // copy_file reports an error if the target already exists, so the new directory must not contain
  // these files yet.
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.xml", dir.Main());
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax_local.xml", dir.Local());
  CapturedLog log;
  EXPECT_EQ(CoreConfig::GetDaemon(CoreConfig::kLocal), "tcp:10400");
  EXPECT_EQ(CoreConfig::GetDaemon(CoreConfig::kRemote), "tcp:10400");
  EXPECT_EQ(CoreConfig::GetNetwork(CoreConfig::kLocal), ";239.192.0.1");
  EXPECT_EQ(CoreConfig::GetService(0), "7500");
  // No message at all means that the Remote keys have a usable group too, since a missing one is
  // logged during the load.
  EXPECT_TRUE(log.lines().empty());

  // The getters above touch only one service key. This loop asks the store for each key by name,
  // so one missing from the sample is reported with its name.
  for (const std::string& key : KeysRead()) {
    std::string text;
    bool global = true;
    BriskoNS::DataStore::SpecPtr spec;
    EXPECT_TRUE(BriskoNS::GetDataStore()->GetInfo(key, text, global, spec)) << key;
  }
  // This test has no fixture and so no TearDown; without this call the sample's texts would remain
  // for whichever test runs next.
  detail::ResetCoreConfig();
}

}  // namespace
}  // namespace kx_core_ns
