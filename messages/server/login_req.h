// LoginReq: an exchange-trader login request (who, how, from where, with the password fields);
// a client may send the password enciphered as the first block of the encrypted-data part.
// LoginData is the class registered under its code, so every received request decodes into one;
// SAR_LoginReq is a list of requests. Fields added after the first layout travel as attachments
// on the named path: 205 and 206 when not zero, 216 and 217 always.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/crypto/encrypted_data.h"
#include "stream/block_copyable.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/sar_array.h"

namespace kx_core_ns {

inline constexpr int32_t KX_LOGIN_MIN = 999;
inline constexpr int32_t KX_LOGIN_APP = 1000;
inline constexpr int32_t KX_LOGIN_API = 1001;
inline constexpr int32_t KX_LOGIN_SRV = 1002;
inline constexpr int32_t KX_LOGIN_AUTH = 1003;

namespace detail {

// Character fields are NUL-terminated when shorter than their field.
struct LoginReqBlockCopyableBase {
  int32_t acct = 0;                  // an AEnum_Account value
  int32_t loginType = KX_LOGIN_MIN;  // an AEnum_LoginTypes value
  int32_t service = 0;               // an AEnum_Services value
  uint32_t timeStamp = 0;
  uint8_t reserved[8] = {};
  in_addr cltAddress{};
  uint32_t cltPid = 0;
  in_addr srvAddress{};
  uint32_t srvPid = 0;
  int16_t brokerIdentifier = 0;   // attachment 205
  int16_t companyIdentifier = 0;  // attachment 206
  uint8_t extFlag1 = 1;           // attachment 216
  uint8_t extFlag2 = 1;           // attachment 217
  char passwd[32] = {};
  char chgPasswd[32] = {};
  char clearingFirm[12] = {};
  char memberId[12] = {};
  char groupId[4] = {};
  char traderId[12] = {};
  char szHndOffMbr[12] = {};
  char szHndOffGrp[4] = {};
  char szHndOffTrd[12] = {};
  char szCustId[16] = {};
  uint8_t tail[6] = {};
};
static_assert(sizeof(LoginReqBlockCopyableBase) == 200);
static_assert(offsetof(LoginReqBlockCopyableBase, cltAddress) == 24);
static_assert(offsetof(LoginReqBlockCopyableBase, brokerIdentifier) == 40);
static_assert(offsetof(LoginReqBlockCopyableBase, extFlag1) == 44);
static_assert(offsetof(LoginReqBlockCopyableBase, passwd) == 46);
static_assert(offsetof(LoginReqBlockCopyableBase, clearingFirm) == 110);
static_assert(offsetof(LoginReqBlockCopyableBase, szHndOffMbr) == 150);
static_assert(offsetof(LoginReqBlockCopyableBase, szCustId) == 178);

}  // namespace detail

class LoginReq : public EncryptedData,
                 public kx_stream_ns::BlockCopyableExtension<detail::LoginReqBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 21;
  static constexpr int16_t kBrokerKey = 205;
  static constexpr int16_t kCompanyKey = 206;
  static constexpr int16_t kExtFlag1Key = 216;
  static constexpr int16_t kExtFlag2Key = 217;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::LoginReqBlockCopyableBase>;

  LoginReq() = default;
  // The copy starts without either part's extension bytes; assignment takes them.
  LoginReq(const LoginReq&) = default;
  LoginReq& operator=(const LoginReq&) = default;
  // The password fields are wiped.
  ~LoginReq() override;

  KX_CLASS_IDENTITY(kClassCode, "LoginReq")
  // The encrypted-data part, then the members. In a text form the passwords are redacted.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // The encrypted-data fast part, the block, then "sUserId", "sUserPasswd" and "sMsg".
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  // Zeroes the password fields in place.
  void WipePasswords();

  std::string sUserId;
  std::string sUserPasswd;
  std::string sMsg;

 private:
  // Rules of the enumerated members (value comments) and of the passwords (redacted in a
  // text form).
  void StreamUserPassword(ObjectStream& s, int insert);
  void StreamAccount(ObjectStream& s, int insert);
  void StreamPasswords(ObjectStream& s, int insert);
  void StreamLoginType(ObjectStream& s, int insert);
  void StreamService(ObjectStream& s, int insert);
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("sUserId", &LoginReq::sUserId, kx_stream_ns::kText),
      kx_stream_ns::MemberRule(&LoginReq::StreamUserPassword),
      kx_stream_ns::Member("memberId", &LoginReq::memberId, kx_stream_ns::kChars),
      kx_stream_ns::Member("groupId", &LoginReq::groupId, kx_stream_ns::kChars),
      kx_stream_ns::Member("traderId", &LoginReq::traderId, kx_stream_ns::kChars),
      kx_stream_ns::MemberRule(&LoginReq::StreamAccount),
      kx_stream_ns::Member("clearingFirm", &LoginReq::clearingFirm, kx_stream_ns::kChars),
      kx_stream_ns::MemberRule(&LoginReq::StreamPasswords),
      kx_stream_ns::MemberRule(&LoginReq::StreamLoginType),
      kx_stream_ns::MemberRule(&LoginReq::StreamService),
      kx_stream_ns::Member("timeStamp", &LoginReq::timeStamp, kx_stream_ns::kPlain),
      kx_stream_ns::Member("cltAddress", &LoginReq::cltAddress, kx_stream_ns::kNested),
      kx_stream_ns::Member("cltPid", &LoginReq::cltPid, kx_stream_ns::kPlain),
      kx_stream_ns::Member("srvAddress", &LoginReq::srvAddress, kx_stream_ns::kNested),
      kx_stream_ns::Member("srvPid", &LoginReq::srvPid, kx_stream_ns::kPlain),
      kx_stream_ns::Member("szHndOffMbr", &LoginReq::szHndOffMbr, kx_stream_ns::kChars),
      kx_stream_ns::Member("szHndOffGrp", &LoginReq::szHndOffGrp, kx_stream_ns::kChars),
      kx_stream_ns::Member("szHndOffTrd", &LoginReq::szHndOffTrd, kx_stream_ns::kChars),
      kx_stream_ns::Member("szCustId", &LoginReq::szCustId, kx_stream_ns::kChars),
      kx_stream_ns::Member("sMsg", &LoginReq::sMsg, kx_stream_ns::kText));
};

class SAR_LoginReq : public SAR_Array<LoginReq> {
 public:
  static constexpr uint16_t kClassCode = 117;
  explicit SAR_LoginReq(uint32_t count = 5) : SAR_Array<LoginReq>(count) {}
  ~SAR_LoginReq() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_LoginReq")
};

}  // namespace kx_core_ns

namespace kx_connectivity_ns {

// The login request under the name registered for its class code.
class LoginData : public kx_core_ns::LoginReq {
 public:
  LoginData() = default;
  LoginData(const LoginData&) = default;
  LoginData& operator=(const LoginData&) = default;
  ~LoginData() override = default;
  KX_CLASS_IDENTITY(kClassCode, "LoginData")
};

}  // namespace kx_connectivity_ns
