// The caching store over a real pool: copies of data messages and their read-back, duplicate
// pushes, messages kept by handle, and the byte limit.
#include "messaging/client/smq_rolling_store.h"

#include <gtest/gtest.h>

#include "messaging/client/test/client_fixture.h"
#include "messaging/transport/pool/test/record_fixture.h"

namespace kxm::client::test {
namespace {

using kxm::message::cSMQRollingStore;

// The pool is declared before the store, so it is built first and destroyed last, and the store's
// destructor still runs with its pool in place.
struct Store {
  ClientPool pool{"rs", 64, 4000};
  cSMQRollingStore store;
  // The default limit is 160 blocks of 32768 bytes (160 * 32768 = 5242880), the figure the byte
  // limit test expects to see allocated.
  explicit Store(uint32_t limit = 5242880) {
    store.Init(pool.Pool(), kx_coreutils_ns::GetChainedBufferManager(), limit, false);
  }
};

TEST(RollingStore, DataMessagesComeBackRebuiltWithTheirDeliveryWordsAndFreeTheirPoolBuffers) {
  Store s;
  const auto start = kx_smq_ns::test::CountsOf(s.pool.Pool());
  // A chained message of three blocks, then two single-block ones.
  const uint32_t sizes[] = {9000, 10, 3000};
  for (uint32_t i = 0; i < 3; ++i) {
    // The fourth argument is split over the two delivery words: 0x500000000 + i gives i in the low
    // word and 5 in the high one, which the read-back checks as Word1 and Word2.
    sIPCMessagePtr m = MakeData(s.pool.Pool(), sizes[i], static_cast<uint8_t>('a' + i),
                                0x500000000ull + i, 7, 3500);
    ASSERT_TRUE(s.store.Push(m));
    EXPECT_FALSE(m.IsValid());
  }
  // Only the last data message stays referenced by the store.
  EXPECT_EQ(kx_smq_ns::test::CountsOf(s.pool.Pool()).buffers, start.buffers - 1);
  for (uint32_t i = 0; i < 3; ++i) {
    sIPCMessagePtr out;
    ASSERT_TRUE(s.store.ReadNext(out));
    EXPECT_EQ(PayloadOf(out), std::vector<uint8_t>(sizes[i], static_cast<uint8_t>('a' + i)));
    EXPECT_EQ(out.Entry().Word1().Relaxed(), i);
    EXPECT_EQ(out.Entry().Word2().Relaxed(), 5u);
  }
  sIPCMessagePtr none;
  EXPECT_FALSE(s.store.ReadNext(none));
  EXPECT_EQ(s.store.Get(cSMQRollingStore::WrPckts), 3u);
  EXPECT_EQ(s.store.Get(cSMQRollingStore::RdPckts), 3u);
  EXPECT_EQ(s.store.Get(cSMQRollingStore::PeakPckts), 3u);
  // The reference to the last pushed message is still held after the reads, so the pool counts can
  // return to their starting values after Clear and not before.
  s.store.Clear();
  EXPECT_EQ(s.store.AllocatedBytes(), 0u);
  EXPECT_EQ(kx_smq_ns::test::CountsOf(s.pool.Pool()), start);
}

TEST(RollingStore, TheSameMessagePushedTwiceIsCopiedOnceAndDeliveredTwice) {
  Store s;
  sIPCMessagePtr m = MakeData(s.pool.Pool(), 100, 'x', 9);
  sIPCMessagePtr again;
  ASSERT_TRUE(m.Duplicate(again));
  // The second pointer has its delivery words set by hand to 9 and 0, the low and high halves of
  // the 9 that m was made with, so both pushes describe the same delivery.
  again.Entry().Word1().SetRelaxed(9);
  again.Entry().Word2().SetRelaxed(0);
  ASSERT_TRUE(s.store.Push(m));
  // Taken between the two pushes, so an unchanged value afterwards shows that the second push
  // copied no bytes.
  const uint32_t copied = s.store.Get(cSMQRollingStore::WrBytes);
  ASSERT_TRUE(s.store.Push(again));
  EXPECT_EQ(s.store.Get(cSMQRollingStore::DupPush), 1u);
  EXPECT_EQ(s.store.Get(cSMQRollingStore::WrBytes), copied);
  for (int i = 0; i < 2; ++i) {
    sIPCMessagePtr out;
    ASSERT_TRUE(s.store.ReadNext(out));
    EXPECT_EQ(PayloadOf(out), std::vector<uint8_t>(100, 'x'));
    EXPECT_EQ(out.Entry().Word1().Relaxed(), 9u);
  }
  EXPECT_EQ(s.store.Get(cSMQRollingStore::RdPckts), 2u);
}

TEST(RollingStore, RecordsAreKeptByHandleAndReadInOrderBetweenDataMessages) {
  Store s;
  kx_smq_ns::test::Records records(s.pool.Pool());
  sIPCMessagePtr r1 = records.Make(0x900, 12);
  // The handle has to be noted before the push, because a pushed pointer is handed over to the
  // store.
  const uint32_t handle1 = r1.Entry().Buffer().Relaxed();
  sIPCMessagePtr d = MakeData(s.pool.Pool(), 50, 'd');
  sIPCMessagePtr r2 = records.Make(0x900, 12);
  ASSERT_TRUE(s.store.Push(r1));
  ASSERT_TRUE(s.store.Push(d));
  ASSERT_TRUE(s.store.Push(r2));
  sIPCMessagePtr out;
  ASSERT_TRUE(s.store.ReadNext(out));
  // An equal buffer handle shows that the record itself came back and not a copy of it.
  EXPECT_EQ(out.Entry().Buffer().Relaxed(), handle1);
  EXPECT_EQ(kx_smq_ns::TypeKeyOf(out), kx_smq_ns::RequestTypeKey(0x900, 12));
  ASSERT_TRUE(s.store.ReadNext(out));
  EXPECT_EQ(kx_smq_ns::TypeKeyOf(out), kxm::message::kMessageBlockKey);
  ASSERT_TRUE(s.store.ReadNext(out));
  EXPECT_EQ(kx_smq_ns::TypeKeyOf(out), kx_smq_ns::RequestTypeKey(0x900, 12));
  kx_smq_ns::ReleaseRequest(out);
}

TEST(RollingStore, TheByteLimitStopsTheBufferAfterTheLastOneItAllows) {
  Store s;
  uint32_t pushed = 0;
  for (;;) {
    sIPCMessagePtr m = MakeData(s.pool.Pool(), 3500, 'z');
    if (!s.store.Push(m)) break;
    ++pushed;
    // Ends the test if the limit is not enforced; without it the loop would have no exit.
    ASSERT_LT(pushed, 10000u);
  }
  EXPECT_EQ(s.store.AllocatedBytes(), 160u * 32768u);
  // By payload alone at most 1497 messages fit (1497 * 3500 = 5239500), so 1000 is a loose lower
  // bound that leaves room for overhead and unused block ends.
  EXPECT_GT(pushed, 1000u);
  // Everything cached still reads back.
  sIPCMessagePtr out;
  uint32_t read = 0;
  while (s.store.ReadNext(out)) ++read;
  // The refused message was not counted in pushed, so equality also shows that the failed push
  // left nothing readable behind.
  EXPECT_EQ(read, pushed);
}

}  // namespace
}  // namespace kxm::client::test
