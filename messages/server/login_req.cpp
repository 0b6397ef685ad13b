// The login request, its registered form and its list: named form with the added fields as
// attachments, and fast form.
#include "messages/server/login_req.h"

#include <string.h>

#include "messages/server/value_names.h"
#include "stream/raw_form.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<kx_connectivity_ns::LoginData> kRegisterLoginData(
    LoginReq::kClassCode, "LoginData");
const kx_stream_ns::StreamableRegistration<SAR_LoginReq> kRegisterList(SAR_LoginReq::kClassCode,
                                                                       "SAR_LoginReq");

constexpr char kRedacted[] = "********";

// A text form shows no password.
bool Redacts(kx_stream_ns::ObjectStream& s) { return IsTextForm(s); }

template <size_t N>
void StreamChars(kx_stream_ns::ObjectStream& s, int insert, const char* name, char (&field)[N]) {
  if (insert)
    s.Insert(name, field);
  else
    s.Extract(name, field);
}

void StreamString(kx_stream_ns::ObjectStream& s, int insert, const char* name, std::string& v) {
  if (insert)
    s.InsertString(name, v);
  else
    s.Extract(name, v);
}

template <size_t N>
void StreamPassword(kx_stream_ns::ObjectStream& s, int insert, const char* name, char (&field)[N]) {
  if (insert && Redacts(s)) {
    s.InsertChars(name, kRedacted, sizeof kRedacted - 1);
    return;
  }
  StreamChars(s, insert, name, field);
}

}  // namespace

LoginReq::~LoginReq() { WipePasswords(); }

void LoginReq::WipePasswords() {
  explicit_bzero(passwd, sizeof passwd);
  explicit_bzero(chgPasswd, sizeof chgPasswd);
  explicit_bzero(sUserPasswd.data(), sUserPasswd.size());
}

kx_stream_ns::ObjectStream& LoginReq::Stream(ObjectStream& s, int insert) {
  if (insert) {
    kx_stream_ns::ScopedAttachments scoped(*this);
    if (brokerIdentifier != 0) scoped.AddValue(kBrokerKey, brokerIdentifier);
    if (companyIdentifier != 0) scoped.AddValue(kCompanyKey, companyIdentifier);
    scoped.AddValue(kExtFlag1Key, extFlag1);
    scoped.AddValue(kExtFlag2Key, extFlag2);
    EncryptedData::Stream(s, insert);
  } else {
    EncryptedData::Stream(s, insert);
    GetAttachmentValue(kBrokerKey, brokerIdentifier, true);
    GetAttachmentValue(kCompanyKey, companyIdentifier, true);
    GetAttachmentValue(kExtFlag1Key, extFlag1, true);
    GetAttachmentValue(kExtFlag2Key, extFlag2, true);
    for (int16_t key : {kBrokerKey, kCompanyKey, kExtFlag1Key, kExtFlag2Key}) RemoveAttachment(key);
  }
  StreamString(s, insert, "sUserId", sUserId);
  if (insert && Redacts(s)) {
    s.InsertString("sUserPasswd", kRedacted);
  } else {
    StreamString(s, insert, "sUserPasswd", sUserPasswd);
  }
  StreamChars(s, insert, "memberId", memberId);
  StreamChars(s, insert, "groupId", groupId);
  StreamChars(s, insert, "traderId", traderId);
  StreamEnumMember(s, insert, "acct", acct, ValueNames::kAccount);
  StreamChars(s, insert, "clearingFirm", clearingFirm);
  StreamPassword(s, insert, "passwd", passwd);
  StreamPassword(s, insert, "chgPasswd", chgPasswd);
  StreamEnumMember(s, insert, "loginType", loginType, ValueNames::kLoginTypes);
  StreamEnumMember(s, insert, "service", service, ValueNames::kServices);
  if (insert) {
    s.Insert("timeStamp", timeStamp);
    s.InsertInAddr("cltAddress", cltAddress);
    s.Insert("cltPid", cltPid);
    s.InsertInAddr("srvAddress", srvAddress);
    s.Insert("srvPid", srvPid);
  } else {
    s.Extract("timeStamp", timeStamp);
    s.ExtractInAddr("cltAddress", cltAddress);
    s.Extract("cltPid", cltPid);
    s.ExtractInAddr("srvAddress", srvAddress);
    s.Extract("srvPid", srvPid);
  }
  StreamChars(s, insert, "szHndOffMbr", szHndOffMbr);
  StreamChars(s, insert, "szHndOffGrp", szHndOffGrp);
  StreamChars(s, insert, "szHndOffTrd", szHndOffTrd);
  StreamChars(s, insert, "szCustId", szCustId);
  StreamString(s, insert, "sMsg", sMsg);
  return s;
}

void LoginReq::InsertFaster(FastInsertContext& c) {
  EncryptedData::InsertFaster(c);
  Block::InsertBlockFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, sUserId);
  kx_stream_ns::InsertFastString16(c.buffer, sUserPasswd);
  kx_stream_ns::InsertFastString16(c.buffer, sMsg);
}

void LoginReq::ExtractFaster(FastExtractContext& c) {
  EncryptedData::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, sUserId);
  kx_stream_ns::ExtractFastString16(c.buffer, sUserPasswd);
  kx_stream_ns::ExtractFastString16(c.buffer, sMsg);
}

}  // namespace kx_core_ns
