// Writer of a message's frame in its first block: magic "KXM", flags, subject, reply subject,
// options block and the data length (network order). States run 1, 2, (3), (5), 6 and never
// back; every write is bounded by the block's capacity.
#pragma once

#include <cstdint>

#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/sys/subject.h"

namespace kxm::message {

class KXMFrameHeader {
 public:
  enum State : int {
    kUnusable = 0,
    kNewFrame = 1,
    kSubjectWritten = 2,
    kReplyWritten = 3,
    kOptionsWritten = 5,
    kLengthWritten = 6
  };

  // Binds to a first block's header: writes a new frame header, or resumes a frame already
  // written (state 6 when its data length is set, else unusable).
  void Init(MessageHeader header);

  bool WriteSubject(const cSubject& subject);
  bool WriteReplySubject(const cSubject& subject);
  // Sets option-flags bit 0 (the unrecoverable mark), creating the options block when needed.
  bool SetOptionFlag();
  // Appends a timing option (tag 1) filled from the collector's items; with message
  // timestamping on, room for `maxAdditional` further items is left behind a 0xFF marker.
  bool AddTimingOption(const kxm::util::TimingList& collector, uint32_t maxAdditional);
  // Reserves (states 2 to 5) or rewrites (state 6) the data length.
  bool SetLength(uint32_t length);

  State GetState() const { return m_state; }
  uint32_t Cursor() const { return m_cursor; }

 private:
  bool WriteSubjectForm(const cSubject& subject);
  bool Fits(uint32_t n) const { return m_cursor + n <= m_header.Capacity(); }
  bool CreateOptions(uint16_t flags, uint8_t count);

  uint8_t* m_frame = nullptr;
  uint32_t m_cursor = 0;  // offset from the header start
  State m_state = kUnusable;
  MessageHeader m_header;
};

// Before a multicast send, with message timestamping on: stamps tag 101 into the timing area and
// copies the stamps of tags 100 to 199 into the room the timing option left (behind its 0xFF
// marker), filling the rest of the option with zeros. False when there is nothing to stamp.
bool StampForMulticast(MessageHeader header);

// The subject and reply subject written in a message's frame. False when the frame has none
// or it does not lie inside the block; the reply subject is left untouched without flag 0x40.
bool ReadFrameSubject(MessageHeader header, cSubject& out);
bool ReadFrameReplySubject(MessageHeader header, cSubject& out);

}  // namespace kxm::message
