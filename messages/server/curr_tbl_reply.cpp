// Currency-table row and its list: named forms.
#include "messages/server/curr_tbl_reply.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

// Registers the currency row and its list under separate class codes during static initialization,
// and adds a payload copy registration for the list. A row streams its base part, then its three
// integers in kMembers order, the same way in both directions.
const kx_stream_ns::StreamableRegistration<CurrTblReply> kRegisterRow(CurrTblReply::kClassCode,
                                                                      "CurrTblReply");
const kx_stream_ns::StreamableRegistration<SAR_CurrTblReply> kRegisterCurrTblReplyList(
    SAR_CurrTblReply::kClassCode, "SAR_CurrTblReply");
const kx_core_ns::PayloadCopyRegistration<SAR_CurrTblReply> kCopyCurrTblReplyList(
    SAR_CurrTblReply::kClassCode);

}  // namespace

kx_stream_ns::ObjectStream& CurrTblReply::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_core_ns
