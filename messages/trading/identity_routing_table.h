// Routing identities of orders and fills: DownloadRoutingIdentity (one identity) and
// IdentityRoutingTable (identities mapped to identities). Neither keeps attachments: those a
// sender puts in front of their members are read and dropped.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "stream/block_copyable.h"
#include "stream/message_framework.h"
#include "stream/object_stream.h"
#include "stream/streamable.h"

namespace kx_orders_and_fills_ns {

using kx_stream_ns::FastExtractContext;
using kx_stream_ns::FastInsertContext;
using kx_stream_ns::ObjectStream;

class DownloadRoutingIdentity : public kx_stream_ns::Streamable,
                                public kx_stream_ns::EmptyBlockCopyableExtension {
 public:
  static constexpr uint16_t kClassCode = 537;

  DownloadRoutingIdentity() = default;
  DownloadRoutingIdentity(const DownloadRoutingIdentity&) = default;
  DownloadRoutingIdentity& operator=(const DownloadRoutingIdentity&) = default;
  ~DownloadRoutingIdentity() override = default;

  KX_CLASS_IDENTITY(kClassCode, "DownloadRoutingIdentity")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  uint32_t m_routingIdentity = 0;
};

using IdentityMap = std::unordered_map<uint32_t, uint32_t>;

class IdentityRoutingTable : public kx_stream_ns::Streamable,
                             public kx_stream_ns::EmptyBlockCopyableExtension {
 public:
  static constexpr uint16_t kClassCode = 535;

  IdentityRoutingTable() = default;
  IdentityRoutingTable(const IdentityRoutingTable&) = default;
  IdentityRoutingTable& operator=(const IdentityRoutingTable&) = default;
  ~IdentityRoutingTable() override = default;

  KX_CLASS_IDENTITY(kClassCode, "IdentityRoutingTable")
  // The entries go out in ascending key order, so equal tables write equal bytes; reading
  // inserts them in stream order, a repeated key keeping the last value.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // As above with a 16-bit count: a table of more than 65535 entries raises StreamOverflow.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;
  // An empty table nested in another object, for the owner's one-pass write: the room its fast
  // form takes, 0 when it holds entries (then InsertFaster writes it); and that form written
  // into the room reserved for it (an empty attachment list, the block, a count of 0).
  size_t NestedFastSize() const { return m_identityContainer.empty() ? 4 + BlockFastSize() : 0; }
  uint8_t* PutNestedFast(uint8_t* out) const {
    return kx_stream_ns::PutLe16(PutBlockFast(kx_stream_ns::PutLe16(out, 0)), 0);
  }

  IdentityMap m_identityContainer;
};

}  // namespace kx_orders_and_fills_ns
