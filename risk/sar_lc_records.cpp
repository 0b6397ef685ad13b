// Registrations of the counted arrays of limit records.
#include "risk/sar_lc_records.h"

namespace kx_deprecated_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<SAR_LCExchTrader> kRegisterExchTraders(
    SAR_LCExchTrader::kClassCode, "SAR_LCExchTrader");
const kx_stream_ns::StreamableRegistration<SAR_LCProductLimit> kRegisterProductLimits(
    SAR_LCProductLimit::kClassCode, "SAR_LCProductLimit");

}  // namespace
}  // namespace kx_deprecated_core_ns
