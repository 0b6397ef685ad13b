// Exchange-trader account: named and fast forms of its block.
#include "risk/lc_exch_trader.h"

namespace kx_deprecated_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<LCExchTrader> kRegister(LCExchTrader::kClassCode,
                                                                   "LCExchTrader");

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
