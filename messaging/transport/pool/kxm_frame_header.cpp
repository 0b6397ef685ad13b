// The frame writer and the subject readers of a message's first block.
#include "messaging/transport/pool/kxm_frame_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "messaging/transport/sys/kxm_system.h"

namespace kxm::message {

void KXMFrameHeader::Init(MessageHeader header) {
  m_header = header;
  const uint32_t frameOffset = header.FrameOffset();
  m_frame = frameOffset ? header.At(frameOffset) : nullptr;
  m_cursor = 0;
  m_state = kUnusable;
  // A subject offset other than 0 means that a frame was written before, and it must not be
  // overwritten. The cursor stays 0 on this path, which is harmless in state 6: only SetLength
  // accepts that state, and it writes at the stored offset.
  if (header.Get(msghdr::kSubjectOffset) != 0) {
    if (header.Get(msghdr::kLengthOffset) != 0) m_state = kLengthWritten;
    return;
  }
  if (!m_frame || frameOffset + kFrameHeaderSize > header.Capacity()) return;
  static constexpr uint8_t kFrameStart[kFrameHeaderSize] = {'K', 'X', 'M', 1, 7, 3,
                                                            0,   0,   0,   0, 0, 0};
  std::memcpy(m_frame, kFrameStart, kFrameHeaderSize);
  m_cursor = frameOffset + kFrameHeaderSize;
  m_state = kNewFrame;
}

// Writes one subject at the cursor, which moves only after the bounds check has passed. An address
// takes 8 bytes; a name of 6 characters takes 7 with its terminator, so cursor 100 becomes 107.
bool KXMFrameHeader::WriteSubjectForm(const cSubject& subject) {
  if (subject.GetKind() == cSubject::kInboxAddress) {
    if (!Fits(8)) return false;
    // Both words are copied as they lie in memory, and ReadForm copies them back the same way.
    std::memcpy(m_header.At(m_cursor), &subject.m_address, 4);
    std::memcpy(m_header.At(m_cursor + 4), &subject.m_inboxId, 4);
    m_cursor += 8;
    return true;
  }
  const uint32_t n = static_cast<uint32_t>(strnlen(subject.m_name, cSubject::kMaxNameLength));
  if (!Fits(n + 1)) return false;
  std::memcpy(m_header.At(m_cursor), subject.m_name, n);
  *m_header.At(m_cursor + n) = 0;
  m_cursor += n + 1;
  return true;
}

namespace {
// A named inbox is written as text too, so only kInboxAddress uses the 8-byte form.
bool Named(const cSubject& s) {
  return s.GetKind() == cSubject::kNamed || s.GetKind() == cSubject::kNamedInbox;
}
bool Writable(const cSubject& s) { return Named(s) || s.GetKind() == cSubject::kInboxAddress; }
}  // namespace

bool KXMFrameHeader::WriteSubject(const cSubject& subject) {
  if (m_state != kNewFrame || !Writable(subject)) return false;
  // WriteSubjectForm moves the cursor, so the start is kept for the header. Flags, offset and
  // state change only after success, which leaves state 1 in place for another try after a
  // failure.
  const uint32_t at = m_cursor;
  if (!WriteSubjectForm(subject)) return false;
  uint8_t& flags = m_frame[frame::kFlagsByte];
  flags = Named(subject) ? (flags | frame::kNamedSubject) : (flags & ~frame::kNamedSubject);
  m_header.Set(msghdr::kService, subject.Service());
  m_header.Set(msghdr::kSubjectOffset, at);
  m_state = kSubjectWritten;
  return true;
}

bool KXMFrameHeader::WriteReplySubject(const cSubject& subject) {
  // The reply subject is accepted only directly after the subject, before any options.
  if (m_state != kSubjectWritten || !Writable(subject)) return false;
  const uint32_t at = m_cursor;
  if (!WriteSubjectForm(subject)) return false;
  uint8_t& flags = m_frame[frame::kFlagsByte];
  // ReadFrameReplySubject reports nothing without this flag, whatever the offset says.
  flags |= frame::kReply;
  flags = Named(subject) ? (flags | frame::kNamedReply) : (flags & ~frame::kNamedReply);
  m_header.Set(msghdr::kReplyOffset, at);
  m_state = kReplyWritten;
  return true;
}

bool KXMFrameHeader::CreateOptions(uint16_t flags, uint8_t count) {
  if (!Fits(5)) return false;
  uint8_t* o = m_header.At(m_cursor);
  // The length counts the block's own 5 leading bytes: length (2), flags (2) and entry count (1).
  const uint16_t length = htons(5);
  std::memcpy(o, &length, 2);
  std::memcpy(o + 2, &flags, 2);  // host order
  o[4] = count;
  m_frame[frame::kFlagsByte] |= frame::kOptions;
  m_header.Set(msghdr::kOptionsOffset, m_cursor);
  m_cursor += 5;
  return true;
}

bool KXMFrameHeader::SetOptionFlag() {
  if (m_state < kSubjectWritten || m_state > kOptionsWritten) return false;
  const uint32_t at = m_header.Get(msghdr::kOptionsOffset);
  if (at == 0) {
    if (!CreateOptions(1, 0)) return false;
  } else {
    uint16_t flags;
    // The block follows text of any length, so the field may be unaligned and is copied rather
    // than accessed in place.
    std::memcpy(&flags, m_header.At(at + 2), 2);
    flags |= 1;
    std::memcpy(m_header.At(at + 2), &flags, 2);
  }
  m_state = kOptionsWritten;
  return true;
}

bool KXMFrameHeader::AddTimingOption(const kxm::util::TimingList& collector,
                                     uint32_t maxAdditional) {
  uint32_t at = m_header.Get(msghdr::kOptionsOffset);
  // Without an options block any state from 2 to 5 will do. With one, the state must be 5, where
  // the cursor stands at the block's end and the entry can be appended.
  if (at == 0 ? (m_state < kSubjectWritten || m_state > kOptionsWritten)
              : m_state != kOptionsWritten)
    return false;
  // Checked before anything is written: 2 bytes for the entry's tag and length, plus 5 when the
  // block must be created first.
  if (!Fits(at == 0 ? 5 + 2 : 2)) return false;
  if (at == 0) {
    if (!CreateOptions(0, 1)) return false;
    at = m_header.Get(msghdr::kOptionsOffset);
  } else {
    ++*m_header.At(at + 4);
  }
  uint8_t* entry = m_header.At(m_cursor);
  entry[0] = 1;  // tag: timing
  // The value is limited by its one-byte length and by what the block has left after the entry's
  // tag and length.
  const uint32_t room = std::min<uint32_t>(255, m_header.Capacity() - m_cursor - 2);
  uint32_t n = static_cast<uint32_t>(kxm::sys::FormatTimestampList(
      collector.Data(), reinterpret_cast<char*>(entry + 2), static_cast<int>(room), -1, -1));
  if (kxm::util::MessageTimestampingOn() && maxAdditional > 0 && n < 255) {
    // Room for stamps added before a multicast send: a 0xFF marker, then reserved bytes.
    uint32_t grow = 12 * maxAdditional;
    // Both limits round down to whole 12-byte items. With n = 204 and 5 further items, grow starts
    // at 60; the 51 bytes below 255 cut it to 48, and a room of 230 cuts it to 24, so n ends at
    // 228.
    if (255 - n < grow) grow = 12 * ((255 - n) / 12);
    grow = std::min(grow, 12 * ((room - n) / 12));
    if (grow > 0) {
      entry[2 + n] = 0xFF;
      std::memset(entry + 2 + n + 1, 0, grow - 1);
      n += grow;
    }
  }
  // Set last, as the length includes the reserved bytes, which StampForMulticast must find inside
  // the entry.
  entry[1] = static_cast<uint8_t>(n);
  m_cursor += n + 2;
  uint16_t length;
  std::memcpy(&length, m_header.At(at), 2);
  // A first entry with n = 228 takes the block length from 5 to 235.
  length = htons(static_cast<uint16_t>(ntohs(length) + n + 2));
  std::memcpy(m_header.At(at), &length, 2);
  m_state = kOptionsWritten;
  return true;
}

bool KXMFrameHeader::SetLength(uint32_t length) {
  if (m_state < kSubjectWritten || m_state > kLengthWritten) return false;
  // Only the first call reserves space: with the cursor at 300, the length goes to 300 and the
  // data starts at 304. Later calls rewrite the same 4 bytes.
  if (m_state != kLengthWritten) {
    if (!Fits(4)) return false;
    m_header.Set(msghdr::kLengthOffset, m_cursor);
    m_cursor += 4;
    m_header.Set(msghdr::kDataOffset, m_cursor);
  }
  const uint32_t be = htonl(length);
  std::memcpy(m_header.At(m_header.Get(msghdr::kLengthOffset)), &be, 4);
  m_state = kLengthWritten;
  return true;
}

bool StampForMulticast(MessageHeader header) {
  if (!kxm::util::MessageTimestampingOn() || !header) return false;
  // The stamp is added before the options block is examined, so it remains in the timing area even
  // when the result is false.
  header.Timing().AddTimestamp(kxm::util::timing_tag::kMulticastPublisher);
  const uint32_t capacity = header.Capacity();
  const uint32_t at = header.Get(msghdr::kOptionsOffset);
  if (at == 0 || at + 5 > capacity) return false;
  uint16_t length;
  std::memcpy(&length, header.At(at), 2);
  // The stored length is clamped to the capacity, which keeps the walk over the entries inside the
  // block.
  const uint32_t end = std::min<uint32_t>(at + ntohs(length), capacity);
  const uint8_t count = *header.At(at + 4);
  uint32_t entry = at + 5;
  for (uint32_t i = 0; i < count && entry + 2 <= end; ++i, entry += 2 + *header.At(entry + 1)) {
    if (*header.At(entry) != 1) continue;
    const uint32_t valueEnd = std::min(entry + 2 + *header.At(entry + 1), end);
    // Steps by whole items and looks for the marker only at the start of each.
    for (uint32_t item = entry + 2; item < valueEnd; item += 12) {
      if (*header.At(item) != 0xFF) continue;
      const int room = static_cast<int>(valueEnd - item);
      const int n = kxm::sys::FormatTimestampList(
          header.Timing().Data(), reinterpret_cast<char*>(header.At(item)), room, 100, 200);
      // Formatting or this fill replaces the marker, so the room is used once.
      std::memset(header.At(item + n), 0, static_cast<size_t>(room - n));
      return true;
    }
    return false;
  }
  return false;
}

namespace {
bool ReadForm(MessageHeader header, uint32_t at, bool named, cSubject& out) {
  const uint32_t capacity = header.Capacity();
  if (at == 0 || at >= capacity) return false;
  if (named) {
    // The name may use no more than the rest of the block, even if its terminator is absent.
    out.SetNamed(reinterpret_cast<const char*>(header.At(at)),
                 std::min<size_t>(capacity - at, cSubject::kMaxNameLength));
    out.SetOption(0);  // a named subject read from a frame carries no option
  } else {
    if (at + 8 > capacity) return false;
    uint32_t address, inbox;
    std::memcpy(&address, header.At(at), 4);
    std::memcpy(&inbox, header.At(at + 4), 4);
    out.SetInboxWords(address, inbox);
  }
  out.SetService(static_cast<uint16_t>(header.Get(msghdr::kService)));
  return true;
}
// Gives 0 when no complete frame header lies in the block, which the reply reader takes as no
// reply subject.
uint8_t FrameFlags(MessageHeader header) {
  const uint32_t at = header.FrameOffset();
  return at && at + kFrameHeaderSize <= header.Capacity() ? *header.At(at + frame::kFlagsByte) : 0;
}
}  // namespace

bool ReadFrameSubject(MessageHeader header, cSubject& out) {
  // The frame offset is tested here because flags of 0 would otherwise select the 8-byte address
  // form.
  if (!header || header.FrameOffset() == 0) return false;
  return ReadForm(header, header.Get(msghdr::kSubjectOffset),
                  (FrameFlags(header) & frame::kNamedSubject) != 0, out);
}

bool ReadFrameReplySubject(MessageHeader header, cSubject& out) {
  if (!header || (FrameFlags(header) & frame::kReply) == 0) return false;
  return ReadForm(header, header.Get(msghdr::kReplyOffset),
                  (FrameFlags(header) & frame::kNamedReply) != 0, out);
}

}  // namespace kxm::message
