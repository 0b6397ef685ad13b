// Events: SYSThreadCondition holds one handle to an event made of a mutex and a condition variable.
#include "core/sys/sys_thread_condition.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kx_coreutils_ns {
namespace {

// A thread waiting on several events: each event it waits on bumps its generation on signal.
struct MultiWaiter {
  std::mutex lock;
  std::condition_variable wake;
  // A waiter notes this count before checking its events and sleeps only while it is unchanged, so
  // a signal arriving between check and sleep is not missed.
  uint64_t generation = 0;

  void Notify() {
    std::lock_guard<std::mutex> guard(lock);
    ++generation;
    wake.notify_one();
  }
};

using Clock = std::chrono::steady_clock;

// A fixed end time, so that repeated wake-ups do not lengthen the wait; empty means wait without
// limit.
std::optional<Clock::time_point> Deadline(uint32_t timeoutMs) {
  if (timeoutMs == SYS_WAIT_INFINITE) {
    return std::nullopt;
  }
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

// The shared state behind event handles. A signal is stored either as state, where repeated
// signals merge, or as a release counted for a waiting thread. Everything except refs, manualReset
// and name is protected by lock.
struct SysEventRecord {
  std::atomic<int32_t> refs{1};
  std::mutex lock;
  std::condition_variable signalled;
  bool state = false;
  bool manualReset = false;
  // Threads waiting now, and the signals of an auto-reset event that each release one of them
  // (so signals given before a released thread runs are not merged into one).
  uint32_t waiting = 0;
  // Stays at or below waiting: Signal adds one only while it is smaller, and Leave trims the
  // surplus.
  uint32_t releases = 0;
  std::vector<MultiWaiter*> waiters;
  std::string name;  // empty for unnamed events

  // Call with lock held.
  bool Available() const { return state || releases != 0; }

  // Consumes a release or the signal of an auto-reset event; call with lock held and Available.
  void Consume() {
    // Releases are used up before state, so a signal kept in state remains for a later waiter. A
    // manual-reset event stays set until Reset.
    if (releases != 0) {
      --releases;
    } else if (!manualReset) {
      state = false;
    }
  }

  // A waiter stops waiting; a release nobody is left to take sets the event instead.
  void Leave() {
    --waiting;
    // Suppose a wait-any thread is registered on two events and both are signalled. It takes the
    // first; on the second, waiting falls from 1 to 0 while releases is 1, so the signal moves
    // into state and is not lost.
    if (releases > waiting) {
      releases = waiting;
      state = true;
    }
  }
};

namespace {

// Finds named events within this process. The pointers carry no reference of their own, so a
// record must leave the map before it is deleted.
struct NamedEvents {
  std::mutex lock;
  std::map<std::string, SysEventRecord*> byName;
};

NamedEvents& Names() {
  static NamedEvents* names = new NamedEvents;
  return *names;
}

void AddRef(SysEventRecord* record) { record->refs.fetch_add(1, std::memory_order_relaxed); }

void Drop(SysEventRecord* record) {
  // The name is set before the record is shared and not changed afterwards, so it can be read
  // without a lock.
  if (record->name.empty()) {
    if (record->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete record;
    }
    return;
  }
  // A named event leaves the name table with its last handle.
  NamedEvents& names = Names();
  // The count is lowered under the table lock. Otherwise CreateNamed could find the record and add
  // a reference just as it is being deleted.
  std::lock_guard<std::mutex> guard(names.lock);
  if (record->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    names.byName.erase(record->name);
    delete record;
  }
}

bool WaitOne(SysEventRecord* record, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(record->lock);
  auto ready = [record] { return record->Available(); };
  // An event that is already available is taken without registering as a waiter, so this works
  // with a timeout of 0 too.
  if (ready()) {
    record->Consume();
    return true;
  }
  const auto deadline = Deadline(timeoutMs);
  // Counted before sleeping, so that Signal can set aside a release for this thread.
  ++record->waiting;
  bool got = true;
  if (!deadline) {
    record->signalled.wait(guard, ready);
  } else {
    got = record->signalled.wait_until(guard, *deadline, ready);
  }
  if (got) {
    // Consuming before leaving keeps Leave from taking this thread's own release for one without a
    // taker and folding it into state.
    record->Consume();
  }
  record->Leave();
  return got;
}

bool ValidWaitCount(uint32_t count, const void* conditions) {
  return count != 0 && count <= SYS_WAIT_MAXIMUM_OBJECTS && conditions != nullptr;
}

// Registers one MultiWaiter with each distinct event, then alternates between checking the events
// and sleeping until one of them is signalled. The index returned for wait-any refers to the
// caller's order, not to the sorted list.
uint32_t WaitMany(std::vector<SysEventRecord*> records, bool waitAll, uint32_t timeoutMs) {
  std::vector<SysEventRecord*> ordered = records;
  // A common address order lets wait-all callers with overlapping events take the locks without
  // deadlocking each other.
  std::sort(ordered.begin(), ordered.end());
  const bool duplicates = std::adjacent_find(ordered.begin(), ordered.end()) != ordered.end();
  // Wait-all would lock the same mutex twice and need one signal to count for two entries, so it
  // refuses duplicates. Wait-any accepts them and registers once per event.
  if (waitAll && duplicates) {
    return SYS_WAIT_FAILED;
  }
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());

  // A wait-all waiter is not released by one event's signal, so it takes no share of an
  // auto-reset event's releases: a second signal before the others come merges into the first.
  MultiWaiter waiter;
  // Registration comes before the first check: a signal is then either seen by the check or raises
  // the generation.
  for (SysEventRecord* record : ordered) {
    std::lock_guard<std::mutex> guard(record->lock);
    record->waiters.push_back(&waiter);
    if (!waitAll) ++record->waiting;
  }
  const auto deadline = Deadline(timeoutMs);
  uint32_t result = SYS_WAIT_TIMEOUT;
  for (;;) {
    uint64_t seen;
    {
      // Released again before any event is checked. Signal takes the event's lock first and the
      // waiter's second, so holding this one while locking an event could deadlock.
      std::lock_guard<std::mutex> guard(waiter.lock);
      seen = waiter.generation;
    }
    bool done = false;
    if (waitAll) {
      // Take every event's lock in address order so the check and the consumption are atomic.
      for (SysEventRecord* record : ordered) {
        record->lock.lock();
      }
      done = std::all_of(ordered.begin(), ordered.end(),
                         [](SysEventRecord* r) { return r->Available(); });
      if (done) {
        // Consumed only once all events are available; until then no signal is taken, and other
        // waiters can still use them.
        for (SysEventRecord* record : ordered) {
          record->Consume();
        }
        result = SYS_WAIT_OBJECT_0;
      }
      for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
        (*it)->lock.unlock();
      }
    } else {
      // Goes in the caller's order, so the lowest index wins. With events 1 and 3 signalled the
      // result is SYS_WAIT_OBJECT_0 + 1, and event 3 keeps its signal.
      for (uint32_t i = 0; i < records.size() && !done; ++i) {
        std::lock_guard<std::mutex> guard(records[i]->lock);
        if (records[i]->Available()) {
          records[i]->Consume();
          result = SYS_WAIT_OBJECT_0 + i;
          done = true;
        }
      }
    }
    if (done) {
      break;
    }
    std::unique_lock<std::mutex> guard(waiter.lock);
    // A change only means that some event was signalled; another thread may have taken it first,
    // so the loop checks again under the same deadline.
    auto changed = [&] { return waiter.generation != seen; };
    if (!deadline) {
      waiter.wake.wait(guard, changed);
    } else if (!waiter.wake.wait_until(guard, *deadline, changed)) {
      result = SYS_WAIT_TIMEOUT;
      break;
    }
  }
  // The waiter lives on this stack, so it must leave each list before returning. Signal notifies
  // under the event's lock, hence no notification can reach it after the erase.
  for (SysEventRecord* record : ordered) {
    std::lock_guard<std::mutex> guard(record->lock);
    auto& list = record->waiters;
    list.erase(std::remove(list.begin(), list.end(), &waiter), list.end());
    if (!waitAll) record->Leave();
  }
  return result;
}

}  // namespace

SYSThreadCondition::SYSThreadCondition(bool manualReset) {
  m_handle = new (std::nothrow) SysEventRecord;
  if (m_handle == nullptr) {
    throw std::runtime_error("unable to create event for SYSThreadCondition");
  }
  m_handle->manualReset = manualReset;
}

// Adds a reference of its own, so the caller keeps and must still close the one it holds. A null
// handle gives a closed condition.
SYSThreadCondition::SYSThreadCondition(SysEventHandle handle) : m_handle(handle) {
  if (m_handle != nullptr) {
    AddRef(m_handle);
  }
}

SYSThreadCondition::SYSThreadCondition(const SYSThreadCondition& other)
    : SYSThreadCondition(other.m_handle) {}

SYSThreadCondition& SYSThreadCondition::operator=(const SYSThreadCondition& other) {
  // Without this check Close would clear the very handle that is copied next, leaving the object
  // closed and the added reference unreleased.
  if (this != &other) {
    if (other.m_handle != nullptr) {
      AddRef(other.m_handle);
    }
    Close();
    m_handle = other.m_handle;
  }
  return *this;
}

SYSThreadCondition::~SYSThreadCondition() { Close(); }

bool SYSThreadCondition::CreateNamed(bool manualReset, const char* name,
                                     const SysSecurityAttributes* /*attributes*/) {
  // Must come before the table lock is taken, because dropping a named event locks the same
  // non-recursive mutex.
  Close();
  if (name == nullptr || *name == '\0') {
    m_handle = new (std::nothrow) SysEventRecord;
    if (m_handle != nullptr) {
      m_handle->manualReset = manualReset;
    }
    return m_handle != nullptr;
  }
  NamedEvents& names = Names();
  std::lock_guard<std::mutex> guard(names.lock);
  auto it = names.byName.find(name);
  if (it != names.byName.end()) {
    // The existing event keeps the reset mode it was created with; manualReset is ignored here.
    m_handle = it->second;
    AddRef(m_handle);
    return true;
  }
  m_handle = new (std::nothrow) SysEventRecord;
  if (m_handle == nullptr) {
    return false;
  }
  m_handle->manualReset = manualReset;
  m_handle->name = name;
  // The initial count of 1 belongs to this object; the table entry adds none.
  names.byName.emplace(name, m_handle);
  return true;
}

bool SYSThreadCondition::Signal() {
  if (m_handle == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> guard(m_handle->lock);
  // With two threads waiting, three signals before either runs give releases 1, then 2, then state
  // set: both threads are released and one signal remains. With nobody waiting, repeated signals
  // merge into one.
  if (!m_handle->manualReset && m_handle->releases < m_handle->waiting) {
    ++m_handle->releases;
  } else {
    m_handle->state = true;
  }
  if (m_handle->manualReset) {
    m_handle->signalled.notify_all();
  } else {
    m_handle->signalled.notify_one();
  }
  // Threads in WaitMany sleep on their own condition rather than on signalled, so each is told
  // separately and checks its events again.
  for (MultiWaiter* waiter : m_handle->waiters) {
    waiter->Notify();
  }
  return true;
}

bool SYSThreadCondition::Reset() {
  if (m_handle == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> guard(m_handle->lock);
  // Releases already set aside for waiting threads are kept, so those threads still wake.
  m_handle->state = false;
  return true;
}

bool SYSThreadCondition::TimedWait(uint32_t timeoutMs) {
  return m_handle != nullptr && WaitOne(m_handle, timeoutMs);
}

uint32_t SYSThreadCondition::Close() {
  if (m_handle == nullptr) {
    return 0;
  }
  Drop(m_handle);
  m_handle = nullptr;
  return 1;
}

// Unlike TimedWait, which returns false, a closed condition is an error here.
bool SysConditionWait(SYSThreadCondition& condition, uint32_t timeoutMs) {
  if (!condition.IsValid()) {
    throw std::runtime_error("SysConditionWait Error");
  }
  return WaitOne(condition.GetHandle(), timeoutMs);
}

uint32_t SysWaitForMultiple(uint32_t count, const SYSThreadCondition* const* conditions,
                            int waitAll, uint32_t timeoutMs) {
  if (!ValidWaitCount(count, conditions)) {
    return SYS_WAIT_FAILED;
  }
  // Plain handles without added references: the conditions must stay open until the call returns.
  std::vector<SysEventRecord*> records;
  records.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (conditions[i] == nullptr || !conditions[i]->IsValid()) {
      return SYS_WAIT_FAILED;
    }
    records.push_back(conditions[i]->GetHandle());
  }
  // For a single event, any and all mean the same, so the simpler wait serves both.
  if (count == 1) {
    return WaitOne(records[0], timeoutMs) ? SYS_WAIT_OBJECT_0 : SYS_WAIT_TIMEOUT;
  }
  // Only the value 1 asks for all events; 0 or 2, for instance, waits for any one.
  return WaitMany(std::move(records), waitAll == 1, timeoutMs);
}

uint32_t SysWaitForMultiple(uint32_t count, const SYSThreadCondition* conditions, int waitAll,
                            uint32_t timeoutMs) {
  // Checked before the array is used, as the loop below takes the address of each element.
  if (!ValidWaitCount(count, conditions)) {
    return SYS_WAIT_FAILED;
  }
  std::vector<const SYSThreadCondition*> pointers;
  pointers.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    pointers.push_back(&conditions[i]);
  }
  return SysWaitForMultiple(count, pointers.data(), waitAll, timeoutMs);
}

}  // namespace kx_coreutils_ns
