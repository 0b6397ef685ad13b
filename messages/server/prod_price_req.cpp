// Price subscriptions and price-feed notices: their named forms.
#include "messages/server/prod_price_req.h"

#include "messages/server/value_names.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

using namespace kx_stream_ns;

// Gives the subscription and price-feed messages their named form and registers each of them for
// streaming and for payload copying. Each Stream passes the base part first and then the class's
// own kMembers list, in the same order for reading and writing. The two subscription requests send
// their password through a member rule instead of a plain list entry.
const StreamableRegistration<ProdPriceReq> kRegisterProdPriceReq(ProdPriceReq::kClassCode,
                                                                 "ProdPriceReq");
const StreamableRegistration<SrsPriceReq> kRegisterSrsPriceReq(SrsPriceReq::kClassCode,
                                                               "SrsPriceReq");
const StreamableRegistration<ProdPriceStart> kRegisterProdPriceStart(ProdPriceStart::kClassCode,
                                                                     "ProdPriceStart");
const StreamableRegistration<ProdStatusTRN> kRegisterProdStatusTRN(ProdStatusTRN::kClassCode,
                                                                   "ProdStatusTRN");
const PayloadCopyRegistration<ProdPriceReq> kCopyProdPriceReq(ProdPriceReq::kClassCode);
const PayloadCopyRegistration<SrsPriceReq> kCopySrsPriceReq(SrsPriceReq::kClassCode);
const PayloadCopyRegistration<ProdPriceStart> kCopyProdPriceStart(ProdPriceStart::kClassCode);
const PayloadCopyRegistration<ProdStatusTRN> kCopyProdStatusTRN(ProdStatusTRN::kClassCode);

}  // namespace

ObjectStream& ProdPriceReq::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  // One call serves both directions, since insert selects writing or reading. m_unsent is not in
  // kMembers and so keeps its value across a read.
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

ObjectStream& SrsPriceReq::Stream(ObjectStream& s, int insert) {
  // The base is EncryptedData, not CoreClass as in the other messages here, so its part has to be
  // passed before the members on both sides.
  EncryptedData::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void ProdPriceReq::StreamPassword(ObjectStream& s, int insert) {
  // A separate call instead of a kChars entry lets the password be masked in a text form.
  StreamPasswordChars(s, insert, "exchPasswd", exchPasswd);
}

void SrsPriceReq::StreamPassword(ObjectStream& s, int insert) {
  StreamPasswordChars(s, insert, "exchPasswd", exchPasswd);
}

ObjectStream& ProdPriceStart::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

ObjectStream& ProdStatusTRN::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_core_ns
