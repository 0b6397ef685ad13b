// The counted hold on the started messaging library: every session, sender and callback holds
// one reference through a QELmFiniHelper; QELmInit opens the count (starting the library on the
// first reference when given start parameters) and the last release shuts the library down when
// it was started that way. At process exit any references still held are reported as leaks (with
// "traceQelLeaks") and the library is shut down.
#pragma once

#include <cstdint>

#include "messaging/client/kxm_library.h"

namespace kx_stream_ns {
namespace detail {

class QELmFiniHelper {
 public:
  QELmFiniHelper() = default;
  QELmFiniHelper(const QELmFiniHelper&) = delete;
  QELmFiniHelper& operator=(const QELmFiniHelper&) = delete;
  virtual ~QELmFiniHelper() { Release(); }

  // Takes one reference; false (nothing held) while the count is 0. Call only while holding none.
  bool Acquire();
  // Gives the held reference back; nothing when none is held.
  void Release();
  // Raises the count and takes the reference; on the first reference starts the library with
  // the parameters (none: the count opens without starting it). False when the start failed.
  bool QELmInit(const kxm::KXMStartParams* params = nullptr);
  bool Holds() const { return m_holds != 0; }

 private:
  void Take();

  uint8_t m_holds = 0;
};

}  // namespace detail

// True while the library count is not 0.
bool IsQELmLibraryStarted();
// The current library count (for tests and diagnostics).
int32_t QELmLibraryCount();

}  // namespace kx_stream_ns
