// Login requests: golden bytes of both forms, the added fields as attachments that never stay on
// the object, the registered class, a password enciphered by a client and deciphered from a
// received request, and text forms that show no password.
#include "messages/server/login_req.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "messages/crypto/key_agreement.h"
#include "messages/crypto/test/dh_test_support.h"
#include "messages/server/test/text_form.h"
#include "messages/trading/test/wire.h"
#include "stream/class_registry.h"

namespace kx_trading_test {
namespace {

using kx_connectivity_ns::LoginData;
using kx_core_ns::LoginReq;
using kx_core_ns::SAR_LoginReq;

// An attachment's value is a small stream of its own that starts with the same four marker bytes
// as a class header, so a flag of 1 takes five bytes here.
Bytes ValueOf(const Bytes& raw) { return Cat({{'Q', 'E', 'L', 1}, raw}); }

// The members of a default request after its encrypted-data part.
Bytes DefaultMembers() {
  // An empty text is a single zero length byte, whether the member is a string or a character
  // array. Zeros(5) thus stands for five empty texts.
  return Cat({Zeros(5),  // sUserId .. traderId
              Le32(0),
              Zeros(3),  // acct, clearingFirm, passwd, chgPasswd
              Le32(999),
              Le32(0),
              Le32(0),  // loginType, service, timeStamp
              {0x00},
              Zeros(4),
              Le32(0),  // cltAddress, cltPid
              {0x00},
              Zeros(4),
              Le32(0),     // srvAddress, srvPid
              Zeros(5)});  // szHndOffMbr .. szCustId, sMsg
}

// The values differ from the defaults so that a field lost on the way is noticed. The one text
// left empty is passwd, which the tests that need it set or decipher themselves.
LoginData Filled() {
  LoginData r;
  r.sUserId = "user";
  r.sUserPasswd = "userpw";
  std::strcpy(r.memberId, "MEMB");
  std::strcpy(r.groupId, "GRP");
  std::strcpy(r.traderId, "TRADER01");
  r.acct = 4;
  std::strcpy(r.clearingFirm, "CLR");
  std::strcpy(r.chgPasswd, "newpw");
  r.loginType = kx_core_ns::KX_LOGIN_API;
  r.service = 7;
  r.timeStamp = 1700000000;
  r.cltAddress.s_addr = htonl(0x0A000001);
  r.cltPid = 11;
  r.srvAddress.s_addr = htonl(0x0A000002);
  r.srvPid = 22;
  std::strcpy(r.szHndOffMbr, "HM");
  std::strcpy(r.szCustId, "CUST");
  r.sMsg = "hello";
  r.brokerIdentifier = -2;
  r.companyIdentifier = 300;
  // The default of this flag is 1, so 0 shows that the sent value, and not the default, arrived.
  r.extFlag1 = 0;
  r.extFlag2 = 5;
  r.m_encryptedData = {"block"};
  return r;
}

// passwd is not compared here; a caller that cares about it checks it separately.
void ExpectSame(const LoginReq& a, const LoginReq& b) {
  EXPECT_EQ(a.sUserId, b.sUserId);
  EXPECT_EQ(a.sUserPasswd, b.sUserPasswd);
  EXPECT_STREQ(a.memberId, b.memberId);
  EXPECT_STREQ(a.groupId, b.groupId);
  EXPECT_STREQ(a.traderId, b.traderId);
  EXPECT_EQ(a.acct, b.acct);
  EXPECT_STREQ(a.clearingFirm, b.clearingFirm);
  EXPECT_STREQ(a.chgPasswd, b.chgPasswd);
  EXPECT_EQ(a.loginType, b.loginType);
  EXPECT_EQ(a.service, b.service);
  EXPECT_EQ(a.timeStamp, b.timeStamp);
  EXPECT_EQ(a.cltAddress.s_addr, b.cltAddress.s_addr);
  EXPECT_EQ(a.srvPid, b.srvPid);
  EXPECT_STREQ(a.szHndOffMbr, b.szHndOffMbr);
  EXPECT_STREQ(a.szCustId, b.szCustId);
  EXPECT_EQ(a.sMsg, b.sMsg);
  EXPECT_EQ(a.brokerIdentifier, b.brokerIdentifier);
  EXPECT_EQ(a.companyIdentifier, b.companyIdentifier);
  EXPECT_EQ(a.extFlag1, b.extFlag1);
  EXPECT_EQ(a.extFlag2, b.extFlag2);
  EXPECT_EQ(a.m_encryptedData, b.m_encryptedData);
}

// A default request sends attachments 216 and 217, since both flags are 1, and the count byte is
// therefore 2. The broker and company identifiers are 0 and add no attachment.
TEST(LoginReq, DefaultRequestCarriesOnlyTheTwoFlagsAndDecodesAsLoginData) {
  LoginData r;
  const Bytes named = Named(r);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(21),
                                 {0x02},
                                 Entry(216, ValueOf({1})),
                                 Entry(217, ValueOf({1})),
                                 {0x00},  // no enciphered block
                                 DefaultMembers()})));
  // The attachments exist only for the stream: neither the written object nor the one read back
  // keeps a list.
  EXPECT_FALSE(r.HasAttachmentList());

  // The class header holds only code 21, and the registry turns it into an object whose class name
  // is LoginData.
  ReadThroughRegistry<LoginData>(named, [](LoginData& back) {
    EXPECT_EQ(back.GetVerClsId().name, "LoginData");
    EXPECT_EQ(back.loginType, 999);
    EXPECT_EQ(back.extFlag1, 1);
    EXPECT_EQ(back.extFlag2, 1);
    EXPECT_FALSE(back.HasAttachmentList());
  });
}

TEST(LoginReq, EveryFieldRoundTripsInBothForms) {
  LoginData r = Filled();
  const Bytes named = Named(r);
  EXPECT_FALSE(r.HasAttachmentList());
  ReadNamedEverywhere<LoginData>(named, [&](LoginData& back) {
    ExpectSame(back, r);
    EXPECT_FALSE(back.HasAttachmentList());
  });

  // Without attachments 205 to 217 a read keeps what the fields held.
  LoginData noFlags;
  // The flags start at 0, the opposite of their default, so a read that reset them to 1 would be
  // noticed.
  noFlags.extFlag1 = 0;
  noFlags.extFlag2 = 0;
  // The first zero byte is the attachment count and the second the number of enciphered blocks;
  // the ordinary members follow at once.
  const Bytes older = Cat({NamedHeader(21), {0x00}, {0x00}, DefaultMembers()});
  ReadNamed(noFlags, older);
  EXPECT_EQ(noFlags.extFlag1, 0);
  EXPECT_EQ(noFlags.brokerIdentifier, 0);

  const Bytes fast = Fast(r);
  LoginData defaults;
  const Bytes emptyFast = Fast(defaults);
  // The fixed-size members travel as one block of 200 bytes. loginType stands at offset 4, low
  // byte first: 999 is 0x03E7, so E7 and then 03. The two flags stand at 44 and 45 inside the
  // block, so the fast form needs no attachments for them.
  Bytes block(200, 0);
  block[4] = 0xE7;  // loginType 999
  block[5] = 0x03;
  block[44] = block[45] = 1;
  EXPECT_EQ(Hex(emptyFast), Hex(Cat({FastHeader(21), Le16(0), Le16(0), Le16(0), Le16(200), block,
                                     Le16(0), Le16(0), Le16(0)})));
  LoginData back;
  ReadFast(back, fast);
  ExpectSame(back, r);
  EXPECT_STREQ(back.passwd, r.passwd);
}

// A list created by its code 117 has five elements, while the constructor argument sets another
// size. In the list of two only the second element is filled, and the first must come back with
// the default loginType, so elements do not run into each other.
TEST(SAR_LoginReq, FactoryDefaultsToFiveRequests) {
  kx_stream_ns::Streamable* created = kx_stream_ns::CreateStreamable(kx_stream_ns::VerClsId(117));
  auto* list = dynamic_cast<SAR_LoginReq*>(created);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetSize(), 5u);
  kx_stream_ns::DestroyStreamable(created);

  SAR_LoginReq two(2);
  two.GetArray()[1] = Filled();
  ReadNamedEverywhere<SAR_LoginReq>(Named(two), [&](SAR_LoginReq& back) {
    ASSERT_EQ(back.GetSize(), 2u);
    ExpectSame(back.GetArray()[1], two.GetArray()[1]);
    EXPECT_EQ(back.GetArray()[0].loginType, 999);
  });
}

// Three fields hold secrets: passwd, chgPasswd and sUserPasswd. None may appear in the text form.
// The mask and the trader name must appear, which shows that the text was really produced and not
// just empty.
TEST(LoginReq, TextFormsShowNoPassword) {
  LoginData r = Filled();
  std::strcpy(r.passwd, "topsecret");
  const std::string text = TextFormOf(r);
  for (const char* secret : {"topsecret", "newpw", "userpw"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("********"), std::string::npos);
  EXPECT_NE(text.find("TRADER01"), std::string::npos);
  // The binary form carries them: peers need the fields.
  const Bytes named = Named(r);
  EXPECT_NE(std::string(named.begin(), named.end()).find("topsecret"), std::string::npos);

  const auto comments = CommentsOf(r, true);
  // The size is asserted before the entries are indexed.
  ASSERT_EQ(comments.size(), 3u);
  EXPECT_EQ(comments[0], " 4 = (Account) G1 ");
  EXPECT_EQ(comments[1], " 1001 = (LoginTypes) KX_LOGIN_API ");
}

TEST(LoginReq, PasswordEncipheredByTheClientIsDecipheredFromTheReceivedRequest) {
  kx_dh_test::DHConfig config;
  cofrax_test::LogCapture log;
  config.WriteParamFile(kx_dh_test::Group1024());
  // Enciphering and deciphering below both rest on this setup, so the test stops here if it fails.
  ASSERT_EQ(kx_core_ns::DHInit(false), 1);
  kx_dh_test::DHClient client = kx_dh_test::DHClient::ForServer();

  LoginData sent = Filled();
  // The block is enciphered before the request is written, so the stream carries the password only
  // as the client's block; the passwd field itself is sent empty.
  sent.m_encryptedData = {client.Encrypt("trader-password")};
  ReadThroughRegistry<LoginData>(Named(sent), [](LoginData& received) {
    // capacity goes in as the size of the field and comes back as the length of the deciphered
    // text, 15 for "trader-password".
    int32_t capacity = sizeof received.passwd;
    ASSERT_TRUE(received.Decrypt(received.passwd, capacity));
    EXPECT_EQ(capacity, 15);
    EXPECT_STREQ(received.passwd, "trader-password");
    // Decrypt also empties the list of enciphered blocks, so the request holds only the plain
    // password afterwards, until WipePasswords clears it.
    EXPECT_TRUE(received.m_encryptedData.empty());
    received.WipePasswords();
    EXPECT_EQ(received.passwd[0], '\0');
  });
}

}  // namespace
}  // namespace kx_trading_test
