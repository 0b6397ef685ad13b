// The decision of one exchange-trader login.
#include "logins/login_decision.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "config/exchange_ids.h"
#include "config/shared_helpers.h"
#include "core/host/account_check.h"
#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "logins/address_text.h"
#include "logins/delayed_refusals.h"
#include "logins/locked_accounts.h"
#include "logins/login_environment.h"
#include "logins/login_forwarding.h"
#include "logins/login_service_lock.h"
#include "logins/login_session.h"
#include "messages/server/login_req.h"
#include "risk/trader_key.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_deprecated_core_ns::FieldText;
using kx_log::GetDefaultLogger;

// A subject ending with "." is used with "0" appended.
std::string SendableSubject(std::string subject) {
  if (!subject.empty() && subject.back() == '.') subject += '0';
  return subject;
}

// A client's enciphered blocks hold its password as well: wiped and dropped, so that no reply
// or publication carries them.
void DropEncipheredBlocks(LoginReq& login) {
  for (std::string& block : login.m_encryptedData) ::explicit_bzero(block.data(), block.size());
  login.m_encryptedData.clear();
}

// The header login type and the payload's, each kept only when the asking server is trusted.
struct LoginTypes {
  int32_t header = 0;
  int32_t payload = 0;
};

bool IsServerType(int32_t type) { return type == KX_LOGIN_SRV || type == KX_LOGIN_AUTH; }

// `shownKey` is the trader key as logged, its control bytes already escaped.
LoginTypes TrustedLoginTypes(const Request& request, const LoginReq& login,
                             const std::string& exchangeName, const std::string& shownKey,
                             const std::string& client) {
  LoginTypes types{request.header.nElements, login.loginType};
  const bool claims = IsServerType(types.header) || IsServerType(types.payload);
  if (!claims || IsTrustedServer(login.srvAddress.s_addr)) return types;
  GetDefaultLogger().Log(
      kx_log::kSeverityWarning, 10000975,
      "Login type %d/%d refused from untrusted server %s. Exch:%s Trader:%s IP:%s", types.header,
      types.payload, AddressText(login.srvAddress.s_addr).c_str(), exchangeName.c_str(),
      shownKey.c_str(), client.c_str());
  if (IsServerType(types.header)) types.header = 0;
  if (IsServerType(types.payload)) types.payload = KX_LOGIN_APP;
  return types;
}

bool UsableSubject(const kx_stream_ns::QELmSubject* subject) {
  if (subject == nullptr || !subject->IsSet()) return false;
  const kxm::message::cSubject* raw = subject->Get();
  return !(raw->GetKind() == kxm::message::cSubject::kInboxAddress && raw->AddressWord() == 0);
}

void Send(kx_stream_ns::QELmSender& sender, Reply& reply) {
  CriticalSectionLock lock(LoginSessionLock());
  sender.Send(reply);
}

// An answer due later goes to the timer, and the login slot serves the next login meanwhile;
// with the timer full, this thread waits until it is due.
void Answer(const LoginDecision& decision, kx_stream_ns::QELmSession& session,
            const kx_stream_ns::QELmSubject& replySubject, kx_stream_ns::QELmSender& sender,
            Reply& reply) {
  if (decision.answerAt > std::chrono::steady_clock::now()) {
    if (AnswerLater(decision.answerAt, session, replySubject, reply)) return;
    std::this_thread::sleep_until(decision.answerAt);
  }
  Send(sender, reply);
}

// The lock-out test of a login. A login whose failure would count is also answered as locked out
// where its failure could not be counted (CheckLoginPlace), so that the protection fails closed
// for that account at a bound; a made-up account meets the same bounds as a real one.
bool LockedOutHere(int32_t exchange, const std::string& member, const std::string& group,
                   const std::string& trader, in_addr address, bool counted) {
  if (!counted) {
    return IsAccountLockedOut(exchange, member.c_str(), group.c_str(), trader.c_str(), address);
  }
  return CheckLoginPlace(exchange, member.c_str(), group.c_str(), trader.c_str(), address.s_addr) ==
         LoginPlace::kLockedOut;
}

// Logins of one account from one client address take turns from the lock-out test to the count,
// so that wrong passwords sent at once meet the lock-out the third of them made: no more than
// three reach the account check. The table holds the places of the logins in flight, at most one
// per login thread. Only logins whose result counts take turns. Forwarded logins (mode "never")
// take no turn: the forwarding itself answers at once a login that repeats one still waiting for
// its verdict.
class LoginPlaceTurn {
 public:
  LoginPlaceTurn(int32_t exchange, const LoginReq& login)
      : m_place(std::to_string(exchange) + ':' + std::to_string(login.cltAddress.s_addr) + ':' +
                LockedAccountTable::AccountName(std::string(FieldText(login.memberId)).c_str(),
                                                std::string(FieldText(login.groupId)).c_str(),
                                                std::string(FieldText(login.traderId)).c_str())) {
    Places& places = GetPlaces();
    std::unique_lock<std::mutex> lock(places.lock);
    places.freed.wait(lock, [&] { return places.inFlight.count(m_place) == 0; });
    places.inFlight.insert(m_place);
  }
  ~LoginPlaceTurn() {
    Places& places = GetPlaces();
    {
      std::lock_guard<std::mutex> lock(places.lock);
      places.inFlight.erase(m_place);
    }
    places.freed.notify_all();
  }
  LoginPlaceTurn(const LoginPlaceTurn&) = delete;
  LoginPlaceTurn& operator=(const LoginPlaceTurn&) = delete;

 private:
  struct Places {
    std::mutex lock;
    std::condition_variable freed;
    std::set<std::string> inFlight;
  };
  // Never destroyed: a login thread may still end while the process exits.
  static Places& GetPlaces() {
    static Places* places = new Places;
    return *places;
  }
  std::string m_place;
};

// Whether a login's result counts against its account: every valid identity, administrative
// traders' included. The account is the joined name, whatever split of it the client sends, so
// leaving out the logins of an administrative-looking split would leave every account that has
// one (a name holding "MGR", "VIEW" or "XXX", or beginning with an administrative member) open
// to guessing without limit.
bool CountsAgainstAccount(const std::string& member, const std::string& group,
                          const std::string& trader) {
  return IsValidAccountIdentity(member.c_str(), group.c_str(), trader.c_str()) &&
         !(member + group + trader).empty();
}

// Mode "never", read without logging a bad value (the decision logs it).
bool ForwardsLogins() {
  std::string word;
  CheckLoginsMode mode;
  return GetLoginEnvironment().GetSetting(kCheckLoginsSetting, word) && mode.Parse(word.c_str()) &&
         mode.m_value == CheckLoginsMode::kNever;
}

}  // namespace

bool CheckLoginsMode::Parse(const char* word) {
  if (word == nullptr) return false;
  static constexpr struct {
    const char* word;
    Value value;
  } kWords[] = {{"use_login_type", kUseLoginType}, {"always", kAlways}, {"never", kNever}};
  for (const auto& known : kWords) {
    if (std::strcmp(word, known.word) == 0) {
      m_value = known.value;
      return true;
    }
  }
  return false;
}

CheckLoginsMode GetCheckLoginsMode() {
  CheckLoginsMode mode;
  std::string word;
  if (!GetLoginEnvironment().GetSetting(kCheckLoginsSetting, word)) return mode;
  if (!mode.Parse(word.c_str())) {
    mode.m_value = CheckLoginsMode::kAlways;
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000935, "bad value for %s: \"%s\"",
                           kCheckLoginsSetting, word.c_str());
  }
  return mode;
}

bool IsAdministrativeTrader(const char* member, const char* group, const char* trader) {
  member = member != nullptr ? member : "";
  group = group != nullptr ? group : "";
  trader = trader != nullptr ? trader : "";
  return std::strcmp(member, "KXADM") == 0 || std::strcmp(member, "KXNET") == 0 ||
         std::strcmp(member, "KXRISK") == 0 || std::strcmp(group, "XXX") == 0 ||
         std::strncmp(trader, "MGR", 3) == 0 || std::strncmp(trader, "VIEW", 4) == 0;
}

bool IsAccountLockedOut(int32_t exchange, const char* member, const char* group, const char* trader,
                        in_addr address) {
  CriticalSectionLock lock(LoginServiceLock());
  LockedAccount* entry = nullptr;
  return FindLockedAccount(exchange, member, group, trader, address.s_addr, false, entry) &&
         entry->count >= kLockOutCount;
}

bool IsTrustedServer(uint32_t address) {
  std::string list;
  if (!GetLoginEnvironment().GetSetting(kTrustedServersSetting, list)) return false;
  for (char& c : list) {
    if (c == ',' || c == ';' || c == '\t') c = ' ';
  }
  size_t at = 0;
  while ((at = list.find_first_not_of(' ', at)) != std::string::npos) {
    const size_t end = list.find(' ', at);
    const std::string entry = list.substr(at, end == std::string::npos ? end : end - at);
    in_addr parsed{};
    if (::inet_pton(AF_INET, entry.c_str(), &parsed) == 1 && parsed.s_addr == address) return true;
    at = end;
  }
  return false;
}

LoginDecision DecideLogin(Request& request, LoginReq& login,
                          const std::function<int32_t(Request&)>& forward) {
  // The password lives only in this buffer, wiped on every way out.
  struct Password {
    char text[32] = {};
    ~Password() { ::explicit_bzero(text, sizeof text); }
  } password;
  const std::string client = AddressText(login.cltAddress.s_addr);
  const int32_t exchange = request.header.exchange;
  const std::string exchangeName = GetExchangeName(exchange);

  // The reply and the lock-out publication carry the request's LoginReq: none of its password
  // fields (the change-password ones included) may go back out.
  std::memcpy(password.text, login.passwd, sizeof password.text - 1);
  login.WipePasswords();
  login.sUserPasswd.clear();
  DropEncipheredBlocks(login);

  const std::string member(FieldText(login.memberId));
  const std::string group(FieldText(login.groupId));
  const std::string trader(FieldText(login.traderId));
  const std::string key = member + group + trader;
  const std::string shownKey = kx_log::EscapeControlBytes(key);

  const LoginTypes types = TrustedLoginTypes(request, login, exchangeName, shownKey, client);
  const bool validIdentity = IsValidAccountIdentity(member.c_str(), group.c_str(), trader.c_str());
  const bool counted = CountsAgainstAccount(member, group, trader);

  LoginDecision decision;
  int32_t& code = decision.code;
  if (validIdentity && types.header == KX_LOGIN_AUTH) {
    code = kx_stream_ns::KX_LOGIN_ACCEPT;
    GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000969,
                           "Login pre-authenticated (accepted). Exch:%s Trader:%s IP:%s [%d]",
                           exchangeName.c_str(), shownKey.c_str(), client.c_str(), types.header);
  } else if (validIdentity &&
             LockedOutHere(exchange, member, group, trader, login.cltAddress, counted)) {
    code = kx_stream_ns::KX_ACCOUNT_LOCKOUT;
    GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000968,
                           "Login rejected. Account is locked out. Exch:%s Trader:%s IP:%s",
                           exchangeName.c_str(), shownKey.c_str(), client.c_str());
    return decision;
  } else if (validIdentity && types.header == KX_LOGIN_SRV) {
    code = kx_stream_ns::KX_LOGIN_ACCEPT;
    GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000969,
                           "Login pre-authenticated (accepted). Exch:%s Trader:%s IP:%s [%d]",
                           exchangeName.c_str(), shownKey.c_str(), client.c_str(), types.header);
  } else if (validIdentity && GetCheckLoginsMode().m_value == CheckLoginsMode::kNever) {
    std::memcpy(login.passwd, password.text, sizeof password.text);
    struct Wipe {
      LoginReq& login;
      ~Wipe() { ::explicit_bzero(login.passwd, sizeof login.passwd); }
    } wipe{login};
    code = forward(request);
    if (code != kx_stream_ns::KX_LOGIN_ACCEPT) {
      GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000971,
                             "Login rejected by remote velmserv. Exch:%s Trader:%s IP:%s [%d]",
                             exchangeName.c_str(), shownKey.c_str(), client.c_str(), code);
    }
  } else {
    // One account check per login; server logins of a trusted server need none in mode
    // "use_login_type". An empty password never reaches the account check.
    // A refusal of the account check is answered after the delay it asks for.
    bool accepted = false;
    if (validIdentity) {
      const bool byType = GetCheckLoginsMode().m_value == CheckLoginsMode::kUseLoginType &&
                          IsServerType(types.payload);
      std::chrono::microseconds refusalDelay(0);
      accepted = byType || (password.text[0] != '\0' &&
                            SysValidateAccount(key.c_str(), password.text, &refusalDelay));
      if (refusalDelay.count() > 0)
        decision.answerAt = std::chrono::steady_clock::now() + refusalDelay;
    }
    code = accepted ? kx_stream_ns::KX_LOGIN_ACCEPT : kx_stream_ns::KX_LOGIN_REJECT;
    char text[512];
    std::snprintf(text, sizeof text, "%s. Exch:%s Trader:%s IP:%s",
                  accepted ? "Login accepted" : "Login rejected", exchangeName.c_str(),
                  shownKey.c_str(), client.c_str());
    GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000970, "%s [%d]", text,
                           request.header.nElements);
  }

  int32_t days = kNoExpiryDays;
  if (validIdentity && !IsServerType(types.header)) {
    const int left = SysGetPasswordDaysLeft(key.c_str());
    if (left >= 0 && left <= kExpiryWarningDays) {
      days = left;
      GetDefaultLogger().Log(
          kx_log::kSeverityInfo, 10000972, "Password for Trader %s%s%s will expire in %d days.",
          kx_log::EscapeControlBytes(member).c_str(), kx_log::EscapeControlBytes(group).c_str(),
          kx_log::EscapeControlBytes(trader).c_str(), days);
    }
  }
  login.timeStamp = static_cast<uint32_t>(days);
  decision.counts = counted;
  return decision;
}

bool CountLoginResult(int32_t exchange, const LoginReq& login, int32_t code) {
  const std::string member(FieldText(login.memberId));
  const std::string group(FieldText(login.groupId));
  const std::string trader(FieldText(login.traderId));
  if (code == kx_stream_ns::KX_LOGIN_ACCEPT) {
    ClearFailedLogins(exchange, member.c_str(), group.c_str(), trader.c_str(),
                      login.cltAddress.s_addr);
  } else if (code == kx_stream_ns::KX_LOGIN_REJECT) {
    // The space of a new count is the account check's word on the account, asked by name alone.
    return CountFailedLogin(
        exchange, member.c_str(), group.c_str(), trader.c_str(), login.cltAddress.s_addr,
        [&] { return IsAccountKnown(member.c_str(), group.c_str(), trader.c_str()); });
  }
  return false;
}

int _HandleLoginRequest(kx_stream_ns::QELmSession* session, Request* request,
                        kx_stream_ns::QELmSubject* replySubject) {
  auto* login = request != nullptr ? request->PayloadAs<LoginReq>() : nullptr;
  if (session == nullptr || !session->IsInitialized() || !UsableSubject(replySubject) ||
      login == nullptr) {
    GetDefaultLogger().Log(kx_log::kSeverityWarning, 10000967,
                           "_HandleLoginRequest: invalid parameters");
    return 0;
  }
  int result = 1;
  try {
    Reply reply(login);
    reply.header = request->header;
    kx_stream_ns::QELmSender sender = session->CreateSender(*replySubject);
    LoginDecision decision;
    {
      std::optional<LoginPlaceTurn> turn;
      if (CountsAgainstAccount(std::string(FieldText(login->memberId)),
                               std::string(FieldText(login->groupId)),
                               std::string(FieldText(login->traderId))) &&
          !ForwardsLogins())
        turn.emplace(request->header.exchange, *login);
      decision = DecideLogin(*request, *login, [&](Request& forwarded) {
        int32_t verdict = kx_stream_ns::KX_LOGIN_REJECT;
        return _ForwardLoginRequest(verdict, session, &forwarded);
      });
      reply.header.trnCode = decision.code;
      // Counted, and a lock-out stored and announced, before the client hears its answer: an
      // unlock sent after the answer then comes after the announcement, which this server also
      // receives, so the announcement cannot lock the account again behind the unlock.
      if (decision.code == kx_stream_ns::KX_ACCOUNT_LOCKOUT) {
        result = 0;
      } else if (decision.counts) {
        Reply announcement(reply);
        _UpdateAccount(&announcement, session);
      }
    }
    Answer(decision, *session, *replySubject, sender, reply);
  } catch (const std::exception& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000973, "_HandleLoginRequest: %s", e.what());
  } catch (const kx_stream_ns::KXMException& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000974, "_HandleLoginRequest: %s",
                           e.GetMessage().c_str());
  }
  login->WipePasswords();
  return result;
}

int _UpdateAccount(Reply* reply, kx_stream_ns::QELmSession* session) {
  try {
    auto* login = reply != nullptr ? reply->PayloadAs<LoginReq>() : nullptr;
    if (login == nullptr || session == nullptr) return 0;
    const int32_t exchange = reply->header.exchange;
    if (!CountLoginResult(exchange, *login, reply->header.trnCode)) return 0;
    // Stored before it is announced: the publication that reaches this server too finds the
    // file written. Peers' pending lock-outs wait for the save thread. A write that fails (a
    // full data folder) goes to the save thread, which tries again until there is room.
    bool written = false;
    {
      CriticalSectionLock lock(LoginServiceLock());
      written = WriteLockedAccountsFile() != 0;
    }
    if (!written) ScheduleLockedAccountsSave();
    reply->header.trnCode = kx_stream_ns::KX_ACCOUNT_LOCKOUT;
    // Every peer receives the lock-out: it names the account, nothing of its password.
    login->WipePasswords();
    DropEncipheredBlocks(*login);
    CriticalSectionLock lock(LoginSessionLock());
    const std::string peer = SendableSubject(std::string(kLockOutPeerSubject) +
                                             kx_coreutils_ns::GetNumberString(exchange));
    kx_stream_ns::QELmSender toPeers = session->CreateSender(peer);
    toPeers.Send(*reply);
    kx_stream_ns::QELmSender toAgent = session->CreateSender(kLockOutAgentSubject);
    toAgent.Send(*reply);
    return 1;
  } catch (const std::exception& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000993, "_UpdateAccount: %s", e.what());
  } catch (const kx_stream_ns::KXMException& e) {
    GetDefaultLogger().Log(kx_log::kSeverityError, 10000994, "_UpdateAccount: %s",
                           e.GetMessage().c_str());
  }
  return 0;
}

}  // namespace kx_core_ns
