// A test object whose encoded size a test chooses and which carries a sequence number, and the
// reading of both back out of a received message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "messaging/transport/pool/message_block.h"
#include "stream/data_streaming.h"
#include "stream/message_framework.h"
#include "stream/object_stream.h"

namespace kxm_publish_test {

using kx_smq_ns::sIPCMessagePtr;

// An object whose one member is a text "seq=NNNNNN;" followed by filler; a test chooses its
// encoded size.
class Blob : public kx_stream_ns::Streamable {
 public:
  Blob(uint32_t seq, size_t filler) {
    char head[16];
    std::snprintf(head, sizeof head, "seq=%06u;", seq);
    m_text = std::string(head) + std::string(filler, 'b');
  }
  KX_CLASS_IDENTITY(0, "kxtest::Blob")
  kx_stream_ns::ObjectStream& Stream(kx_stream_ns::ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    if (insert) s.InsertString("text", m_text);
    return s;
  }
  // The encoded size of the object as a sender writes it.
  size_t Encoded() {
    kx_stream_ns::MemoryStreamingWriter writer(1u << 20);
    {
      kx_stream_ns::ObjectStream s(writer);
      s.InsertObject("object", *this);
    }
    return writer.Bytes().size();
  }
  // Grows or shrinks the filler until the encoded object takes exactly `total` bytes.
  bool FitTo(size_t total) {
    for (int i = 0; i < 4; ++i) {
      const size_t now = Encoded();
      if (now == total) return true;
      m_text.resize(m_text.size() + total - now, 'b');
    }
    return Encoded() == total;
  }

 private:
  std::string m_text;
};

// The bytes of a message's data (after its frame), over every block of its chain.
inline std::string DataOf(const sIPCMessagePtr& message) {
  using namespace kxm::message;
  std::string out;
  uint8_t* buffer = message.Buffer().Address();
  bool first = true;
  while (buffer) {
    MessageHeader h(buffer + kMessageHeaderOffset);
    const uint32_t start = first ? h.DataOffset() : h.PayloadOffset() + kPgmHeaderRoom;
    out.append(reinterpret_cast<const char*>(h.Base() + start), h.UsedLength() - start);
    first = false;
    buffer = BlockLink::HasNext(buffer)
                 ? message.Pool()->GetBufferAddress(BlockLink::NextBuffer(buffer)).Address()
                 : nullptr;
  }
  return out;
}

// The sequence number a Blob carried; ~0 when there is none.
inline uint32_t SeqOf(const sIPCMessagePtr& message) {
  const std::string data = DataOf(message);
  const size_t at = data.find("seq=");
  return at == std::string::npos ? ~0u : static_cast<uint32_t>(std::stoul(data.substr(at + 4, 6)));
}

}  // namespace kxm_publish_test
