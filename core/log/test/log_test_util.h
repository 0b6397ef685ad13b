// Helpers of the logging tests: a stream that keeps what it is given, and a settable clock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log_stream.h"

namespace kx_log_test {

// Keeps every buffer it is asked to write; onWrite runs after each one (on the writer).
class CaptureStream : public kx_log::LogStreamImplBaseWithMutexType<0> {
 public:
  explicit CaptureStream(int lineFormat = kx_log::kLineFormatDefault)
      : LogStreamImplBaseWithMutexType<0>(lineFormat) {}

  void WriteBuffer() override {
    std::function<void(std::size_t)> hook;
    std::size_t n;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_writes.emplace_back(m_text.Data(), m_text.Length());
      n = m_writes.size();
      hook = m_onWrite;
    }
    ResetText();
    if (hook) hook(n);
  }
  void Flush() override {}

  std::vector<std::string> Writes() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_writes;
  }
  std::string Output() const {
    std::string all;
    for (const std::string& w : Writes()) all += w;
    return all;
  }
  // Lines without their CR LF.
  std::vector<std::string> Lines() const { return SplitLines(Output()); }
  void SetOnWrite(std::function<void(std::size_t)> hook) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_onWrite = std::move(hook);
  }

  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) {
        lines.push_back(text.substr(pos));
        break;
      }
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 2;
    }
    return lines;
  }

 private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_writes;
  std::function<void(std::size_t)> m_onWrite;
};

// The message text of a format 3 line (after the fifth " | ").
inline std::string TextOf(const std::string& line) {
  std::size_t pos = 0;
  for (int i = 0; i < 4 && pos != std::string::npos; ++i) {
    pos = line.find(" | ", pos);
    if (pos != std::string::npos) pos += 3;
  }
  return pos == std::string::npos ? std::string() : line.substr(pos);
}

// A clock the test sets; installed for the life of the object.
class FixedClock {
 public:
  FixedClock(kx_log::KXDate date, kx_log::KXTime time) {
    Set(date, time);
    kx_log::SetLogClock(&Now);
  }
  ~FixedClock() { kx_log::SetLogClock(nullptr); }
  static void Set(kx_log::KXDate date, kx_log::KXTime time) {
    std::lock_guard<std::mutex> guard(Lock());
    Date() = date;
    Time() = time;
  }

 private:
  static void Now(kx_log::KXTime* time, kx_log::KXDate* date) {
    std::lock_guard<std::mutex> guard(Lock());
    *time = Time();
    *date = Date();
  }
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static kx_log::KXDate& Date() {
    static kx_log::KXDate d{};
    return d;
  }
  static kx_log::KXTime& Time() {
    static kx_log::KXTime t{};
    return t;
  }
};

}  // namespace kx_log_test
