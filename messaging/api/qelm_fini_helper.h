// The counted reference that ties sessions, senders and callbacks to the started messaging
// library: QELmInit opens the count (starting the library when given start parameters), each
// object that needs the library holds one reference through its QELmFiniHelper, and the last
// reference shuts down a library that QELmInit started. At process exit, references still held
// are reported as leaks (with the "traceQelLeaks" switch) and such a library is shut down.
#pragma once

#include <cstdint>

#include "messaging/client/kxm_library.h"

namespace kx_stream_ns::detail {

class QELmFiniHelper {
 public:
  QELmFiniHelper() = default;
  virtual ~QELmFiniHelper() { Release(); }
  QELmFiniHelper(const QELmFiniHelper&) = delete;
  QELmFiniHelper& operator=(const QELmFiniHelper&) = delete;

  // One more reference on a library whose count is open; false (nothing held) when it is not.
  // Call only while holding none.
  bool Acquire();
  // Gives the reference back; the last one shuts a library down that QELmInit started.
  void Release();
  bool Holds() const { return m_held != 0; }

 private:
  friend bool QELmInit(QELmFiniHelper& helper, const kxm::KXMStartParams* params);
  void Take();

  uint8_t m_held = 0;
};

// Opens the count on the first call: with parameters the library is started here (false, and
// the count stays closed, when that fails); without, only the count opens. The first call also
// reads the switches "traceQelLeaks", "traceIntrusivePtrLeaks" and "enableMessageTimestamping".
// The helper then holds a reference.
bool QELmInit(QELmFiniHelper& helper, const kxm::KXMStartParams* params);
// True while the library count is not 0.
bool QELmLibraryStarted();
int32_t QELmLibraryCount();

}  // namespace kx_stream_ns::detail
