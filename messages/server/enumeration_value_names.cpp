// Value names of the configuration's enumerations, for the value comments of text forms.
#include "config/aenum_types.h"
#include "messages/server/value_names.h"

namespace kx_core_ns {

std::string ClientName(int32_t value) { return AEnum_Clients::NameOf(value); }
std::string ExchIdName(int32_t value) { return AEnum_ExchIds::NameOf(value); }
std::string ServiceName(int32_t value) { return AEnum_Services::NameOf(value); }
std::string LoginTypeName(int32_t value) { return AEnum_LoginTypes::NameOf(value); }

}  // namespace kx_core_ns
