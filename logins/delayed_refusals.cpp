// Refused logins answered after their delay.
#include "logins/delayed_refusals.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "logins/login_session.h"
#include "messages/server/login_req.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

using RefusalClock = std::chrono::steady_clock;

struct DelayedRefusal {
  kx_stream_ns::QELmSession session;  // a copy keeps the session's receiver for the send
  kx_stream_ns::QELmSubject replySubject;
  Reply reply;  // owns a copy of the login, its passwords already wiped
};

// The timer thread runs while answers wait and ends once none is left; the next refusal starts
// another. Never destroyed, so that a timer thread still running at exit can end.
struct DelayedRefusals {
  std::mutex lock;
  std::condition_variable changed;
  std::multimap<RefusalClock::time_point, std::unique_ptr<DelayedRefusal>> waiting;
  size_t sending = 0;
  bool timerRunning = false;
  bool hurry = false;  // the stop: every waiting answer goes out now
};

DelayedRefusals& Refusals() {
  static auto* refusals = new DelayedRefusals();
  return *refusals;
}

void SendRefusal(DelayedRefusal& refusal) {
  try {
    kx_coreutils_ns::CriticalSectionLock lock(LoginSessionLock());
    refusal.session.CreateSender(refusal.replySubject).Send(refusal.reply);
  } catch (const std::exception& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000973, "_HandleLoginRequest: %s",
                                   e.what());
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000974, "_HandleLoginRequest: %s",
                                   e.GetMessage().c_str());
  }
}

void RunTimer() {
  DelayedRefusals& refusals = Refusals();
  std::unique_lock<std::mutex> lock(refusals.lock);
  while (!refusals.waiting.empty()) {
    const auto first = refusals.waiting.begin();
    if (!refusals.hurry && first->first > RefusalClock::now()) {
      refusals.changed.wait_until(lock, first->first);
      continue;
    }
    std::unique_ptr<DelayedRefusal> due = std::move(first->second);
    refusals.waiting.erase(first);
    ++refusals.sending;
    lock.unlock();
    SendRefusal(*due);
    due.reset();
    lock.lock();
    --refusals.sending;
  }
  refusals.timerRunning = false;
  refusals.changed.notify_all();
}

}  // namespace

bool AnswerLater(RefusalClock::time_point due, const kx_stream_ns::QELmSession& session,
                 const kx_stream_ns::QELmSubject& replySubject, const Reply& reply) {
  auto refusal = std::make_unique<DelayedRefusal>(DelayedRefusal{session, replySubject, reply});
  DelayedRefusals& refusals = Refusals();
  std::lock_guard<std::mutex> lock(refusals.lock);
  if (refusals.waiting.size() + refusals.sending >= kDelayedRefusalsBound) return false;
  if (!refusals.timerRunning) {
    try {
      std::thread(&RunTimer).detach();
    } catch (const std::exception&) {
      return false;
    }
    refusals.timerRunning = true;
  }
  refusals.waiting.emplace(due, std::move(refusal));
  refusals.changed.notify_all();
  return true;
}

bool WaitForDelayedRefusals(RefusalClock::time_point deadline) {
  DelayedRefusals& refusals = Refusals();
  std::unique_lock<std::mutex> lock(refusals.lock);
  refusals.hurry = true;
  refusals.changed.notify_all();
  const bool answered = refusals.changed.wait_until(
      lock, deadline, [&] { return refusals.waiting.empty() && refusals.sending == 0; });
  refusals.hurry = false;
  return answered;
}

}  // namespace kx_core_ns
