// ProcessInfo: an information code and a text about one process (its name or a status text);
// SAR_ProcessInfo is the list that process-status replies carry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messages/server/process.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/sar_array.h"

namespace kx_core_ns {
namespace detail {

struct ProcessInfoBlockCopyableBase {
  int32_t iInfoCode = 0;      // an AEnum_ProcessInfoCodes value
  char szProcInfo[256] = {};  // NUL-terminated unless all 256 are used
};
static_assert(sizeof(ProcessInfoBlockCopyableBase) == 260);
static_assert(offsetof(ProcessInfoBlockCopyableBase, szProcInfo) == 4);

}  // namespace detail

inline constexpr int32_t KX_PROCESS_NAME = 0;
inline constexpr int32_t KX_PROCESS_STATUS = 1;

class ProcessInfo
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtension<detail::ProcessInfoBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 99;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::ProcessInfoBlockCopyableBase>;

  ProcessInfo() = default;
  ProcessInfo(const ProcessInfo&) = default;
  ProcessInfo& operator=(const ProcessInfo&) = default;
  ~ProcessInfo() override = default;

  KX_CLASS_IDENTITY(kClassCode, "ProcessInfo")
  // "stProcess" (nested), "iInfoCode", "szProcInfo".
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // The block, then the nested process in its own fast form.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  Process stProcess;

 private:
  void StreamInfoCode(ObjectStream& s, int insert);
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("stProcess", &ProcessInfo::stProcess, kx_stream_ns::kNested),
      kx_stream_ns::MemberRule(&ProcessInfo::StreamInfoCode),
      kx_stream_ns::Member("szProcInfo", &ProcessInfo::szProcInfo, kx_stream_ns::kChars));
};

class SAR_ProcessInfo : public SAR_Array<ProcessInfo> {
 public:
  static constexpr uint16_t kClassCode = 141;
  explicit SAR_ProcessInfo(uint32_t count = 4) : SAR_Array<ProcessInfo>(count) {}
  ~SAR_ProcessInfo() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_ProcessInfo")
};

}  // namespace kx_core_ns
