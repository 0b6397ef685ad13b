// Tick bands and tick tables: their named forms and registrations.
#include "products/tick_table.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

// Registers the tick classes under their class codes when the program starts and gives Tick and
// TickTable their named form: the CoreClass part first, then the members in kMembers order. One
// Stream method serves both directions, told apart by insert. Only TickTable gets a payload copy
// registration here.
const kx_stream_ns::StreamableRegistration<Tick> kRegisterTick(Tick::kClassCode, "Tick");
const kx_stream_ns::StreamableRegistration<TickTable> kRegisterTable(TickTable::kClassCode,
                                                                     "TickTable");
const PayloadCopyRegistration<TickTable> kCopyTable(TickTable::kClassCode);
const kx_stream_ns::StreamableRegistration<SAR_TickTablePS> kRegisterTickTablePSList(
    SAR_TickTablePS::kClassCode, "SAR_TickTablePS");

}  // namespace

kx_stream_ns::ObjectStream& Tick::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

kx_stream_ns::ObjectStream& TickTable::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_core_ns
