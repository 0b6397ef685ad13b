// TrdLimitHeader: the transaction header of every limit message with the sender's process id,
// the sender's address and the addressee's address.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "stream/block_copyable.h"
#include "stream/header.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_deprecated_core_ns {
namespace detail {

struct TrdLimitTrdLimitDelBlockCopyableBase {
  int32_t m_pid = 0;     // copied from a request into its answer, never set here
  in_addr m_ip{};        // the sender
  in_addr m_clientIp{};  // the addressee; travels under the name "m_ip" too
};
static_assert(sizeof(TrdLimitTrdLimitDelBlockCopyableBase) == 12);
static_assert(offsetof(TrdLimitTrdLimitDelBlockCopyableBase, m_ip) == 4);
static_assert(offsetof(TrdLimitTrdLimitDelBlockCopyableBase, m_clientIp) == 8);

}  // namespace detail

class TrdLimitHeader : public kx_core_ns::Header,
                       public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<
                           detail::TrdLimitTrdLimitDelBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 235;
  using LimitBlock =
      kx_stream_ns::BlockCopyableExtension<detail::TrdLimitTrdLimitDelBlockCopyableBase>;

  TrdLimitHeader() = default;
  // The header part only; process id and addresses start at 0.
  explicit TrdLimitHeader(const kx_core_ns::Header& header) : Header(header) {}
  // The copy starts without extension bytes; assignment takes them.
  TrdLimitHeader(const TrdLimitHeader&) = default;
  TrdLimitHeader& operator=(const TrdLimitHeader&) = default;
  ~TrdLimitHeader() override = default;

  KX_CLASS_IDENTITY(kClassCode, "TrdLimitHeader")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  in_addr GetIP() const { return m_ip; }
  void SetIP(in_addr ip) { m_ip = ip; }
  in_addr GetClientIP() const { return m_clientIp; }
  void SetClientIP(in_addr ip) { m_clientIp = ip; }
  bool IsClientIP(in_addr ip) const { return ip.s_addr == m_clientIp.s_addr; }

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_pid", &TrdLimitHeader::m_pid, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_ip", &TrdLimitHeader::m_ip, kx_stream_ns::kNested),
      kx_stream_ns::Member("m_ip", &TrdLimitHeader::m_clientIp, kx_stream_ns::kNested));
};

}  // namespace kx_deprecated_core_ns
