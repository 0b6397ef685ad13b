// Product data and product replies: their named forms and registrations.
#include "products/prod_tbl_reply.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

// Registers the three product classes under their class codes during static initialization, and
// streams the members of two of them. Both Stream methods write or read the CoreClass part first
// and share StreamData for the product fields.
const kx_stream_ns::StreamableRegistration<ProdTblData> kRegisterData(ProdTblData::kClassCode,
                                                                      "ProdTblData");
const kx_stream_ns::StreamableRegistration<ProdTblReply> kRegisterReply(ProdTblReply::kClassCode,
                                                                        "ProdTblReply");
const kx_stream_ns::StreamableRegistration<SAR_ProdTblReply> kRegisterProdTblReplyList(
    SAR_ProdTblReply::kClassCode, "SAR_ProdTblReply");
const PayloadCopyRegistration<SAR_ProdTblReply> kCopyProdTblReplyList(SAR_ProdTblReply::kClassCode);

}  // namespace

void ProdTblData::StreamData(ObjectStream& s, int insert) {
  StreamMembers(s, insert, *this, kMembers);
}

kx_stream_ns::ObjectStream& ProdTblData::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamData(s, insert);
  return s;
}

kx_stream_ns::ObjectStream& ProdTblReply::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  // The identity goes between the CoreClass part and the data, and readers depend on that order.
  // StreamData is called instead of ProdTblData::Stream, which would stream the CoreClass part a
  // second time.
  kx_stream_ns::StreamMember(s, insert, "stProd", stProd, kx_stream_ns::kNested);
  StreamData(s, insert);
  return s;
}

}  // namespace kx_core_ns
