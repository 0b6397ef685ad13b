// Result codes of the pool and its queues, with their fixed texts.
#pragma once

namespace kx_smq_ns {

enum SMQResult : int {
  SMQ_OK = 0,
  SMQ_THRESHOLD_MET = 1,
  SMQ_PUSH_WITH_WAITER = 2,
  SMQ_QUEUE_NOT_READY = 3,
  SMQ_QUEUE_FULL = 4,
  SMQ_QUEUE_DISCONNECTED = 5,
  SMQ_POOL_MISMATCH = 6,
  SMQ_INVALID_ENTRY = 7,
  SMQ_TIMED_OUT = 8,
  SMQ_SIGNALLED = 9,
  SMQ_VERSION_MISMATCH = 20,
  SMQ_MEMORY_INTERFACE = 21,
  SMQ_ALREADY_INITIALISED = 22,
  SMQ_BANK_COUNT_RANGE = 23,
  SMQ_BUFFER_COUNT = 24,
  SMQ_READY_TIMEOUT = 25,
  SMQ_QUEUE_SIZE = 26,
  SMQ_FORMAT = 27,
  SMQ_ENTRY_EVENT = 28,
  SMQ_BUFFER_EVENT = 29,
  SMQ_MAP_FAILED = 30,
  SMQ_NO_REGION = 31,
  SMQ_NOT_INITIALISED = 32,
  SMQ_EXPANSION_LIMIT = 33,
  SMQ_READY_EVENT = 34,
  SMQ_LAST_BANK_NOT_SAVED = 35,
  SMQ_EXPANSION_NOT_ALLOWED = 36,
};

// The text of a code; empty for codes without one and for codes outside the table.
const char* SMQResultText(int code);

// A result with the system error (errno) behind it, 0 when there is none.
struct SMQStatus {
  SMQResult result = SMQ_OK;
  int sys_error = 0;
  bool Ok() const { return result == SMQ_OK; }
};

}  // namespace kx_smq_ns
