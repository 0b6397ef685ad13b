// Account: the identity of one exchange-trader account (exchange, member, group, trader and
// address); SAR_Account is the list in which locked-out accounts and accounts to unlock travel.
#pragma once

#include <cstdint>

#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/sar_array.h"

namespace kx_core_ns {

class Account : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 103;

  Account() = default;
  Account(const Account&) = default;
  Account& operator=(const Account&) = default;
  ~Account() override = default;

  KX_CLASS_IDENTITY(kClassCode, "Account")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  // Character fields are NUL-terminated when shorter than their field.
  int32_t iExchange = 0;
  char szMemberId[12] = {};
  char szGroupId[4] = {};
  char szTraderId[12] = {};
  int32_t iIPAddr = 0;  // an IPv4 address held as a plain integer

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("iExchange", &Account::iExchange, kx_stream_ns::kPlain),
      kx_stream_ns::Member("szMemberId", &Account::szMemberId, kx_stream_ns::kChars),
      kx_stream_ns::Member("szGroupId", &Account::szGroupId, kx_stream_ns::kChars),
      kx_stream_ns::Member("szTraderId", &Account::szTraderId, kx_stream_ns::kChars),
      kx_stream_ns::Member("iIPAddr", &Account::iIPAddr, kx_stream_ns::kPlain));
};

class SAR_Account : public SAR_Array<Account> {
 public:
  static constexpr uint16_t kClassCode = 145;
  explicit SAR_Account(uint32_t count = 34) : SAR_Array<Account>(count) {}
  ~SAR_Account() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_Account")
};

}  // namespace kx_core_ns
