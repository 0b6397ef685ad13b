// LoginAcceptReply: a login acceptance with a message text, a server key text and an acceptance
// identifier (attachment 200 on the named path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/kx_uuid.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct LoginAcceptReplyBlockCopyableBase {
  KX_UUID acceptId;
  char m_serverKey[16] = {};
};
static_assert(sizeof(LoginAcceptReplyBlockCopyableBase) == 32);
static_assert(offsetof(LoginAcceptReplyBlockCopyableBase, m_serverKey) == 16);

}  // namespace detail

class LoginAcceptReply
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtension<detail::LoginAcceptReplyBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 193;
  static constexpr int16_t kAcceptIdKey = 200;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::LoginAcceptReplyBlockCopyableBase>;

  // Empty text, zero key and the nil GUID.
  LoginAcceptReply() = default;
  // The key's first 16 characters are kept.
  LoginAcceptReply(const std::string& message, const char* serverKey, const KX_UUID& acceptId);
  LoginAcceptReply(const LoginAcceptReply&) = default;
  LoginAcceptReply& operator=(const LoginAcceptReply&) = default;
  ~LoginAcceptReply() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LoginAcceptReply")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::string m_message;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_message", &LoginAcceptReply::m_message, kx_stream_ns::kText),
      kx_stream_ns::Member("m_serverKey", &LoginAcceptReply::m_serverKey, kx_stream_ns::kChars));
};

}  // namespace kx_core_ns
