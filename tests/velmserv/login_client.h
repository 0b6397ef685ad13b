// A login client of one velmserv as process tests and the soak run it: it enciphers each
// password with the key-exchange parameters of the server's broadcast, as a real client does,
// sends its login request to the server's inbox, and records the answers and the lock-outs the
// server publishes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "messages/crypto/test/dh_test_support.h"
#include "messages/server/account.h"
#include "messages/server/dh_param.h"
#include "messages/server/login_req.h"
#include "stream/carriers.h"
#include "stream/trn_code_values.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/wait_until.h"

namespace kx_velmserv_test {

inline constexpr const char* kPeerSubject = "KXQEL.VS.VS.0";
inline constexpr const char* kAgentSubject = "_LOCAL.KXQEL.VelmSrvr2ZRAgent";
inline constexpr int32_t kAccept = 300, kReject = 301, kLockOut = 18544;

// The subscriber decodes the key-exchange broadcasts and the login replies: their payload
// classes register from their units.
[[gnu::used]] static const std::type_info* const kLoginPayloadClasses[] = {
    &typeid(kx_core_ns::DHParam), &typeid(kx_connectivity_ns::LoginData),
    &typeid(kx_core_ns::SAR_Account)};

// The server's key-exchange parameters as one of its broadcasts carried them.
struct KeyParameters {
  uint32_t server = 0;
  std::string parameters, publicKey;
};

// A login answer or lock-out publication as the client saw it.
struct LoginAnswer {
  std::string subject;
  int32_t code = 0;
  std::string trader;
  std::string passwords;  // every password field, as far as it is not zero
  uint32_t client = 0;
  int32_t days = 0;
  size_t blocks = 0;  // enciphered blocks carried
};

// A client of one server: its inbox from the status broadcasts, its parameters from the
// key-exchange broadcasts, login requests enciphered with them, the answers on the reply
// subject and the lock-outs published on the peer and agent subjects.
class LoginClient {
 public:
  // `name` tells apart the reply subjects of several clients of one process.
  explicit LoginClient(uint32_t server, const std::string& name = "")
      : m_server(server),
        m_replySubject("KXQEL.TEST.LOGIN.REPLY." + std::to_string(::getpid()) + name) {
    session.subscriber.onMessage = [this](const kx_stream_ns::QELmSubject& subject,
                                          kx_stream_ns::Streamable* object) {
      Record(subject, object);
    };
  }
  bool Open() {
    return session.Open(
        {"KXQEL.SrvSts.0", kAdminSubject, kPeerSubject, kAgentSubject, m_replySubject});
  }
  size_t ParameterSets() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_parameters.size();
  }
  // Waits for a status broadcast of the server's process `pid` (any, when 0) naming its inbox,
  // and for its key-exchange parameters: more than `parameterSets` sets seen. A client that has
  // none of the process's parameters asks its inbox for them, as a client does at its start: the
  // one broadcast of a start reaches no client whose session was away then (its daemon replaced),
  // and the request is asked again while no answer comes (a request can be lost the same way).
  bool WaitForServer(size_t parameterSets, pid_t pid = 0) {
    kx_stream_ns::QELmSubject inbox;
    const bool found = kx_test::WaitUntil([&] {
      for (const Seen& status : session.subscriber.On("KXQEL.SrvSts.0", 18005)) {
        if (!status.replySubject.IsSet() || status.packets.empty()) continue;
        const auto& packet = status.packets[0];
        if (packet.srvAddr.s_addr != m_server ||
            (pid != 0 && packet.pid != static_cast<uint32_t>(pid)))
          continue;
        inbox = status.replySubject;
      }
      return inbox.IsSet();
    });
    if (!found) return false;
    // Assigning an empty subject would keep the previous one.
    m_inbox = inbox;
    const auto until = std::chrono::steady_clock::now() + kx_test::kWaitDeadline;
    while (ParameterSets() <= parameterSets) {
      if (std::chrono::steady_clock::now() >= until) return false;
      AskForParameters();
      (void)kx_test::WaitUntil([&] { return ParameterSets() > parameterSets; },
                               std::chrono::seconds(5));
    }
    return true;
  }
  // Asks the server's inbox for its key-exchange parameters, answered on this client's reply
  // subject; a send refused while the session reconnects is as a request lost.
  void AskForParameters() {
    kx_core_ns::Header request;
    request.trnCode = kx_stream_ns::KX_DH_REQUEST;
    request.exchange = 0;
    try {
      session.Session().CreateSender(m_inbox).SendWithReply(
          kx_stream_ns::QELmSubject(session.Session().GetService(), m_replySubject), request);
    } catch (...) {
    }
  }
  // A login request with the password enciphered under the server's latest parameters, and
  // `extraBlock` as a further enciphered block when it is not empty.
  void Login(const char* member, const char* group, const char* trader, const char* password,
             const char* client, const std::string& extraBlock = "") {
    KeyParameters parameters;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      parameters = m_parameters.back();
    }
    kx_connectivity_ns::LoginData login;
    std::strcpy(login.memberId, member);
    std::strcpy(login.groupId, group);
    std::strcpy(login.traderId, trader);
    login.loginType = kx_core_ns::KX_LOGIN_APP;
    login.cltAddress = InAddr(Address(client));
    login.m_encryptedData.push_back(Encipher(parameters, password));
    if (!extraBlock.empty()) login.m_encryptedData.push_back(extraBlock);
    kx_core_ns::Request request;
    request.header.trnCode = 10250;
    request.header.exchange = 0;
    request.SetPayload(&login, false);
    kx_stream_ns::QELmSender sender = session.Session().CreateSender(m_inbox);
    sender.SendWithReply(kx_stream_ns::QELmSubject(session.Session().GetService(), m_replySubject),
                         request);
  }
  // The next answer on the reply subject, waited for (code 0 when none came). `ended`, when
  // given, tells that the server has ended: what it answered before comes within seconds then,
  // and nothing after.
  LoginAnswer NextReply(const std::function<bool()>& ended = {}) {
    const size_t wanted = ++m_repliesTaken;
    const auto arrived = [&] { return Replies() >= wanted; };
    bool came = kx_test::WaitUntil([&] { return arrived() || (ended && ended()); });
    if (came && !arrived()) came = kx_test::WaitUntil(arrived, std::chrono::seconds(5));
    if (!came) return {};
    return On(m_replySubject)[wanted - 1];
  }
  // Asks the server, as an administration client at `admin` does, to unlock MEM1/GRP/`trader`
  // at the client address `client`; the server echoes the request to `replySubject`.
  // Sent to the server's inbox, or to `to` when one is given.
  void Unlock(const char* trader, const char* client, uint32_t admin,
              const std::string& replySubject, const std::string& to = "") {
    kx_core_ns::SAR_Account accounts(1);
    kx_core_ns::Account& account = accounts.GetArray()[0];
    account.iExchange = 0;
    std::strcpy(account.szMemberId, "MEM1");
    std::strcpy(account.szGroupId, "GRP");
    std::strcpy(account.szTraderId, trader);
    account.iIPAddr = static_cast<int32_t>(Address(client));
    kx_core_ns::Reply request;
    request.header.trnCode = kx_stream_ns::KX_ACCOUNT_UNLOCK;
    request.header.exchange = 0;
    request.header.nElements = 1;
    request.header.requestId = static_cast<int32_t>(admin);
    request.SetPayload(&accounts, false);
    kx_stream_ns::QELmSender sender =
        to.empty() ? session.Session().CreateSender(m_inbox) : session.Session().CreateSender(to);
    sender.SendWithReply(kx_stream_ns::QELmSubject(session.Session().GetService(), replySubject),
                         request);
  }
  // From now on each password is enciphered once per set of the server's parameters and its block
  // sent again, where a real client makes a fresh key pair per login: a flood of logins costs the
  // client no key agreement each.
  void ReuseEncipheredPasswords() { m_reuseBlocks = true; }
  // Logs in and returns the answer's code.
  int32_t Code(const char* trader, const char* password, const char* client,
               const std::function<bool()>& ended = {}) {
    Login("MEM1", "GRP", trader, password, client);
    return NextReply(ended).code;
  }
  std::vector<LoginAnswer> On(const std::string& subject) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<LoginAnswer> out;
    for (const LoginAnswer& answer : m_answers)
      if (answer.subject == subject) out.push_back(answer);
    return out;
  }
  size_t LockOuts() { return On(kPeerSubject).size() + On(kAgentSubject).size(); }
  // The answers to this client's logins so far.
  size_t Replies() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_replies;
  }
  // The logins still unanswered went with a server that ended: the next answer is the next
  // login's.
  void ForgetUnanswered() { m_repliesTaken = Replies(); }
  const std::string& ReplySubject() const { return m_replySubject; }
  // The server's inbox, known once WaitForServer succeeded.
  const kx_stream_ns::QELmSubject& Inbox() const { return m_inbox; }

  ScriptedSession session;

 private:
  void Record(const kx_stream_ns::QELmSubject& subject, kx_stream_ns::Streamable* object) {
    auto* message = dynamic_cast<kx_core_ns::BlindCarrierMessage*>(object);
    if (message == nullptr) return;
    std::lock_guard<std::mutex> lock(m_lock);
    if (auto* keys = dynamic_cast<kx_core_ns::DHParam*>(message->PayloadOrNull())) {
      if (message->header.trnCode != 18551 || keys->iIPAddr != m_server) return;
      const auto* p = reinterpret_cast<const char*>(keys->szPGParams);
      const auto* k = reinterpret_cast<const char*>(keys->szPubKey);
      m_parameters.push_back(
          {keys->iIPAddr, std::string(p, keys->iPGParamsLen), std::string(k, keys->iPubKeyLen)});
      return;
    }
    auto* login = dynamic_cast<kx_core_ns::LoginReq*>(message->PayloadOrNull());
    if (login == nullptr) return;
    LoginAnswer answer;
    answer.subject = subject.ToString();
    answer.code = message->header.trnCode;
    answer.trader = std::string(login->memberId) + login->groupId + login->traderId;
    answer.passwords =
        std::string(login->passwd, strnlen(login->passwd, sizeof login->passwd)) +
        std::string(login->chgPasswd, strnlen(login->chgPasswd, sizeof login->chgPasswd)) +
        login->sUserPasswd.c_str();
    answer.client = login->cltAddress.s_addr;
    answer.days = static_cast<int32_t>(login->timeStamp);
    answer.blocks = login->m_encryptedData.size();
    if (answer.subject == m_replySubject) ++m_replies;
    m_answers.push_back(answer);
  }

  std::string Encipher(const KeyParameters& parameters, const char* password) {
    if (!m_reuseBlocks) {
      return kx_dh_test::DHClient(parameters.parameters, parameters.publicKey).Encrypt(password);
    }
    if (m_blocksFor != parameters.publicKey) {
      m_blocks.clear();
      m_blocksFor = parameters.publicKey;
    }
    auto [block, added] = m_blocks.try_emplace(password);
    if (added) {
      block->second =
          kx_dh_test::DHClient(parameters.parameters, parameters.publicKey).Encrypt(password);
    }
    return block->second;
  }

  uint32_t m_server;
  // Replies to a subject reach every host: each client process has a subject of its own.
  const std::string m_replySubject;
  std::mutex m_lock;
  std::vector<KeyParameters> m_parameters;
  std::vector<LoginAnswer> m_answers;
  kx_stream_ns::QELmSubject m_inbox;
  size_t m_repliesTaken = 0;
  // The answers on the reply subject so far, counted as they come: waits poll it without copying
  // every answer.
  size_t m_replies = 0;
  bool m_reuseBlocks = false;
  std::string m_blocksFor;                      // the server's public value of m_blocks
  std::map<std::string, std::string> m_blocks;  // password to its enciphered block
};

}  // namespace kx_velmserv_test
