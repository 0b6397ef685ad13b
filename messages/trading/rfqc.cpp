// Requests for quote and their responses: named forms with the added fields as attachments,
// and fast forms.
#include "messages/trading/rfqc.h"

#include <string>
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

// Two message classes each stream in a named form and a fast form. In the named form a write puts
// the added fields on the attachment list before the CoreClass part goes out, and a read streams
// everything first, then moves the attachments back into fields. The fast form leaves one text per
// class on the attachment list and carries the other added fields in the block. Each read must
// follow the order of its write step by step.
const kx_stream_ns::StreamableRegistration<RFQC> kRegisterRFQC(RFQC::kClassCode, "RFQC");
const kx_core_ns::PayloadCopyRegistration<RFQC> kCopyRFQC(RFQC::kClassCode);
const kx_stream_ns::StreamableRegistration<RFQCRes> kRegisterRFQCRes(RFQCRes::kClassCode,
                                                                     "RFQCRes");
const kx_core_ns::PayloadCopyRegistration<RFQCRes> kCopyRFQCRes(RFQCRes::kClassCode);

// The explicit length keeps embedded and trailing NULs: a 64-byte field holding "AB" gives a
// 64-character string, where a plain pointer would give 2.
template <size_t N>
std::string Whole(const char (&field)[N]) {
  return std::string(field, N);
}

}  // namespace

kx_stream_ns::ObjectStream& RFQC::Stream(ObjectStream& s, int insert) {
  if (!insert) {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    // Must follow the members: an incomplete exchange MGT is filled from the internal MGT, which
    // StreamMembers has only just read through StreamRouting.
    CompleteRoutingRead(*this, ExchangeMgtForm::kAttachments);
    TakeAddedFields();
    return s;
  }
  // The routing attachments ride in the list only, also when the write throws.
  struct Cleanup {
    RFQC& r;
    // RemoveRoutingAttachments also clears m_deprecatedRoutingKey, so a named write leaves this
    // object without its routing key.
    ~Cleanup() { r.RemoveRoutingAttachments(r); }
  } cleanup{*this};
  // Runs after `cleanup` exists, so a throw from here on still strips the keys, and before
  // CoreClass::Stream, which writes the list.
  PrepareRoutingWrite(*this, ExchangeMgtForm::kAttachments);
  {
    kx_stream_ns::ScopedAttachments added(*this);
    added.AddValue(kQuoteTypeKey, m_quoteType);
    if (m_attachedChars214[0]) added.AddChars(kChars214Key, m_attachedChars214);
    if (m_attachedChars215[0]) added.AddChars(kChars215Key, m_attachedChars215);
    added.AddValue(kByte219Key, m_attachedByte219);
    if (m_attachedChars227[0]) added.Add(kChars227Key, Whole(m_attachedChars227));
    added.AddValue(kValue228Key, m_attachedValue228);
    added.Add(kText237Key, m_attachedText237);
    CoreClass::Stream(s, insert);
  }
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void RFQC::TakeAddedFields() {
  // Each is removed when present and taken when it has at least one byte.
  (void)GetAttachmentValue(kQuoteTypeKey, m_quoteType, true);
  (void)TakeAttachment(kChars214Key, m_attachedChars214);
  (void)TakeAttachment(kChars215Key, m_attachedChars215);
  (void)GetAttachmentValue(kByte219Key, m_attachedByte219, true);
  (void)TakeAttachment(kChars227Key, m_attachedChars227);
  (void)GetAttachmentValue(kValue228Key, m_attachedValue228, true);
  // The results above are discarded, so this drops the three value keys whatever those reads
  // returned.
  for (int16_t key : {kQuoteTypeKey, kByte219Key, kValue228Key}) RemoveAttachment(key);
  TakeText();
}

void RFQC::TakeText() {
  std::string text;
  // With no attachment the field keeps the value it had before the read.
  if (!GetAttachment(kText237Key, text)) return;
  m_attachedText237 = std::move(text);
  RemoveAttachment(kText237Key);
}

void RFQC::InsertFaster(FastInsertContext& c) {
  {
    kx_stream_ns::ScopedAttachments added(*this);
    // This text has no slot in the fixed-size block; the other added fields have one and need no
    // attachment here.
    added.Add(kText237Key, m_attachedText237);
    CoreClass::InsertFaster(c);
  }
  Block::InsertBlockFaster(c);
  InsertRoutingFaster(c.buffer);
  srs.InsertFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, user_name);
}

void RFQC::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  ExtractRoutingFaster(c.buffer);
  srs.ExtractFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, user_name);
  // The text has been on the list since CoreClass::ExtractFaster; taking it also removes key 237.
  TakeText();
}

kx_stream_ns::ObjectStream& RFQCRes::Stream(ObjectStream& s, int insert) {
  if (!insert) {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    TakeText();
    (void)TakeAttachment(kChars229Key, m_attachedChars229);
    return s;
  }
  kx_stream_ns::ScopedAttachments added(*this);
  added.Add(kText226Key, m_attachedText226);
  // Only the first byte decides: a field starting with NUL is not sent, any other goes out with
  // all 64 bytes.
  if (m_attachedChars229[0]) added.Add(kChars229Key, Whole(m_attachedChars229));
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void RFQCRes::TakeText() {
  std::string text;
  if (!GetAttachment(kText226Key, text)) return;
  m_attachedText226 = std::move(text);
  RemoveAttachment(kText226Key);
}

void RFQCRes::InsertFaster(FastInsertContext& c) {
  kx_stream_ns::ScopedAttachments added(*this);
  added.Add(kText226Key, m_attachedText226);
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  // The nested request writes its own header, block, routing part and series, so it has to come
  // last here and in ExtractFaster.
  rfq.InsertFaster(c);
}

void RFQCRes::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  rfq.ExtractFaster(c);
  TakeText();
}

}  // namespace kx_core_ns
