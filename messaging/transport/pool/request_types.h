// The typed records cut from sliced pool buffers: request types, record sizes, type keys and
// allocator names, and which payload offsets of each record hold references to other records.
//
// Process-local values in records. Some records carried raw addresses of the process that made
// them (callbacks, task objects, publishers, cookies) and were later called through; any process
// with pool access could then make the server run code of its choosing, and 32-bit fields cannot
// hold 64-bit addresses. Those fields hold an opaque token instead: a slot index and a
// generation of a table of the owning process (process_token_table.h), in the field's own width.
// An unknown or stale token resolves to nothing and the record is dropped and logged. Layouts
// (record sizes and kind words as before; offsets within the payload):
//   0x503 listener destination  8: 64-bit token of the callback (low word index, high word
//                               generation), copied into a message's two delivery words;
//                               16: process id of the owner
//   0x709 offload send request  8: 32-bit token of the sending publisher
//   0x803 daemon-connect notice 0: 32-bit token of the reconnection cookie
//   0x804 task                  0: 32-bit token of the task's callable; 4: unused; 8: process
//                               id of the owner (a task is only ever run by its owner)
// A 32-bit token is (generation << 16) | index; a 64-bit one is (generation << 32) | index.
// Token 0 is never issued.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace kx_smq_ns {

// The first 8 bytes of a sliced buffer read as one little-endian number: the request type high,
// (record size << 16) | 1 low.
constexpr uint64_t RequestTypeKey(uint32_t type, uint32_t recordSize) {
  return (uint64_t{type} << 32) | (recordSize << 16) | 1;
}
constexpr uint32_t KeyType(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
constexpr uint32_t KeyRecordSize(uint64_t key) { return static_cast<uint32_t>(key) >> 16; }
// A record takes its size rounded up to 8 plus its 8-byte usage prefix.
constexpr uint32_t SlotSize(uint32_t recordSize) { return ((recordSize + 7) & ~7u) + 8; }
// Slots cut from a buffer of the given data size (slot k starts at buffer offset 16 + k x size).
constexpr uint32_t SlotsPerBuffer(uint32_t dataSize, uint32_t recordSize) {
  return dataSize / SlotSize(recordSize);
}
// Free records an allocator keeps: three buffers' worth.
constexpr uint32_t AllocatorLimit(uint32_t dataSize, uint32_t recordSize) {
  return dataSize * 3 / SlotSize(recordSize);
}

// "G" (global) or "L" (local) and the key in 16 lower-case hexadecimal digits.
inline std::string AllocatorName(uint64_t key, bool local) {
  char name[24];
  std::snprintf(name, sizeof name, "%c%016llx", local ? 'L' : 'G',
                static_cast<unsigned long long>(key));
  return name;
}

namespace request {
constexpr uint32_t kListenerDestination = 0x503, kReserved504 = 0x504, kSubjectRecord = 0x501,
                   kDestinationList = 0x502, kDestinationBlock = 0x505, kDestination = 0x506,
                   kPublisherResolver = 0x601, kResolveRequest = 0x602, kForwardRequest = 0x603,
                   kStartListen = 0x605, kStopListen = 0x606, kDroppedData = 0x607,
                   kPgmStreamState = 0x701, kOutboundStore = 0x702, kPgmResolver = 0x703,
                   kPgmResolveRequest = 0x704, kPgmForward = 0x705, kOffloadSend = 0x709,
                   kTaskHandle = 0x801, kDaemonDisconnect = 0x802, kDaemonConnect = 0x803,
                   kTask = 0x804, kProxyAdvisory = 0x805;
}  // namespace request

struct RequestTypeInfo {
  uint32_t type;
  uint32_t recordSize;
  bool reserved;  // one record is taken and given back when the pool is opened
};

// The global request types in the member order of the pool view.
inline constexpr RequestTypeInfo kGlobalRequestTypes[] = {
    {0x601, 16, false},  {0x603, 16, false}, {0x60A, 24, false},  {0x602, 192, false},
    {0x702, 16, false},  {0x703, 48, false}, {0x704, 192, false}, {0x705, 16, false},
    {0x605, 216, false}, {0x606, 208, true}, {0x503, 24, false},  {0x504, 4, true},
    {0x608, 4, false},   {0x609, 4, false},  {0x802, 1, false},   {0x803, 4, false},
    {0x805, 136, false}, {0x900, 12, false}, {0x709, 16, false},  {0x701, 24, false},
    {0x607, 8, true}};
// The order in which the pool view opens them.
inline constexpr uint32_t kGlobalOpenOrder[] = {0x601, 0x603, 0x602, 0x702, 0x703, 0x704, 0x705,
                                                0x605, 0x606, 0x503, 0x504, 0x608, 0x609, 0x802,
                                                0x900, 0x803, 0x805, 0x709, 0x701, 0x607, 0x60A};
// Records written by the subscription manager that the client reads and checks by key.
constexpr uint64_t kSubjectRecordKey = RequestTypeKey(request::kSubjectRecord, 16);
constexpr uint64_t kDestinationListKey = RequestTypeKey(request::kDestinationList, 16);
constexpr uint64_t kDestinationBlockKey = RequestTypeKey(request::kDestinationBlock, 136);
constexpr uint64_t kDestinationKey = RequestTypeKey(request::kDestination, 24);
constexpr uint64_t kTaskKey = RequestTypeKey(request::kTask, 48);
constexpr uint64_t kTaskHandleKey = RequestTypeKey(request::kTaskHandle, 16);

// Payload offsets of the references a record of the type holds, in release order.
std::span<const uint32_t> NestedReferences(uint32_t requestType);
// Payload offsets of the references a fresh record of the type starts with empty.
std::span<const uint32_t> HandleFields(uint32_t requestType);

}  // namespace kx_smq_ns
