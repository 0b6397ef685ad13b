// EmailAlert: the e-mail alert settings (the addresses that receive alerts and the mail
// server), sent after a transaction header whose code says what the message does.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream/header.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

class EmailAlert : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<Header> {
 public:
  static constexpr uint16_t kClassCode = 347;

  EmailAlert() = default;
  EmailAlert(const EmailAlert&) = default;
  EmailAlert& operator=(const EmailAlert&) = default;
  ~EmailAlert() override = default;

  KX_CLASS_IDENTITY(kClassCode, "EmailAlert")
  // The header part, then the members.
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  std::vector<std::string> m_emailAlertAddrVec;
  in_addr m_smtpServerIP{};
  in_addr m_ownIP{};  // set by the sender of a reply

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_emailAlertAddrVec", &EmailAlert::m_emailAlertAddrVec,
                           kx_stream_ns::kSequence),
      kx_stream_ns::Member("m_smtpServerIP", &EmailAlert::m_smtpServerIP, kx_stream_ns::kNested),
      kx_stream_ns::Member("m_ownIP", &EmailAlert::m_ownIP, kx_stream_ns::kNested));
};

}  // namespace kx_core_ns
