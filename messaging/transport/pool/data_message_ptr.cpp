// Received data messages and the per-thread message item.
#include "messaging/transport/pool/data_message_ptr.h"

#include <memory>

#include "messaging/transport/pool/shared_handle_ref.h"

namespace kxm::message {

// The item changes hands only when its type key is that of a message block.
bool DataMessagePtr::TakeIfMessageBlock(sIPCMessagePtr& source) {
  return kx_smq_ns::TakeIfType(m_message, source, kMessageBlockKey);
}

const uint8_t* DataMessagePtr::Frame() const {
  const MessageHeader h = Header();
  // The header must be non-null before its offset is read. Offset 0 means no frame, and the last
  // test keeps the whole fixed header inside the block.
  if (!h || h.FrameOffset() == 0 || h.FrameOffset() + kFrameHeaderSize > h.Capacity())
    return nullptr;
  return h.At(h.FrameOffset());
}

sIPCMessagePtr* GetThreadIPCMessage() {
  thread_local std::unique_ptr<sIPCMessagePtr> item;
  // Later calls on the same thread get this same item.
  if (!item) item = std::make_unique<sIPCMessagePtr>();
  return item.get();
}

void ReleaseThreadIPCMessage() {
  if (sIPCMessagePtr* item = GetThreadIPCMessage()) item->Release();
}

}  // namespace kxm::message
