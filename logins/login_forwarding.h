// Forwarding of logins to a remote risk server: the request leaves on the local subject
// "_LOCAL.KXQEL.Client2Velmora" with its exchange mapped to the remote id, and the login thread
// waits at most 30000 ms (server clock) for the verdict that ForwardedLoginListener takes from
// "_LOCAL.KXQEL.Velmora2Client". At most one login per forward key is forwarded at a time.
#pragma once

#include <cstdint>
#include <string>

#include "messages/server/login_req.h"
#include "messaging/api/qelm_callback.h"
#include "stream/carriers.h"

namespace kx_core_ns {

inline constexpr const char* kForwardSubject = "_LOCAL.KXQEL.Client2Velmora";
inline constexpr const char* kForwardReplySubject = "_LOCAL.KXQEL.Velmora2Client";
inline constexpr uint32_t kForwardWaitMs = 30000;

// "exchange.member.group.trader.address.loginType", the address as the unsigned value of its
// network-order word.
std::string ForwardKey(int32_t exchange, const LoginReq& login);

// Sends the request (its LoginReq holding the plain password) and waits for the verdict;
// stores KX_LOGIN_ACCEPT or KX_LOGIN_REJECT in `result` and returns it. The request's header is
// as before when it returns.
int32_t _ForwardLoginRequest(int32_t& result, kx_stream_ns::QELmSession* session, Request* request);

// The number of forwards waiting for their verdict (tests).
size_t ForwardedLoginsWaiting();

class ForwardedLoginListener : public kx_stream_ns::SelfDeletingQELmCallback {
 public:
  // Subscribes on `session` to "_LOCAL.KXQEL.Velmora2Client"; throws the messaging library's
  // exception when it cannot.
  explicit ForwardedLoginListener(kx_stream_ns::QELmSession& session);

  void onData(kx_stream_ns::QELmSession& session, const kx_stream_ns::QELmSubject& subject,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox& handle) override;
  // Takes the verdict of a forwarded login: a Request or Reply carrying its LoginReq whose code
  // is KX_LOGIN_ACCEPT or KX_LOGIN_REJECT; anything else is ignored.
  static void OnData(kx_stream_ns::Streamable* object);
};

}  // namespace kx_core_ns
