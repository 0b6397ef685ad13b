// The start-up registration as the program sees it: every row creates its class and survives a
// trip through the wire encoding, each code keeps the factory of its first registration, the
// pooled classes hand out their advance object first, and the tick types survive the started
// event's second registration.
#include "server/registration/startup_registration.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/hooks/setting_seam.h"
#include "messages/server/kxqap_message.h"
#include "messages/server/price_burst.h"
#include "messages/server/trn_ack.h"
#include "products/tick_format.h"
#include "stream/object_stream.h"

namespace kx_server_ns {
namespace {

using kx_stream_ns::ClassRegistry;
using kx_stream_ns::QELFactoryBase;
using kx_stream_ns::QELPoolingFactory;
using kx_stream_ns::Streamable;
using kx_stream_ns::VerClsId;

// A registration of a table class in a unit linked ahead of the table's own: the table's
// registration must still be the one kept.
const kx_stream_ns::StreamableRegistration<kx_core_ns::TrnACK> kEarlierTrnACK(
    kx_core_ns::TrnACK::kClassCode, "TrnACK");

struct Row {
  const ClassRegistration& row;
  const RegistrationOutcome& outcome;
};

// Both tables in the order the step registers them.
std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (size_t i = 0; i < ServerProtocolRegistrations().size(); ++i)
    rows.push_back({ServerProtocolRegistrations()[i], ServerProtocolOutcomes()[i]});
  for (size_t i = 0; i < TradingDataRegistrations().size(); ++i)
    rows.push_back({TradingDataRegistrations()[i], TradingDataOutcomes()[i]});
  for (size_t i = 0; i < ModuleRegistrations().size(); ++i)
    rows.push_back({ModuleRegistrations()[i], ModuleOutcomes()[i]});
  return rows;
}

std::string Describe(const ClassRegistration& row) {
  return std::to_string(row.code) + " " + row.name;
}

// A core user takes this host's address, which may be configured: here no setting is set.
class StartupRegistration : public ::testing::Test {
 protected:
  StartupRegistration()
      : m_settings(kx_core_ns::SetSettingFunctions(
            {[](const char*, std::string&) { return false; }, nullptr, nullptr})) {}
  ~StartupRegistration() override { kx_core_ns::SetSettingFunctions(m_settings); }

  const kx_core_ns::SettingFunctions m_settings;
};

TEST_F(StartupRegistration, EveryRowCreatesItsClass) {
  for (const Row& r : AllRows()) {
    SCOPED_TRACE(Describe(r.row));
    EXPECT_TRUE(r.outcome.registered);
    // Code 0 is looked up by the name alone.
    QELFactoryBase* factory = ClassRegistry::Instance().Find(
        r.row.code == 0 ? VerClsId(0, r.row.name) : VerClsId(r.row.code));
    ASSERT_NE(factory, nullptr);
    Streamable* object = factory->Create();
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(typeid(*object) == *r.row.type) << typeid(*object).name();
    factory->Release(object);
  }
  EXPECT_NE(ClassRegistry::Instance().Find(VerClsId(0, "KXQAPAggregant")), nullptr);
}

TEST_F(StartupRegistration, EachCodeKeepsTheFactoryOfItsFirstRegistration) {
  std::set<std::string> seen;  // codes, and names for code 0
  for (const Row& r : AllRows()) {
    SCOPED_TRACE(Describe(r.row));
    const std::string key = r.row.code == 0 ? r.row.name : std::to_string(r.row.code);
    const VerClsId id(r.row.code, r.row.name);
    if (seen.insert(key).second) {
      // Nothing registered the code before the step, and its later registrations (of the same
      // row or of the other table) left this factory in place.
      ASSERT_NE(r.outcome.kept, nullptr);
      EXPECT_EQ(ClassRegistry::Instance().Find(id), r.outcome.kept);
    } else {
      EXPECT_EQ(r.outcome.kept, nullptr);
    }
  }
  // The codes registered by both tables are the six shared by the order-service classes.
  EXPECT_EQ(seen.size(), AllRows().size() - 6);
}

TEST_F(StartupRegistration, EveryRowIsReceivedAsItsClass) {
  std::set<uint16_t> readOnly;
  for (const Row& r : AllRows()) {
    SCOPED_TRACE(Describe(r.row));
    QELFactoryBase* factory = ClassRegistry::Instance().Find(VerClsId(r.row.code, r.row.name));
    ASSERT_NE(factory, nullptr);
    Streamable* sent = factory->Create();
    NTLSStorage::FastStreamBuffer buf;
    try {
      kx_stream_ns::ObjectStream s(buf, true);
      s.InsertObject("object", *sent);
    } catch (const std::logic_error&) {
      factory->Release(sent);
      readOnly.insert(r.row.code);
      continue;
    }
    factory->Release(sent);
    NTLSStorage::FastStreamBuffer view(buf.data, buf.length);
    kx_stream_ns::ObjectStream s(view, false);
    kx_stream_ns::CreatedObject received;
    kx_stream_ns::ExtractNewObject(s, received);
    EXPECT_TRUE(typeid(*received.object) == *r.row.type) << typeid(*received.object).name();
    received.Release();
  }
  // Only the stored exchange-trader logins refuse to be written.
  EXPECT_EQ(readOnly, (std::set<uint16_t>{243, 245}));
}

template <typename T>
void ExpectAdvanceObjectFirst() {
  SCOPED_TRACE(typeid(T).name());
  auto* factory =
      dynamic_cast<QELPoolingFactory<T>*>(ClassRegistry::Instance().Find(VerClsId(T::kClassCode)));
  ASSERT_NE(factory, nullptr);
  ASSERT_EQ(factory->PooledCount(), kPooledInAdvance);
  std::unique_ptr<Streamable> first(factory->Create());
  EXPECT_EQ(factory->PooledCount(), 0u);  // the advance object was handed out
  std::unique_ptr<Streamable> second(factory->Create());
  EXPECT_NE(second, first);
  EXPECT_EQ(factory->PooledCount(), 0u);
  factory->Release(second.release());
  factory->Release(first.release());
  EXPECT_EQ(factory->PooledCount(), 2u);
}

TEST_F(StartupRegistration, PooledClassesHandOutTheirAdvanceObjectFirst) {
  ExpectAdvanceObjectFirst<kx_core_ns::PriceBurst>();
  ExpectAdvanceObjectFirst<kx_core_ns::KXQAPMessage>();
}

TEST(TickTypesHook, StartedEventRegistersTheTickTypesAgain) {
  KX::CoreEvent event;
  event.applicationName = "velmserv";
  event.started = 1;
  for (int i = 0; i < 3; ++i) {
    RegisterTickTypesHook(nullptr, event);
    DiagnosticHook::Instance().Walk(kx_stream_ns::walk_mode::kForward, event);
  }
  event.started = 0;
  DiagnosticHook::Instance().Walk(kx_stream_ns::walk_mode::kBackward, event);
  for (int type = 0; type < kx_core_ns::KXTick::kDisplayTypes; ++type) {
    const auto& entry =
        kx_core_ns::KXTick::TypeEntry(static_cast<kx_core_ns::PriceDisplayType>(type));
    EXPECT_NE(entry.formatter, nullptr) << type;
    EXPECT_NE(entry.parser, nullptr) << type;
  }
}

}  // namespace
}  // namespace kx_server_ns
