// The decision of one exchange-trader login, on its login thread: lock-out test,
// pre-authenticated logins, the Check-Logins mode (account check on this machine or forwarding
// to a remote server), password-expiry days, and the failure count that locks an account out on
// its third rejection and publishes the lock-out to the peers.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/carriers.h"

namespace kx_core_ns {

class LoginReq;

inline constexpr const char* kCheckLoginsSetting =
    "Cofrax.Core.Velm.VelmServer.Security.Check-Logins";
// Addresses of the servers whose server (1002) and pre-authenticated (1003) logins are honoured,
// separated by blanks, commas or semicolons; empty (the default) honours none.
inline constexpr const char* kTrustedServersSetting =
    "Cofrax.Core.Velm.VelmServer.Security.Trusted-Servers";
inline constexpr const char* kLockOutPeerSubject = "KXQEL.VS.VS.";
inline constexpr const char* kLockOutAgentSubject = "_LOCAL.KXQEL.VelmSrvr2ZRAgent";
inline constexpr int32_t kNoExpiryDays = -1;
inline constexpr int kExpiryWarningDays = 10;

class CheckLoginsMode {
 public:
  enum Value : int { kUseLoginType = 0, kAlways = 1, kNever = 2 };
  Value m_value = kAlways;
  // Sets the mode of a known word (case-sensitive) and returns true; false for anything else.
  bool Parse(const char* word);
};

// The setting read now; "always" when it is missing or holds an unknown word (logged).
CheckLoginsMode GetCheckLoginsMode();
// Members "KXADM", "KXNET", "KXRISK", group "XXX", traders beginning "MGR" or "VIEW".
bool IsAdministrativeTrader(const char* member, const char* group, const char* trader);
// True when the account is in the table with a count of 3 or more.
bool IsAccountLockedOut(int32_t exchange, const char* member, const char* group, const char* trader,
                        in_addr address);
// True when `address` (network byte order) is in the trusted-servers setting.
bool IsTrustedServer(uint32_t address);

// What the decision of one login gives: the reply code (300, 301, or 18544 for a locked-out
// account, when nothing else was done), whether the result counts against the account, and when
// the answer is due: a refusal of the account check goes out once the delay the check asked for
// has passed (the clock's epoch: at once).
struct LoginDecision {
  int32_t code = 301;  // KX_LOGIN_REJECT
  bool counts = false;
  std::chrono::steady_clock::time_point answerAt{};
};
// The decision without its messaging: takes the password out of the request's LoginReq (the
// password fields wiped, the enciphered blocks dropped), decides, logs, and stores the expiry
// days in the payload's timeStamp. `forward` forwards a login in mode "never", the plain
// password back in the payload for the call, and returns the remote verdict.
LoginDecision DecideLogin(Request& request, LoginReq& login,
                          const std::function<int32_t(Request&)>& forward);
// Counts a result against its account (300 resets a count, 301 adds one, others change
// nothing) under LoginServiceLock; true when the account is now locked out.
bool CountLoginResult(int32_t exchange, const LoginReq& login, int32_t code);

// Decides the login and replies on `replySubject`; 1 when decided, 0 for invalid arguments or a
// locked-out account.
int _HandleLoginRequest(kx_stream_ns::QELmSession* session, Request* request,
                        kx_stream_ns::QELmSubject* replySubject);
// Counts the reply's result against its account; 1 when it published a lock-out.
int _UpdateAccount(Reply* reply, kx_stream_ns::QELmSession* session);

}  // namespace kx_core_ns
