// Routing identities: named and fast forms of the single identity and of the identity table.
#include "messages/trading/identity_routing_table.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/raw_form.h"
#include "stream/stream_exceptions.h"

namespace kx_orders_and_fills_ns {
namespace {

// Nothing refers to these two constants by name. Constructing them is what ties each class code to
// its class, so they must stay although no function uses them.
const kx_stream_ns::StreamableRegistration<DownloadRoutingIdentity> kRegisterIdentity(
    DownloadRoutingIdentity::kClassCode, "DownloadRoutingIdentity");
const kx_stream_ns::StreamableRegistration<IdentityRoutingTable> kRegisterTable(
    IdentityRoutingTable::kClassCode, "IdentityRoutingTable");

// Copies the pairs out and sorts them, since an unordered_map iterates in an order that depends on
// its hashing and its history. Keys are unique, so the second number never decides the order:
// {7:1, 3:9} gives (3,9), (7,1).
std::vector<std::pair<uint32_t, uint32_t>> SortedEntries(const IdentityMap& map) {
  std::vector<std::pair<uint32_t, uint32_t>> entries(map.begin(), map.end());
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

ObjectStream& DownloadRoutingIdentity::Stream(ObjectStream& s, int insert) {
  Streamable::Stream(s, insert);
  kx_stream_ns::StreamEmptyAttachments(s, insert);
  StreamMember(s, insert, "m_routingIdentity", m_routingIdentity, kx_stream_ns::kPlain);
  return s;
}

void DownloadRoutingIdentity::InsertFaster(FastInsertContext& c) {
  Streamable::InsertFaster(c);
  kx_stream_ns::InsertFasterNoAttachments(c);
  InsertBlockFaster(c);
  kx_stream_ns::PutRaw32(c.buffer, m_routingIdentity);
}

void DownloadRoutingIdentity::ExtractFaster(FastExtractContext& c) {
  Streamable::ExtractFaster(c);
  kx_stream_ns::SkipEmbeddedAttachmentsFaster(c);
  ExtractBlockFaster(c);
  m_routingIdentity = kx_stream_ns::GetRaw32(c.buffer);
}

ObjectStream& IdentityRoutingTable::Stream(ObjectStream& s, int insert) {
  Streamable::Stream(s, insert);
  kx_stream_ns::StreamEmptyAttachments(s, insert);
  if (insert) {
    s.InsertCompressed("size", static_cast<uint32_t>(m_identityContainer.size()));
    for (const auto& [key, value] : SortedEntries(m_identityContainer)) {
      s.Insert("(first)", key);
      s.Insert("(second)", value);
    }
    return s;
  }
  m_identityContainer.clear();
  uint32_t count = 0;
  s.ExtractCompressed("size", count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    s.Extract("(first)", key);
    // operator[] creates the entry with value 0 and returns a reference for Extract to fill. For a
    // key already read it returns the existing entry, which is then overwritten.
    s.Extract("(second)", m_identityContainer[key]);
  }
  return s;
}

void IdentityRoutingTable::InsertFaster(FastInsertContext& c) {
  // Tested before anything is written, so a refused table adds nothing to the buffer. 65535
  // entries still fit; without the test, 65536 would be cast to a count of 0 with the entries
  // still following it.
  if (m_identityContainer.size() > 0xFFFF)
    throw kx_stream_ns::StreamOverflow(std::to_string(m_identityContainer.size()) +
                                       " routing identities do not fit a 16-bit count");
  Streamable::InsertFaster(c);
  kx_stream_ns::InsertFasterNoAttachments(c);
  InsertBlockFaster(c);
  kx_stream_ns::PutRaw16(c.buffer, static_cast<uint16_t>(m_identityContainer.size()));
  for (const auto& [key, value] : SortedEntries(m_identityContainer)) {
    kx_stream_ns::PutRaw32(c.buffer, key);
    kx_stream_ns::PutRaw32(c.buffer, value);
  }
}

void IdentityRoutingTable::ExtractFaster(FastExtractContext& c) {
  Streamable::ExtractFaster(c);
  kx_stream_ns::SkipEmbeddedAttachmentsFaster(c);
  ExtractBlockFaster(c);
  if (!m_identityContainer.empty()) m_identityContainer.clear();
  const uint16_t count = kx_stream_ns::GetRaw16(c.buffer);
  for (uint16_t i = 0; i < count; ++i) {
    // The key needs a statement of its own: since C++17 the right side of an assignment is
    // evaluated first, so with both reads in one expression the value would be taken from the
    // key's bytes.
    const uint32_t key = kx_stream_ns::GetRaw32(c.buffer);
    m_identityContainer[key] = kx_stream_ns::GetRaw32(c.buffer);
  }
}

}  // namespace kx_orders_and_fills_ns
