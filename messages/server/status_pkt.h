// StatusPKT: the status packet of a server or client (state, kind, counters, addresses), which
// servers publish in a SAR_StatusPKT and peers read to follow each other. Fields added after the
// first layout travel as attachments on the named path: 137 the status flags, 250 the nested
// packets.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/sar_array.h"

namespace kx_core_ns {
namespace detail {

struct StatusPacketBlockCopyableBase {
  int32_t status = 0;       // an AEnum_ServerStatusCodes value
  int32_t clnt_status = 0;  // an AEnum_KX_CLNT_STATUS value
  uint32_t serverCode = 0;  // the kind of server sending (the risk server sends 7)
  int32_t iCltCode = 0;     // an AEnum_Clients value
  uint32_t updateCounter = 0;
  int32_t exchange = 0;  // an AEnum_ExchIds value
  uint32_t priority = 0;
  uint32_t load = 0;
  in_addr cltAddr{};
  uint32_t seq = 0;
  uint32_t pid = 0;
  uint32_t connectionId = 0;
  in_addr srvAddr{};
  uint32_t statusFlags = 0;  // bit value 8: risk files offered by data stream
  uint8_t reserved[8] = {};  // written as zero here; kept and copied as received
};
static_assert(sizeof(StatusPacketBlockCopyableBase) == 64);
static_assert(offsetof(StatusPacketBlockCopyableBase, cltAddr) == 32);
static_assert(offsetof(StatusPacketBlockCopyableBase, srvAddr) == 48);
static_assert(offsetof(StatusPacketBlockCopyableBase, statusFlags) == 52);
static_assert(offsetof(StatusPacketBlockCopyableBase, reserved) == 56);

}  // namespace detail

class StatusPKT
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtension<detail::StatusPacketBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 75;
  static constexpr int16_t kStatusFlagsKey = 137;
  static constexpr int16_t kNestedPacketsKey = 250;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::StatusPacketBlockCopyableBase>;

  StatusPKT() = default;
  // Block, attachments and nested packets; the copy starts without extension bytes.
  StatusPKT(const StatusPKT&) = default;
  StatusPKT& operator=(const StatusPKT&) = default;
  ~StatusPKT() override = default;

  KX_CLASS_IDENTITY(kClassCode, "StatusPKT")
  // Neither attachment 137 nor 250 stays on the object after a write or a read.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // The flags travel in the block; the nested packets as attachment 250 of the fast part.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::vector<StatusPKT> nestedPackets;

 private:
  void StreamStatus(ObjectStream& s, int insert);
  void StreamClntStatus(ObjectStream& s, int insert);
  void StreamCltCode(ObjectStream& s, int insert);
  void StreamExchange(ObjectStream& s, int insert);
  // The named members after the attachment list; block bytes 56 to 63 are none.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::MemberRule(&StatusPKT::StreamStatus),
      kx_stream_ns::MemberRule(&StatusPKT::StreamClntStatus),
      kx_stream_ns::Member("", &StatusPKT::serverCode, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&StatusPKT::StreamCltCode),
      kx_stream_ns::Member("updateCounter", &StatusPKT::updateCounter, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&StatusPKT::StreamExchange),
      kx_stream_ns::Member("priority", &StatusPKT::priority, kx_stream_ns::kPlain),
      kx_stream_ns::Member("load", &StatusPKT::load, kx_stream_ns::kPlain),
      kx_stream_ns::Member("cltAddr", &StatusPKT::cltAddr, kx_stream_ns::kNested),
      kx_stream_ns::Member("seq", &StatusPKT::seq, kx_stream_ns::kPlain),
      kx_stream_ns::Member("pid", &StatusPKT::pid, kx_stream_ns::kPlain),
      kx_stream_ns::Member("connectionId", &StatusPKT::connectionId, kx_stream_ns::kPlain),
      kx_stream_ns::Member("srvAddr", &StatusPKT::srvAddr, kx_stream_ns::kNested));

  std::string EncodeNestedPackets() const;
  // Takes attachment 250 off the list into nestedPackets. A list that ends early keeps the
  // packets read so far (the last one possibly in part).
  void TakeNestedPackets();
};

class SAR_StatusPKT : public SAR_Array<StatusPKT> {
 public:
  static constexpr uint16_t kClassCode = 119;
  explicit SAR_StatusPKT(uint32_t count = 20) : SAR_Array<StatusPKT>(count) {}
  ~SAR_StatusPKT() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_StatusPKT")
};

}  // namespace kx_core_ns
