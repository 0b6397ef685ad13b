// Process: one process of the system (service kind, process id and host address), named in
// process-status records.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct ProcessBlockCopyableBase {
  int32_t iService = 0;  // an AEnum_Services value
  uint32_t iPid = 0;
  in_addr stAddr{};  // network byte order
};
static_assert(sizeof(ProcessBlockCopyableBase) == 12);
static_assert(offsetof(ProcessBlockCopyableBase, stAddr) == 8);

}  // namespace detail

class Process : public CoreClass,
                public kx_stream_ns::BlockCopyableExtension<detail::ProcessBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 47;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::ProcessBlockCopyableBase>;

  Process() = default;
  // The copy starts without extension bytes; assignment takes them.
  Process(const Process&) = default;
  Process& operator=(const Process&) = default;
  ~Process() override = default;

  KX_CLASS_IDENTITY(kClassCode, "Process")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

 private:
  void StreamService(ObjectStream& s, int insert);
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::MemberRule(&Process::StreamService),
      kx_stream_ns::Member("iPid", &Process::iPid, kx_stream_ns::kPlain),
      kx_stream_ns::Member("stAddr", &Process::stAddr, kx_stream_ns::kNested));
};

}  // namespace kx_core_ns
