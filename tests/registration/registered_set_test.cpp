// The classes that the server program can receive: this program is built as the server program is
// (the server library, with the start-up registration compiled in), so its class registry after
// start-up is the program's. A class registered without its row, or a row lost, changes the set.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "server/registration/startup_registration.h"
#include "server/service_entry.h"
#include "stream/class_registry.h"
#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"

// Links the program's entry and everything it reaches, as the program's own main does.
int (*volatile g_programEntry)(int, char**) = &kx_server_ns::ProgramEntry;

namespace {

using kx_stream_ns::ClassRegistry;
using kx_stream_ns::VerClsId;

// Registered by the libraries below the message classes, which every program links.
const std::map<uint16_t, std::string> kLibraryClasses{{2, "QELmOpaque"}, {111, "SAR_char"}};

std::map<uint16_t, std::string> ExpectedByCode() {
  std::map<uint16_t, std::string> expected = kLibraryClasses;
  for (auto rows :
       {kx_server_ns::ServerProtocolRegistrations(), kx_server_ns::TradingDataRegistrations(),
        kx_server_ns::ModuleRegistrations()}) {
    for (const auto& row : rows)
      if (row.code != 0) expected.emplace(row.code, row.name);  // the first name stays
  }
  return expected;
}

std::map<uint16_t, std::string> RegisteredByCode() {
  std::map<uint16_t, std::string> registered;
  for (uint32_t code = 1; code <= UINT16_MAX; ++code) {
    std::string name;
    if (ClassRegistry::Instance().FindName(static_cast<uint16_t>(code), name))
      registered.emplace(static_cast<uint16_t>(code), name);
  }
  return registered;
}

TEST(ProgramClasses, AreTheTablesAndTheModulesClasses) {
  EXPECT_EQ(RegisteredByCode(), ExpectedByCode());
  // Code 0 goes by name: the one class the step registers that way.
  EXPECT_NE(ClassRegistry::Instance().Find(VerClsId(0, "KXQAPAggregant")), nullptr);
}

TEST(ProgramClasses, AClassNoModuleRegistersIsNotReceived) {
  const auto registered = RegisteredByCode();
  uint16_t unknown = 1;
  while (registered.count(unknown)) unknown += 2;
  NTLSStorage::FastStreamBuffer buf;
  {
    kx_stream_ns::ObjectStream s(buf, true);
    VerClsId id(unknown);
    kx_stream_ns::ClsVersion version(7, 0);
    s.InsertObject("verClsId", id);
    s.InsertObject("clsVersion", version);
  }
  NTLSStorage::FastStreamBuffer view(buf.data, buf.length);
  kx_stream_ns::ObjectStream s(view, false);
  kx_stream_ns::CreatedObject created;
  EXPECT_THROW(kx_stream_ns::ExtractNewObject(s, created), kx_stream_ns::UnknownClass) << unknown;
  EXPECT_EQ(created.object, nullptr);
}

}  // namespace
