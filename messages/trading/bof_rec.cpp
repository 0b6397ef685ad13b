// Back-office records, their list and the download blocks.
#include "messages/trading/bof_rec.h"

#include "messages/trading/fill.h"
#include "messages/trading/order_status.h"
#include "messages/trading/position.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

using kx_stream_ns::StreamableRegistration;

// These namespace-scope objects do their work in their constructors, during static initialisation,
// and are not referred to again here. Each pairs a class code with a name, for example 61 with
// "BofRec".
const StreamableRegistration<BofRec> kRegisterRecord(BofRec::kClassCode, "BofRec");
const StreamableRegistration<SAR_BofRec> kRegisterBofRecList(SAR_BofRec::kClassCode, "SAR_BofRec");
const StreamableRegistration<DownloadOrderBlock> kRegisterOrders(DownloadOrderBlock::kClassCode,
                                                                 "DownloadOrderBlock");
const StreamableRegistration<DownloadBofRecBlock> kRegisterRecords(DownloadBofRecBlock::kClassCode,
                                                                   "DownloadBofRecBlock");
const PayloadCopyRegistration<SAR_BofRec> kCopyBofRecList(SAR_BofRec::kClassCode);

// The record classes whose content a record copies.
bool CopyContent(kx_stream_ns::Streamable& target, const kx_stream_ns::Streamable& source) {
  // The target's class code alone picks the assignment. The default's false makes CopyRecord fall
  // back to streaming, so a class without a case here still gets its content copied.
  switch (target.GetVerClsId().code) {
    case Order::kClassCode:
      return CopyAssignAs<Order>(target, source);
    case FillModificationUserData::kClassCode:
      return CopyAssignAs<FillModificationUserData>(target, source);
    case Fill::kClassCode:
      return CopyAssignAs<Fill>(target, source);
    case Giveup::kClassCode:
      return CopyAssignAs<Giveup>(target, source);
    case Position::kClassCode:
      return CopyAssignAs<Position>(target, source);
    default:
      return false;
  }
}

}  // namespace

// While Base is being constructed a virtual call cannot reach this class's OnPayloadChanged, and
// m_typedPayload is set to null after Base is done. The explicit call here derives it from the
// copied payload.
BofRec::BofRec(const BofRec& other) : Base(other) {
  OnPayloadChanged();
  CopyRecord(other);
}

// The carrier part is assigned first, because CopyRecord copies content into whatever payload
// m_payload points to by then.
BofRec& BofRec::operator=(const BofRec& other) {
  if (this == &other) return *this;
  BlindCarrier::Assign(other, true);
  CopyRecord(other);
  return *this;
}

// Shared by the copy constructor and the assignment. If either side has no payload, just the three
// numbers are copied and the typed pointer is refreshed.
void BofRec::CopyRecord(const BofRec& other) {
  m_recordType = other.m_recordType;
  m_sinkSequenceNumber = other.m_sinkSequenceNumber;
  m_sourceSequenceNumber = other.m_sourceSequenceNumber;
  OnPayloadChanged();
  // A payload of another class is copied by streaming, so that no content is lost.
  if (m_payload && other.m_payload && !CopyContent(*m_payload, *other.m_payload))
    m_payload->AssignByStreaming(*other.m_payload);
}

// The carrier part precedes the three numbers in both directions, so reader and writer agree on
// the order.
kx_stream_ns::ObjectStream& BofRec::Stream(ObjectStream& s, int insert) {
  StreamCarrierPart(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_core_ns
