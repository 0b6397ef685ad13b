// Stored exchange-trader logins: decoding only.
#include "messages/server/exchange_trader_login.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "stream/members.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

// Decodes stored logins, singly or as a keyed collection, and refuses to write either. The
// collection reads a count and then lets each record decode itself through the single login's
// reader. Counts taken from the data pass one shared bound check before they size a buffer or
// drive a loop. The classes become known to the stream layer only after the registration function
// has run, so call it before decoding such data.
[[noreturn]] void RefuseInsertion() {
  throw std::logic_error("Insertion is not supported on this type");
}

// A count read from the data: each element takes at least `least` bytes of what is left.
uint32_t ReadCount(kx_stream_ns::ObjectStream& s, const char* name, size_t least) {
  uint32_t count = 0;
  s.ExtractCompressed(name, count);
  // Dividing the remaining bytes avoids the overflow that multiplying the count could cause. With
  // 10 bytes left and a minimum of 2, a count of 5 passes and 6 throws.
  if (count > s.RemainingBound() / least)
    throw kx_stream_ns::StreamUnderflow(std::string(name) + " " + std::to_string(count) +
                                        " exceeds the data");
  return count;
}

}  // namespace

void RegisterExchangeTraderLoginClasses() {
  // Function-local statics are constructed on the first call, which is what makes repeated calls
  // harmless.
  static const kx_stream_ns::StreamableRegistration<QELExchangeTraderLogin> login(
      QELExchangeTraderLogin::kClassCode, "QELExchangeTraderLogin");
  static const kx_stream_ns::StreamableRegistration<QELExchangeTraderLogins> logins(
      QELExchangeTraderLogins::kClassCode, "QELExchangeTraderLogins");
}

kx_stream_ns::ObjectStream& QELExchangeTraderLogin::Stream(ObjectStream& s, int insert) {
  // Refused before the base part is streamed, so nothing of the object is written.
  if (insert) RefuseInsertion();
  using kx_stream_ns::kChars;
  using kx_stream_ns::kNested;
  using kx_stream_ns::kPlain;
  using kx_stream_ns::StreamMember;
  CoreClass::Stream(s, insert);
  kx_connectivity_ns::LoginData& l = m_login;
  // The reads below follow the stored order of the fields; moving one would shift those after it
  // in data that is read by position.
  StreamMember(s, insert, "m_login.memberId", l.memberId, kChars);
  StreamMember(s, insert, "m_login.groupId", l.groupId, kChars);
  StreamMember(s, insert, "m_login.traderId", l.traderId, kChars);
  StreamMember(s, insert, "m_login.acct", l.acct, kPlain);
  StreamMember(s, insert, "m_login.clearingFirm", l.clearingFirm, kChars);
  StreamMember(s, insert, "m_login.loginType", l.loginType, kPlain);
  StreamMember(s, insert, "m_login.timeStamp", l.timeStamp, kPlain);
  int64_t unused = 0;  // kept in the login's reserved bytes
  StreamMember(s, insert, "(unused)", unused, kPlain);
  static_assert(sizeof l.reserved == sizeof unused);
  std::memcpy(l.reserved, &unused, sizeof unused);
  StreamMember(s, insert, "cltAddress", l.cltAddress, kNested);
  StreamMember(s, insert, "m_login.cltPid", l.cltPid, kPlain);
  StreamMember(s, insert, "srvAddress", l.srvAddress, kNested);
  StreamMember(s, insert, "m_login.srvPid", l.srvPid, kPlain);
  StreamMember(s, insert, "m_login.szHndOffMbr", l.szHndOffMbr, kChars);
  StreamMember(s, insert, "m_login.szHndOffGrp", l.szHndOffGrp, kChars);
  StreamMember(s, insert, "m_login.szHndOffTrd", l.szHndOffTrd, kChars);
  StreamMember(s, insert, "m_login.szCustId", l.szCustId, kChars);
  // The count is checked before the resize, so a false length cannot force a huge allocation. Zero
  // empties any password left from an earlier read and skips the extraction.
  m_encryptedPassword.resize(ReadCount(s, "m_encryptedPassword", 1));
  if (!m_encryptedPassword.empty())
    s.ExtractRawBytes("m_encryptedPassword", m_encryptedPassword.data(),
                      m_encryptedPassword.size());
  // The key of the stored cipher is not known here, and nothing reads the password: the
  // login's password field stays empty.
  l.WipePasswords();
  return s;
}

kx_stream_ns::ObjectStream& QELExchangeTraderLogins::Stream(ObjectStream& s, int insert) {
  if (insert) RefuseInsertion();
  CoreClass::Stream(s, insert);
  const uint32_t count = ReadCount(s, "m_logins", 2);
  // Entries collect in a local map, so an exception halfway leaves m_logins as it was.
  std::map<std::string, QELExchangeTraderLogin> logins;
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    s.Extract("(first)", key);
    // A repeated key decodes into the entry already there, so the map may end up smaller than the
    // count.
    s.ExtractObject("(second)", logins[key]);
  }
  m_logins = std::move(logins);
  return s;
}

}  // namespace kx_core_ns
