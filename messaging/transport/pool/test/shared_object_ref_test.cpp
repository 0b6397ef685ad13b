/*
 * Checks counted references kept as 8-byte handles inside shared records, and their exchange with
 * a process's own record pointers. Transfer moves a pointer's use into an empty place, AddRef
 * counts a further use and writes it to a second place, Read checks the type key before it hands
 * out a use, and ClaimAndRelease empties a place and drops its use. A slot has a usage count of
 * its own beside the buffer's reference count, and a record's last use releases what it holds.
 * Pool counts are compared after an inner block has closed the local allocators.
 */
#include "messaging/transport/pool/shared_object_ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/test/record_fixture.h"

namespace kx_smq_ns {
namespace {

using test::CountsOf;
using test::Params;
using test::Records;
using test::TestPool;

// Room for one handle in the test's own memory instead of in a record. The constructor stores the
// empty handle, because leftover stack bytes would read as a reference. There is no destructor to
// drop a use, so a test must release or claim what it puts here before the pool counts are
// compared.
struct alignas(8) Place {
  uint8_t bytes[8];
  Place() { SharedCounter::Store(bytes, SharedHandle{}); }
  SharedHandleRef Ref() { return SharedHandleRef(bytes); }
};

TEST(SharedHandle, MovesAndCopiesKeepTheirCounts) {
  TestPool p("sh", Params(8, 64, 16, 1024, 1, true));
  ASSERT_TRUE(p.pool);
  const auto start = CountsOf(p.pool);
  {
    sIPCMessagePtr msg;
    ASSERT_TRUE(p.pool->AllocateBuffer(msg, 0));
    const BufferSlot buffer = msg.Buffer();
    Place a, b;
    // An empty place reads as all ones, which differs from the keys of real records and from the
    // plain kind below.
    EXPECT_EQ(a.Ref().ReadTypeKey(*p.pool), ~uint64_t{0});
    EXPECT_FALSE(a.Ref().Share(*p.pool, b.Ref()));  // empty source: refused, nothing copied
    EXPECT_TRUE(b.Ref().Empty());

    ASSERT_TRUE(ShareIntoHandle(msg, a.Ref()));  // a further whole-buffer reference
    EXPECT_EQ(buffer.RefCount().Acquire(), 2);
    EXPECT_EQ(a.Ref().ReadTypeKey(*p.pool), uint64_t{kPlainKind});
    // Both places now name the buffer but stand for one counted use between them, so the count
    // stays at 2.
    EXPECT_TRUE(a.Ref().Share(*p.pool, b.Ref()));  // copy without count
    EXPECT_EQ(buffer.RefCount().Acquire(), 2);
    EXPECT_FALSE(a.Ref().Share(*p.pool, b.Ref()));  // destination not empty
    b.Ref().Release(*p.pool);  // drops the use the share did not count: give it back
    buffer.RefCount().Add(1);

    Place c;
    ASSERT_TRUE(c.Ref().Transfer(msg));  // the pointer's reference moves into the place
    EXPECT_FALSE(msg.IsValid());
    // A move leaves the total as it was: one use for a and one for c, which has taken over the
    // pointer's.
    EXPECT_EQ(buffer.RefCount().Acquire(), 2);
    sIPCMessagePtr back;
    ASSERT_TRUE(TakeFromHandle(back, p.pool, c.Ref()));
    EXPECT_TRUE(c.Ref().Empty());
    EXPECT_EQ(back.Buffer(), buffer);
    // The count is 3 here, for a, c and back. Releasing c and a below brings it to 1, the use that
    // back gives up at the end of the block.
    ASSERT_TRUE(ShareIntoHandle(back, c.Ref()));
    EXPECT_FALSE(c.Ref().Transfer(back));  // place taken: the pointer keeps its reference
    EXPECT_TRUE(back.IsValid());
    c.Ref().Release(*p.pool);
    a.Ref().Release(*p.pool);
    EXPECT_EQ(buffer.RefCount().Acquire(), 1);
  }
  EXPECT_EQ(CountsOf(p.pool), start);
}

TEST(SharedHandle, DuplicatesOfASlotCountTheSlotAndDeliveryWordsAreRefused) {
  TestPool p("sh", Params(8, 64, 16, 1024, 1, true));
  ASSERT_TRUE(p.pool);
  const auto start = CountsOf(p.pool);
  {
    Records records(p.pool);
    sIPCMessagePtr record = records.Make(0x601, 16);
    const BufferSlot buffer = record.Buffer();
    const int32_t refs = buffer.RefCount().Acquire();
    sIPCMessagePtr copy;
    ASSERT_TRUE(DuplicateObject(record, copy));
    // A duplicate raises the usage of the slot from 1 to 2. The buffer counts the slot once
    // however many users it has, so its own count does not move.
    EXPECT_EQ(buffer.SlotUsage(SlotOffsetOf(record)).Acquire(), 2);
    EXPECT_EQ(buffer.RefCount().Acquire(), refs);
    // The copy refers to a slot, and delivery words are refused for it; the message below has a
    // buffer to itself and accepts them.
    EXPECT_FALSE(SetDeliveryWords(copy, 1, 2));
    sIPCMessagePtr msg;
    ASSERT_TRUE(kxm::message::StampMessageBlock(p.pool, msg) || p.pool->AllocateBuffer(msg, 0));
    EXPECT_TRUE(SetDeliveryWords(msg, 7, 9));
    EXPECT_EQ(msg.Entry().Word2().Relaxed(), 9u);
    sIPCMessagePtr taken;
    // On a wrong type the source keeps its reference. With the right key the reference moves, so
    // record is empty afterwards and the slot's usage stays 2.
    EXPECT_FALSE(TakeIfType(taken, record, kTaskKey));
    EXPECT_TRUE(record.IsValid());
    EXPECT_TRUE(TakeIfType(taken, record, RequestTypeKey(0x601, 16)));
    EXPECT_FALSE(record.IsValid());
    // Two releases are needed, one for the duplicate and one for the use that moved from record to
    // taken.
    ReleaseRequest(copy);
    ReleaseRequest(taken);
    records.DrainAll();
  }
  EXPECT_EQ(CountsOf(p.pool), start);
}

TEST(SharedObjectRef, AddRefCountsOneMoreUseAndReadsCheckTheType) {
  TestPool p("so", Params(8, 64, 16, 1024, 1, true));
  ASSERT_TRUE(p.pool);
  const auto start = CountsOf(p.pool);
  {
    Records records(p.pool);
    sIPCMessagePtr holder = records.Make(request::kPublisherResolver, 16);
    sIPCMessagePtr subject = records.Make(request::kSubjectRecord, 16);
    // Buffer and offset are noted first because Put empties the pointer, and the usage count is
    // watched from here on.
    const BufferSlot subjectBuffer = subject.Buffer();
    const uint32_t offset = SlotOffsetOf(subject);
    // The subject's handle goes 8 bytes into the resolver's payload, where the release of a
    // resolver looks for it.
    uint8_t* place = RecordPayload(holder) + 8;
    Records::Put(place, subject);
    Place extra;
    ASSERT_TRUE(SharedObjectRef::AddRef(SharedHandleRef(place), *p.pool, extra.Ref()));
    EXPECT_EQ(subjectBuffer.SlotUsage(offset).Acquire(), 2);
    EXPECT_FALSE(SharedObjectRef::AddRef(SharedHandleRef(place), *p.pool, extra.Ref()));
    // The destination is still occupied, so the refused AddRef must not leave a use behind that no
    // place would give back.
    EXPECT_EQ(subjectBuffer.SlotUsage(offset).Acquire(), 2);

    RecordPtr read;
    EXPECT_FALSE(SharedObjectRef::Read(p.pool, extra.Ref(), read, kDestinationBlockKey));
    ASSERT_TRUE(SharedObjectRef::Read(p.pool, extra.Ref(), read, kSubjectRecordKey));
    // Three uses: the holder's place, extra and the pointer just read. The refused read with the
    // wrong key added none.
    EXPECT_EQ(subjectBuffer.SlotUsage(offset).Acquire(), 3);
    read.Release();
    SharedObjectRef::ClaimAndRelease(*p.pool, extra.Ref());
    EXPECT_EQ(subjectBuffer.SlotUsage(offset).Acquire(), 1);
    ReleaseRequest(holder);  // its last use releases the subject record it holds
    records.DrainAll();
  }
  EXPECT_EQ(CountsOf(p.pool), start);
}

// A forward request holds its resolver and the data message; the resolver holds the subject
// record, which holds the destination list, its block and the destinations.
TEST(SharedObjectRef, ReleasingAForwardRequestFreesEverythingItHolds) {
  TestPool p("so", Params(8, 256, 32, 1024, 1, true));
  ASSERT_TRUE(p.pool);
  const auto start = CountsOf(p.pool);
  {
    Records records(p.pool);
    sIPCMessagePtr forward = records.Make(request::kForwardRequest, 16);
    sIPCMessagePtr resolver = records.Make(request::kPublisherResolver, 16);
    sIPCMessagePtr subject = records.Make(request::kSubjectRecord, 16);
    sIPCMessagePtr list = records.Make(request::kDestinationList, 16);
    sIPCMessagePtr block = records.Make(request::kDestinationBlock, 136);
    for (uint32_t i = 0; i < 3; ++i) {
      sIPCMessagePtr destination = records.Make(request::kDestination, 24);
      // Handles lie 8 bytes apart, so the three destinations go to offsets 0, 8 and 16 of the
      // block.
      Records::Put(RecordPayload(block) + 8 * i, destination);
    }
    // The chain is built from the far end. Each Put empties the local pointer, which leaves the
    // parent record as the sole holder of its child.
    Records::Put(RecordPayload(list) + 8, block);
    Records::Put(RecordPayload(subject), list);
    Records::Put(RecordPayload(resolver) + 8, subject);
    sIPCMessagePtr data;
    ASSERT_TRUE(p.pool->AllocateBuffer(data, 0));
    Records::Put(RecordPayload(forward) + 8, data);
    // The publisher keeps its own use of the resolver while the request holds another.
    Place kept;
    uint8_t* resolverPlace = RecordPayload(forward);
    Records::Put(resolverPlace, resolver);
    ASSERT_TRUE(SharedObjectRef::AddRef(SharedHandleRef(resolverPlace), *p.pool, kept.Ref()));

    // The resolver's usage falls from 2 to 1, so it stays alive with the subject, list, block and
    // destinations below it, while the request's own slot and the data message are given up.
    ReleaseRequest(forward);
    RecordPtr stillThere;
    EXPECT_TRUE(SharedObjectRef::Read(p.pool, kept.Ref(), stillThere, RequestTypeKey(0x601, 16)));
    // The read use must go first; otherwise the claim below would not drop the last one and the
    // chain under the resolver would stay.
    stillThere.Release();
    SharedObjectRef::ClaimAndRelease(*p.pool, kept.Ref());  // the resolver's last use
    // The released records are gone, but other slots cut from the same buffers still wait in the
    // allocators' queues and keep those buffers taken.
    records.DrainAll();
  }
  EXPECT_EQ(CountsOf(p.pool), start);
}

// Readers and copiers race with the owner's claim of the reference: the access count keeps the
// claim from taking the value while a reader resolves it, and every use taken is given back.
TEST(SharedObjectRef, ConcurrentReadsCopiesAndAClaimLeaveNothingBehind) {
  TestPool p("so", Params(8, 256, 32, 1024, 1, true));
  ASSERT_TRUE(p.pool);
  const auto start = CountsOf(p.pool);
  {
    Records records(p.pool);
    sIPCMessagePtr holder = records.Make(request::kPublisherResolver, 16);
    sIPCMessagePtr subject = records.Make(request::kSubjectRecord, 16);
    sIPCMessagePtr list = records.Make(request::kDestinationList, 16);
    Records::Put(RecordPayload(subject), list);
    uint8_t* place = RecordPayload(holder) + 8;
    Records::Put(place, subject);

    // Counts finished rounds over all four threads, so that the claim falls while they are at work
    // and more rounds follow it.
    std::atomic<uint64_t> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        // Each thread copies into a place of its own and must empty it again, since AddRef refuses
        // a destination that is taken.
        Place own;
        while (!stop.load(std::memory_order_relaxed)) {
          RecordPtr read;
          if (SharedObjectRef::Read(p.pool, SharedHandleRef(place), read, kSubjectRecordKey))
            read.Release();
          if (SharedObjectRef::AddRef(SharedHandleRef(place), *p.pool, own.Ref()))
            SharedObjectRef::ClaimAndRelease(*p.pool, own.Ref());
          done.fetch_add(1, std::memory_order_relaxed);
        }
      });
    // One deadline bounds both waits together, so a stuck thread cannot keep these loops running
    // forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done.load() < 20000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    SharedObjectRef::ClaimAndRelease(*p.pool, SharedHandleRef(place));  // the owner lets go
    const uint64_t atClaim = done.load();
    // Further rounds run against the emptied place: reads and copies are refused there, yet the
    // threads still count their rounds.
    while (done.load() < atClaim + 20000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    stop = true;
    // The threads reach into the holder's payload, so they must have ended before the holder is
    // released.
    for (auto& t : threads) t.join();
    EXPECT_TRUE(SharedHandleRef(place).Empty());
    ReleaseRequest(holder);
    records.DrainAll();
  }
  EXPECT_EQ(CountsOf(p.pool), start);
}

TEST(SharedObjectRef, AReadOfASlotReusedForAnotherTypeIsEmpty) {
  TestPool p("so", Params(8, 64, 16, 1024, 1, true));
  ASSERT_TRUE(p.pool);
  Records records(p.pool);
  sIPCMessagePtr other = records.Make(request::kForwardRequest, 16);
  Place place;
  // Builds a handle to the slot by hand, as a stale reference would look: right buffer and offset,
  // but no use counted for it.
  SharedCounter::Store(place.bytes, SharedHandle{0, static_cast<uint16_t>(SlotOffsetOf(other)),
                                                 other.Entry().Buffer().Relaxed()});
  RecordPtr read;
  EXPECT_FALSE(SharedObjectRef::Read(p.pool, place.Ref(), read, kDestinationBlockKey));
  // The refused read leaves the usage at 1, the one that other holds.
  EXPECT_EQ(other.Buffer().SlotUsage(SlotOffsetOf(other)).Acquire(), 1);
  // This place never counted a use, so it is cleared with a plain store; releasing it would drop
  // the use that belongs to other.
  SharedCounter::Store(place.bytes, SharedHandle{});
  ReleaseRequest(other);
  records.DrainAll();
}

}  // namespace
}  // namespace kx_smq_ns
