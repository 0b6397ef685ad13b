// LCExchTraderDb: deletion mark, then the wrapped record.
#include "risk/lc_exch_trader_db.h"

namespace kx_deprecated_core_ns {
namespace {

// Registers LCExchTraderDb and streams a deletion mark together with the account it belongs to. In
// the fast form the wrapped account follows the block as a complete record of its own, so writing
// and reading must both handle it last.
const kx_stream_ns::StreamableRegistration<LCExchTraderDb> kRegisterLCExchTraderDb(
    LCExchTraderDb::kClassCode, "LCExchTraderDb");

}  // namespace

kx_stream_ns::ObjectStream& LCExchTraderDb::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void LCExchTraderDb::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  stExchTrader.InsertFaster(c);
}

void LCExchTraderDb::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  stExchTrader.ExtractFaster(c);
}

}  // namespace kx_deprecated_core_ns
