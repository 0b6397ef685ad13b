// Forwarding of logins to a remote risk server.
#include "logins/login_forwarding.h"

#include <exception>
#include <map>
#include <memory>

#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/sys_thread_condition.h"
#include "logins/kx_relay_config.h"
#include "logins/login_environment.h"
#include "logins/login_session.h"
#include "risk/trader_key.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_deprecated_core_ns::FieldText;

// One login waiting for its verdict, shared by the table and the waiting thread. The result starts
// as a rejection, so a wait that ends without a verdict refuses the login; once the entry is in
// the table, the result is touched only under the table's lock.
struct ForwardedLoginEntry {
  kx_coreutils_ns::SYSThreadCondition condition;
  int32_t result = kx_stream_ns::KX_LOGIN_REJECT;
};

struct ForwardedLoginTable {
  kx_coreutils_ns::KXCriticalSection lock;
  std::map<std::string, std::shared_ptr<ForwardedLoginEntry>> waiting;
};

// Built on first use and never destroyed, so a login thread or listener still running at exit can
// use it.
ForwardedLoginTable& Table() {
  static auto* table = new ForwardedLoginTable();
  return *table;
}

}  // namespace

std::string ForwardKey(int32_t exchange, const LoginReq& login) {
  return std::to_string(exchange) + "." + std::string(FieldText(login.memberId)) + "." +
         std::string(FieldText(login.groupId)) + "." + std::string(FieldText(login.traderId)) +
         "." + std::to_string(login.cltAddress.s_addr) + "." + std::to_string(login.loginType);
}

int32_t _ForwardLoginRequest(int32_t& result, kx_stream_ns::QELmSession* session,
                             Request* request) {
  result = kx_stream_ns::KX_LOGIN_REJECT;
  auto* login = request != nullptr ? request->PayloadAs<LoginReq>() : nullptr;
  if (session == nullptr || login == nullptr) return result;
  // Taken before the exchange is mapped below, so the key carries the local id.
  const std::string key = ForwardKey(request->header.exchange, *login);
  auto entry = std::make_shared<ForwardedLoginEntry>();
  {
    CriticalSectionLock lock(Table().lock);
    // A second login with the same key is rejected at once, without being sent; the first one's
    // entry stays untouched.
    if (Table().waiting.count(key) != 0) return result;
    entry->condition = kx_coreutils_ns::SYSThreadCondition(false);
    // Registered before the send, because a verdict that finds no entry is dropped.
    Table().waiting.emplace(key, entry);
  }
  const int32_t trnCode = request->header.trnCode;
  const int32_t exchange = request->header.exchange;
  request->header.trnCode = kx_stream_ns::KX_LOGIN_REQUEST;
  request->header.exchange = MapExchangeToRemote(exchange);
  {
    // Held for the send only, so other logins can publish while this one waits.
    CriticalSectionLock lock(LoginSessionLock());
    try {
      kx_stream_ns::QELmSender sender = session->CreateSender(kForwardSubject);
      sender.Send(*request);
    } catch (const std::exception& e) {
      kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000977, "_ForwardLoginRequest: %s",
                                     e.what());
    } catch (const kx_stream_ns::KXMException& e) {
      kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10000978, "_ForwardLoginRequest: %s",
                                     e.GetMessage().c_str());
    }
  }
  entry->condition.TimedWait(GetLoginEnvironment().RealMs(kForwardWaitMs));
  {
    CriticalSectionLock lock(Table().lock);
    // The entry decides, not the outcome of the wait: a verdict stored just after the time ran out
    // but before this lock is taken still counts. Once the entry is erased, later verdicts are
    // ignored.
    result = entry->result;
    Table().waiting.erase(key);
  }
  request->header.trnCode = trnCode;
  request->header.exchange = exchange;
  return result;
}

size_t ForwardedLoginsWaiting() {
  CriticalSectionLock lock(Table().lock);
  return Table().waiting.size();
}

ForwardedLoginListener::ForwardedLoginListener(kx_stream_ns::QELmSession& session) {
  CreateListener(session, kForwardReplySubject, session.GetService(), true);
}

void ForwardedLoginListener::onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject&,
                                    kx_stream_ns::QELmSender*, kx_stream_ns::Streamable* object,
                                    const kx_stream_ns::QELmInbox&) {
  OnData(object);
}

void ForwardedLoginListener::OnData(kx_stream_ns::Streamable* object) {
  const Header* header = nullptr;
  const LoginReq* login = nullptr;
  // A null object fails both casts and leaves the pointers null, which the check below catches.
  if (auto* request = dynamic_cast<Request*>(object)) {
    header = &request->header;
    login = request->PayloadAs<LoginReq>();
  } else if (auto* reply = dynamic_cast<Reply*>(object)) {
    header = &reply->header;
    login = reply->PayloadAs<LoginReq>();
  }
  if (header == nullptr || login == nullptr) return;
  if (header->trnCode != kx_stream_ns::KX_LOGIN_ACCEPT &&
      header->trnCode != kx_stream_ns::KX_LOGIN_REJECT) {
    return;
  }
  // The reply carries the remote exchange id; mapping it back must yield the id the login was
  // registered under, or its thread waits out its time and rejects.
  const std::string key = ForwardKey(MapExchangeToLocal(header->exchange), *login);
  CriticalSectionLock lock(Table().lock);
  const auto found = Table().waiting.find(key);
  if (found == Table().waiting.end()) return;
  // Stored before the signal and under the lock, so the woken thread reads the verdict once this
  // lock is released.
  found->second->result = header->trnCode;
  found->second->condition.Signal();
}

}  // namespace kx_core_ns
