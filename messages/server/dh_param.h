// DHParam: a server's key-agreement parameters with its public value, the payload of the
// key-exchange reply. On the named path the parameter field travels whole or as its first 256
// bytes, as the process-wide key-exchange setting says; the fast form always carries all of it.
#pragma once

#include <cstdint>
#include <string>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct DHParamBlockCopyableBase {
  int32_t iExchange = 0;
  uint32_t iIPAddr = 0;       // IPv4 address of the sending server
  uint32_t iPubKeyLen = 0;    // valid bytes of szPubKey, at most 128
  uint32_t iPGParamsLen = 0;  // valid bytes of szPGParams, at most 512
  unsigned char szPubKey[128] = {};
  unsigned char szPGParams[512] = {};
};
static_assert(sizeof(DHParamBlockCopyableBase) == 656);

}  // namespace detail

class DHParam
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<detail::DHParamBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 105;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::DHParamBlockCopyableBase>;

  DHParam() = default;
  DHParam(const DHParam&) = default;
  DHParam& operator=(const DHParam&) = default;
  ~DHParam() override = default;

  KX_CLASS_IDENTITY(kClassCode, "DHParam")
  // Lengths above their fields are refused (StreamUnderflow) on both paths.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::string domainName;

 private:
  // "szPGParams" whole or "tmpBuf" with its first 256 bytes, as the setting says.
  void StreamParameters(ObjectStream& s, int insert);
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("iExchange", &DHParam::iExchange, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("iIPAddr", &DHParam::iIPAddr, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&DHParam::StreamParameters),
      kx_stream_ns::Member("iPGParamsLen", &DHParam::iPGParamsLen, kx_stream_ns::kPlain),
      kx_stream_ns::Member("szPubKey", &DHParam::szPubKey, kx_stream_ns::kByteArray),
      kx_stream_ns::Member("iPubKeyLen", &DHParam::iPubKeyLen, kx_stream_ns::kPlain),
      kx_stream_ns::Member("domainName", &DHParam::domainName, kx_stream_ns::kText));
};

}  // namespace kx_core_ns
