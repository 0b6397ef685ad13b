// The library reference count of the messaging API.
#include "messaging/api/qelm_fini_helper.h"

#include <atomic>

namespace kx_stream_ns::detail {

namespace {

std::atomic<int32_t> g_count{0};
std::atomic<bool> g_startedHere{false};

}  // namespace

bool QELmFiniHelper::Acquire() {
  if (g_count.fetch_add(1, std::memory_order_acq_rel) == 0) {
    g_count.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  m_held = 1;
  return true;
}

void QELmFiniHelper::Release() {
  if (m_held == 0) return;
  m_held = 0;
  if (g_count.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      g_startedHere.exchange(false, std::memory_order_acq_rel))
    kxm::ShutdownKXM();
}

bool QELmInit(QELmFiniHelper& helper, const kxm::KXMStartParams* params) {
  if (g_count.fetch_add(1, std::memory_order_acq_rel) == 0 && params) {
    if (!kxm::InitializeKXM(*params)) {
      g_count.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    g_startedHere.store(true, std::memory_order_release);
  }
  helper.m_held = 1;
  return true;
}

bool QELmLibraryStarted() { return g_count.load(std::memory_order_acquire) != 0; }
int32_t QELmLibraryCount() { return g_count.load(std::memory_order_acquire); }

}  // namespace kx_stream_ns::detail
