/*
 * Scales time by one rate in two directions: readings advance faster while real waits shrink, so
 * intervals and timers stay in step.
 */
#include "server/server_clock.h"

#include <chrono>
#include <cstdlib>

namespace kx_server_ns {

namespace {

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint32_t RateFromEnvironment() {
  const char* text = std::getenv("KX_SERVER_CLOCK_RATE");
  if (text == nullptr) return 1;
  char* end = nullptr;
  const long rate = std::strtol(text, &end, 10);
  // "10x" stops at the x and yields 1, not 10.
  return (end != text && *end == '\0' && rate >= 1 && rate <= 1000) ? static_cast<uint32_t>(rate)
                                                                    : 1;
}

std::atomic<ServerClock*> g_installed{nullptr};

}  // namespace

// Zero becomes 1 because RealMs divides by the rate.
SystemServerClock::SystemServerClock(uint32_t rate)
    : m_rate(rate == 0 ? 1 : rate), m_startMs(SystemNowMs()) {}

int64_t SystemServerClock::NowMs() {
  const int64_t now = SystemNowMs();
  // At rate 10, 500 ms after the start reads as start + 5000.
  return m_rate == 1 ? now : m_startMs + (now - m_startMs) * m_rate;
}

uint32_t SystemServerClock::RealMs(uint32_t ms) {
  if (ms == 0) return 0;
  const uint32_t real = ms / m_rate;
  return real == 0 ? 1 : real;
}

ServerClock& GetServerClock() {
  if (ServerClock* clock = g_installed.load(std::memory_order_acquire)) return *clock;
  // The environment is read once, on the first call that finds no installed clock.
  static SystemServerClock system(RateFromEnvironment());
  return system;
}

// Release pairs with the acquire load, so a reader sees the clock fully built.
void SetServerClock(ServerClock* clock) { g_installed.store(clock, std::memory_order_release); }

}  // namespace kx_server_ns
