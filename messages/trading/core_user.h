// The core user model: CCoreUser (a user's login state, name and password) with its exchange
// logins (CLogin), accounts (CAccount) and products (CProduct) in three maps. The server only
// decodes, keeps and re-sends them. Fields added after the first layout travel as attachments on
// the named path and inside the blocks and texts on the fast one. Maps go as a count and the
// entries in key order: compactly on a buffer or data stream, with comments on a text protocol,
// and with 16-bit counts and lengths in the fast form (more refused with StreamOverflow).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "messages/crypto/encrypted_data.h"
#include "messages/trading/prod_id.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

// Boolean fields are bytes, kept as they came.
struct CLoginBlockCopyableBase {
  int32_t m_iId = 0;
  int32_t m_iPreferredServer = 0;
  int32_t m_eAccount = 0;  // an AEnum_Account value; attachment 121
  uint8_t m_bOwner = 0;
  uint8_t m_bPrimary = 0;
  uint8_t padding[2] = {};
};
static_assert(sizeof(CLoginBlockCopyableBase) == 16);
static_assert(offsetof(CLoginBlockCopyableBase, m_bOwner) == 12);

struct CAccountBlockCopyableBase {
  int32_t m_iId = 0;
  int32_t m_eFillPermissions = -1;   // an AEnum_FillPermissions value
  int32_t m_eOrderPermissions = -1;  // an AEnum_OrderPermissions value
};
static_assert(sizeof(CAccountBlockCopyableBase) == 12);

struct CProductBlockCopyableBase {
  int32_t m_eProdQOS = 0;            // an AEnum_ProdQOS value
  int32_t m_ePricePermissions = -1;  // an AEnum_PricePermissions value
};
static_assert(sizeof(CProductBlockCopyableBase) == 8);

struct CCoreUserBlockCopyableBase {
  uint32_t m_spare = 0;          // fast form only
  uint32_t m_iExtraValue = 0;    // attachment 174
  uint32_t m_iLocalAddress = 0;  // network byte order; attachment 175
  int32_t m_eLoginFeatures = 0;  // a LoginSupportedFeatures value; attachment 185
  uint8_t m_bLoginOK = 1;
  uint8_t padding[3] = {};
};
static_assert(sizeof(CCoreUserBlockCopyableBase) == 20);
static_assert(offsetof(CCoreUserBlockCopyableBase, m_bLoginOK) == 16);

}  // namespace detail

class CLogin
    : public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<detail::CLoginBlockCopyableBase>,
      public EncryptedData {
 public:
  static constexpr uint16_t kClassCode = 291;
  static constexpr int16_t kExtraTextKey = 120;
  static constexpr int16_t kAccountKey = 121;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::CLoginBlockCopyableBase>;

  CLogin() = default;
  // The copy starts without extension bytes; assignment takes them.
  CLogin(const CLogin&) = default;
  CLogin& operator=(const CLogin&) = default;
  // The password is wiped.
  ~CLogin() override;

  KX_CLASS_IDENTITY(kClassCode, "CLogin")
  // The encrypted-data part, then the members; a text form shows no password.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // The CoreClass fast part (no encrypted blocks), the block, then the five texts.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::string m_sMember;
  std::string m_sGroup;
  std::string m_sTrader;
  std::string m_sPassword;
  std::string m_sExtraText;  // attachment 120

 private:
  void StreamPassword(ObjectStream& s, int insert);
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_iId", &CLogin::m_iId, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_bOwner", &CLogin::m_bOwner, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_bPrimary", &CLogin::m_bPrimary, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_sMember", &CLogin::m_sMember, kx_stream_ns::kText),
      kx_stream_ns::Member("m_sGroup", &CLogin::m_sGroup, kx_stream_ns::kText),
      kx_stream_ns::Member("m_sTrader", &CLogin::m_sTrader, kx_stream_ns::kText),
      kx_stream_ns::MemberRule(&CLogin::StreamPassword),
      kx_stream_ns::Member("m_iPreferredServer", &CLogin::m_iPreferredServer,
                           kx_stream_ns::kPlain));
};

class CAccount
    : public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<detail::CAccountBlockCopyableBase>,
      public CoreClass {
 public:
  static constexpr uint16_t kClassCode = 293;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::CAccountBlockCopyableBase>;

  CAccount() = default;
  CAccount(const CAccount&) = default;
  CAccount& operator=(const CAccount&) = default;
  ~CAccount() override = default;

  KX_CLASS_IDENTITY(kClassCode, "CAccount")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // The block, then "m_sName".
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::string m_sName;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_iId", &CAccount::m_iId, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_sName", &CAccount::m_sName, kx_stream_ns::kText),
      kx_stream_ns::Member("m_eFillPermissions", &CAccount::m_eFillPermissions,
                           kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_eOrderPermissions", &CAccount::m_eOrderPermissions,
                           kx_stream_ns::kPlain));
};

class CProduct
    : public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<detail::CProductBlockCopyableBase>,
      public CoreClass {
 public:
  static constexpr uint16_t kClassCode = 295;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::CProductBlockCopyableBase>;

  CProduct() = default;
  CProduct(const CProduct&) = default;
  CProduct& operator=(const CProduct&) = default;
  ~CProduct() override = default;

  KX_CLASS_IDENTITY(kClassCode, "CProduct")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // The block, then the product in its fast form.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  ProdID m_cProdID;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_cProdID", &CProduct::m_cProdID, kx_stream_ns::kNested),
      kx_stream_ns::Member("m_eProdQOS", &CProduct::m_eProdQOS, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_ePricePermissions", &CProduct::m_ePricePermissions,
                           kx_stream_ns::kPlain));
};

class CCoreUser
    : public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<detail::CCoreUserBlockCopyableBase>,
      public EncryptedData {
 public:
  static constexpr uint16_t kClassCode = 297;
  static constexpr int16_t kExtraValueKey = 174;
  static constexpr int16_t kLocalAddressKey = 175;
  static constexpr int16_t kLoginFeaturesKey = 185;
  static constexpr int16_t kExtraTextKey = 194;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::CCoreUserBlockCopyableBase>;
  using LoginMap = std::map<int32_t, CLogin>;
  using AccountMap = std::map<int32_t, std::map<std::string, CAccount>>;
  using ProductMap = std::map<std::string, CProduct>;

  // The local address is this host's (SysGetLocalIPAddress).
  CCoreUser();
  CCoreUser(const CCoreUser&) = default;
  CCoreUser& operator=(const CCoreUser&) = default;
  // The password is wiped.
  ~CCoreUser() override;

  KX_CLASS_IDENTITY(kClassCode, "CCoreUser")
  // The encrypted-data part, then the members and the maps; a text form shows no password.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // The CoreClass fast part (no encrypted blocks), the block, three texts, the three maps.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::string m_sName;
  std::string m_sPassword;
  std::string m_sExtraText;  // attachment 194
  LoginMap m_mapLogins;
  AccountMap m_mapAccounts;
  ProductMap m_mapProducts;

 private:
  void StreamPassword(ObjectStream& s, int insert);
  void StreamMaps(ObjectStream& s, int insert);
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_bLoginOK", &CCoreUser::m_bLoginOK, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_sName", &CCoreUser::m_sName, kx_stream_ns::kText),
      kx_stream_ns::MemberRule(&CCoreUser::StreamPassword),
      kx_stream_ns::MemberRule(&CCoreUser::StreamMaps));
};

}  // namespace kx_core_ns
