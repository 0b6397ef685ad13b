// The program's start-up registration: the two tables of message classes that the server must be
// able to create from a class code, registered with the class registry before the main routine
// and ahead of the classes' own static registration objects, so that each code keeps the table's
// factory whatever the link order. The same step registers the tick types and installs the tick
// library's start-up hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <typeinfo>

#include "messaging/startup/diagnostic_hook.h"
#include "stream/class_registry.h"

namespace kx_server_ns {

enum class FactoryKind { kPlain, kPooling };

// One row: the class code (0: the class is found by its name), the registered name, the factory
// kind, how many times the step registers it (each later time is discarded by the registry), the
// factory maker and the C++ type that Create returns.
struct ClassRegistration {
  uint16_t code;
  const char* name;
  FactoryKind factory;
  int times;
  kx_stream_ns::QELFactoryBase* (*makeFactory)();
  const std::type_info* type;
};

// What the step did with a row: the factory the registry kept from it (null when an earlier
// registration of the code was kept) and the class's registered flag.
struct RegistrationOutcome {
  kx_stream_ns::QELFactoryBase* kept = nullptr;
  bool registered = false;
};

// The server-protocol classes by code, and the trading-data classes in their registration order.
std::span<const ClassRegistration> ServerProtocolRegistrations();
std::span<const ClassRegistration> TradingDataRegistrations();
// The classes that the risk and product modules register themselves, registered by the step too.
std::span<const ClassRegistration> ModuleRegistrations();
// Outcomes, row by row, of the step that ran at start-up.
std::span<const RegistrationOutcome> ServerProtocolOutcomes();
std::span<const RegistrationOutcome> TradingDataOutcomes();
std::span<const RegistrationOutcome> ModuleOutcomes();

// The pooled objects placed in advance in each pooling factory.
inline constexpr size_t kPooledInAdvance = 1;
// Key of the tick library's start-up hook.
inline constexpr int kTickTypesHookKey = 50;

// Start-up hook: on the started event, registers the tick types again.
void RegisterTickTypesHook(int32_t* control, KX::CoreEvent& event);

}  // namespace kx_server_ns
