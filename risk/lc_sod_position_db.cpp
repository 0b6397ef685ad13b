// LCSodPositionDb: deletion mark, then the wrapped record.
#include "risk/lc_sod_position_db.h"

namespace kx_deprecated_core_ns {
namespace {

// Ties LCSodPositionDb to its class code and moves it through a stream, by named members or in the
// fast form. The fast form passes the whole block, m_secondWord included, while the named form
// goes by kMembers, which leaves that word out.
const kx_stream_ns::StreamableRegistration<LCSodPositionDb> kRegisterLCSodPositionDb(
    LCSodPositionDb::kClassCode, "LCSodPositionDb");

}  // namespace

kx_stream_ns::ObjectStream& LCSodPositionDb::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void LCSodPositionDb::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  stPosition.InsertFaster(c);
}

void LCSodPositionDb::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  stPosition.ExtractFaster(c);
}

}  // namespace kx_deprecated_core_ns
