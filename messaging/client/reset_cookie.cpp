// The reset cookie: the held pool and the leak check when the last holder lets go.
#include "messaging/client/reset_cookie.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/process_token_table.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "messaging/transport/sys/kxm_settings.h"
#include "messaging/transport/sys/kxm_system.h"

namespace kxm::client {

namespace {

// Holds a reference to a pool from the moment a cookie is made until its destructor, which gives
// up the cookie's own extra holds and then reads the reference count to tell a released pool from
// a leaking one. In between, a cookie can travel as a plain 32-bit token: Register parks a shared
// pointer in a process-wide table and Take hands it back. A parked token counts as a holder, so
// the leak check cannot run until the token is taken.
struct CookieSlot {
  std::shared_ptr<cResetCookie> cookie;
};

// The table is allocated once and never deleted, so tokens can still be resolved while static
// objects are being destroyed at exit.
kx_smq_ns::ProcessTokenTable<CookieSlot>& CookieTokens() {
  static auto* table = new kx_smq_ns::ProcessTokenTable<CookieSlot>();
  return *table;
}

bool EnvIsTrue(const char* name) { return kxm::sys::EqualsNoCase(kxm::sys::EnvText(name), "TRUE"); }

}  // namespace

std::shared_ptr<cResetCookie> cResetCookie::Make() {
  kxm::ipc::cPoolManager* manager = kxm::ipc::cPoolManager::Peek();
  return std::make_shared<cResetCookie>(manager ? manager->GetPool() : nullptr);
}

cResetCookie::cResetCookie(std::shared_ptr<kxm::ipc::cKXMPool> pool) : m_view(std::move(pool)) {
  if (m_view) m_pool = m_view->Pool();
  if (m_pool) m_name = m_pool->Name();
}

cResetCookie::~cResetCookie() {
  // The pool view's allocators hold the pool too: they go first, so that only references held
  // elsewhere count as leaks.
  m_view.reset();
  if (!m_pool) return;
  const bool tracing = kx_smq_ns::PoolLeakTracing();
  if (tracing) {
    // Takes the cookie's own reference out of the trace, so that the report below lists only what
    // others hold.
    if (kx_coreutils_ns::LeakTracer* tracer = m_pool->Tracer(true)) tracer->Unregister(&m_pool);
  }
  if (EnvIsTrue("KXM_SKIP_SMQ_LEAK_TRACE")) {
    m_pool.Reset();
    return;
  }
  // With the view gone, a count of 1 is m_pool itself; a count of 3 would mean two references are
  // still held elsewhere.
  if (m_pool->RefCount() == 1) {
    kxm::sys::WriteLog(kxm::sys::LogTarget::Main, 2, 10118518, "SMQ Pool %s successfully released",
                       m_name.c_str());
    m_pool.Reset();
    return;
  }
  if (tracing) {
    std::ostringstream report;
    // The report has to be built before m_pool is reset, because the tracer is reached through the
    // pool.
    if (kx_coreutils_ns::LeakTracer* tracer = m_pool->Tracer(true)) tracer->Report(report);
    WriteLeakTraceFile(m_name, report.str());
    kxm::sys::WriteLog(kxm::sys::LogTarget::Main, 0, 10118516,
                       "SMQ resource leaks detected with pool %s.", m_name.c_str());
  } else {
    kxm::sys::WriteLog(
        kxm::sys::LogTarget::Main, 0, 10118517,
        "SMQ resource leaks detected with pool %s. Try rerunning with KXM_SMQ_LEAK_TRACE set "
        "to true.",
        m_name.c_str());
  }
  m_pool.Reset();
}

std::string WriteLeakTraceFile(const std::string& poolName, const std::string& report) {
  const std::string directory = kxm::sys::GetKXMLogPath();
  if (report.empty() || directory.empty()) return {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string name = directory;
  if (name.back() != '/') name.push_back('/');
  // The time parts are not padded: process 4321 at 09:05:07 gives
  // kxm_smq_leak_trace_4321_9_5_7.txt. A second report of the same process within that second
  // replaces the first.
  name.append("kxm_smq_leak_trace_")
      .append(std::to_string(getpid()))
      .append("_")
      .append(std::to_string(local.tm_hour))
      .append("_")
      .append(std::to_string(local.tm_min))
      .append("_")
      .append(std::to_string(local.tm_sec))
      .append(".txt");
  // Written beside its final name and renamed over it, so a reader never sees half a report.
  const std::string temporary = name + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return {};
    kxm::sys::WriteLog(kxm::sys::LogTarget::Main, 2, 10118519,
                       "Dumped SMQ resource leaks trace to file %s", name.c_str());
    out << "SMQ Pool Name:" << poolName << "\n\n" << report;
    out.flush();
    if (!out) {
      out.close();
      std::remove(temporary.c_str());
      return {};
    }
  }
  if (std::rename(temporary.c_str(), name.c_str()) != 0) {
    std::remove(temporary.c_str());
    return {};
  }
  return name;
}

uint32_t cResetCookie::Register(std::shared_ptr<cResetCookie> cookie) {
  return CookieTokens().Add(std::make_unique<CookieSlot>(CookieSlot{std::move(cookie)}));
}

std::shared_ptr<cResetCookie> cResetCookie::Take(uint32_t token) {
  const CookieSlot* slot = CookieTokens().Resolve(token);
  if (!slot) return nullptr;
  // Copied before Remove, which gives up the slot holding it. If Remove returns false, the copy is
  // dropped and the caller gets null.
  std::shared_ptr<cResetCookie> cookie = slot->cookie;
  return CookieTokens().Remove(token) ? cookie : nullptr;
}

}  // namespace kxm::client
