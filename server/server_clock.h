// The server's one clock. Every timer interval, time-out and "now" comparison of the server core
// reads it, so tests can move time: a settable clock in process, or the system clock run faster
// (KX_SERVER_CLOCK_RATE) for a server program started by a test.
#pragma once

#include <atomic>
#include <cstdint>

namespace kx_server_ns {

class ServerClock {
 public:
  virtual ~ServerClock() = default;
  // Milliseconds since 1970 as the server sees them.
  virtual int64_t NowMs() = 0;
  // The real milliseconds a library timer or a sleep takes for `ms` of this clock; at least 1
  // for a non-zero interval.
  virtual uint32_t RealMs(uint32_t ms) = 0;
  int64_t NowSeconds() { return NowMs() / 1000; }
};

// The system clock, `rate` times faster from the moment it was made.
class SystemServerClock : public ServerClock {
 public:
  explicit SystemServerClock(uint32_t rate = 1);
  int64_t NowMs() override;
  uint32_t RealMs(uint32_t ms) override;
  uint32_t Rate() const { return m_rate; }

 private:
  uint32_t m_rate;
  int64_t m_startMs;
};

// A clock that moves only when told to; library timers wait their full interval.
class ManualServerClock : public ServerClock {
 public:
  explicit ManualServerClock(int64_t nowMs = 1700000000000) : m_now(nowMs) {}
  int64_t NowMs() override { return m_now.load(std::memory_order_acquire); }
  uint32_t RealMs(uint32_t ms) override { return ms; }
  void Advance(int64_t ms) { m_now.fetch_add(ms, std::memory_order_acq_rel); }

 private:
  std::atomic<int64_t> m_now;
};

// The clock in use: by default the system clock at the rate of the environment variable
// KX_SERVER_CLOCK_RATE (a whole number from 1 to 1000; anything else counts as 1).
ServerClock& GetServerClock();
// Installs a clock (not owned; it must outlive its use); null restores the default.
void SetServerClock(ServerClock* clock);

}  // namespace kx_server_ns
