// Accounts, currency rows and e-mail alerts: golden bytes, the lists' factory sizes and an
// element count above the size refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "messages/server/account.h"
#include "messages/server/curr_tbl_reply.h"
#include "messages/server/email_alert.h"
#include "messages/trading/test/wire.h"
#include "stream/class_registry.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::Account;
using kx_core_ns::CurrTblReply;
using kx_core_ns::EmailAlert;
using kx_core_ns::SAR_Account;
using kx_core_ns::SAR_CurrTblReply;

TEST(Account, GoldenBytesWithAFullMemberField) {
  Account a;
  a.iExchange = 4;
  std::memcpy(a.szMemberId, "MEMBER123456", 12);  // all 12, no NUL
  std::strcpy(a.szGroupId, "GRP");
  std::strcpy(a.szTraderId, "TRD");
  a.iIPAddr = 0x0100007F;
  const Bytes named = Named(a);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(103),
                                 {0x00},
                                 Le32(4),
                                 Chars("MEMBER123456"),
                                 Chars("GRP"),
                                 Chars("TRD"),
                                 Le32(0x0100007F)})));
  ReadNamedEverywhere<Account>(named, [](Account& back) {
    EXPECT_EQ(std::memcmp(back.szMemberId, "MEMBER123456", 12), 0);
    EXPECT_STREQ(back.szTraderId, "TRD");
    EXPECT_EQ(back.iIPAddr, 0x0100007F);
  });
}

TEST(AccountLists, FactoriesSizeTheListsAndReadersTakeTheStreamSize) {
  auto* created =
      kx_stream_ns::CreateStreamable(kx_stream_ns::VerClsId(SAR_CurrTblReply::kClassCode));
  auto* rows = dynamic_cast<SAR_CurrTblReply*>(created);
  ASSERT_NE(rows, nullptr);
  const Bytes row = Cat({{0x00}, Zeros(12)});
  Bytes expected = Cat({NamedHeader(129), {60}, {60}});
  for (int i = 0; i < 60; ++i) expected = Cat({expected, row});
  EXPECT_EQ(Hex(Named(*rows)), Hex(expected));
  kx_stream_ns::DestroyStreamable(created);

  SAR_Account accounts;
  EXPECT_EQ(accounts.GetSize(), 34u);
  SAR_Account two(2);
  two.GetArray()[1].iExchange = 9;
  const Bytes named = Named(two);
  SAR_Account back;
  ReadNamed(back, named);
  ASSERT_EQ(back.GetSize(), 2u);
  EXPECT_EQ(back.GetArray()[1].iExchange, 9);

  Bytes tooMany = named;
  ASSERT_EQ(tooMany[9], 2);  // the count after "m_size"
  tooMany[9] = 3;
  EXPECT_THROW(ReadNamed(back, tooMany), kx_stream_ns::StreamUnderflow);
}

TEST(EmailAlert, HeaderThenAddressesAndServers) {
  EmailAlert alert;
  alert.trnCode = 18562;
  alert.trnNumber = 4;
  alert.m_emailAlertAddrVec = {"a@x", "b@y"};
  alert.m_smtpServerIP.s_addr = htonl(0x0A000002);
  alert.m_ownIP.s_addr = htonl(0x0A000003);
  kx_core_ns::Header header;
  header.trnCode = 18562;
  header.trnNumber = 4;
  const Bytes headerBytes = Nested(header);
  const Bytes named = Named(alert);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(347),
                                 headerBytes,
                                 {0x02},
                                 Chars("a@x"),
                                 Chars("b@y"),
                                 {0x00, 10, 0, 0, 2},
                                 {0x00, 10, 0, 0, 3}})));
  ReadNamedEverywhere<EmailAlert>(named, [](EmailAlert& back) {
    EXPECT_EQ(back.trnCode, 18562);
    EXPECT_EQ(back.trnNumber, 4);
    EXPECT_EQ(back.m_emailAlertAddrVec, (std::vector<std::string>{"a@x", "b@y"}));
    EXPECT_EQ(back.m_ownIP.s_addr, htonl(0x0A000003));
  });

  EmailAlert empty;
  const Bytes none = Named(empty);
  EXPECT_EQ(none[none.size() - 11], 0x00);  // the count before the two addresses
  EmailAlert back;
  back.m_emailAlertAddrVec = {"old"};
  ReadNamed(back, none);
  EXPECT_TRUE(back.m_emailAlertAddrVec.empty());
}

}  // namespace
}  // namespace kx_trading_test
