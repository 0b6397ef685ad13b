// Connection handshake messages: capabilities, connection request and reply with their
// attachments and bounded key-exchange lengths, the setting-dependent parameter field, the login
// acceptance and the server status update.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "messages/crypto/test/dh_test_support.h"
#include "messages/server/conn_req.h"
#include "messages/server/connect_reply.h"
#include "messages/server/connection_capabilities.h"
#include "messages/server/login_accept_reply.h"
#include "messages/server/server_status_update.h"
#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::ConnectionCapabilities;
using kx_core_ns::ConnectReply;
using kx_core_ns::ConnReq;
using kx_core_ns::LoginAcceptReply;
using kx_core_ns::ServerStatusUpdate;
using kx_stream_ns::StreamOverflow;
using kx_stream_ns::StreamUnderflow;

KX_UUID SampleUuid() {
  KX_UUID id;
  id.Data1 = 0x11223344;
  id.Data2 = 0x5566;
  id.Data3 = 0x7788;
  for (uint8_t i = 0; i < 8; ++i) id.Data4[i] = static_cast<uint8_t>(0xA0 + i);
  return id;
}

Bytes UuidValue(const KX_UUID& id) {
  Bytes d4(id.Data4, id.Data4 + 8);
  return Cat({{'Q', 'E', 'L', 1},
              Le16(497),
              {0x85, 0x3C},
              Le32(id.Data1),
              Le16(id.Data2),
              Le16(id.Data3),
              {0x08},
              d4});
}

TEST(ConnectionCapabilities, GoldenBytesOfBothFormsAndAShortValueList) {
  ConnectionCapabilities caps;
  caps.m_capabilities = {9, -1, 3};
  const Bytes named = Named(caps);
  EXPECT_EQ(Hex(named),
            Hex(Cat({NamedHeader(509), {0x00}, {0x03}, Le32(0xFFFFFFFF), Le32(3), Le32(9)})));
  ReadNamedEverywhere<ConnectionCapabilities>(named, [&](ConnectionCapabilities& back) {
    EXPECT_EQ(back.m_capabilities, caps.m_capabilities);
  });

  const Bytes fast = Fast(caps);
  EXPECT_EQ(
      Hex(fast),
      Hex(Cat({FastHeader(509), Le16(0), Le16(0), Le16(3), Le32(0xFFFFFFFF), Le32(3), Le32(9)})));
  ConnectionCapabilities back;
  back.m_capabilities = {42};
  ReadFast(back, fast);
  EXPECT_EQ(back.m_capabilities, caps.m_capabilities);
  EXPECT_EQ(ThrownText<StreamUnderflow>([&] {
              ConnectionCapabilities cut;
              ReadFast(cut, Bytes(fast.begin(), fast.end() - 2));
            }),
            "stream underflow: ReadFromStream - unable to retrieve data");
}

ConnReq SampleRequest() {
  ConnReq r;
  r.clientPID = 100;
  r.serverPID = 200;
  r.clientIP.s_addr = htonl(0x0A000001);
  r.serverIP.s_addr = htonl(0x0A000002);
  r.dhParamLen = 3;
  std::memcpy(r.dhParam, "PGx", 3);
  r.dhKeyLen = 2;
  r.dhKey[0] = 0xAB;
  r.dhKey[1] = 0xCD;
  r.applicationId = SampleUuid();
  r.capabilities.m_capabilities = {5};
  return r;
}

TEST(ConnReq, NamedFormCarriesIdentifierAndCapabilitiesAsAttachments) {
  ConnReq r = SampleRequest();
  const Bytes caps = Cat({{'Q', 'E', 'L', 1}, Le16(509), {0x85, 0x3C}, {0x00}, {0x01}, Le32(5)});
  const Bytes named = Named(r);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(19),
                                 {0x02},
                                 Entry(180, UuidValue(SampleUuid())),
                                 Entry(188, caps),
                                 Le32(100),
                                 {0x00},
                                 {10, 0, 0, 1},
                                 Le32(200),
                                 {0x00},
                                 {10, 0, 0, 2},
                                 Le32(0),
                                 Le32(3),
                                 {0x03},
                                 Text("PGx"),
                                 Le32(2),
                                 {0x02, 0xAB, 0xCD}})));
  EXPECT_FALSE(r.HasAttachmentList());
  ReadNamedEverywhere<ConnReq>(named, [](ConnReq& back) {
    EXPECT_EQ(back.applicationId, SampleUuid());
    EXPECT_EQ(back.capabilities.m_capabilities, std::set<int32_t>{5});
    EXPECT_EQ(back.dhParamLen, 3u);
    EXPECT_EQ(std::memcmp(back.dhParam, "PGx", 3), 0);
    EXPECT_EQ(back.dhKey[1], 0xCD);
    EXPECT_EQ(back.serverIP.s_addr, htonl(0x0A000002));
    EXPECT_FALSE(back.HasAttachmentList());
  });

  // The fast form carries the identifier in the block and the capabilities after it.
  const Bytes fast = Fast(r);
  ASSERT_EQ(fast.size(), 8u + 2 + 2 + 680 + 2 + 2 + 2 + 4);
  const KX_UUID id = SampleUuid();
  EXPECT_EQ(Bytes(fast.begin() + 12 + 664, fast.begin() + 12 + 680),
            Cat({Le32(0x11223344), Le16(0x5566), Le16(0x7788), Bytes(id.Data4, id.Data4 + 8)}));
  ConnReq back;
  ReadFast(back, fast);
  EXPECT_EQ(back.applicationId, SampleUuid());
  EXPECT_EQ(back.capabilities.m_capabilities, std::set<int32_t>{5});
}

TEST(ConnReq, LengthsBeyondTheirFieldsAreRefused) {
  for (const auto& [paramLen, keyLen] : {std::pair{513u, 0u}, std::pair{0u, 129u}}) {
    ConnReq r = SampleRequest();
    r.dhParamLen = paramLen;
    r.dhKeyLen = keyLen;
    EXPECT_THROW(Named(r), StreamOverflow) << paramLen << " " << keyLen;
    EXPECT_FALSE(r.HasAttachmentList());

    // A peer's lengths: in the fast block, and in a named form whose arrays are within bounds.
    ConnReq back;
    EXPECT_THROW(ReadFast(back, Fast(r)), StreamUnderflow);
    ConnReq valid = SampleRequest();
    Bytes named = Named(valid);
    const size_t lengthAt = paramLen > 512 ? named.size() - 3 - 4 - 4 - 1 : named.size() - 3 - 4;
    const Bytes patched = Le32(paramLen > 512 ? paramLen : keyLen);
    std::copy(patched.begin(), patched.end(), named.begin() + static_cast<long>(lengthAt));
    EXPECT_THROW(ReadNamed(back, named), StreamUnderflow);
  }
}

class ConnectReplyTest : public ::testing::Test {
 protected:
  kx_dh_test::DHConfig config;
};

TEST_F(ConnectReplyTest, EmptyCapabilitiesAndTextCarryNoAttachment) {
  ConnectReply r;
  std::strcpy(r.sInboxName, "_INBOX.1");
  const Bytes named = Named(r);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(65),
                                 {0x00},
                                 {0x08},
                                 Text("_INBOX.1"),
                                 Le32(0),
                                 {0x00},
                                 Le32(0),
                                 {0x81, 0x00},
                                 Zeros(128)})));
  ConnectReply back;
  back.replyText = "kept";
  ReadNamed(back, named);
  EXPECT_TRUE(back.capabilities.m_capabilities.empty());
  EXPECT_EQ(back.replyText, "kept");
  EXPECT_STREQ(back.sInboxName, "_INBOX.1");

  r.capabilities.m_capabilities = {1, 2};
  r.replyText = "welcome";
  const Bytes full = Named(r);
  EXPECT_FALSE(r.HasAttachmentList());
  ReadNamedEverywhere<ConnectReply>(full, [](ConnectReply& got) {
    EXPECT_EQ(got.capabilities.m_capabilities, (std::set<int32_t>{1, 2}));
    EXPECT_EQ(got.replyText, "welcome");
    EXPECT_FALSE(got.HasAttachmentList());
  });
  ConnectReply fast;
  ReadFast(fast, Fast(r));
  EXPECT_EQ(fast.replyText, "welcome");
  EXPECT_EQ(fast.capabilities.m_capabilities, (std::set<int32_t>{1, 2}));
}

TEST_F(ConnectReplyTest, ParametersArriveTruncatedOrWholeAsTheSettingSays) {
  ConnectReply r;
  for (size_t i = 0; i < 300; ++i) r.dhParam[i] = static_cast<unsigned char>(1 + i % 250);
  r.dhParamLen = 300;
  r.dhKeyLen = 128;

  ConnectReply brief;
  ReadNamed(brief, Named(r));
  EXPECT_EQ(std::memcmp(brief.dhParam, r.dhParam, 256), 0);
  EXPECT_EQ(Bytes(brief.dhParam + 256, brief.dhParam + 512), Zeros(256));
  EXPECT_EQ(brief.dhParamLen, 300u);

  config.SetEnhanced("true");
  ConnectReply whole;
  ReadNamed(whole, Named(r));
  EXPECT_EQ(std::memcmp(whole.dhParam, r.dhParam, 512), 0);

  // Lengths from a peer above their fields are refused on both paths.
  r.dhParamLen = 600;
  ConnectReply refused;
  EXPECT_THROW(ReadNamed(refused, Named(r)), StreamUnderflow);
  EXPECT_THROW(ReadFast(refused, Fast(r)), StreamUnderflow);
}

TEST(LoginAcceptReply, IdentifierTravelsAsAttachment200InTheNamedFormOnly) {
  LoginAcceptReply r("accepted", "0123456789ABCDEFextra", SampleUuid());
  EXPECT_EQ(std::string(r.m_serverKey, 16), "0123456789ABCDEF");
  const Bytes named = Named(r);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(193),
                                 {0x01},
                                 Entry(200, UuidValue(SampleUuid())),
                                 {0x08},
                                 Text("accepted"),
                                 {0x10},
                                 Text("0123456789ABCDEF")})));
  ReadNamedEverywhere<LoginAcceptReply>(named, [](LoginAcceptReply& back) {
    EXPECT_EQ(back.acceptId, SampleUuid());
    EXPECT_EQ(back.m_message, "accepted");
    EXPECT_FALSE(back.HasAttachmentList());
  });

  LoginAcceptReply empty;
  EXPECT_TRUE(empty.acceptId.IsNil());
  const Bytes fast = Fast(r);
  EXPECT_EQ(fast.size(), 8u + 2 + 2 + 32 + 2 + 8);
  LoginAcceptReply back;
  ReadFast(back, fast);
  EXPECT_EQ(back.acceptId, SampleUuid());
  EXPECT_EQ(back.m_message, "accepted");
}

TEST(ServerStatusUpdate, GoldenBytesAndTheAcceptedByte) {
  ServerStatusUpdate u;
  u.status = 19;
  u.statusWord = 0xCAFE;
  u.exchange = 12;
  u.priority = 3;
  u.cltAddr.s_addr = htonl(0x0A000001);
  u.srvAddr.s_addr = htonl(0x0A000002);
  u.accepted = 1;
  u.memberId = "M";
  u.groupId = "G";
  u.traderId = "T";
  const Bytes named = Named(u);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(355),
                                 {0x00},
                                 Le32(19),
                                 Le32(0xCAFE),
                                 Le32(12),
                                 Le32(3),
                                 {0x00, 10, 0, 0, 1},
                                 {0x00, 10, 0, 0, 2},
                                 {0x01},
                                 {0x01, 'M', 0x01, 'G', 0x01, 'T'}})));
  const Bytes fast = Fast(u);
  EXPECT_EQ(Hex(fast), Hex(Cat({FastHeader(355),
                                Le16(0),
                                Le16(28),
                                Le32(19),
                                Le32(0xCAFE),
                                Le32(12),
                                Le32(3),
                                {10, 0, 0, 1, 10, 0, 0, 2},
                                {1, 0, 0, 0},
                                Le16(1),
                                Text("M"),
                                Le16(1),
                                Text("G"),
                                Le16(1),
                                Text("T")})));
  for (const Bytes& bytes : {named, fast}) {
    ServerStatusUpdate back;
    if (bytes == named)
      ReadNamed(back, bytes);
    else
      ReadFast(back, bytes);
    EXPECT_EQ(back.accepted, 1);
    EXPECT_EQ(back.statusWord, 0xCAFEu);
    EXPECT_EQ(back.traderId, "T");
  }
}

}  // namespace
}  // namespace kx_trading_test
