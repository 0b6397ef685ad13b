/*
 * Pins the bytes of a fill, of its modification data and of the status message that wraps a fill,
 * and checks what each form carries. In the named form the added fields travel as numbered
 * attachments ahead of the members, and reading moves them back into fields. The fast form also
 * keeps fields the named form leaves out, so several tests send one object both ways and compare
 * the results. The transaction number gets special attention because it travels twice, as
 * attachment 209 and as a member.
 */
#include "messages/trading/fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::Fill;
using kx_core_ns::FillModificationUserData;
using kx_core_ns::FillStatus;
using kx_core_ns::SeriesID;

// The members of a default fill with the given transaction number.
Bytes DefaultFillMembers(int32_t transactionNumber) {
  SeriesID series;
  FillModificationUserData modification;
  const Bytes date = Zeros(4);
  const Bytes time = Zeros(5);
  // Single-character codes are written as 32-bit values, which is why ' ', 'O', 'F' and 'M' pass
  // through Le32. The nonzero numeric defaults are 1000 for the transaction code and 500 for the
  // combination code.
  return Cat({Le32(0),
              Le32(1000),
              Nested(series),
              Le32(static_cast<uint32_t>(transactionNumber)),
              Zeros(8),
              Le32(' '),
              Le32('O'),
              Le32('F'),
              Le32('M'),
              Le32(' '),
              Le32(0),
              Le32(500),
              Le32(0),
              Le32(0),
              Le32(0),
              Le32(0),
              Le32(0),
              Le32(0),  // quantities, prices, fee
              time,
              date,
              time,
              date,
              Nested(modification),
              Zeros(6),  // MGT
              Zeros(4),
              Le32(0),
              Zeros(5),
              Le32(0),
              Zeros(2),
              Le32(0),
              {0, 0},
              Le32(' '),
              {0}});
}

TEST(Fill, DefaultNamedFormGoldenBytesAndDefaults) {
  Fill fill;
  // The byte 11 counts the attachments that follow. Their order is not ascending by number, so
  // adding them in another order changes the bytes. Attachment 186 nests a whole object with its
  // own header, and 209 is absent because no transaction number was set.
  const Bytes expected = Cat({NamedHeader(177),
                              {11},
                              Entry(252, U32Value(0)),
                              Entry(253, U32Value(0)),
                              Entry(257, U32Value(0)),
                              Entry(204, {}),
                              Entry(186, Cat({NamedHeader(213), Zeros(4)})),
                              Entry(213, Value8(0)),
                              Entry(233, {}),
                              Entry(242, {}),
                              Entry(243, {}),
                              Entry(245, {}),
                              Entry(254, U32Value(0)),
                              DefaultFillMembers(0)});
  EXPECT_EQ(Hex(Named(fill)), Hex(expected));
  // Nothing stays on the writer.
  EXPECT_FALSE(fill.HasAttachmentList());
  // The writer uses attachment 204 for this trip, yet the routing key must be as empty afterwards
  // as before.
  EXPECT_TRUE(fill.m_deprecatedRoutingKey.empty());

  ReadNamedEverywhere<Fill>(expected, [](Fill& back) {
    EXPECT_FALSE(back.HasAttachmentList());
    EXPECT_EQ(back.trans_code, 1000);
    EXPECT_EQ(back.partial_fill, 'F');
    EXPECT_EQ(back.buy_sell, ' ');
    EXPECT_EQ(back.fill_cmb_code, 500);
    EXPECT_EQ(back.m_fillModificationUserData.m_deprecatedFillRecordNumber, -1);
    EXPECT_EQ(back.m_firstSourceCode, 0);
    // The mask fits source code 0: bit 0 is set, and 1 << 0 is 1.
    EXPECT_EQ(back.m_sourcesAppliedMask, 1u);
    // A transaction number of 0 produces no text, so the field stays empty instead of reading "0".
    EXPECT_TRUE(back.m_transactionNumberText.empty());
  });
}

TEST(Fill, TransactionNumberTravelsThrough209AndAsTheMemberAfterTheSeries) {
  Fill fill;
  fill.SetTransactionNumber(-42);
  std::strcpy(fill.m_exchangeClearingAccount, "ACC");
  fill.m_attachedText150 = "t150";
  // The count below is 13: the 11 attachments of a default fill, plus 209 for the number and 150
  // for the text. The number -42 is 0xFFFFFFD6 as an unsigned 32-bit value.
  const Bytes named = Named(fill);
  // 209 is held in the list and written first; the member carries it too.
  const Bytes start = Cat({NamedHeader(177), {13}, Entry(209, U32Value(0xFFFFFFD6))});
  ASSERT_GE(named.size(), start.size());
  EXPECT_EQ(Hex(Bytes(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(start.size()))),
            Hex(start));
  // The clearing account travels in attachment 204, the one that is empty in a default fill.
  const Bytes key = Entry(204, Text("ACC"));
  EXPECT_NE(std::search(named.begin(), named.end(), key.begin(), key.end()), named.end());
  // Only 209 stays after the write.
  EXPECT_EQ(fill.AttachmentCount(), 1u);
  EXPECT_EQ(fill.TransactionNumber(), -42);
  EXPECT_TRUE(fill.m_deprecatedRoutingKey.empty());

  ReadNamedEverywhere<Fill>(named, [](Fill& back) {
    EXPECT_EQ(back.m_transactionNumberText, "-42");
    EXPECT_EQ(back.TransactionNumber(), -42);
    EXPECT_EQ(back.AttachmentCount(), 1u);
    EXPECT_EQ(back.m_attachedText150, "t150");
    EXPECT_STREQ(back.m_exchangeClearingAccount, "ACC");
  });

  // A member of 0 leaves the text and the received 209 as they are.
  const Bytes zero = Replace(named, Cat({Le32(0xFFFFFFD6), Zeros(8)}), Cat({Le32(0), Zeros(8)}));
  Fill back;
  // The preset "7" shows where the text comes from: it would change if the zero member, or the -42
  // in attachment 209, were turned into text during this read.
  back.m_transactionNumberText = "7";
  ReadNamed(back, zero);
  EXPECT_EQ(back.m_transactionNumberText, "7");
  EXPECT_EQ(back.TransactionNumber(), -42);

  // The fast form carries 209 in the list and the text.
  Fill fast;
  ReadFast(fast, Fast(fill));
  EXPECT_EQ(fast.TransactionNumber(), -42);
  EXPECT_EQ(fast.m_transactionNumberText, "-42");
}

TEST(Fill, SideAndCombinationCodeAreWiderOnTheWire) {
  Fill fill;
  fill.buy_sell = 'B';
  fill.fill_cmb_code = -3;
  fill.long_qty = 0x0BADF00D;  // marks the place of the two codes
  const Bytes named = Named(fill);
  // 'O' is the default of the code right after the side, so finding the two 32-bit values together
  // proves the width of the side on the wire.
  const Bytes codes = Cat({Le32('B'), Le32('O')});
  EXPECT_NE(std::search(named.begin(), named.end(), codes.begin(), codes.end()), named.end());
  // The code -3 is sign-extended to 32 bits, 0xFFFFFFFD. The marker after it keeps Replace from
  // hitting another place.
  const Bytes comb = Cat({Le32(0xFFFFFFFD), Le32(0x0BADF00D)});
  Fill back;
  ReadNamed(back, named);
  EXPECT_EQ(back.buy_sell, 'B');
  EXPECT_EQ(back.fill_cmb_code, -3);

  // A value outside the field is refused, not cut to its low bits.
  for (uint32_t wide : {0x10041u, 0xFFFF7FFFu}) {
    // 0x10041 is 65601, above the signed 16-bit range, and its low half 0x0041 would pass as a
    // valid code. 0xFFFF7FFF is -32769, one below the range, and would turn into 32767 if cut.
    Fill refused;
    EXPECT_THROW(ReadNamed(refused, Replace(named, comb, Cat({Le32(wide), Le32(0x0BADF00D)}))),
                 std::runtime_error)
        << wide;
  }
}

TEST(Fill, FastFormKeepsBlockOnlyFieldsAndASentMask) {
  Fill fill;
  fill.m_firstSourceAppliedToOrder = 5;
  // 0x8 is bit 3 and does not match the 5 set above. Both values coming back unchanged shows that
  // the fast read keeps a mask that was sent instead of deriving one.
  fill.m_sourcesAppliedMask = 0x8;
  fill.m_blockValue328 = 0xCAFE;
  fill.m_attachedDate186 = {1, 2, 2026};
  fill.m_attachedByte213 = 3;
  fill.m_attachedText245 = "t245";
  fill.m_orderPassingState = 9;
  fill.m_fillModificationUserData.m_attachedText145 = "who";
  fill.m_identityRoutingTable.m_identityContainer = {{1, 2}};
  fill.SetKXMGT("M", "G", "T");
  Fill back;
  ReadFast(back, Fast(fill));
  EXPECT_EQ(back.m_firstSourceAppliedToOrder, 5);  // the mask was not empty
  EXPECT_EQ(back.m_sourcesAppliedMask, 0x8u);
  EXPECT_EQ(back.m_blockValue328, 0xCAFEu);
  EXPECT_EQ(back.m_attachedDate186, (kx_coreutils_ns::KXDate{1, 2, 2026}));
  EXPECT_EQ(back.m_attachedByte213, 3);
  EXPECT_EQ(back.m_attachedText245, "t245");
  EXPECT_EQ(back.m_orderPassingState, 9);
  EXPECT_EQ(back.m_fillModificationUserData.m_attachedText145, "who");
  EXPECT_EQ(back.m_identityRoutingTable.m_identityContainer,
            fill.m_identityRoutingTable.m_identityContainer);
  EXPECT_STREQ(back.KXTrader(), "T");
  EXPECT_FALSE(back.HasAttachmentList());

  // By name the added fields travel as attachments; the block-only ones stay home.
  Fill named;
  // The same fill goes through the named form, where the source and the mask are worked out by the
  // reader: 6 and bit 6, 1 << 6 = 0x40, in place of the 5 and 0x8 held by the sender.
  ReadNamed(named, Named(fill));
  EXPECT_EQ(named.m_attachedDate186, (kx_coreutils_ns::KXDate{1, 2, 2026}));
  EXPECT_EQ(named.m_attachedByte213, 3);
  EXPECT_EQ(named.m_attachedText245, "t245");
  EXPECT_EQ(named.m_orderPassingState, 9);
  EXPECT_EQ(named.m_fillModificationUserData.m_attachedText145, "who");
  EXPECT_EQ(named.m_blockValue328, 0u);
  EXPECT_TRUE(named.m_identityRoutingTable.m_identityContainer.empty());
  EXPECT_EQ(named.m_firstSourceAppliedToOrder, 6);  // derived: 5 stands for 6
  EXPECT_EQ(named.m_sourcesAppliedMask, 0x40u);
}

TEST(FillModificationUserData, DefaultsGoldenBytesAndClear) {
  FillModificationUserData data;
  // The record number defaults to -1, written as 0xFFFFFFFF, and the zero byte before it says
  // there are no attachments.
  EXPECT_EQ(Hex(Named(data)), Hex(Cat({NamedHeader(175),
                                       {0},
                                       Le32(0xFFFFFFFF),
                                       {0},
                                       Le32(0),
                                       {0, 0, 0},
                                       Zeros(4),
                                       Zeros(5),
                                       {0}})));
  data.m_attachedText145 = "who";
  std::strcpy(data.m_trader, "TRD");
  data.m_deprecatedFillRecordNumber = 4;
  FillModificationUserData back;
  ReadNamed(back, Named(data));
  EXPECT_EQ(back.m_attachedText145, "who");
  EXPECT_STREQ(back.m_trader, "TRD");
  EXPECT_FALSE(back.HasAttachmentList());
  // Clear brings back the default of -1 for the record number, not zero, and also empties the text
  // that arrived as an attachment.
  back.Clear();
  EXPECT_EQ(back.m_deprecatedFillRecordNumber, -1);
  EXPECT_TRUE(back.m_attachedText145.empty());
}

TEST(FillStatus, BothFormsCarryTheFill) {
  FillStatus status;
  status.m_fillStatus = 2;
  std::strcpy(status.m_messageText, "rejected");
  status.m_fill.SetTransactionNumber(11);
  status.m_fill.long_qty = 5;
  // One set of expectations serves both forms; the trace tells which one failed.
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    FillStatus back;
    if (fast)
      ReadFast(back, Fast(status));
    else
      ReadThroughRegistry<FillStatus>(Named(status), [&](FillStatus& b) { back = b; });
    // In the named case the object is handed to a callback, so it is assigned to back there to
    // outlive the call. The text "11" below was never set by the sender: it is made from the
    // number when the inner fill is read.
    EXPECT_EQ(back.m_fillStatus, 2);
    EXPECT_STREQ(back.m_messageText, "rejected");
    EXPECT_EQ(back.m_fill.long_qty, 5);
    EXPECT_EQ(back.m_fill.m_transactionNumberText, "11");
  }
}

}  // namespace
}  // namespace kx_trading_test
