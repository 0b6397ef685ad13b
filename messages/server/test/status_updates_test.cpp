// Exchange and link status, time update and keep-alive: the 54 service flags and a peer's other
// count, the order of the 19 time integers, and the link list's factory size.
#include "messages/server/status_updates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "messages/server/test/text_form.h"
#include "messages/trading/test/wire.h"
#include "stream/class_registry.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::ExchangeStatus;
using kx_core_ns::KeepAlive;
using kx_core_ns::SAR_WanStatusReply;
using kx_core_ns::TimeUpdate;
using kx_core_ns::WanStatusReply;

// Checks status messages against bytes put together by hand and reads most of them back. For the
// exchange status the point is the flag list: a new object has 54 flags, but a reader follows the
// count it receives. For the time update it is the order of the integers, and for the keep-alive
// and link status the position of the addresses. The link list is made through the factory to
// check its starting size, and must be given back with DestroyStreamable.
TEST(ExchangeStatus, CarriesFiftyFourServiceFlags) {
  ExchangeStatus status;
  ASSERT_EQ(status.bService.size(), 54u);
  status.bIsLoggedIn = 1;
  status.bService[0] = 1;
  status.bService[53] = 1;
  Bytes flags;
  for (size_t i = 0; i < 54; ++i) flags = Cat({flags, Le32(status.bService[i])});
  const Bytes named = Named(status);
  // After the login flag comes one count byte, 54, and then 4 bytes for each flag, 216 in all.
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(89), {0x00}, Le32(1), {54}, flags})));
  ReadNamedEverywhere<ExchangeStatus>(named, [](ExchangeStatus& back) {
    ASSERT_EQ(back.bService.size(), 54u);
    EXPECT_EQ(back.bService[53], 1);
    EXPECT_EQ(back.bService[52], 0);
  });
  const auto comments = CommentsOf(status, true);
  EXPECT_NE(std::find(comments.begin(), comments.end(), "bService array follows:"), comments.end());
}

TEST(ExchangeStatus, ReadTakesAsManyFlagsAsTheCountSays) {
  struct Case {
    Bytes flags;
    size_t expected;
  };
  // The object starts with 54 flags, so these sizes prove that reading replaces the list: count 0
  // empties it and count 2 leaves two entries.
  for (const Case& c : {Case{{0x00}, 0}, Case{Cat({{0x02}, Le32(1), Le32(7)}), 2}}) {
    ExchangeStatus back;
    ReadNamed(back, Cat({NamedHeader(89), {0x00}, Le32(0), c.flags}));
    EXPECT_EQ(back.bService.size(), c.expected);
  }
  ExchangeStatus back;
  // The count promises three flags but only two follow, so the read must run out of data and
  // throw.
  EXPECT_THROW(ReadNamed(back, Cat({NamedHeader(89), {0x00}, Le32(0), {0x03}, Le32(1), Le32(7)})),
               kx_stream_ns::StreamUnderflow);
}

TEST(TimeUpdate, KeepsAllNineteenIntegersInOrder) {
  TimeUpdate t;
  t.mExchId = 100;
  // This array and the next fix the expected wire order of the two times. Together with the
  // exchange id they give 1 + 9 + 9 = 19 integers.
  int* ex[] = {&t.mExTime.tm_sec,  &t.mExTime.tm_min,  &t.mExTime.tm_hour,
               &t.mExTime.tm_mday, &t.mExTime.tm_mon,  &t.mExTime.tm_year,
               &t.mExTime.tm_wday, &t.mExTime.tm_yday, &t.mExTime.tm_isdst};
  int* gw[] = {&t.mGWTime.tm_sec,  &t.mGWTime.tm_min,  &t.mGWTime.tm_hour,
               &t.mGWTime.tm_mday, &t.mGWTime.tm_mon,  &t.mGWTime.tm_year,
               &t.mGWTime.tm_wday, &t.mGWTime.tm_yday, &t.mGWTime.tm_isdst};
  Bytes values = Le32(100);
  for (int i = 0; i < 9; ++i) *ex[i] = i + 1;
  // The second time gets negative values, so no two of the 18 time fields are equal and any swap,
  // even between the two times, changes the bytes.
  for (int i = 0; i < 9; ++i) *gw[i] = -(i + 1);
  for (int i = 0; i < 9; ++i) values = Cat({values, Le32(static_cast<uint32_t>(i + 1))});
  for (int i = 0; i < 9; ++i) values = Cat({values, Le32(static_cast<uint32_t>(-(i + 1)))});
  const Bytes named = Named(t);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(257), {0x00}, values})));
  TimeUpdate back;
  ReadNamed(back, named);
  EXPECT_EQ(back.mExchId, 100);
  EXPECT_EQ(back.mExTime.tm_sec, 1);
  EXPECT_EQ(back.mExTime.tm_isdst, 9);
  EXPECT_EQ(back.mGWTime.tm_sec, -1);
  // tm_yday is at index 7 in the array, so it was given -(7 + 1) = -8.
  EXPECT_EQ(back.mGWTime.tm_yday, -8);
}

TEST(SmallStatusMessages, KeepAliveAndLinkStatusGoldenBytes) {
  KeepAlive alive;
  alive.exchange = 1;
  alive.service = 2;
  alive.pid = 3;
  alive.ipAddr.s_addr = htonl(0x0A000001);
  EXPECT_EQ(Hex(Named(alive)),
            Hex(Cat({NamedHeader(501), {0x00}, Le32(1), Le32(2), Le32(3), {0x00, 10, 0, 0, 1}})));

  WanStatusReply wan;
  wan.iStatus = 1;
  wan.stWanRouterIP.s_addr = htonl(0x0A000009);
  // An unset address in the named form: the leading zero byte and four zero address bytes. Five of
  // these come before the router address, which is last.
  const Bytes none = {0x00, 0, 0, 0, 0};
  const Bytes named = Named(wan);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(91),
                                 {0x00},
                                 Le32(1),
                                 Le32(0),
                                 none,
                                 none,
                                 none,
                                 none,
                                 none,
                                 {0x00, 10, 0, 0, 9}})));
  WanStatusReply back;
  ReadNamed(back, named);
  EXPECT_EQ(back.stWanRouterIP.s_addr, htonl(0x0A000009));

  auto* created =
      kx_stream_ns::CreateStreamable(kx_stream_ns::VerClsId(SAR_WanStatusReply::kClassCode));
  auto* list = dynamic_cast<SAR_WanStatusReply*>(created);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetSize(), 50u);
  kx_stream_ns::DestroyStreamable(created);
}

}  // namespace
}  // namespace kx_trading_test
