// The texts of the SMQ result codes.
#include "messaging/transport/pool/smq_result.h"

namespace kx_smq_ns {

// Turns a result code into its fixed text by using the code directly as a table index, so the
// order of the strings must match the SMQResult values.
const char* SMQResultText(int code) {
  static constexpr const char* kTexts[37] = {
      "No error",
      "Signalling threshold met",
      "Push succeeded with waiter present",
      "Queue not ready",
      "Queue full",
      "Queue disconnected",
      "Pool mismatch",
      "Invalid entry",
      "Timed out",
      "Singalled",
      "",
      "",
      "",
      "",
      "",
      "",
      "",
      "",
      "",
      "",
      "Mismatch between library and header version ID",
      "Initialization of memory interface failed",
      "Pool is already initialized",
      "Data bank count outside valid range",
      "Buffer count must be greater than stack entry count",
      "Timeout while waiting for memory to complete initialization",
      "Existing memory pool has a different queue size",
      "Pool's format doesn't match the library version",
      "Failed to initialize stack entry event",
      "Failed to initialize free buffers event",
      "Failed to map-in memory for the pool",
      "Memory region does not exist",
      "Pool is not initialized",
      "Data banks expansion limit reached",
      "Failed to initialize pool ready event",
      "Failed to save last used bank index",
      "Data banks expansion is not allowed",
  };
  // Codes 10 to 19 have no enumerator and hold empty strings as padding, which puts code 20 on its
  // own text; a new code past 36 needs both the array size and this bound raised. Negative codes
  // and 37 upwards give an empty string, so the result is never null.
  return code >= 0 && code < 37 ? kTexts[code] : "";
}

}  // namespace kx_smq_ns
