/*
 * Checks how a record that owns a payload of varying class copies, assigns and streams, and how
 * the download blocks carry batches of such records or of orders. One filled record, built by a
 * helper, feeds the copy, named-form and batch tests, so its values 7, 3, 10 and 11 come back in
 * each. The fast form is expected to throw for the record and for a block of records.
 */
#include "messages/trading/bof_rec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "messages/trading/fill.h"
#include "messages/trading/test/wire.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::BofRec;
using kx_core_ns::DownloadBofRecBlock;
using kx_core_ns::DownloadOrderBlock;
using kx_core_ns::Fill;
using kx_core_ns::Header;
using kx_core_ns::Order;
using kx_core_ns::SAR_BofRec;
using kx_core_ns::SeriesID;

BofRec WithFill() {
  Fill fill;
  fill.long_qty = 7;
  fill.SetTransactionNumber(3);
  BofRec record;
  // The fill is a local that ends with this function while the record is returned, so later
  // changes go through TypedPayload() and not through the local.
  record.SetPayload(&fill, true);
  // Block only: a copy by streaming would lose it.
  dynamic_cast<Fill*>(record.TypedPayload())->m_blockValue328 = 0xAB;
  record.m_recordType = 2;
  record.m_sinkSequenceNumber = 10;
  record.m_sourceSequenceNumber = 11;
  record.SetAttachment(9, "a");
  return record;
}

TEST(BofRec, AssignmentTakesThePayloadClassAndCopiesTheKnownRecords) {
  const BofRec source = WithFill();
  BofRec target;
  Order order;
  // The target starts with an Order, so the assignment has to change the payload's class and not
  // just fill the object already there.
  target.SetPayload(&order, true);
  target = source;
  auto* fill = dynamic_cast<Fill*>(target.TypedPayload());
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->long_qty, 7);
  EXPECT_EQ(fill->m_blockValue328, 0xABu);
  EXPECT_EQ(fill->TransactionNumber(), 3);
  EXPECT_EQ(target.m_recordType, 2);
  EXPECT_EQ(target.m_sourceSequenceNumber, 11);
  EXPECT_EQ(target.AttachmentCount(), 1u);

  BofRec copy(source);
  ASSERT_NE(dynamic_cast<Fill*>(copy.TypedPayload()), nullptr);
  EXPECT_EQ(dynamic_cast<Fill*>(copy.TypedPayload())->m_blockValue328, 0xABu);
  EXPECT_EQ(copy.m_sinkSequenceNumber, 10);

  // A payload of another class arrives with its content too.
  SeriesID series;
  std::strcpy(series.seriesKey, "KEY");
  BofRec other;
  other.SetPayload(&series, true);
  BofRec assigned;
  assigned = other;
  auto* arrived = dynamic_cast<SeriesID*>(assigned.TypedPayload());
  ASSERT_NE(arrived, nullptr);
  EXPECT_STREQ(arrived->seriesKey, "KEY");
}

TEST(BofRec, NamedFormCarriesThePayloadAndTheNumbers) {
  BofRec record = WithFill();
  EXPECT_THROW(Fast(record), std::logic_error);
  ReadNamedEverywhere<BofRec>(Named(record), [](BofRec& back) {
    auto* fill = dynamic_cast<Fill*>(back.TypedPayload());
    ASSERT_NE(fill, nullptr);
    EXPECT_EQ(fill->long_qty, 7);
    // The helper sets only the number 3; the text "3" is produced on the reading side.
    EXPECT_EQ(fill->m_transactionNumberText, "3");
    EXPECT_EQ(back.m_recordType, 2);
    EXPECT_EQ(back.m_sinkSequenceNumber, 10);
    EXPECT_EQ(back.m_sourceSequenceNumber, 11);
  });
  SAR_BofRec records;
  EXPECT_EQ(records.GetSize(), 2u);
}

TEST(DownloadBlock, EmptyBatchGoldenBytesAndRoundTrips) {
  DownloadOrderBlock empty;
  EXPECT_EQ(empty.GetVerClsId().code, 315);
  EXPECT_EQ(empty.GetVerClsId().name, "");
  Header header;
  // The golden bytes are the class header for 315, the nested message header, and a single zero
  // byte as the batch count.
  EXPECT_EQ(Hex(Named(empty)), Hex(Cat({NamedHeader(315), Nested(header), {0}})));
  ReadThroughRegistry<DownloadOrderBlock>(
      Named(empty), [](DownloadOrderBlock& back) { EXPECT_TRUE(back.m_batch.empty()); });

  DownloadOrderBlock orders;
  orders.trnCode = 77;
  // Element 0 stays at its defaults, so the values set in element 1 also show that the order of
  // the batch is kept.
  orders.m_batch.resize(2);
  orders.m_batch[1].order_qty = 5;
  orders.m_batch[1].user_name = "u";
  ReadThroughRegistry<DownloadOrderBlock>(Named(orders), [](DownloadOrderBlock& back) {
    EXPECT_EQ(back.trnCode, 77);
    ASSERT_EQ(back.m_batch.size(), 2u);
    EXPECT_EQ(back.m_batch[1].order_qty, 5);
    EXPECT_EQ(back.m_batch[1].user_name, "u");
  });

  DownloadBofRecBlock records;
  records.m_batch.push_back(WithFill());
  // A record without a payload must come back with a null payload, even right after one that
  // carries a Fill.
  records.m_batch.push_back(BofRec());
  ReadThroughRegistry<DownloadBofRecBlock>(Named(records), [](DownloadBofRecBlock& back) {
    ASSERT_EQ(back.m_batch.size(), 2u);
    EXPECT_EQ(back.m_batch[0].m_sinkSequenceNumber, 10);
    ASSERT_NE(dynamic_cast<Fill*>(back.m_batch[0].TypedPayload()), nullptr);
    EXPECT_EQ(back.m_batch[1].TypedPayload(), nullptr);
  });
  EXPECT_THROW(Fast(records), std::logic_error);
}

}  // namespace
}  // namespace kx_trading_test
