// The login request, its registered form and its list: named form with the added fields as
// attachments, and fast form.
#include "messages/server/login_req.h"

#include <string.h>

#include "messages/server/value_names.h"
#include "stream/payload_copy.h"
#include "stream/raw_form.h"

namespace kx_core_ns {
namespace {

// Writes and reads a login request in two forms and wipes its password fields on destruction. The
// named form sends the base part with up to four fields as attachments, then walks kMembers, whose
// rules call the private Stream methods here for enumerated values and passwords. The fast form
// needs no attachments, because its fixed block already holds those four fields.
const kx_stream_ns::StreamableRegistration<kx_connectivity_ns::LoginData> kRegisterLoginData(
    LoginReq::kClassCode, "LoginData");
const kx_core_ns::PayloadCopyRegistration<kx_connectivity_ns::LoginData> kCopyLoginData(
    LoginReq::kClassCode);
const kx_stream_ns::StreamableRegistration<SAR_LoginReq> kRegisterLoginReqList(
    SAR_LoginReq::kClassCode, "SAR_LoginReq");
const kx_core_ns::PayloadCopyRegistration<SAR_LoginReq> kCopyLoginReqList(SAR_LoginReq::kClassCode);

// The mask has one fixed length, so text output does not show how long the password was.
constexpr char kRedacted[] = "********";

}  // namespace

LoginReq::~LoginReq() { WipePasswords(); }

void LoginReq::WipePasswords() {
  // Unlike a plain memset, explicit_bzero is not dropped by the optimizer when the memory is about
  // to die.
  explicit_bzero(passwd, sizeof passwd);
  explicit_bzero(chgPasswd, sizeof chgPasswd);
  // The string keeps its length: after a wipe, a six-character password is six NUL characters, not
  // an empty string.
  explicit_bzero(sUserPasswd.data(), sUserPasswd.size());
}

void LoginReq::StreamUserPassword(ObjectStream& s, int insert) {
  // Only writing to a text form is masked; other writes and all reads go through the ordinary
  // member path.
  if (insert && IsTextForm(s))
    s.InsertString("sUserPasswd", kRedacted);
  else
    kx_stream_ns::StreamMember(s, insert, "sUserPasswd", sUserPasswd, kx_stream_ns::kText);
}

void LoginReq::StreamAccount(ObjectStream& s, int insert) {
  StreamEnumMember(s, insert, "acct", acct, ValueNames::kAccount);
}

void LoginReq::StreamPasswords(ObjectStream& s, int insert) {
  StreamPasswordChars(s, insert, "passwd", passwd);
  StreamPasswordChars(s, insert, "chgPasswd", chgPasswd);
}

void LoginReq::StreamLoginType(ObjectStream& s, int insert) {
  StreamEnumMember(s, insert, "loginType", loginType, ValueNames::kLoginTypes);
}

void LoginReq::StreamService(ObjectStream& s, int insert) {
  StreamEnumMember(s, insert, "service", service, ValueNames::kServices);
}

kx_stream_ns::ObjectStream& LoginReq::Stream(ObjectStream& s, int insert) {
  if (insert) {
    kx_stream_ns::ScopedAttachments scoped(*this);
    // With broker 7 and company 0, the keys sent are 205, 216 and 217.
    if (brokerIdentifier != 0) scoped.AddValue(kBrokerKey, brokerIdentifier);
    if (companyIdentifier != 0) scoped.AddValue(kCompanyKey, companyIdentifier);
    scoped.AddValue(kExtFlag1Key, extFlag1);
    scoped.AddValue(kExtFlag2Key, extFlag2);
    EncryptedData::Stream(s, insert);
  } else {
    EncryptedData::Stream(s, insert);
    (void)GetAttachmentValue(kBrokerKey, brokerIdentifier, true);
    (void)GetAttachmentValue(kCompanyKey, companyIdentifier, true);
    (void)GetAttachmentValue(kExtFlag1Key, extFlag1, true);
    (void)GetAttachmentValue(kExtFlag2Key, extFlag2, true);
    // The values now live in the fields, so the received attachments are dropped.
    for (int16_t key : {kBrokerKey, kCompanyKey, kExtFlag1Key, kExtFlag2Key}) RemoveAttachment(key);
  }
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void LoginReq::InsertFaster(FastInsertContext& c) {
  // No names accompany the strings here, so this order must match ExtractFaster step for step.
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
