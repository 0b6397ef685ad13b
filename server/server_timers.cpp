/*
 * Turns library timer callbacks into the core's one-shot and periodic actions. For one-shot timers
 * the expired flag, not the library timer, decides whether one counts as running, so a cancelled
 * Timeout may still fire but then does nothing.
 */
#include "server/server_timers.h"

#include "server/server_clock.h"
#include "server/status_publisher.h"

namespace kx_server_ns {

namespace {
uint32_t RealInterval(int32_t intervalMs) {
  // Negative intervals become 0; cast directly, -1 would wrap to 4294967295 ms.
  return GetServerClock().RealMs(static_cast<uint32_t>(intervalMs < 0 ? 0 : intervalMs));
}
}  // namespace

int OneShotTimer::Arm() {
  if (IsRunning()) {
    Restart();
  } else {
    Start();
  }
  return 1;
}

int OneShotTimer::Cancel() {
  if (IsRunning()) MarkExpired();
  return 1;
}

void OneShotTimer::Start() {
  m_expired.store(false, std::memory_order_release);
  CreateTimer(m_session, RealInterval(m_interval), false, true);
}

void OneShotTimer::Restart() {
  m_expired.store(false, std::memory_order_release);
  if (!SetInterval(RealInterval(m_interval), false)) {
    CreateTimer(m_session, RealInterval(m_interval), false, true);
  }
}

void OneShotTimer::onTimer(kx_stream_ns::QELmSession&, kx_stream_ns::QELmTimerHandle&) {
  OnTimer();
}

void Timeout::OnTimer() {
  const bool running = IsRunning();
  // The state is read first, then marked expired before the callback, so a callback that arms this
  // timer again is not undone. Here m_expired is the function pointer, not the base's flag.
  MarkExpired();
  if (running && m_expired != nullptr) m_expired();
}

void BCStatus::OnTimer() { BroadcastStatus(*this); }

WatchDog::WatchDog(kx_stream_ns::QELmSession& session, int32_t intervalMs)
    : QELmTimerCallback(session, RealInterval(intervalMs), true, true),
      m_session(session),
      m_interval(intervalMs) {}

void WatchDog::Start() { CreateTimer(m_session, RealInterval(m_interval), true, true); }

void WatchDog::onTimer(kx_stream_ns::QELmSession&, kx_stream_ns::QELmTimerHandle&) {
  WatchDogTick();
}

}  // namespace kx_server_ns
