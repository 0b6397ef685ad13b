// The key agreement's request and reply: what goes out on which subject, and a client that takes
// the parameters from a received reply and enciphers a field the server then deciphers.
#include "messages/server/dh_parameter_exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messages/crypto/test/dh_test_support.h"
#include "messages/server/dh_param.h"
#include "messages/trading/test/wire.h"
#include "stream/carriers.h"
#include "stream/class_registry.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_core_ns {
namespace {

using kx_trading_test::Bytes;
using kx_trading_test::Cat;
using kx_trading_test::Hex;
using kx_trading_test::Text;
using kx_trading_test::Zeros;

// Keeps each message as the bytes a receiver would get; refuses every send when told to.
class RecordingPublisher : public DHPublisher {
 public:
  struct Sent {
    std::string subject;
    std::string replySubject;
    Bytes bytes;
  };
  void Send(const std::string& subject, kx_stream_ns::Streamable& message) override {
    Record(subject, "", message);
  }
  void SendWithReply(const std::string& subject, const std::string& replySubject,
                     kx_stream_ns::Streamable& message) override {
    Record(subject, replySubject, message);
  }

  std::vector<Sent> sent;
  bool refuse = false;

 private:
  void Record(const std::string& subject, const std::string& reply,
              kx_stream_ns::Streamable& message) {
    if (refuse) throw kx_stream_ns::QELmException("daemon connection lost");
    // The message as sent: its own bytes (a copy through the base class would lose its type).
    NTLSStorage::FastStreamBuffer buf;
    {
      kx_stream_ns::ObjectStream s(buf, true);
      s.InsertObject("object", message);
    }
    sent.push_back({subject, reply, Bytes(buf.data, buf.data + buf.length)});
  }
};

// Decodes a sent message through the class registry, as a receiving listener does.
template <typename T>
std::unique_ptr<T> Receive(const Bytes& bytes) {
  NTLSStorage::FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  kx_stream_ns::ObjectStream s(view, false);
  std::unique_ptr<T> object(dynamic_cast<T*>(kx_stream_ns::ExtractNewObjectPtr(s)));
  EXPECT_NE(object, nullptr);
  return object;
}

class DHParameterExchange : public ::testing::Test {
 protected:
  kx_dh_test::DHConfig config{"true"};
  cofrax_test::LogCapture log;
  RecordingPublisher session;
};

TEST_F(DHParameterExchange, ReplyCarriesTheParametersAClientEnciphersWith) {
  EXPECT_EQ(DHSendParameters(12, 0x0A000001, session, "KXQEL.VS.VS.12"), 0);  // no session
  EXPECT_TRUE(session.sent.empty());

  config.WriteParamFile(kx_dh_test::Group1024());
  ASSERT_EQ(DHInit(false), 1);
  ASSERT_EQ(DHSendParameters(12, 0x0A000001, session, "KXQEL.VS.VS.12"), 1);
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(session.sent[0].subject, "KXQEL.VS.VS.12");
  EXPECT_EQ(session.sent[0].replySubject, "");

  const auto reply = Receive<Reply>(session.sent[0].bytes);
  EXPECT_EQ(reply->header.trnCode, kx_stream_ns::KX_DH_REPLY);
  EXPECT_EQ(reply->header.exchange, 12);
  const auto* payload = reply->PayloadAs<DHParam>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->iExchange, 12);
  EXPECT_EQ(payload->iIPAddr, 0x0A000001u);
  EXPECT_EQ(payload->domainName, "");
  const std::string parameters(reinterpret_cast<const char*>(payload->szPGParams),
                               payload->iPGParamsLen);
  const std::string publicKey(reinterpret_cast<const char*>(payload->szPubKey),
                              payload->iPubKeyLen);
  EXPECT_EQ(parameters, kx_dh_test::Group1024());
  EXPECT_EQ(publicKey.size(), 128u);

  kx_dh_test::DHClient client(parameters, publicKey);
  char password[32];
  int32_t capacity = sizeof password;
  ASSERT_EQ(DHDecrypt(client.Encrypt("from the reply"), password, capacity), 1);
  EXPECT_STREQ(password, "from the reply");
}

TEST_F(DHParameterExchange, ClientSubjectsEndingInADotGetExchangeZero) {
  config.WriteParamFile(kx_dh_test::Group1024());
  ASSERT_EQ(DHInit(false), 1);
  const std::string longest = std::string(125, 's') + ".";  // 127 with the "0"
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"KXQEL.VS.VQ.", "KXQEL.VS.VQ.0"},
      {"_LOCAL.KXQEL.Velmora2Client", "_LOCAL.KXQEL.Velmora2Client"},
      {longest, longest + "0"},
  };
  for (const auto& [given, used] : cases) {
    session.sent.clear();
    ASSERT_EQ(DHSendParametersToClient(0, 1, session, given), 1) << given;
    ASSERT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(session.sent[0].subject, used);
  }
  session.sent.clear();
  EXPECT_EQ(DHSendParametersToClient(0, 1, session, std::string(126, 's') + "."), 0);
  EXPECT_TRUE(session.sent.empty());
}

// With the short form (setting false) the reply carries only the first 256 parameter bytes, while
// their count states all 276. Every byte written out by hand; only the public key is the session's.
TEST_F(DHParameterExchange, ShortFormReplyIsTheGoldenBytes) {
  config.SetEnhanced("false");
  config.WriteParamFile(kx_dh_test::Group1024());
  ASSERT_EQ(DHInit(false), 1);
  std::string parameters, publicKey;
  ASSERT_TRUE(DHGetPublicParameters(parameters, publicKey));
  ASSERT_EQ(parameters.size(), 276u);
  ASSERT_EQ(publicKey.size(), 128u);
  ASSERT_EQ(DHSendParameters(12, 0x0A000001, session, "KXQEL.VS.VS.12"), 1);
  ASSERT_EQ(session.sent.size(), 1u);

  const Bytes payload = Cat({
      {'Q', 'E', 'L', 1, 105, 0, 0x85, 0x3C},  // prelude, class 105, version 7.00
      {0x00},                                  // no attachments
      {0x0C},                                  // "iExchange" 12, compressed signed
      {0x01, 0x00, 0x00, 0x0A},                // "iIPAddr", raw
      {0x82, 0x00},                            // "tmpBuf": 256 characters
      Text(parameters.substr(0, 256)),
      {0x14, 0x01, 0x00, 0x00},  // "iPGParamsLen" 276, raw
      {0x81, 0x00},              // "szPubKey": 128 elements
      Text(publicKey),
      {0x80, 0x00, 0x00, 0x00},  // "iPubKeyLen" 128, raw
      {0x00},                    // "domainName" empty
  });
  ASSERT_EQ(payload.size(), 411u);
  const Bytes reply = Cat({
      {'Q', 'E', 'L', 1, 13, 0, 0x85, 0x3C},  // prelude, class 13 (Reply), version 7.00
      {0x00},                                 // no attachments
      {0x83, 0x1B},                           // the payload's length 411, compressed signed
      payload,
      {0x01, 0xC9, 0x00, 0x0C, 'Q', 'E', 'L', 1},  // header: attachment 201, "extValue" 0
      Zeros(8),
      {0x81, 0x90, 0x77},        // "trnCode" 18551, compressed signed
      {0x00},                    // "trnNumber"
      {0x0C, 0x00, 0x00, 0x00},  // "exchange" 12, raw
      {0x00, 0x00, 0x00},        // "connectionId", "requestId", "nElements"
      Zeros(8),                  // iOpaque
  });
  EXPECT_EQ(Hex(session.sent[0].bytes), Hex(reply));
}

TEST_F(DHParameterExchange, RequestIsAHeaderWithTheReplyInboxAndRefusedSendsAreLogged) {
  ASSERT_EQ(DHRequestParameters(7, session, "KXQEL.VS.VS.7", "_INBOX.peer.1"), 1);
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(session.sent[0].subject, "KXQEL.VS.VS.7");
  EXPECT_EQ(session.sent[0].replySubject, "_INBOX.peer.1");
  const auto request = Receive<Header>(session.sent[0].bytes);
  EXPECT_EQ(request->trnCode, kx_stream_ns::KX_DH_REQUEST);
  EXPECT_EQ(request->exchange, 7);

  config.WriteParamFile(kx_dh_test::Group1024());
  ASSERT_EQ(DHInit(false), 1);
  session.refuse = true;
  EXPECT_EQ(DHRequestParameters(7, session, "KXQEL.VS.VS.7", "_INBOX.peer.1"), 1);
  EXPECT_EQ(DHSendParameters(7, 1, session, "KXQEL.VS.VS.7"), 1);
  const auto lines = log.DefaultLines();
  EXPECT_EQ(cofrax_test::LogCapture::WithId(lines, 10004004),
            std::vector<std::string>{"daemon connection lost"});
  EXPECT_EQ(cofrax_test::LogCapture::WithId(lines, 10004013),
            std::vector<std::string>{"daemon connection lost"});
}

}  // namespace
}  // namespace kx_core_ns
