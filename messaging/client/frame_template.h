// cFrameTemplate: a client publisher's frame, written once. Framing a freshly stamped first block
// for one subject, without reply subject and timing option, always gives the same message header
// and frame bytes; the template keeps them and copies them into each new message instead of
// writing the frame anew.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "messaging/transport/pool/message_block.h"

namespace kxm::client {

class cFrameTemplate {
 public:
  // Stamps a scratch block and lets `frame` write the frame into it; false (and no template)
  // when `frame` fails.
  bool Build(const std::function<bool(kxm::message::MessageHeader)>& frame);
  // Copies the frame into a block stamped just now (its header as stamping leaves it); false,
  // and the block untouched, without a template or when the block is too small for the frame.
  bool Apply(kxm::message::MessageHeader header) const;
  bool Ready() const { return m_dataOffset != 0; }

 private:
  uint8_t m_framed[kxm::message::kMessageHeaderSize] = {};  // the stamped header once framed
  uint32_t m_frameOffset = 0, m_dataOffset = 0;
  std::vector<uint8_t> m_frame;  // header bytes from the frame offset to the data offset
};

}  // namespace kxm::client
