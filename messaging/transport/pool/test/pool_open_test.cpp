#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_owner.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/pool/test/pool_fixture.h"

namespace kx_smq_ns {
namespace {

using test::Params;
using test::TestPool;

// A memory interface that fails one chosen operation.
class FailingInterface : public MMFBasedPool {
 public:
  enum What { kNothing, kInitialise, kEntrySemaphore, kBufferSemaphore };
  explicit FailingInterface(What what) : m_what(what) {}
  bool Initialise(uint32_t slots, int& err) override {
    if (m_what == kInitialise) return (err = ENOMEM), false;
    return MMFBasedPool::Initialise(slots, err);
  }
  bool OpenSemaphore(const std::string& name, int& err) override {
    const bool fse = name.ends_with("_FSE");
    if ((m_what == kEntrySemaphore && fse) || (m_what == kBufferSemaphore && !fse))
      return (err = EMFILE), false;
    return MMFBasedPool::OpenSemaphore(name, err);
  }

 private:
  What m_what;
};

SMQResult OpenWith(const std::string& name, FailingInterface::What what,
                   uint32_t version = kMemoryVersion) {
  MMSharedPoolPtr pool(new MMSharedPool(std::make_unique<FailingInterface>(what)));
  return pool->Open(name, version, false).result;
}

// Writes a header field of bank 0 of a created pool.
void Poke16(TestPool& tp, uint32_t off, uint16_t v) {
  SharedU16(tp.owner->Bank0().Address() + off).Release(v);
}
void Poke32(TestPool& tp, uint32_t off, uint32_t v) {
  SharedU32(tp.owner->Bank0().Address() + off).Release(v);
}

bool ObjectExists(const std::string& name) {
  struct stat st;
  return stat(("/dev/shm/" + ObjectName(name).substr(1)).c_str(), &st) == 0;
}

TEST(PoolOpen, EveryOpenResultCode) {
  struct Case {
    const char* what;
    int expected;
    std::function<SMQResult(TestPool&)> run;
  };
  const Case cases[] = {
      {"version of the caller", SMQ_VERSION_MISMATCH,
       [](TestPool& tp) { return OpenWith(tp.name, FailingInterface::kNothing, 0x2040101); }},
      {"memory interface", SMQ_MEMORY_INTERFACE,
       [](TestPool& tp) { return OpenWith(tp.name, FailingInterface::kInitialise); }},
      {"opened twice", SMQ_ALREADY_INITIALISED,
       [](TestPool& tp) { return tp.pool->Open(tp.name, kMemoryVersion, false).result; }},
      {"maximum bank count 0", SMQ_BANK_COUNT_RANGE,
       [](TestPool& tp) {
         Poke16(tp, bank::kMaxBankCount, 0);
         return OpenWith(tp.name, FailingInterface::kNothing);
       }},
      {"never ready", SMQ_READY_TIMEOUT,
       [](TestPool& tp) {
         Poke32(tp, bank::kReady, 0);
         return OpenWith(tp.name, FailingInterface::kNothing);
       }},
      {"queue record size", SMQ_QUEUE_SIZE,
       [](TestPool& tp) {
         Poke32(tp, bank::kQueueRecordSize, 108);
         return OpenWith(tp.name, FailingInterface::kNothing);
       }},
      {"version high half", SMQ_FORMAT,
       [](TestPool& tp) {
         Poke16(tp, bank::kVersionHighOff, 0x0203);
         return OpenWith(tp.name, FailingInterface::kNothing);
       }},
      {"version low half", SMQ_FORMAT,
       [](TestPool& tp) {
         Poke16(tp, bank::kVersionLowOff, 0x00FF);
         return OpenWith(tp.name, FailingInterface::kNothing);
       }},
      {"regions beyond the mapping", SMQ_FORMAT,
       [](TestPool& tp) {
         Poke32(tp, bank::kBufferCount, 100000);
         return OpenWith(tp.name, FailingInterface::kNothing);
       }},
      {"data size beyond its slot", SMQ_FORMAT,
       [](TestPool& tp) {
         Poke32(tp, bank::kBufferDataSize, 0xFFFFFFF0);  // wraps when 28 is added in 32 bits
         return OpenWith(tp.name, FailingInterface::kNothing);
       }},
      {"stack entry semaphore", SMQ_ENTRY_EVENT,
       [](TestPool& tp) { return OpenWith(tp.name, FailingInterface::kEntrySemaphore); }},
      {"free buffer semaphore", SMQ_BUFFER_EVENT,
       [](TestPool& tp) { return OpenWith(tp.name, FailingInterface::kBufferSemaphore); }},
      {"open to every account", SMQ_MAP_FAILED,
       [](TestPool& tp) {
         const int fd = shm_open(ObjectName(tp.name).c_str(), O_RDWR, 0);
         fchmod(fd, 0666);
         close(fd);
         return OpenWith(tp.name, FailingInterface::kNothing);
       }},
      {"absent pool", SMQ_NO_REGION,
       [](TestPool& tp) { return OpenWith(tp.name + "x", FailingInterface::kNothing); }},
      {"add a bank before opening", SMQ_NOT_INITIALISED,
       [](TestPool&) {
         MMSharedPoolPtr pool(new MMSharedPool(std::make_unique<MMFBasedPool>()));
         return pool->CreateBank(0, 16, 0).status.result;
       }},
      {"expansion limit", SMQ_EXPANSION_LIMIT,
       [](TestPool& tp) {
         return tp.pool->CreateBank(0, 16, 0).status.result;  // maximum bank count 1
       }},
      {"pool ready event", SMQ_READY_EVENT,
       [](TestPool& tp) {
         return OpenWith(tp.name + std::string(250, 'r'), FailingInterface::kNothing);
       }},
      {"last used bank index", SMQ_LAST_BANK_NOT_SAVED,
       [](TestPool& tp) {
         MMFBasedPool mi;
         int err = 0;
         if (!mi.Initialise(4, err)) return SMQ_MEMORY_INTERFACE;
         return CreateOrAttachBank(mi, tp.name, 3, Params(0, 16, 0, 100, 1), tp.owner->Bank0(),
                                   BankMode::kCreateOrAttach)
             .status.result;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestPool tp("open", Params(2, 4, 4, 100, 1));
    ASSERT_TRUE(tp.pool);
    EXPECT_EQ(c.run(tp), c.expected);
  }
}

TEST(PoolOpen, AbsentPoolLeavesNothingBehind) {
  const std::string name = test::UniquePoolName("absent");
  const OpenedPool opened = MMSharedPool::OpenPool(name, false);
  EXPECT_FALSE(opened.pool);
  EXPECT_EQ(opened.status.result, SMQ_NO_REGION);
  EXPECT_FALSE(ObjectExists(name));
}

TEST(PoolOpen, ObjectsAreOwnerAndGroupOnlyAndRemovedByTheCreator) {
  const mode_t old_mask = umask(0);  // the umask must not widen the access
  std::string name;
  {
    TestPool tp("mode", Params(1, 0, 2, 64, 2), true);
    umask(old_mask);
    ASSERT_TRUE(tp.pool);
    name = tp.name;
    ASSERT_EQ(tp.pool->CreateBank(0, 16, 0).status.result, SMQ_OK);
    for (const std::string& bank_name : {name, name + ".1"}) {
      struct stat st;
      ASSERT_EQ(stat(("/dev/shm/" + ObjectName(bank_name).substr(1)).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0660u) << bank_name;
    }
  }
  EXPECT_FALSE(ObjectExists(name));
  EXPECT_FALSE(ObjectExists(name + ".1"));
}

TEST(PoolOpen, BankContentsBeyondWhatHandlesNameAreRefused) {
  // 2^28 extra entries need 4 GiB of entries: refused, not a bank cut down to a 32-bit size.
  const std::string name = test::UniquePoolName("huge");
  SMQStatus status;
  EXPECT_FALSE(SMQPoolOwner::Create(name, Params(1, 1u << 28, 2, 64), status));
  EXPECT_EQ(status.result, SMQ_MAP_FAILED);
  EXPECT_EQ(status.sys_error, EINVAL);
  EXPECT_FALSE(ObjectExists(name));
}

TEST(PoolOpen, StaleOrLivePoolOfTheSameName) {
  const std::string name = test::UniquePoolName("stale");
  // A creator that dies without closing leaves its pool behind.
  const pid_t pid = fork();
  if (pid == 0) {
    SMQStatus status;
    _exit(SMQPoolOwner::Create(name, Params(1, 0, 2, 64), status) ? 0 : 1);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
  ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
  ASSERT_TRUE(ObjectExists(name));
  // The next creator replaces the stale pool.
  SMQStatus status;
  auto owner = SMQPoolOwner::Create(name, Params(1, 0, 3, 64), status);
  ASSERT_TRUE(owner) << status.result;
  EXPECT_EQ(owner->Bank0().BufferCount().Acquire(), 3u);
  // A pool whose creator runs is refused.
  EXPECT_FALSE(SMQPoolOwner::Create(name, Params(1, 0, 2, 64), status));
  EXPECT_EQ(status.result, SMQ_MAP_FAILED);
  EXPECT_EQ(status.sys_error, EEXIST);
}

// Creates shared-memory object `name` holding a copy of `size` bytes at `image`.
void PlantObject(const std::string& name, const uint8_t* image, size_t size) {
  const int fd = shm_open(ObjectName(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::memcpy(p, image, size);
  munmap(p, size);
  close(fd);
}

TEST(PoolOpen, BankSizedButNotYetWrittenIsWaitedForNotRefused) {
  // A creator that has recorded and sized bank 1 but not yet written its header: others wait for
  // it (25 when it never becomes ready), not refuse its format, or a process that expands at the
  // same time gives the index up and lowers the pool's maximum bank count for good.
  TestPool tp("unwritten", Params(1, 0, 2, 64, 2));
  ASSERT_TRUE(tp.pool);
  const uint8_t zeros[4096] = {};
  PlantObject(tp.name + ".1", zeros, sizeof zeros);
  Poke16(tp, bank::kLastUsedBank, 1);
  EXPECT_EQ(tp.pool->MapBank(1).result, SMQ_READY_TIMEOUT);
}

// A copy of bank 1 of another pool: what a client of an earlier pool of the same name leaves
// behind when it adds a bank after that pool was removed.
std::vector<uint8_t> AddedBankImage() {
  TestPool earlier("left", Params(1, 0, 2, 64, 2), true);
  if (!earlier.pool || earlier.pool->CreateBank(0, 16, 0).status.result != SMQ_OK) return {};
  const uint8_t* image =
      earlier.pool->GetEntryAddress(MakeHandle(1, 0)).Address() - bank::kHeaderSize;
  return std::vector<uint8_t>(image, image + SharedU32(const_cast<uint8_t*>(image)).Acquire());
}

TEST(PoolOpen, BankLeftOverFromAnEarlierPoolIsNotTakenAsAdded) {
  const std::vector<uint8_t> image = AddedBankImage();
  ASSERT_FALSE(image.empty());
  TestPool tp("left", Params(1, 0, 2, 64, 3), true);
  ASSERT_TRUE(tp.pool);
  PlantObject(tp.name + ".1", image.data(), image.size());
  // Its entries belong to the other pool's lists: adding it would leave nothing to take and
  // the last used index unchanged, so exhaustion would add "bank 1" forever.
  EXPECT_NE(tp.pool->CreateBank(0, 16, 0).status.result, SMQ_OK);
  EXPECT_EQ(tp.owner->Bank0().LastUsedBank().Acquire(), 0);
  EntryRef e;
  while (tp.pool->AllocateStackEntry(e)) {
  }
  SMQPoolOwner::Unlink(tp.name, 3);
}

TEST(PoolOpen, StrayHandleDoesNotMapABankThatBankZeroDoesNotRecord) {
  const std::vector<uint8_t> image = AddedBankImage();
  ASSERT_FALSE(image.empty());
  TestPool tp("stray", Params(1, 0, 2, 64, 3), true);
  ASSERT_TRUE(tp.pool);
  PlantObject(tp.name + ".1", image.data(), image.size());
  // A corrupt handle names bank 1 before any bank was added.
  EXPECT_FALSE(tp.pool->GetEntryAddress(MakeHandle(1, 0)));
  // Exhaustion then adds banks as usual and ends; in a child, so that a loop cannot hang the run.
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    EntryRef e;
    while (tp.pool->AllocateStackEntry(e)) {
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PoolOpen, NewPoolRemovesBanksLeftOverWithoutTheirBankZero) {
  const std::string name = test::UniquePoolName("orphan");
  const uint8_t junk[256] = {};
  PlantObject(name + ".2", junk, sizeof junk);
  SMQStatus status;
  auto owner = SMQPoolOwner::Create(name, Params(1, 0, 2, 64, 3), status);
  ASSERT_TRUE(owner) << status.result;
  EXPECT_FALSE(ObjectExists(name + ".2"));
  SMQPoolOwner::Unlink(name, 3);
}

TEST(PoolOpen, HeaderChangedWhileOpeningNeverReachesTheBankTable) {
  // Another process rewrites the buffer count while this one opens: the values registered must
  // be the ones that were checked, or handles resolve beyond the mapping.
  TestPool tp("toctou", Params(1, 0, 2, 64));
  ASSERT_TRUE(tp.pool);
  SharedU32 count = tp.owner->Bank0().BufferCount();
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      count.Release(100000);
      count.Release(2);
    }
  });
  int opened = 0, wrong = 0;
  for (int i = 0; i < 2000; ++i) {
    MMSharedPoolPtr pool = MMSharedPool::OpenPool(tp.name, false).pool;
    if (!pool) continue;
    ++opened;
    if (pool->TotalBuffers() != 2 || pool->GetBufferAddress(MakeHandle(0, 2))) ++wrong;
  }
  stop = true;
  flipper.join();
  EXPECT_GT(opened, 0);
  EXPECT_EQ(wrong, 0);
}

TEST(PoolOpen, ExpansionUpToTheMaximumBankCount) {
  TestPool tp("grow", Params(1, 0, 2, 64, 3), true);
  ASSERT_TRUE(tp.pool);
  NewBank added = tp.pool->CreateBank(0, 16, 0);
  EXPECT_EQ(added.status.result, SMQ_OK);
  EXPECT_EQ(added.index, 1u);
  added = tp.pool->CreateBank(1, 0, 2);
  EXPECT_EQ(added.status.result, SMQ_OK);
  EXPECT_EQ(added.index, 2u);
  EXPECT_EQ(tp.pool->CreateBank(0, 16, 0).status.result, SMQ_EXPANSION_LIMIT);
  const BankHeader b0 = tp.owner->Bank0();
  EXPECT_EQ(b0.LastUsedBank().Acquire(), 2);
  EXPECT_EQ(b0.ExpansionState().Acquire(), 1);
  EXPECT_EQ(tp.pool->MappedBanks(), 3u);
  EXPECT_EQ(tp.pool->TotalBuffers(), 4u);
  // Spare entries: 2 of bank 0 and 2 of bank 2 (rounding to 64 bytes), 16 of bank 1.
  EXPECT_EQ(lists::Count(b0.FreeEntryList()), 20u);
  EXPECT_EQ(lists::Count(b0.FreeQueueList()), 2u);
  EXPECT_EQ(tp.pool->MapBank(3).result, SMQ_EXPANSION_LIMIT);
  // Out-of-range handles resolve to nothing.
  EXPECT_TRUE(tp.pool->GetEntryAddress(MakeHandle(1, 15)));
  EXPECT_FALSE(tp.pool->GetEntryAddress(MakeHandle(1, 16)));
  EXPECT_FALSE(tp.pool->GetBufferAddress(MakeHandle(3, 0)));
  EXPECT_FALSE(tp.pool->GetBufferAddress(MakeHandle(200, 0)));
}

}  // namespace
}  // namespace kx_smq_ns

namespace kx_smq_ns {
namespace {

TEST(PoolMemoryInterface, ExistingMappingKeepsItsSize) {
  TestPool tp("mi", Params(1, 0, 2, 64));
  ASSERT_TRUE(tp.owner);
  MMFBasedPool mi;
  int err = 0;
  ASSERT_TRUE(mi.Initialise(3, err));
  mi.ReleaseSlot(2);  // never mapped: nothing happens
  const uint64_t size = tp.owner->Bank0().TotalSize().Acquire();
  EXPECT_EQ(mi.CreateOrOpenMapping(tp.name, size * 4, 1, true, err), 1);
  EXPECT_EQ(mi.Size(1), size);
  EXPECT_EQ(mi.CreateOrOpenMapping(tp.name + ".1", 4096, 2, false, err), 0);
  EXPECT_EQ(err, ENOENT);
  mi.CloseAll();
  EXPECT_EQ(mi.SlotCount(), 0u);
}

}  // namespace
}  // namespace kx_smq_ns
