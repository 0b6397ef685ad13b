// Per-message timing stamps: a list of (time, tag) entries. Each message block carries one in
// its timing area; with message timestamping on, each sending thread also keeps one.
#pragma once

#include <cstdint>
#include <vector>

namespace kxm::util {

// The tags stamped along a message's way; 100 to 199 are copied into a message's timing option
// before a multicast send.
namespace timing_tag {
constexpr uint32_t kLocalPublisherManager = 6, kLocalPublisherManagerDone = 7,
                   kSubjectDestinations = 8, kProxyPublisher = 25, kReceiver = 40, kDecode = 50,
                   kDispatch = 51, kSenderPrepare = 52, kLocalPublisher = 100,
                   kMulticastPublisher = 101, kMulticastSend = 102, kOffloadHandOver = 103,
                   kOffloadSend = 104, kSenderPublish = 105;
}  // namespace timing_tag

// Process-wide switch set from the "enableMessageTimestamping" flag.
void SetMessageTimestamping(bool on);
bool MessageTimestampingOn();

// A timing list laid over bytes (shared memory or process memory): uint16 capacity, uint16
// count (atomic), then `capacity` 16-byte entries of uint64 time, uint32 tag, 4 unused bytes.
class TimingList {
 public:
  static constexpr uint32_t kHeaderSize = 4, kEntrySize = 16;
  static constexpr uint32_t Bytes(uint32_t capacity) { return kHeaderSize + kEntrySize * capacity; }

  explicit TimingList(void* area) : m_area(static_cast<uint8_t*>(area)) {}
  uint16_t Capacity() const;
  // Entries in use, clamped to the capacity (a failed add may leave the count above it).
  uint16_t Count() const;
  // Appends (clock, tag); false when full.
  bool AddTimestamp(uint32_t tag);
  uint64_t Time(uint32_t i) const;
  uint32_t Tag(uint32_t i) const;
  const void* Data() const { return m_area; }

 private:
  uint8_t* m_area;
};

// A collector in process memory.
class cTimingCollector {
 public:
  explicit cTimingCollector(uint16_t capacity = 256);
  bool AddTimestamp(uint32_t tag) { return List().AddTimestamp(tag); }
  // Empties the collector once a message took its entries, so that the next starts afresh.
  void Disarm();
  TimingList List() { return TimingList(m_storage.data()); }
  const void* Data() const { return m_storage.data(); }

 private:
  std::vector<uint64_t> m_storage;  // 8-byte aligned for the atomic count and the times
};

// The calling thread's collector while message timestamping is on (created on first use and
// deleted when the thread ends), else null.
cTimingCollector* GetThreadTimingCollector();

}  // namespace kxm::util
