// Log-file request and reply: golden bytes, a reply text that fills its whole field, and texts
// longer than their fields refused.
#include "messages/server/log_file_messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::LogFileReply;
using kx_core_ns::LogFileReq;
using kx_stream_ns::StreamUnderflow;

TEST(LogFileReq, GoldenBytesAndAnEmptyLastLine) {
  LogFileReq req;
  req.iQuantity = 3;
  req.stIPAddress.s_addr = htonl(0x0A000001);
  const Bytes named = Named(req);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(31), {0x00}, {0x00}, Le32(3), {0x00, 10, 0, 0, 1}})));
  ReadNamedEverywhere<LogFileReq>(named, [](LogFileReq& back) {
    EXPECT_EQ(back.szLastReadLogMsg[0], 0);
    EXPECT_EQ(back.iQuantity, 3);
    EXPECT_EQ(back.stIPAddress.s_addr, htonl(0x0A000001));
  });

  std::strcpy(req.szLastReadLogMsg, "12:00:00 line");
  LogFileReq back;
  ReadNamed(back, Named(req));
  EXPECT_STREQ(back.szLastReadLogMsg, "12:00:00 line");
}

TEST(LogFileReply, TextFillingTheWholeFieldTravelsWhole) {
  LogFileReply reply;
  std::memset(reply.szLogfileEntry, 'x', sizeof reply.szLogfileEntry);
  const Bytes named = Named(reply);
  EXPECT_EQ(Hex(named),
            Hex(Cat({NamedHeader(87), {0x00}, Compressed(uint32_t{1248}), Bytes(1248, 'x')})));
  LogFileReply back;
  ReadNamed(back, named);
  EXPECT_EQ(std::memcmp(back.szLogfileEntry, reply.szLogfileEntry, 1248), 0);

  // One byte more than the field is refused and leaves the field all zero.
  const Bytes longer = Cat({NamedHeader(87), {0x00}, Compressed(uint32_t{1249}), Bytes(1249, 'y')});
  EXPECT_EQ(ThrownText<StreamUnderflow>([&] { ReadNamed(back, longer); }),
            "stream underflow: attempt to extract more bytes than available storage. # in "
            "stream=1249 type:char[1248]");
  EXPECT_EQ(back.szLogfileEntry[0], 0);
  EXPECT_EQ(back.szLogfileEntry[1247], 0);
}

}  // namespace
}  // namespace kx_trading_test
