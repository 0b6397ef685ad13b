// Taking the added fields of the trading-data classes back from their attachments.
#include "messages/trading/extension_attachments.h"

#include <algorithm>
#include <cstring>

#include "stream/raw_form.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {

bool TakeTextAttachment(CoreClass& message, int16_t key, std::string& text) {
  return message.MoveAttachment(key, text);
}

void TakeCharsAttachment(CoreClass& message, int16_t key, char* field, size_t size) {
  std::string bytes;
  if (!message.GetAttachment(key, bytes)) return;
  if (bytes.size() > size)
    throw kx_stream_ns::StreamUnderflow("attachment " + std::to_string(key) + " of " +
                                        std::to_string(bytes.size()) +
                                        " bytes exceeds its field of " + std::to_string(size));
  message.RemoveAttachment(key);
  if (!bytes.empty()) std::memcpy(field, bytes.data(), bytes.size());
}

std::string EncodeDateValue(const kx_coreutils_ns::KXDate& date) {
  NTLSStorage::FastStreamBuffer buf(32, true);
  {
    kx_stream_ns::ObjectStream s(buf, true);
    s.InsertStreamable("value", date);
  }
  return std::string(reinterpret_cast<const char*>(buf.data), buf.length);
}

bool DecodeDateValue(const std::string& bytes, kx_coreutils_ns::KXDate& date) {
  if (bytes.empty()) return false;
  NTLSStorage::FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  kx_stream_ns::ObjectStream s(view, false);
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
  message.RemoveAttachment(key);
  return DecodeDateValue(bytes, date);
}

void InsertFasterWithAttachments(CoreClass& message, kx_stream_ns::FastInsertContext& c,
                                 std::initializer_list<AddedAttachment> added) {
  if (message.HasAttachmentList()) {
    // Held attachments: the list decides where each added key goes.
    kx_stream_ns::ScopedAttachments scoped(message);
    for (const AddedAttachment& a : added) scoped.Add(a.key, std::string(a.bytes));
    message.CoreClass::InsertFaster(c);
    return;
  }
  // An empty list: the added ones alone, written straight into the buffer in one reservation.
  constexpr auto kMaxBytes = static_cast<size_t>(CoreClass::kMaxAttachmentSize);
  message.Streamable::InsertFaster(c);
  uint16_t count = 0;
  size_t total = 2;
  for (const AddedAttachment& a : added) {
    if (a.bytes.size() > kMaxBytes) continue;
    ++count;
    total += 4 + a.bytes.size();
  }
  NTLSStorage::FastStreamBuffer& b = c.buffer;
  uint8_t* out = b.Reserve(total);
  const auto put16 = [&out](size_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out += 2;
  };
  put16(count);
  for (const AddedAttachment& a : added) {
    if (a.bytes.size() > kMaxBytes) continue;
    put16(static_cast<uint16_t>(a.key));
    put16(a.bytes.size());
    if (!a.bytes.empty()) std::memcpy(out, a.bytes.data(), a.bytes.size());
    out += a.bytes.size();
  }
  b.length += static_cast<uint32_t>(total);
}

void ExtractFasterTakingTexts(CoreClass& message, kx_stream_ns::FastExtractContext& c,
                              std::initializer_list<TakenText> taken) {
  message.Streamable::ExtractFaster(c);
  NTLSStorage::FastStreamBuffer& b = c.buffer;
  const uint16_t count = kx_stream_ns::GetRaw16(b);
  message.CoreClass::Clear();
  if (count > CoreClass::kMaxAttachmentCount)
    throw kx_stream_ns::StreamUnderflow("Invalid brisko attachment size");
  for (uint16_t i = 0; i < count; ++i) {
    const auto key = static_cast<int16_t>(kx_stream_ns::GetRaw16(b));
    const uint16_t length = kx_stream_ns::GetRaw16(b);
    if (length > b.Remaining()) NTLSStorage::FastStreamBuffer::ThrowUnderflow(true);
    const auto* bytes = reinterpret_cast<const char*>(b.data + b.readPos);
    b.readPos += length;
    if (length > CoreClass::kMaxAttachmentSize)
      throw kx_stream_ns::StreamUnderflow("Invalid brisko attachment element size");
    const auto* t = std::find_if(taken.begin(), taken.end(),
                                 [key](const TakenText& e) { return e.key == key; });
    if (t != taken.end())
      t->text->assign(bytes, length);
    else
      message.SetAttachment(key, length, bytes);
  }
}

void ThrowValueOutOfRange(bool compressed, bool above) {
  std::string text = compressed ? "compressed value" : "value";
  text.append(above ? " is larger than type accepts" : " is smaller than type accepts");
  throw std::runtime_error(text);
}

}  // namespace kx_core_ns
