// The view of a received data message: the reference to its first block, with the frame's
// subject and reply subject.
#pragma once

#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/sipc_message_ptr.h"

namespace kxm::message {

class DataMessagePtr {
 public:
  // Takes over `source` when its buffer is a message block; otherwise nothing changes.
  bool TakeIfMessageBlock(sIPCMessagePtr& source);
  // A further reference to the same first block.
  bool Duplicate(DataMessagePtr& out) const { return m_message.Duplicate(out.m_message); }

  bool IsValid() const { return m_message.IsValid(); }
  MessageHeader Header() const { return MessageHeader::Of(m_message); }
  // The frame header of the first block, null when the block has none.
  const uint8_t* Frame() const;
  // The subjects written in the frame; the caller sets the option byte. The reply subject is
  // left untouched when the message has none.
  bool GetSubject(cSubject& out) const { return ReadFrameSubject(Header(), out); }
  bool GetReplySubject(cSubject& out) const { return ReadFrameReplySubject(Header(), out); }
  sIPCMessagePtr& Message() { return m_message; }

 private:
  sIPCMessagePtr m_message;
};

// The calling thread's message item (created on first use, deleted when the thread ends).
sIPCMessagePtr* GetThreadIPCMessage();
// Returns the buffer the calling thread's item refers to back to the pool (a thread without an
// item gets an empty one first).
void ReleaseThreadIPCMessage();

}  // namespace kxm::message
