// The login request queue and the login threads.
#include "logins/login_request_queue.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/sys_thread.h"
#include "logins/delayed_refusals.h"
#include "logins/login_decision.h"
#include "logins/login_session.h"
#include "messages/server/login_req.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_log::GetDefaultLogger;

struct LoginRequestSlot {
  int32_t inUse = 0;
  Request request;
  std::string replyInbox;
};

struct LoginRequestQueue {
  kx_coreutils_ns::KXCriticalSection lock;
  std::array<LoginRequestSlot, kLoginRequestSlots> slots;
};

// Never destroyed, so login threads still running at exit can free their slots.
LoginRequestQueue& Queue() {
  static auto* queue = new LoginRequestQueue();
  return *queue;
}

bool g_slotsInitialised = false;  // tested and set on the receive-loop thread only

// A sender can fill the slots at any rate: the overflow line passes in a burst, then once per
// interval with the count of those left out.
constexpr uint32_t kOverflowLimitSeconds = 15;
kxm::sys::LogLimiter g_overflowLimiter;

// The login threads started and not yet ended: counted before a thread is created, uncounted as
// its routine's last step. Never destroyed, so that a thread left running at exit can end.
struct RunningLogins {
  std::mutex lock;
  std::condition_variable ended;
  unsigned count = 0;
};

RunningLogins& Running() {
  static auto* running = new RunningLogins();
  return *running;
}

void LoginThreadEnded() {
  RunningLogins& running = Running();
  std::lock_guard<std::mutex> guard(running.lock);
  if (--running.count == 0) running.ended.notify_all();
}

void WipeRequest(Request& request) {
  if (auto* login = request.PayloadAs<LoginReq>()) login->WipePasswords();
}

}  // namespace

int ELHandleLoginRequest(kx_stream_ns::QELmSession session, Request* request,
                         const char* replyInbox) {
  if (!session.IsInitialized() || request == nullptr || replyInbox == nullptr ||
      replyInbox[0] == '\0') {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000939,
                           "ELHandleLoginRequest: invalid parameters");
    return 1;
  }
  const unsigned slot =
      AddRequest(*request, kx_stream_ns::QELmSubject(session.GetService(), replyInbox));
  if (slot == 0) return 1;
  {
    std::lock_guard<std::mutex> guard(Running().lock);
    ++Running().count;
  }
  kx_coreutils_ns::SysThread thread;
  if (kx_coreutils_ns::SysThreadCreate(&thread, &_LoginThread,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(slot)),
                                       "_LoginThread", true, "kx_exchlogin", 303) != 0) {
    LoginThreadEnded();
    ReleaseRequest(slot);
    return 1;
  }
  GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000940, "Login Thread created [%d]",
                         static_cast<int>(thread.m_threadId));
  return 1;
}

unsigned AddRequest(const Request& request, kx_stream_ns::QELmSubject replySubject) {
  if (!g_slotsInitialised) {
    InitRequestSlots();
    g_slotsInitialised = true;
  }
  LoginRequestQueue& queue = Queue();
  {
    CriticalSectionLock lock(queue.lock);
    for (unsigned slot = 1; slot < kLoginRequestSlots; ++slot) {
      LoginRequestSlot& entry = queue.slots[slot];
      if (entry.inUse != 0) continue;
      entry.inUse = 1;
      entry.request = request;
      entry.replyInbox = replySubject.ToString();
      return slot;
    }
  }
  kxm::sys::KXM_Log_Msg::SetLimitInterval(kOverflowLimitSeconds);
  if (kxm::sys::KXM_Log_Msg::LogLimitedTo(g_overflowLimiter, kxm::sys::LogTarget::Default,
                                          kx_log::kSeverityError, 10001177, "AddRequest::overflow"))
    GetDefaultLogger().Log(kx_log::kSeverityError, 10001177, "AddRequest::overflow");
  return 0;
}

int GetRequest(unsigned slot, Request& request, std::string& replyInbox) {
  if (slot >= kLoginRequestSlots) return 0;
  CriticalSectionLock lock(Queue().lock);
  request = Queue().slots[slot].request;
  replyInbox = Queue().slots[slot].replyInbox;
  return 1;
}

int ReleaseRequest(unsigned slot) {
  if (slot >= kLoginRequestSlots) return 1;
  CriticalSectionLock lock(Queue().lock);
  LoginRequestSlot& entry = Queue().slots[slot];
  WipeRequest(entry.request);
  entry.request = Request();
  entry.replyInbox.clear();
  entry.inUse = 0;
  return 1;
}

void InitRequestSlots() {
  CriticalSectionLock lock(Queue().lock);
  for (LoginRequestSlot& entry : Queue().slots) entry.inUse = 0;
}

unsigned RequestsInProgress() {
  CriticalSectionLock lock(Queue().lock);
  unsigned taken = 0;
  for (const LoginRequestSlot& entry : Queue().slots) taken += entry.inUse != 0 ? 1 : 0;
  return taken;
}

bool WaitForLoginThreads(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  RunningLogins& running = Running();
  {
    std::unique_lock<std::mutex> guard(running.lock);
    if (!running.ended.wait_until(guard, deadline, [&] { return running.count == 0; }))
      return false;
  }
  // The refusals the threads left to the timer are answered now.
  return WaitForDelayedRefusals(deadline);
}

namespace {

void DecideParkedLogin(unsigned slot) {
  Request request;
  std::string inbox;
  if (GetRequest(slot, request, inbox) == 0) return;
  try {
    std::shared_ptr<kx_stream_ns::QELmSession> session = GetLoginSession();
    kx_stream_ns::QELmSubject reply(session->GetService(), inbox);
    _HandleLoginRequest(session.get(), &request, &reply);
  } catch (const std::exception& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000965, "_LoginThread: %s", e.what());
  } catch (const kx_stream_ns::KXMException& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000966, "_LoginThread: %s",
                           e.GetMessage().c_str());
  }
  WipeRequest(request);
  ReleaseRequest(slot);
}

}  // namespace

uint32_t _LoginThread(void* argument) {
  DecideParkedLogin(static_cast<unsigned>(reinterpret_cast<uintptr_t>(argument)));
  // Everything the decision held (the login session among it) is let go by now.
  LoginThreadEnded();
  return 0;
}

}  // namespace kx_core_ns
