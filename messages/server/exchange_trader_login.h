// QELExchangeTraderLogin: a stored exchange-trader login (the login's fields and its password as
// stored, enciphered); QELExchangeTraderLogins: a keyed collection of them. The server registers
// both at start-up so that such data decodes; this system writes neither, so their writing forms
// refuse. The stored password is not deciphered: the login's password field stays empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "messages/server/login_req.h"
#include "stream/core_class.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

class QELExchangeTraderLogin : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 243;

  QELExchangeTraderLogin() = default;
  QELExchangeTraderLogin(const QELExchangeTraderLogin&) = default;
  QELExchangeTraderLogin& operator=(const QELExchangeTraderLogin&) = default;
  ~QELExchangeTraderLogin() override = default;

  KX_CLASS_IDENTITY(kClassCode, "QELExchangeTraderLogin")
  // Reads the login's fields and the enciphered password; writing throws std::logic_error.
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  kx_connectivity_ns::LoginData m_login;
  std::vector<uint8_t> m_encryptedPassword;
};

class QELExchangeTraderLogins : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 245;

  QELExchangeTraderLogins() = default;
  QELExchangeTraderLogins(const QELExchangeTraderLogins&) = default;
  QELExchangeTraderLogins& operator=(const QELExchangeTraderLogins&) = default;
  ~QELExchangeTraderLogins() override = default;

  KX_CLASS_IDENTITY(kClassCode, "QELExchangeTraderLogins")
  // Reads the entry count, then each entry's key and record; writing throws std::logic_error.
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  std::map<std::string, QELExchangeTraderLogin> m_logins;
};

// Registers both classes with their factories (once; later calls do nothing).
void RegisterExchangeTraderLoginClasses();

}  // namespace kx_core_ns
