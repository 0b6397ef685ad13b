// Connection capabilities: named and fast forms of the capability set.
#include "messages/server/connection_capabilities.h"

#include <string>

#include "stream/core_class.h"
#include "stream/raw_form.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

// Writes and reads a set of 32-bit capability values as a count followed by the values, in a named
// and a fast form. Each form first puts an empty attachment list where a reader expects one, and
// the fast form also passes through the extension block before its count. Reading replaces the
// previous contents of the set.
const kx_stream_ns::StreamableRegistration<ConnectionCapabilities> kRegisterCapabilities(
    ConnectionCapabilities::kClassCode, "ConnectionCapabilities");

}  // namespace

kx_stream_ns::ObjectStream& ConnectionCapabilities::Stream(ObjectStream& s, int insert) {
  Streamable::Stream(s, insert);
  kx_stream_ns::StreamEmptyAttachments(s, insert);
  if (insert) {
    s.InsertCompressed("m_capabilities", static_cast<uint32_t>(m_capabilities.size()));
    for (int32_t value : m_capabilities) s.Insert("(item)", value);
    return s;
  }
  m_capabilities.clear();
  uint32_t count = 0;
  s.ExtractCompressed("m_capabilities", count);
  for (uint32_t i = 0; i < count; ++i) {
    int32_t value = 0;
    s.Extract("(item)", value);
    // Repeated values collapse: items 5, 5 and 7 leave two entries, so the set can end up smaller
    // than the count.
    m_capabilities.insert(value);
  }
  return s;
}

void ConnectionCapabilities::InsertFaster(FastInsertContext& c) {
  // Checked before anything is written, because the cast below would turn 65536 entries into a
  // count of 0 while all the values still followed.
  if (m_capabilities.size() > 0xFFFF)
    throw kx_stream_ns::StreamOverflow(std::to_string(m_capabilities.size()) +
                                       " capabilities do not fit a 16-bit count");
  Streamable::InsertFaster(c);
  kx_stream_ns::InsertFasterNoAttachments(c);
  InsertBlockFaster(c);
  kx_stream_ns::PutRaw16(c.buffer, static_cast<uint16_t>(m_capabilities.size()));
  for (int32_t value : m_capabilities)
    kx_stream_ns::PutRaw32(c.buffer, static_cast<uint32_t>(value));
}

void ConnectionCapabilities::ExtractFaster(FastExtractContext& c) {
  Streamable::ExtractFaster(c);
  kx_stream_ns::SkipEmbeddedAttachmentsFaster(c);
  ExtractBlockFaster(c);
  m_capabilities.clear();
  const uint16_t count = kx_stream_ns::GetRaw16(c.buffer);
  // The cast restores the sign: -1 is written as 0xFFFFFFFF and comes back as -1. The 16-bit index
  // cannot wrap, as it stops at a count of at most 65535.
  for (uint16_t i = 0; i < count; ++i)
    m_capabilities.insert(static_cast<int32_t>(kx_stream_ns::GetRaw32(c.buffer)));
}

}  // namespace kx_core_ns
