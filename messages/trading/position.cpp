// Position: named and fast forms with the routing part in its attachment form.
#include "messages/trading/position.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

// Moves a position between memory and its named and fast forms. The attached text always travels
// in the base class's attachment list: it is placed there just before the base part is written,
// removed afterwards, and taken back out after a read. Routing uses the same list in the named
// form but goes straight to the buffer in the fast form. Each extract step mirrors the insert
// order, since the fast calls pass no member names.
const kx_stream_ns::StreamableRegistration<Position> kRegisterPosition(Position::kClassCode,
                                                                       "Position");
const kx_stream_ns::StreamableRegistration<SAR_Position> kRegisterPositionList(
    SAR_Position::kClassCode, "SAR_Position");
const kx_core_ns::PayloadCopyRegistration<SAR_Position> kCopyPositionList(SAR_Position::kClassCode);

}  // namespace

kx_stream_ns::ObjectStream& Position::Stream(ObjectStream& s, int insert) {
  if (!insert) {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    CompleteRoutingRead(*this, ExchangeMgtForm::kAttachments);
    TakeText();
    return s;
  }
  // The routing attachments and 243 ride in the attachment list only, also when the write
  // throws.
  struct Cleanup {
    Position& p;
    ~Cleanup() {
      p.RemoveAttachment(kTextKey);
      p.RemoveRoutingAttachments(p);
    }
  } cleanup{*this};
  // Both steps must come before CoreClass::Stream, which writes the attachment list.
  PrepareRoutingWrite(*this, ExchangeMgtForm::kAttachments);
  SetAttachment(kTextKey, m_attachedText243);
  CoreClass::Stream(s, insert);
  RemoveAttachment(kTextKey);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void Position::StreamAccountAndRouting(ObjectStream& s, int insert) {
  // A read drops the received value in this local; streaming it keeps the following members
  // aligned.
  char account[16] = {};
  StreamMember(s, insert, "exchangeClearingAccount", account, kx_stream_ns::kChars);
  StreamRoutingMembers(s, insert, ExchangeMgtForm::kAttachments);
}

void Position::TakeText() {
  std::string text;
  // Without the attachment, a reused object keeps its earlier text.
  if (!GetAttachment(kTextKey, text)) return;
  m_attachedText243 = std::move(text);
  RemoveAttachment(kTextKey);
}

void Position::InsertFaster(FastInsertContext& c) {
  {
    struct Remove243 {
      Position& p;
      ~Remove243() { p.RemoveAttachment(kTextKey); }
    } remove{*this};
    SetAttachment(kTextKey, m_attachedText243);
    CoreClass::InsertFaster(c);
  }
  Block::InsertBlockFaster(c);
  InsertRoutingFaster(c.buffer);
  srs.InsertFaster(c);
}

void Position::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  ExtractRoutingFaster(c.buffer);
  srs.ExtractFaster(c);
  TakeText();
}

}  // namespace kx_core_ns
