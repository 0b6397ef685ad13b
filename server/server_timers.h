// The timers of the server core. WatchDog ticks every 7000 ms for as long as the daemon
// connection lasts; BCStatus makes the status broadcast follow the watchdog's status request by
// 1000 ms; the two Timeout instances guard the trader-limit transfers (30000 ms). Intervals are
// on the server clock. Every expiry runs on the receive-loop thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "messaging/api/qelm_callback.h"

namespace kx_server_ns {

// A one-shot timer that is armed, re-armed and marked expired; its timer part alone is used.
class OneShotTimer : public kx_stream_ns::QELmCallback {
 public:
  OneShotTimer(const kx_stream_ns::QELmSession& session, int32_t intervalMs)
      : m_session(session), m_interval(intervalMs) {}
  ~OneShotTimer() override = default;

  // Restarts a running timer (the full interval again), else starts it. Returns 1.
  int Arm();
  // A running timer counts as expired from now on; the library timer is left to fire. Returns 1.
  int Cancel();
  bool IsRunning() const { return !m_expired.load(std::memory_order_acquire); }
  void Start();
  void Restart();
  void MarkExpired() { m_expired.store(true, std::memory_order_release); }
  int32_t Interval() const { return m_interval; }

  void onTimer(kx_stream_ns::QELmSession& session, kx_stream_ns::QELmTimerHandle& handle) override;
  // Never subscribed: closing only cancels the timer; the owner deletes the object.
  void onClose() override {}

 protected:
  virtual void OnTimer() { MarkExpired(); }

 private:
  kx_stream_ns::QELmSession m_session;
  int32_t m_interval;
  // True while not armed. Written on the receive-loop thread; atomic so that others may look.
  std::atomic<bool> m_expired{true};
};

// Guards one kind of trader-limit transfer: a request whose answer does not come within the
// interval stops blocking new transfers.
class Timeout : public OneShotTimer {
 public:
  static constexpr int32_t kIntervalMs = 30000;
  // `expired`, when given, is called when the time-out expires while running (not on a cancel).
  explicit Timeout(const kx_stream_ns::QELmSession& session, int32_t intervalMs = kIntervalMs,
                   void (*expired)() = nullptr)
      : OneShotTimer(session, intervalMs), m_expired(expired) {}

 protected:
  void OnTimer() override;

 private:
  void (*m_expired)();
};

// Publishes the server's status one interval after the last arming.
class BCStatus : public OneShotTimer {
 public:
  static constexpr int32_t kIntervalMs = 1000;
  explicit BCStatus(const kx_stream_ns::QELmSession& session, int32_t intervalMs = kIntervalMs)
      : OneShotTimer(session, intervalMs) {}

 protected:
  void OnTimer() override;
};

// The heartbeat of the server core; ticking from its construction.
class WatchDog : public kx_stream_ns::QELmTimerCallback {
 public:
  static constexpr int32_t kIntervalMs = 7000;
  explicit WatchDog(kx_stream_ns::QELmSession& session, int32_t intervalMs = kIntervalMs);

  void Start();
  void Stop() { CancelTimer(); }
  bool IsRunning() const { return HasTimer(); }
  void onTimer(kx_stream_ns::QELmSession& session, kx_stream_ns::QELmTimerHandle& handle) override;
  // The owner deletes the watchdog.
  int close() override { return 1; }

 private:
  kx_stream_ns::QELmSession m_session;
  int32_t m_interval;
};

}  // namespace kx_server_ns
