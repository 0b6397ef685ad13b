/*
 * Streams a data block in both directions through one method, whose two branches must keep the
 * same order of parts: base part, header, bytes.
 */
#include "stream/binary_data.h"

#include "stream/class_registry.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {
// Registered beside the wire form, so every program that handles blocks can decode them.
const kx_stream_ns::StreamableRegistration<BinaryData> kRegister(BinaryData::kClassCode,
                                                                 "BinaryData");
}  // namespace

CoreClass::ObjectStream& BinaryData::Stream(ObjectStream& s, int insert) {
  // Checked before the base part is written, so a refused block puts nothing into the stream;
  // exactly 4096 bytes still pass.
  if (insert && m_data.size() > kMaxDataSize) {
    throw kx_stream_ns::StreamOverflow("BinaryData block of " + std::to_string(m_data.size()) +
                                       " bytes exceeds " + std::to_string(kMaxDataSize));
  }
  CoreClass::Stream(s, insert);
  if (insert) {
    s.InsertObject("m_cHeader", m_cHeader);
    const std::string size = "binary data size: " + std::to_string(m_data.size());
    s.Comment(size.c_str());
    s.InsertString("", m_data);
  } else {
    s.ExtractObject("m_cHeader", m_cHeader);
    s.Extract("", m_data);
    if (m_data.size() > kMaxDataSize) {
      // The size is taken before the clear because the exception text reports it. The base part
      // and header keep the values just read; only the bytes are dropped.
      const size_t read = m_data.size();
      m_data.clear();
      throw kx_stream_ns::StreamUnderflow("BinaryData block of " + std::to_string(read) +
                                          " bytes exceeds " + std::to_string(kMaxDataSize));
    }
  }
  return s;
}

}  // namespace kx_core_ns
