/*
 * Checks the named forms of an order status and a giveup, each of which nests a larger message,
 * and that neither has a fast form. Expected bytes are built from separately held nested objects,
 * then read back and compared field by field.
 */
#include "messages/trading/order_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "messages/trading/test/wire.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::Fill;
using kx_core_ns::Giveup;
using kx_core_ns::Order;
using kx_core_ns::OrderStatus;

TEST(OrderStatus, MessageSourceTravelsAs244AndStaysWhenAbsent) {
  OrderStatus status;
  status.m_messageSource = 3;
  status.routed.order_qty = 12;
  std::strcpy(status.msgTxt, "routed");
  // The expected nested bytes come from a copy taken before the write, because a named write
  // leaves routing attachments on an order.
  Order order = status.routed;
  const Bytes named = Named(status);
  EXPECT_EQ(
      Hex(named),
      Hex(Cat({NamedHeader(179), {1}, Entry(244, U32Value(3)), Nested(order), Chars("routed")})));
  EXPECT_FALSE(status.HasAttachmentList());
  ReadNamedEverywhere<OrderStatus>(named, [](OrderStatus& back) {
    EXPECT_EQ(back.m_messageSource, 3u);
    EXPECT_EQ(back.routed.order_qty, 12);
    EXPECT_STREQ(back.msgTxt, "routed");
    EXPECT_FALSE(back.HasAttachmentList());
  });

  // With a count of 0 there is no entry 244, so the 8 set beforehand must outlive the read.
  const Bytes without = Cat({NamedHeader(179), {0}, Nested(order), Chars("x")});
  OrderStatus back;
  back.m_messageSource = 8;
  ReadNamed(back, without);
  EXPECT_EQ(back.m_messageSource, 8u);
  EXPECT_STREQ(back.msgTxt, "x");

  // Asking for the fast form is a programming error here, hence logic_error and not a stream
  // error.
  EXPECT_THROW(Fast(status), std::logic_error);
}

TEST(Giveup, DefaultGoldenBytesAndNestedFill) {
  Giveup giveup;
  Fill fill;
  EXPECT_EQ(Hex(Named(giveup)),
            Hex(Cat({NamedHeader(181), {0}, Le32(900), Le32(0), {0}, {0}, Nested(fill)})));
  giveup.res_code = -1;
  std::strcpy(giveup.takeup_mbr, "TAKER");
  // The number is kept as text: 5 goes in and "5" is what the reader finds.
  giveup.fill.SetTransactionNumber(5);
  giveup.fill.match_prc = 99;
  ReadNamedEverywhere<Giveup>(Named(giveup), [](Giveup& back) {
    EXPECT_EQ(back.trans_code, 900);
    EXPECT_EQ(back.res_code, -1);
    EXPECT_STREQ(back.takeup_mbr, "TAKER");
    EXPECT_EQ(back.fill.match_prc, 99);
    EXPECT_EQ(back.fill.m_transactionNumberText, "5");
  });
  EXPECT_THROW(Fast(giveup), std::logic_error);
}

}  // namespace
}  // namespace kx_trading_test
