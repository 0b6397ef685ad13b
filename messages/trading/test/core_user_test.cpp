// Core user model: defaults, the added fields as attachments that leave no trace, the maps in
// their compact, named and fast forms, duplicate keys, and the password kept out of text forms.
#include "messages/trading/core_user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/hooks/setting_seam.h"
#include "core/host/host_address.h"
#include "messages/server/test/text_form.h"
#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::CAccount;
using kx_core_ns::CCoreUser;
using kx_core_ns::CLogin;
using kx_core_ns::CProduct;

// A text of the fast form: 16-bit length, then the bytes.
Bytes Str16(const std::string& s) { return Cat({Le16(static_cast<uint16_t>(s.size())), Text(s)}); }

// Gives every login the same account, password and extra text; tests tell logins apart by id and
// member. The texts not set here stay empty and show up as empty strings in the golden bytes.
CLogin Login(int32_t id, const char* member) {
  CLogin l;
  l.m_iId = id;
  l.m_eAccount = 3;
  l.m_bOwner = 1;
  l.m_sMember = member;
  l.m_sPassword = "pw";
  l.m_sExtraText = "abc";
  l.m_iPreferredServer = 2;
  return l;
}

// A user takes this host's address, which may be configured: these tests run without a
// configuration, so the interface setting reads as not set.
class CoreUser : public ::testing::Test {
 protected:
  // The call returns the functions that were installed before, which have to be kept for TearDown.
  void SetUp() override {
    m_previous = kx_core_ns::SetSettingFunctions({&NotSet, nullptr, nullptr});
  }
  // Puts the earlier functions back, so that tests running later in the same process do not
  // inherit the stub.
  void TearDown() override { kx_core_ns::SetSettingFunctions(m_previous); }

 private:
  static bool NotSet(const char*, std::string&) { return false; }
  kx_core_ns::SettingFunctions m_previous;
};

// Sets values that differ from the defaults, with a fixed local address so that no expectation
// depends on the host. Map keys go in out of order (5 before 2, "b" before "a"), and one login key
// is negative to exercise signed keys.
CCoreUser FilledUser() {
  CCoreUser u;
  u.m_iExtraValue = 0x11223344;
  u.m_iLocalAddress = 0x0100007F;
  u.m_eLoginFeatures = 6;
  u.m_bLoginOK = 0;
  u.m_sName = "user";
  u.m_sPassword = "secret";
  u.m_sExtraText = "extra";
  u.m_spare = 0xABCD;
  u.m_encryptedData = {"enc"};
  u.m_mapLogins[-1] = Login(1, "M1");
  u.m_mapLogins[7] = Login(2, "M2");
  CAccount a;
  a.m_iId = 4;
  a.m_sName = "acct";
  a.m_eFillPermissions = 1;
  u.m_mapAccounts[5]["b"] = a;
  u.m_mapAccounts[5]["a"] = a;
  u.m_mapAccounts[2]["z"] = a;
  CProduct p;
  p.m_eProdQOS = 2;
  p.m_cProdID.srs_exch_id = 9;
  std::strcpy(p.m_cProdID.prod_chr, "FDAX");
  u.m_mapProducts["FDAX"] = p;
  return u;
}

// Holds the checks that are the same for the named and the fast form. The two fields that differ
// between them, m_spare and m_encryptedData, are left to the caller. The parameter is not const
// because operator[] on the maps needs a mutable object; the sizes are asserted first, since a
// lookup of a missing key would insert it.
void ExpectFilledUser(CCoreUser& u) {
  EXPECT_FALSE(u.HasAttachmentList());
  EXPECT_EQ(u.m_iExtraValue, 0x11223344u);
  EXPECT_EQ(u.m_iLocalAddress, 0x0100007Fu);
  EXPECT_EQ(u.m_eLoginFeatures, 6);
  EXPECT_EQ(u.m_bLoginOK, 0);
  EXPECT_EQ(u.m_sName, "user");
  EXPECT_EQ(u.m_sPassword, "secret");
  EXPECT_EQ(u.m_sExtraText, "extra");
  ASSERT_EQ(u.m_mapLogins.size(), 2u);
  // Keys order as signed numbers: read as unsigned, -1 would be 4294967295 and sort after 7.
  EXPECT_EQ(u.m_mapLogins.begin()->first, -1);
  EXPECT_EQ(u.m_mapLogins[7].m_sMember, "M2");
  EXPECT_EQ(u.m_mapLogins[7].m_eAccount, 3);
  EXPECT_EQ(u.m_mapLogins[7].m_sExtraText, "abc");
  EXPECT_FALSE(u.m_mapLogins[7].HasAttachmentList());
  ASSERT_EQ(u.m_mapAccounts.size(), 2u);
  ASSERT_EQ(u.m_mapAccounts[5].size(), 2u);
  EXPECT_EQ(u.m_mapAccounts[5]["a"].m_sName, "acct");
  EXPECT_EQ(u.m_mapAccounts[5]["a"].m_eFillPermissions, 1);
  // FilledUser never sets this permission, so the default of -1 has to survive the trip as well.
  EXPECT_EQ(u.m_mapAccounts[5]["a"].m_eOrderPermissions, -1);
  ASSERT_EQ(u.m_mapProducts.size(), 1u);
  EXPECT_EQ(u.m_mapProducts["FDAX"].m_eProdQOS, 2);
  EXPECT_STREQ(u.m_mapProducts["FDAX"].m_cProdID.prod_chr, "FDAX");
}

TEST_F(CoreUser, Defaults) {
  CCoreUser u;
  uint32_t local = 0;
  (void)kx_core_ns::SysGetLocalIPAddress(local, "");
  // The default address is that of the running host, so it is compared with a fresh lookup instead
  // of a constant.
  EXPECT_EQ(u.m_iLocalAddress, local);
  EXPECT_EQ(u.m_bLoginOK, 1);
  CAccount a;
  EXPECT_EQ(a.m_eFillPermissions, -1);
  EXPECT_EQ(a.m_eOrderPermissions, -1);
  CProduct p;
  EXPECT_EQ(p.m_eProdQOS, 0);
  EXPECT_EQ(p.m_ePricePermissions, -1);
}

TEST(CLogin, AddedFieldsTravelAsAttachmentsAndLeaveNoTrace) {
  CLogin l = Login(5, "M");
  l.m_encryptedData = {"xy"};
  const Bytes named = Named(l);
  // After the header come two attachments, 120 with the extra text and 121 with the account, then
  // one encrypted block "xy", and only then the plain members: id 5, the owner byte and the byte
  // after it, four texts and the preferred server.
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(291),
                                 {0x02},
                                 Entry(120, Text("abc")),
                                 Entry(121, U32Value(3)),
                                 {0x01},
                                 Chars("xy"),
                                 Le32(5),
                                 {1, 0},
                                 Chars("M"),
                                 Chars(""),
                                 Chars(""),
                                 Chars("pw"),
                                 Le32(2)})));
  // The two attachments exist only while writing; if they stayed on the object, a later write
  // would find them already there.
  EXPECT_FALSE(l.HasAttachmentList());
  ReadNamedEverywhere<CLogin>(named, [](CLogin& back) {
    EXPECT_FALSE(back.HasAttachmentList());
    EXPECT_EQ(back.m_eAccount, 3);
    EXPECT_EQ(back.m_sExtraText, "abc");
    EXPECT_EQ(back.m_encryptedData, std::vector<std::string>{"xy"});
    EXPECT_EQ(back.m_sPassword, "pw");
    EXPECT_EQ(back.m_iPreferredServer, 2);
  });

  // A sender that attaches nothing leaves both as they were.
  const Bytes bare = Cat({NamedHeader(291),
                          {0x00},
                          {0x00},
                          Le32(5),
                          {0, 0},
                          Chars(""),
                          Chars(""),
                          Chars(""),
                          Chars(""),
                          Le32(0)});
  // The first zero byte in the bytes above is the attachment count and the second the count of
  // encrypted blocks. With neither attachment sent, the account and the extra text keep the values
  // of a new login.
  CLogin back;
  ReadNamed(back, bare);
  EXPECT_EQ(back.m_eAccount, 0);
  EXPECT_EQ(back.m_sExtraText, "");

  // The fast form: the block (account inside), then the five texts; no encrypted blocks.
  Bytes block(16, 0);
  // The expected block is copied straight from memory, 16 bytes starting at m_iId, with the
  // account at offset 8. The fast form thus follows the member layout: moving, adding or resizing
  // a member in that range changes the bytes sent.
  std::memcpy(block.data(), &l.m_iId, 16);
  EXPECT_EQ(block[8], 3);
  // Le16(0) says that no attachments follow and Le16(16) gives the length of the block. The
  // encrypted block set above has no place in these bytes.
  EXPECT_EQ(Hex(Fast(l)), Hex(Cat({FastHeader(291), Le16(0), Le16(16), block, Str16("M"), Str16(""),
                                   Str16(""), Str16("pw"), Str16("abc")})));
}

TEST_F(CoreUser, DefaultFormsCarryEmptyMaps) {
  CCoreUser u;
  // The constructor takes the host's own address, which would make the golden bytes differ from
  // machine to machine.
  u.m_iLocalAddress = 0x0100007F;
  // Four attachments are written even when their values are zero or empty. The last three zero
  // bytes are the entry counts of the logins, accounts and products maps.
  EXPECT_EQ(Hex(Named(u)), Hex(Cat({NamedHeader(297),
                                    {0x04},
                                    Entry(174, U32Value(0)),
                                    Entry(175, U32Value(0x0100007F)),
                                    Entry(185, U32Value(0)),
                                    Entry(194, {}),
                                    {0x00},
                                    {0x01},
                                    Chars(""),
                                    Chars(""),
                                    {0x00, 0x00, 0x00}})));
  // The block is 20 bytes: four 32-bit values, 16 in all, and 4 for the login flag. The six 16-bit
  // zeros after it are three empty texts followed by three empty maps.
  EXPECT_EQ(Hex(Fast(u)), Hex(Cat({FastHeader(297),
                                   Le16(0),
                                   Le16(20),
                                   Le32(0),
                                   Le32(0),
                                   Le32(0x0100007F),
                                   Le32(0),
                                   {1, 0, 0, 0},
                                   Le16(0),
                                   Le16(0),
                                   Le16(0),
                                   Le16(0),
                                   Le16(0),
                                   Le16(0)})));
}

TEST_F(CoreUser, MapsRoundTripInEveryForm) {
  CCoreUser u = FilledUser();
  const Bytes named = Named(u);  // the same bytes on a buffer, a data stream and a protocol
  ReadNamedEverywhere<CCoreUser>(named, [](CCoreUser& back) {
    ExpectFilledUser(back);
    EXPECT_EQ(back.m_spare, 0u);  // fast form only
    EXPECT_EQ(back.m_encryptedData, std::vector<std::string>{"enc"});
  });
  CCoreUser fastBack;
  ReadFast(fastBack, Fast(u));
  ExpectFilledUser(fastBack);
  // The spare value crosses only in the fast form and the encrypted data only in the named form,
  // so neither form alone carries the whole object.
  EXPECT_EQ(fastBack.m_spare, 0xABCDu);
  EXPECT_TRUE(fastBack.m_encryptedData.empty());

  // The compact form of a one-entry login map: count, 4-byte key, the login's members.
  CCoreUser one;
  // Only the end of the bytes is compared here, where the maps are, so the members before them do
  // not matter.
  one.m_iLocalAddress = 0;
  CLogin login = Login(1, "M1");
  one.m_mapLogins[7] = login;
  const Bytes oneNamed = Named(one);
  // One entry gives the count byte 0x01, then key 7 and the nested login; the two zero bytes are
  // the empty accounts and products maps.
  const Bytes tail = Cat({{0x01}, Le32(7), Nested(login), {0x00, 0x00}});
  ASSERT_GT(oneNamed.size(), tail.size());
  EXPECT_EQ(Hex(Bytes(oneNamed.end() - static_cast<long>(tail.size()), oneNamed.end())), Hex(tail));
  // And its fast form: 2-byte count, key, the login's fast form.
  const Bytes oneFast = Fast(one);
  // The first 8 bytes of the login's own fast form are dropped below, because a login inside the
  // map is written without them.
  const Bytes loginFast = Fast(login);
  const Bytes fastTail =
      Cat({Le16(1), Le32(7), Bytes(loginFast.begin() + 8, loginFast.end()), Le16(0), Le16(0)});
  EXPECT_EQ(Hex(Bytes(oneFast.end() - static_cast<long>(fastTail.size()), oneFast.end())),
            Hex(fastTail));
}

TEST_F(CoreUser, KeyReadTwiceHoldsTheLastOccurrence) {
  CLogin first = Login(1, "first");
  CLogin second = Login(2, "second");
  // The first login keeps "abc" as its extra text. If the second occurrence were merged into the
  // first instead of replacing it, the fast read would still show "abc".
  second.m_sExtraText.clear();
  const Bytes named = Cat({NamedHeader(297),
                           {0x00},
                           {0x00},
                           {0x01},
                           Chars(""),
                           Chars(""),
                           {0x02},
                           Le32(7),
                           Nested(first),
                           Le32(7),
                           Nested(second),
                           {0x00, 0x00}});
  ReadNamedEverywhere<CCoreUser>(named, [](CCoreUser& back) {
    // The count on the wire is 2, but both entries use key 7, so a reader must not expect the map
    // to end up as large as the count.
    ASSERT_EQ(back.m_mapLogins.size(), 1u);
    EXPECT_EQ(back.m_mapLogins[7].m_iId, 2);
    EXPECT_EQ(back.m_mapLogins[7].m_sMember, "second");
  });

  const Bytes firstFast = Fast(first);
  const Bytes secondFast = Fast(second);
  // Sixteen zero bytes and the 4-byte login flag make up the 20-byte block. Three empty texts
  // follow, then the login count of 2 as a 16-bit value.
  const Bytes fast = Cat({FastHeader(297),
                          Le16(0),
                          Le16(20),
                          Zeros(16),
                          {1, 0, 0, 0},
                          Le16(0),
                          Le16(0),
                          Le16(0),
                          Le16(2),
                          Le32(7),
                          Bytes(firstFast.begin() + 8, firstFast.end()),
                          Le32(7),
                          Bytes(secondFast.begin() + 8, secondFast.end()),
                          Le16(0),
                          Le16(0)});
  CCoreUser back;
  ReadFast(back, fast);
  ASSERT_EQ(back.m_mapLogins.size(), 1u);
  EXPECT_EQ(back.m_mapLogins[7].m_sMember, "second");
  EXPECT_EQ(back.m_mapLogins[7].m_sExtraText, "");
}

TEST_F(CoreUser, FastFormRefusesMoreThan65535Entries) {
  CCoreUser u;
  // The loop includes 0xFFFF, giving 65536 entries, one more than a 16-bit count can hold; cut to
  // 16 bits the count would read 0. Keys rise steadily, so the end of the map is always the right
  // insertion hint.
  for (int32_t i = 0; i <= 0xFFFF; ++i)
    u.m_mapLogins.emplace_hint(u.m_mapLogins.end(), i, CLogin());
  EXPECT_THROW(Fast(u), kx_stream_ns::StreamOverflow);
  // The map is emptied so that the second overflow can only come from the name, whose 65536
  // characters also exceed a 16-bit length.
  u.m_mapLogins.clear();
  u.m_sName.assign(0x10000, 'n');
  EXPECT_THROW(Fast(u), kx_stream_ns::StreamOverflow);
}

TEST_F(CoreUser, TextFormShowsNoPasswordAndCommentsTheMaps) {
  CCoreUser u = FilledUser();
  const std::string text = TextFormOf(u);
  // Both kinds of password are looked for: "secret" belongs to the user and "pw" to each login in
  // the map.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_NE(text.find("********"), std::string::npos);
  // The flag turns the comments on. With it off the list must be empty, which is checked after the
  // loop.
  const auto comments = CommentsOf(u, true);
  for (const char* c : {"map: m_mapLogins", "map: m_mapAccounts", "map: (second)",
                        "map: m_mapProducts", "pair: (assoc entry)"})
    EXPECT_NE(std::find(comments.begin(), comments.end(), c), comments.end()) << c;
  EXPECT_TRUE(CommentsOf(u, false).empty());
  // The binary forms keep the password.
  CCoreUser back;
  // Hiding applies to the text form alone; a reader of the binary form gets the password as it was
  // set.
  ReadNamed(back, Named(u));
  EXPECT_EQ(back.m_sPassword, "secret");
}

}  // namespace
}  // namespace kx_trading_test
