/*
 * Pins down the pool's binary format and the helpers around it. Region sizes are first computed
 * from the bank parameters and checked by hand-worked numbers, then a real pool is created and its
 * header, free lists, buffers and queue records are read back at the offsets that the same
 * computation predicts. Static assertions keep the view types from being mixed up. Changing an
 * expected number here means changing what attached processes see.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "messaging/transport/pool/pool_format.h"
#include "messaging/transport/pool/pool_views.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/pool/smq_result.h"
#include "messaging/transport/pool/test/pool_fixture.h"

namespace kx_smq_ns {
namespace {

TEST(PoolFormat, GeometryOfRegions) {
  // 996 + 28 is already a multiple of 64: the stored data size is the same with or without x.
  for (bool exact : {false, true}) {
    const BankGeometry g = BankGeometry::Compute(3, 5, 10, 996, exact);
    EXPECT_EQ(g.stride, 1024u);
    EXPECT_EQ(g.data_size, 996u);
  }
  // R rounds up to a multiple of 64. Three queues give 3 * 4 = 12 bytes of slots, rounded to 64,
  // and 3 * 104 = 312 bytes of records, rounded to 320. The 5 + 10 entries of 16 bytes need 240,
  // and the rounded 256 hold 16.
  const BankGeometry g = BankGeometry::Compute(3, 5, 10, 100, false);
  EXPECT_EQ(g.slot_table_size, 64u);     // R(12)
  EXPECT_EQ(g.queue_region_size, 320u);  // R(312)
  EXPECT_EQ(g.entry_region_size, 256u);  // R(240)
  EXPECT_EQ(g.entry_count, 16u);         // rounding adds one entry beyond e + m
  EXPECT_EQ(g.stride, 128u);
  EXPECT_EQ(g.data_size, 100u);
  EXPECT_EQ(BankGeometry::Compute(3, 5, 10, 100, true).data_size, 100u);
  // 90 + 28 = 118 rounds up to a stride of 128, and the slack goes to the data, giving 100. The
  // exact flag changes only the reported size, not the stride.
  EXPECT_EQ(BankGeometry::Compute(3, 5, 10, 90, false).data_size, 100u);
  EXPECT_EQ(BankGeometry::Compute(3, 5, 10, 90, true).data_size, 90u);
  // The regions follow a 256-byte header in a fixed order: queue slots, queue records, entries,
  // buffers.
  EXPECT_EQ(g.QueueRecordOffset(), 256u + 64u);
  EXPECT_EQ(g.EntryOffset(), 256u + 64u + 320u);
  EXPECT_EQ(g.BufferOffset(), 256u + 64u + 320u + 256u);
  EXPECT_EQ(g.total, 256u + 64u + 320u + 256u + 10u * 128u);
}

TEST(PoolFormat, VersionAcceptance) {
  struct Case {
    uint16_t low, high;
    bool accepted;
  };
  // The low version has only a minimum, 0x0100, so even 0xFFFF passes. The high one must match
  // 0x0204 exactly: both neighbours are refused.
  const Case cases[] = {{0x0100, 0x0204, true},  {0x0101, 0x0204, true},  {0xFFFF, 0x0204, true},
                        {0x00FF, 0x0204, false}, {0x0100, 0x0203, false}, {0x0100, 0x0205, false}};
  for (const Case& c : cases)
    EXPECT_EQ(VersionAccepted(c.low, c.high), c.accepted) << c.low << " " << c.high;
}

TEST(PoolFormat, NamesAndResultTexts) {
  EXPECT_EQ(ObjectName(BankName("ABC", 3)), "/KX_SMQ_ABC.3");
  // Bank 0 has the bare pool name; later banks add their number.
  EXPECT_EQ(ObjectName(BankName("ABC", 0)), "/KX_SMQ_ABC");
  // The bank sits in the top byte and the index in the low bits.
  EXPECT_EQ(MakeHandle(1, 5), 0x01000005u);
  EXPECT_STREQ(SMQResultText(9), "Singalled");
  // Codes without a text, and those outside the table such as -1 and 37, give an empty string and
  // not null, so callers can print the result directly.
  EXPECT_STREQ(SMQResultText(15), "");
  EXPECT_STREQ(SMQResultText(31), "Memory region does not exist");
  EXPECT_STREQ(SMQResultText(36), "Data banks expansion is not allowed");
  EXPECT_STREQ(SMQResultText(37), "");
  EXPECT_STREQ(SMQResultText(-1), "");
}

// The kinds of pool object are distinct types: passing one for another does not compile.
static_assert(!std::is_convertible_v<QueueRecord, BufferSlot>);
static_assert(!std::is_convertible_v<BufferSlot, StackEntry>);
static_assert(!std::is_convertible_v<StackEntry, ListHead>);
static_assert(!std::is_convertible_v<uint8_t*, QueueRecord>);
static_assert(!std::is_convertible_v<QueueSlot, StackEntry>);
// Entries and queue slots can both be list members, so both convert to the common node view.
static_assert(std::is_convertible_v<StackEntry, ListNode> &&
              std::is_convertible_v<QueueSlot, ListNode>);

uint32_t U32(uint8_t* b, uint32_t off) { return SharedU32(b + off).Acquire(); }
uint16_t U16(uint8_t* b, uint32_t off) { return SharedU16(b + off).Acquire(); }

TEST(PoolFormat, CreatedBankHeaderAndFreeLists) {
  test::TestPool tp("hdr", test::Params(3, 5, 10, 100, 4));
  ASSERT_TRUE(tp.owner);
  // Offsets are checked on the raw bytes: they are the format other processes rely on.
  uint8_t* b = tp.owner->Bank0().Address();
  // The same parameters as the pool above, so the computed layout predicts what the created header
  // must contain.
  const BankGeometry g = BankGeometry::Compute(3, 5, 10, 100, false);
  EXPECT_EQ(U32(b, bank::kTotalSize), g.total);
  EXPECT_EQ(U32(b, bank::kReady), 1u);
  EXPECT_EQ(U16(b, bank::kVersionLowOff), 0x0100);
  EXPECT_EQ(U16(b, bank::kVersionHighOff), 0x0204);
  EXPECT_EQ(U32(b, bank::kAttachCount), 2u);  // the creator and the test's client
  EXPECT_EQ(U32(b, bank::kStackEntryCount), 16u);
  EXPECT_EQ(U32(b, bank::kStackEntryOffset), g.EntryOffset());
  EXPECT_EQ(U32(b, bank::kQueueSlotOffset), 256u);
  EXPECT_EQ(U16(b, bank::kQueueCount), 3);
  EXPECT_EQ(U32(b, bank::kQueueRecordOffset), g.QueueRecordOffset());
  EXPECT_EQ(U32(b, bank::kQueueRecordSize), 104u);
  EXPECT_EQ(U16(b, bank::kQueueGeneration), 1);
  EXPECT_EQ(U32(b, bank::kBufferCount), 10u);
  EXPECT_EQ(U32(b, bank::kBufferOffset), g.BufferOffset());
  EXPECT_EQ(U32(b, bank::kBufferStride), 128u);
  EXPECT_EQ(U32(b, bank::kBufferDataSize), 100u);
  EXPECT_EQ(U16(b, bank::kMaxBankCount), 4);
  EXPECT_EQ(U16(b, bank::kExpansionState), 0);
  EXPECT_EQ(U16(b, bank::kLastUsedBank), 0);
  EXPECT_EQ(b[bank::kBankIndex], 0);
  // Lists: 10 entries with buffers, 6 spare entries, 3 queue slots; thresholds 1.
  EXPECT_EQ(lists::Count(ListHead(b + bank::kFreeBufferList)), 10u);
  EXPECT_EQ(lists::Count(ListHead(b + bank::kFreeEntryList)), 6u);
  EXPECT_EQ(lists::Count(ListHead(b + bank::kFreeQueueList)), 3u);
  EXPECT_EQ(U32(b, bank::kFreeBufferList + list::kThreshold), 1u);
  // Buffer slots: fresh header and the sentinel in the last 4 bytes.
  uint8_t* buf = b + g.BufferOffset() + 7 * g.stride;
  EXPECT_EQ(U32(buf, buffer::kKind), kPlainKind);
  // A free buffer has no references; the count becomes 1 when it is allocated.
  EXPECT_EQ(U32(buf, buffer::kRefCount), 0u);
  EXPECT_EQ(U32(buf, buffer::kChain), kNoHandle);
  EXPECT_EQ(U32(buf, buffer::kSlotField), kNoHandle);
  // The stride is 128, so the sentinel sits at byte 124, directly behind the data.
  EXPECT_EQ(U32(buf, g.stride - 4), kBufferSentinel);
  // Record 2 is the last of the three, so this also shows that initialisation reached the end of
  // the table.
  uint8_t* rec = b + g.QueueRecordOffset() + 2 * queue::kSize;
  EXPECT_EQ(U32(rec, queue::kCapacity), 0xFFFFFFFFu);
  EXPECT_EQ(U32(rec, queue::kHandle), 0xFFFF0000u);
  EXPECT_EQ(U32(rec, queue::kWriterList + list::kHead), kNoHandle);

  // A one-bank pool never expands.
  test::TestPool single("hdr1", test::Params(1, 0, 1, 64, 1));
  ASSERT_TRUE(single.owner);
  EXPECT_EQ(U16(single.owner->Bank0().Address(), bank::kExpansionState), kNoExpansion);
}

}  // namespace
}  // namespace kx_smq_ns
