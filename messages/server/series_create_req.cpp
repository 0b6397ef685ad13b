// Series creation request: its named form with the routing part and the exchange codes as
// attachments, and its fast form.
#include "messages/server/series_create_req.h"

#include <cstring>
#include <string>

#include "stream/payload_copy.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

using namespace kx_stream_ns;

const StreamableRegistration<SeriesCreateReq> kRegisterSeriesCreateReq(SeriesCreateReq::kClassCode,
                                                                       "SeriesCreateReq");
const PayloadCopyRegistration<SeriesCreateReq> kCopySeriesCreateReq(SeriesCreateReq::kClassCode);

// An exchange code attachment into its field: a peer sends exactly the field's bytes, and a
// longer one is refused rather than cut.
template <size_t N>
void TakeCode(CoreClass& message, int16_t key, char (&field)[N]) {
  std::string bytes;
  if (!message.GetAttachment(key, bytes)) return;
  if (bytes.size() > N)
    throw StreamUnderflow("code attachment " + std::to_string(key) + " of " +
                          std::to_string(bytes.size()) + " bytes exceeds its field of " +
                          std::to_string(N));
  message.RemoveAttachment(key);
  if (bytes.empty()) return;
  std::memset(field, 0, N);
  std::memcpy(field, bytes.data(), bytes.size());
}

}  // namespace

ObjectStream& SeriesCreateReq::Stream(ObjectStream& s, int insert) {
  if (!insert) {
    CoreClass::Stream(s, insert);
    StreamRoutingMembers(s, insert, ExchangeMgtForm::kAttachments);
    StreamMember(s, insert, "legs", legs, kNested);
    CompleteRoutingRead(*this, ExchangeMgtForm::kAttachments);
    TakeCode(*this, kExtCode3Key, extCode3);
    TakeCode(*this, kExtCode4Key, extCode4);
    TakeExtText();
    return s;
  }
  // The routing attachments ride in the attachment list only, also when the write throws.
  struct Cleanup {
    SeriesCreateReq& r;
    ~Cleanup() { r.RemoveRoutingAttachments(r); }
  } cleanup{*this};
  PrepareRoutingWrite(*this, ExchangeMgtForm::kAttachments);
  {
    ScopedAttachments added(*this);
    if (extCode3[0]) added.AddChars(kExtCode3Key, extCode3);
    if (extCode4[0]) added.AddChars(kExtCode4Key, extCode4);
    added.Add(kExtTextKey, extText);
    CoreClass::Stream(s, insert);
  }
  StreamRoutingMembers(s, insert, ExchangeMgtForm::kAttachments);
  StreamMember(s, insert, "legs", legs, kNested);
  return s;
}

void SeriesCreateReq::TakeExtText() {
  if (!HasAttachmentList()) return;
  std::string text;
  if (!GetAttachment(kExtTextKey, text)) return;
  extText = std::move(text);
  RemoveAttachment(kExtTextKey);
}

void SeriesCreateReq::InsertFaster(FastInsertContext& c) {
  {
    ScopedAttachments added(*this);
    added.Add(kExtTextKey, extText);
    CoreClass::InsertFaster(c);
  }
  Block::InsertBlockFaster(c);
  InsertRoutingFaster(c.buffer);
  legs.InsertFaster(c);
}

void SeriesCreateReq::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  ExtractRoutingFaster(c.buffer);
  legs.ExtractFaster(c);
  TakeExtText();
}

}  // namespace kx_core_ns
