// Taking the added fields of the trading-data classes back from their attachments.
#include "messages/trading/extension_attachments.h"

#include <algorithm>
#include <cstring>

#include "stream/raw_form.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
// Forwards to the message's own MoveAttachment and hands its result on. The overload for an
// AttachmentTaker does the same job for attachments reached as views.
bool TakeTextAttachment(CoreClass& message, int16_t key, std::string& text) {
  return message.MoveAttachment(key, text);
}

namespace {

// Shared by both TakeCharsAttachment overloads. Nine bytes under key 12 for a field of 8 give
// "attachment 12 of 9 bytes exceeds its field of 8".
[[noreturn]] void ThrowTooLong(int16_t key, size_t bytes, size_t size) {
  throw kx_stream_ns::StreamUnderflow("attachment " + std::to_string(key) + " of " +
                                      std::to_string(bytes) + " bytes exceeds its field of " +
                                      std::to_string(size));
}

}  // namespace

// Copies just the bytes that came: 3 bytes into a field of 8 leave the last 5 as they were, and no
// terminator is added. The length is checked before anything changes, so an attachment that is too
// long stays held and the field is untouched.
void TakeCharsAttachment(CoreClass& message, int16_t key, char* field, size_t size) {
  std::string bytes;
  if (!message.GetAttachment(key, bytes)) return;
  if (bytes.size() > size) ThrowTooLong(key, bytes.size(), size);
  message.RemoveAttachment(key);
  if (!bytes.empty()) std::memcpy(field, bytes.data(), bytes.size());
}

bool TakeTextAttachment(kx_stream_ns::AttachmentTaker& take, int16_t key, std::string& text) {
  std::string_view bytes;
  if (!take.Find(key, bytes)) return false;
  // The bytes are copied before Take is called, because the view refers to storage that this
  // function does not own.
  kx_stream_ns::AssignBytes(text, bytes.data(), bytes.size());
  take.Take(key);
  return true;
}

// Follows the same length rule as the overload for a message. An empty attachment is taken but
// leaves the field unchanged.
void TakeCharsAttachment(kx_stream_ns::AttachmentTaker& take, int16_t key, char* field,
                         size_t size) {
  std::string_view bytes;
  if (!take.Find(key, bytes)) return;
  if (bytes.size() > size) ThrowTooLong(key, bytes.size(), size);
  if (!bytes.empty()) std::memcpy(field, bytes.data(), bytes.size());
  take.Take(key);
}

// Encodes the date straight into m_bytes. The inner block ends the stream's life before the length
// is read, so whatever its destructor does to the buffer is already counted.
DateValueBytes::DateValueBytes(const kx_coreutils_ns::KXDate& date) {
  NTLSStorage::FastStreamBuffer buf(m_bytes, sizeof m_bytes);
  {
    kx_stream_ns::ObjectStream s(buf, true);
    s.InsertStreamable("value", date);
  }
  m_length = buf.length;
}

bool DecodeDateValue(const std::string& bytes, kx_coreutils_ns::KXDate& date) {
  if (bytes.empty()) return false;
  NTLSStorage::FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  kx_stream_ns::ObjectStream s(view, false);
  // Decoding goes into a copy, so a read that fails halfway leaves the caller's date unchanged. A
  // std::runtime_error becomes false; other exceptions pass through.
  kx_coreutils_ns::KXDate decoded = date;
  try {
    s.ExtractStreamable("value", decoded);
  } catch (const std::runtime_error&) {
    return false;
  }
  date = decoded;
  return true;
}

bool TakeDateAttachment(CoreClass& message, int16_t key, kx_coreutils_ns::KXDate& date) {
  std::string bytes;
  if (!message.GetAttachment(key, bytes)) return false;
  // Removed before decoding, so an attachment that cannot be decoded is gone too. False therefore
  // means either absent or undecodable.
  message.RemoveAttachment(key);
  return DecodeDateValue(bytes, date);
}

void InsertFasterWithAttachments(CoreClass& message, kx_stream_ns::FastInsertContext& c,
                                 std::initializer_list<AddedAttachment> added) {
  if (message.HasAttachmentList()) {
    // Held attachments: the list decides where each added key goes.
    kx_stream_ns::ScopedAttachments scoped(message);
    for (const AddedAttachment& a : added) scoped.Add(a.key, std::string(a.bytes));
    // The qualified call bypasses virtual dispatch; a plain one could re-enter the override of a
    // derived class that called this function.
    message.CoreClass::InsertFaster(c);
    return;
  }
  // An empty list: the added ones alone, written straight into the buffer in one reservation.
  message.Streamable::InsertFaster(c);
  // The size must match what PutAddedAttachments writes, since the same total is both reserved and
  // added to the length by hand.
  const size_t total = AddedAttachmentsSize(added);
  NTLSStorage::FastStreamBuffer& b = c.buffer;
  PutAddedAttachments(b.Reserve(total), added);
  b.length += static_cast<uint32_t>(total);
}

void ExtractFasterTakingTexts(CoreClass& message, kx_stream_ns::FastExtractContext& c,
                              std::initializer_list<TakenText> taken) {
  // The class header as written in one pass, else read the long way (which also refuses it).
  if (!kx_stream_ns::TakeRawHeaderInPlace(c, message.GetClassCode(), 0))
    message.Streamable::ExtractFaster(c);
  NTLSStorage::FastStreamBuffer& b = c.buffer;
  const uint16_t count = kx_stream_ns::GetRaw16(b);
  // Attachments held from before are dropped even if the count is then refused. The taken texts
  // are not cleared: one whose key does not arrive keeps its old content.
  message.CoreClass::Clear();
  if (count > CoreClass::kMaxAttachmentCount)
    throw kx_stream_ns::StreamUnderflow("Invalid brisko attachment size");
  const TakenText* next = taken.begin();
  for (uint16_t i = 0; i < count; ++i) {
    // Key and length in one check when both are there; GetRaw16 gives the short read's error.
    int16_t key;
    uint16_t length;
    if (b.Remaining() >= 4) {
      const uint8_t* in = b.data + b.readPos;
      // Both numbers are little-endian: the bytes 78 00 05 00 (hex) give key 120 and length 5.
      key = static_cast<int16_t>(in[0] | in[1] << 8);
      length = static_cast<uint16_t>(in[2] | in[3] << 8);
      b.readPos += 4;
    } else {
      key = static_cast<int16_t>(kx_stream_ns::GetRaw16(b));
      length = kx_stream_ns::GetRaw16(b);
    }
    // Checked before the read position moves, so bytes never points at a range that runs past the
    // end of the buffer.
    if (length > b.Remaining()) NTLSStorage::FastStreamBuffer::ThrowUnderflow(true);
    const auto* bytes = reinterpret_cast<const char*>(b.data + b.readPos);
    b.readPos += length;
    if (length > CoreClass::kMaxAttachmentSize)
      throw kx_stream_ns::StreamUnderflow("Invalid brisko attachment element size");
    // A fast write sends the taken ones in their list's order: try the one after the last hit.
    const TakenText* t = next != taken.end() && next->key == key
                             ? next
                             : std::find_if(taken.begin(), taken.end(),
                                            [key](const TakenText& e) { return e.key == key; });
    // The guess moves on only after a hit. With taken keys 1, 2, 3 and input 1, 9, 2, key 9 goes
    // to the message and 2 still matches at once. A repeated key is found by the search, and its
    // last text wins.
    if (t != taken.end()) next = t + 1;
    if (t != taken.end())
      kx_stream_ns::AssignBytes(*t->text, bytes, length);
    else
      message.SetAttachment(key, length, bytes);
  }
}

// The two flags select one of four messages; true and true give "compressed value is larger than
// type accepts".
void ThrowValueOutOfRange(bool compressed, bool above) {
  std::string text = compressed ? "compressed value" : "value";
  text.append(above ? " is larger than type accepts" : " is smaller than type accepts");
  throw std::runtime_error(text);
}

}  // namespace kx_core_ns
