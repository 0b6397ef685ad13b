// Exchange-trader account: named and fast forms of its block.
#include "risk/lc_exch_trader.h"

#include "risk/sar_lc_records.h"
#include "stream/payload_copy.h"

namespace kx_deprecated_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<LCExchTrader> kRegisterLCExchTrader(
    LCExchTrader::kClassCode, "LCExchTrader");

// The counted array of these records registers here, with its element, so that every program
// that uses the element can also receive and copy the array.
const kx_stream_ns::StreamableRegistration<SAR_LCExchTrader> kRegisterLCExchTraderArray(
    SAR_LCExchTrader::kClassCode, "SAR_LCExchTrader");
const kx_core_ns::PayloadCopyRegistration<SAR_LCExchTrader> kCopyLCExchTraderArray(
    SAR_LCExchTrader::kClassCode);

}  // namespace

kx_stream_ns::ObjectStream& LCExchTrader::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void LCExchTrader::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
}

void LCExchTrader::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
}

}  // namespace kx_deprecated_core_ns
