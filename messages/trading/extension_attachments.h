// Helpers of the trading-data classes for the fields added after a class's first layout: taking
// them back from the attachments a named read received, and reading a wider wire value into a
// narrower field, refused when it does not fit rather than cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/sys/kx_date.h"
#include "stream/core_class.h"
#include "stream/object_stream.h"
#include "stream/raw_form.h"

namespace kx_core_ns {

// A text attachment into `text` and removed; absent leaves `text` as it was.
bool TakeTextAttachment(CoreClass& message, int16_t key, std::string& text);

// A typed value ("value" member) into `value`; the attachment is removed whether or not it
// decodes. False when absent or undecodable (the value is then unchanged).
template <typename T>
bool TakeValueAttachment(CoreClass& message, int16_t key, T& value) {
  const bool taken = message.GetAttachmentValue(key, value, false);
  message.RemoveAttachment(key);
  return taken;
}

// A character attachment copied over the start of its field and removed; a value longer than
// the field is refused (StreamUnderflow) and stays in the list.
void TakeCharsAttachment(CoreClass& message, int16_t key, char* field, size_t size);
template <size_t N>
void TakeCharsAttachment(CoreClass& message, int16_t key, char (&field)[N]) {
  TakeCharsAttachment(message, key, field, N);
}

// The same takes through a taker, which closes the list up once for all of them.
bool TakeTextAttachment(kx_stream_ns::AttachmentTaker& take, int16_t key, std::string& text);
template <typename T>
bool TakeValueAttachment(kx_stream_ns::AttachmentTaker& take, int16_t key, T& value) {
  std::string_view bytes;
  if (!take.Find(key, bytes)) return false;
  const bool taken = !bytes.empty() && CoreClass::DecodeValue(bytes, value);
  take.Take(key);
  return taken;
}
void TakeCharsAttachment(kx_stream_ns::AttachmentTaker& take, int16_t key, char* field,
                         size_t size);
template <size_t N>
void TakeCharsAttachment(kx_stream_ns::AttachmentTaker& take, int16_t key, char (&field)[N]) {
  TakeCharsAttachment(take, key, field, N);
}

// A date as an attachment value (a stream of its own holding the date as member "value"), built
// in place.
class DateValueBytes {
 public:
  explicit DateValueBytes(const kx_coreutils_ns::KXDate& date);
  std::string_view View() const { return {reinterpret_cast<const char*>(m_bytes), m_length}; }

 private:
  uint8_t m_bytes[40];  // prelude, class header and three compressed values at most
  size_t m_length = 0;
};
// And back; false when the bytes do not decode (the date is then unchanged).
[[nodiscard]] bool DecodeDateValue(const std::string& bytes, kx_coreutils_ns::KXDate& date);
// A date attachment into `date` and removed (also when it does not decode).
bool TakeDateAttachment(CoreClass& message, int16_t key, kx_coreutils_ns::KXDate& date);

// One field added to the attachment list of a fast write.
struct AddedAttachment {
  int16_t key;
  std::string_view bytes;
};

// The attachment list of a fast write holding `added` alone, for a one-pass write of a message
// without a list of its own: the room it takes, and the list written into that room. A value
// longer than an attachment takes is left out, as the list would refuse it.
inline size_t AddedAttachmentsSize(std::initializer_list<AddedAttachment> added) {
  size_t total = 2;
  for (const AddedAttachment& a : added)
    if (a.bytes.size() <= size_t{CoreClass::kMaxAttachmentSize}) total += 4 + a.bytes.size();
  return total;
}
inline uint8_t* PutAddedAttachments(uint8_t* out, std::initializer_list<AddedAttachment> added) {
  uint8_t* count = out;
  out += 2;
  size_t n = 0;
  for (const AddedAttachment& a : added) {
    if (a.bytes.size() > size_t{CoreClass::kMaxAttachmentSize}) continue;
    ++n;
    out = kx_stream_ns::PutLe16(out, static_cast<uint16_t>(a.key));
    out = kx_stream_ns::PutString16(out, a.bytes.data(), a.bytes.size());
  }
  kx_stream_ns::PutLe16(count, n);
  return out;
}

// The fast form of the CoreClass part (class header and attachment list) as if `added` were in
// the message's list for the write; a value longer than an attachment takes is left out, as the
// list would refuse it. The list itself is left as it was.
void InsertFasterWithAttachments(CoreClass& message, kx_stream_ns::FastInsertContext& c,
                                 std::initializer_list<AddedAttachment> added);

// A text field that a fast read takes straight from the attachment list.
struct TakenText {
  int16_t key;
  std::string* text;
};

// The fast form of the CoreClass part read as CoreClass::ExtractFaster reads it, except that the
// attachments of `taken` go into their texts (the later one when a key occurs twice) and not
// into the list.
void ExtractFasterTakingTexts(CoreClass& message, kx_stream_ns::FastExtractContext& c,
                              std::initializer_list<TakenText> taken);

// The refusal of a value read for a field that cannot hold it.
[[noreturn]] void ThrowValueOutOfRange(bool compressed, bool above);

// Fields written sign-extended to a wider wire value: reading refuses anything outside the
// field's own range instead of keeping its low bits.
template <typename F, typename W>
[[nodiscard]] F NarrowSigned(W value, bool compressed) {
  static_assert(std::is_signed_v<W> && sizeof(W) > sizeof(F));
  if (value > static_cast<W>(std::numeric_limits<F>::max())) ThrowValueOutOfRange(compressed, true);
  if (value < static_cast<W>(std::numeric_limits<F>::min()))
    ThrowValueOutOfRange(compressed, false);
  return static_cast<F>(value);
}

template <typename W, typename F>
void StreamCompressedSignExtended(kx_stream_ns::ObjectStream& s, int insert, const char* name,
                                  F& field) {
  if (insert) {
    s.InsertCompressed(name, static_cast<W>(field));
    return;
  }
  W v = 0;
  s.ExtractCompressed(name, v);
  field = NarrowSigned<F>(v, true);
}

template <typename W, typename F>
void StreamPlainSignExtended(kx_stream_ns::ObjectStream& s, int insert, const char* name,
                             F& field) {
  if (insert) {
    s.Insert(name, static_cast<W>(field));
    return;
  }
  W v = 0;
  s.Extract(name, v);
  field = NarrowSigned<F>(v, false);
}

}  // namespace kx_core_ns
