/*
 * Checks the wire forms of the messages that open an order or fill download, a position inquiry
 * and a cross order. The tests compare written bytes with hand-built ones, or write an object and
 * read it into another. Several read into an object that already holds values, because a field
 * whose attachment is absent must keep what it had, while a fixed member is replaced.
 */
#include "messages/trading/order_start.h"

#include <gtest/gtest.h>

#include <cstring>

#include "messages/trading/test/wire.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::BofPosInquiryReq;
using kx_core_ns::CrossOrder;
using kx_core_ns::FillStart;
using kx_core_ns::FillSyncComplete;
using kx_core_ns::OrderStart;
using kx_core_ns::SeriesID;

TEST(OrderStart, FixedMembersAndAttachment207) {
  OrderStart start;
  start.tableSize = 40;
  start.m_attachedValue207 = 9;
  const Bytes named = Named(start);
  // The byte 1 is the attachment count, and the single entry 207 carries the 9. The entry exists
  // for the write alone: the check below finds no list left on the object.
  EXPECT_EQ(Hex(named),
            Hex(Cat({NamedHeader(69), {1}, Entry(207, U32Value(9)), Le32(1), Le32(40), Zeros(8)})));
  EXPECT_FALSE(start.HasAttachmentList());
  ReadNamedEverywhere<OrderStart>(named, [](OrderStart& back) {
    EXPECT_EQ(back.tableSize, 40);
    EXPECT_EQ(back.m_attachedValue207, 9);
    EXPECT_FALSE(back.HasAttachmentList());
  });
  // The fast form carries 207 in the block.
  EXPECT_EQ(Hex(Fast(start)), Hex(Cat({FastHeader(69), Le16(0), Le16(8), Le32(40), Le32(9)})));
}

TEST(FillStart, AbsentAttachmentsKeepTheFields) {
  FillStart start;
  start.m_fillDownloadType = 2;
  start.m_attachedValue207 = 3;
  const Bytes named = Named(start);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(67),
                                 {2},
                                 Entry(203, U32Value(2)),
                                 Entry(207, U32Value(3)),
                                 Le32(0),
                                 Le32(0)})));
  FillStart back;
  ReadNamed(back, named);
  EXPECT_EQ(back.m_fillDownloadType, 2);
  EXPECT_EQ(back.m_attachedValue207, 3);
  // This read goes into the same object as the one before, with a count of 0 and no entries. Had
  // the read reset its fields first, the 2 and the 3 would be gone.
  ReadNamed(back, Cat({NamedHeader(67), {0}, Le32(5), Le32(6)}));
  EXPECT_EQ(back.m_fillDownloadType, 2);
  EXPECT_EQ(back.m_attachedValue207, 3);
}

TEST(BofPosInquiryReq, UnusedMembersAreWrittenFixed) {
  BofPosInquiryReq request;
  request.position_type_code = 4;
  std::strcpy(request.trader_id, "TRD");
  SeriesID series;
  // Only the position type and the trader were set; the remaining members go out with fixed
  // values, such as 0xFFFFFFFF near the end, so that the layout stays complete for the reader.
  EXPECT_EQ(Hex(Named(request)), Hex(Cat({NamedHeader(45),
                                          {0},
                                          Nested(series),
                                          Le32(4),
                                          Zeros(4),
                                          Zeros(5),
                                          {0},
                                          {0},
                                          {0},
                                          Chars("TRD"),
                                          Le32(0xFFFFFFFF),
                                          {0}})));
  // What a peer sends in them is dropped.
  const Bytes peer = Cat({NamedHeader(45),
                          {0},
                          Nested(series),
                          Le32(4),
                          Zeros(4),
                          Zeros(5),
                          Chars("ACC"),
                          {0},
                          {0},
                          Chars("TRD"),
                          Le32(7),
                          {1},
                          Chars("A")});
  BofPosInquiryReq back;
  ReadNamed(back, peer);
  EXPECT_STREQ(back.trader_id, "TRD");
  // Writing the object again shows that ACC, 7 and the entry A left no trace: the bytes equal
  // those of the request that never had them.
  EXPECT_EQ(Named(back), Named(request));
}

TEST(CrossOrder, BothOrdersInBothForms) {
  CrossOrder cross;
  cross.cross_order_flag = 1;
  cross.order1.order_qty = 3;
  cross.order2.limit_prc = -7;
  cross.order2.m_blockBytes416[0] = 4;
  cross.msgTxt = "cross";
  CrossOrder named;
  ReadNamed(named, Named(cross));
  CrossOrder fast;
  ReadFast(fast, Fast(cross));
  // Both copies go through the same checks. The block bytes are left out here and checked on the
  // fast copy alone, since the named form of an order does not carry them.
  for (const CrossOrder* back : {&named, &fast}) {
    EXPECT_EQ(back->cross_order_flag, 1);
    EXPECT_EQ(back->order1.order_qty, 3);
    EXPECT_EQ(back->order2.limit_prc, -7);
    EXPECT_EQ(back->msgTxt, "cross");
  }
  EXPECT_EQ(fast.order2.m_blockBytes416[0], 4);

  FillSyncComplete complete;
  complete.m_fillSourceName = "src";
  FillSyncComplete back;
  ReadFast(back, Fast(complete));
  EXPECT_EQ(back.m_fillSourceName, "src");
  // The object still holds "src" from the fast read, so finding "other" afterwards proves that the
  // text was replaced.
  ReadNamed(back, Cat({NamedHeader(545), {0}, Chars("other")}));
  EXPECT_EQ(back.m_fillSourceName, "other");
}

}  // namespace
}  // namespace kx_trading_test
