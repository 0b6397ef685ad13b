// Reads arbitrary bytes as a message reaching the server's inbox; a login request goes through
// the login service as a login thread takes it, without messaging: parked in the request table
// and copied out, decided (every login forwarded, the verdict taken from the input), and its
// result counted against the account, four times over so that accounts lock out. No password
// field or enciphered block may stay in what would be answered or published; the table holds
// only accounts the file can hold, and its file reads back to the same lock-outs.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>

#include "fuzz/logins_fuzz_environment.h"
#include "fuzz/stream_fuzz_harness.h"
#include "logins/login_decision.h"
#include "logins/login_request_queue.h"
#include "messages/server/login_req.h"
#include "stream/carriers.h"
#include "stream/trn_code_values.h"

namespace {

using kx_core_ns::LoginReq;
using kx_core_ns::Request;

// The login requests decode: their payload class registers from its unit.
[[gnu::used]] const std::type_info* const kLoginClasses[] = {
    &typeid(kx_connectivity_ns::LoginData)};

bool Zero(const void* bytes, size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i)
    if (p[i] != 0) return false;
  return true;
}

void Decide(const Request& parked, const LoginReq& original) {
  Request request(parked);
  auto* login = request.PayloadAs<LoginReq>();
  if (login == nullptr) std::abort();
  bool forwarded = false;
  const kx_core_ns::LoginDecision decision =
      kx_core_ns::DecideLogin(request, *login, [&](Request& sent) {
        // The forward carries the plain password, and only for the call.
        const auto* payload = sent.PayloadAs<LoginReq>();
        if (payload != login || std::strncmp(payload->passwd, original.passwd, 31) != 0)
          std::abort();
        forwarded = true;
        return (request.header.connectionId & 1) != 0 ? kx_stream_ns::KX_LOGIN_ACCEPT
                                                      : kx_stream_ns::KX_LOGIN_REJECT;
      });
  if (!Zero(login->passwd, sizeof login->passwd) ||
      !Zero(login->chgPasswd, sizeof login->chgPasswd) || !login->sUserPasswd.empty() ||
      !login->m_encryptedData.empty())
    std::abort();
  const int32_t code = decision.code;
  if (code != kx_stream_ns::KX_LOGIN_ACCEPT && code != kx_stream_ns::KX_LOGIN_REJECT &&
      code != kx_stream_ns::KX_ACCOUNT_LOCKOUT)
    std::abort();
  if (code == kx_stream_ns::KX_ACCOUNT_LOCKOUT && forwarded) std::abort();
  if (decision.counts && code != kx_stream_ns::KX_ACCOUNT_LOCKOUT)
    kx_core_ns::CountLoginResult(request.header.exchange, *login, code);
}

void HandleLogin(kx_stream_ns::Streamable& object) {
  auto* request = dynamic_cast<Request*>(&object);
  const auto* login = request != nullptr ? request->PayloadAs<LoginReq>() : nullptr;
  if (login == nullptr) return;
  const unsigned slot =
      kx_core_ns::AddRequest(*request, kx_stream_ns::QELmSubject(10400, "KXFUZZ.REPLY"));
  if (slot == 0) std::abort();
  Request parked;
  std::string inbox;
  if (kx_core_ns::GetRequest(slot, parked, inbox) != 1 || inbox != "KXFUZZ.REPLY") std::abort();
  kx_core_ns::ReleaseRequest(slot);
  const auto* copy = parked.PayloadAs<LoginReq>();
  if (copy == nullptr || std::memcmp(copy->passwd, login->passwd, sizeof login->passwd) != 0 ||
      copy->m_encryptedData != login->m_encryptedData)
    std::abort();
  for (int i = 0; i < 4; ++i) Decide(parked, *login);
  kx_logins_fuzz::CheckFileRoundTrip();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx_logins_fuzz::Environment();
  if (size > 0xFFFFFFFFu) return 0;
  kx_stream_fuzz::Decode(
      [&](auto read) {
        NTLSStorage::FastStreamBuffer view(data, static_cast<uint32_t>(size));
        kx_stream_ns::ObjectStream s(view, false);
        read(s);
      },
      [](kx_stream_ns::Streamable& object) { HandleLogin(object); });
  kx_logins_fuzz::ClearLockedAccounts();
  return 0;
}

#ifdef KX_LOGIN_REQUEST_FUZZ_SEEDS
// Writes the seed corpus into the directory given as the argument.
#include <fstream>

namespace {

void Seed(const std::string& dir, const char* name, kx_stream_ns::Streamable& message) {
  const kx_stream_fuzz::Bytes bytes = kx_stream_fuzz::Encode(message);
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Request Login(const char* member, const char* group, const char* trader, int32_t headerType,
              int32_t payloadType, int32_t verdictBit) {
  kx_connectivity_ns::LoginData login;
  std::memcpy(login.memberId, member, std::min(std::strlen(member), sizeof login.memberId));
  std::memcpy(login.groupId, group, std::min(std::strlen(group), sizeof login.groupId));
  std::memcpy(login.traderId, trader, std::min(std::strlen(trader), sizeof login.traderId));
  std::strcpy(login.passwd, "secret");
  std::strcpy(login.chgPasswd, "newsecret");
  login.sUserPasswd = "secret2";
  login.m_encryptedData.push_back(std::string("\x01\x02\x03\x04 enciphered", 15));
  login.loginType = payloadType;
  login.cltAddress.s_addr = 0x0100000A;  // 10.0.0.1
  login.srvAddress.s_addr = 0x0909090A;  // 10.9.9.9, a trusted server
  Request request;
  request.header.trnCode = kx_stream_ns::KX_LOGIN_REQUEST;
  request.header.exchange = 5;
  request.header.nElements = headerType;
  request.header.connectionId = verdictBit;
  request.SetPayload(&login, true);
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  Request rejected = Login("MEM1", "GRP", "TRD1", 0, kx_core_ns::KX_LOGIN_APP, 0);
  Seed(dir, "rejected_four_times_locks_out", rejected);
  Request accepted = Login("MEM1", "GRP", "TRD1", 0, kx_core_ns::KX_LOGIN_APP, 1);
  Seed(dir, "accepted_with_expiry_days", accepted);
  Request server =
      Login("MEM2", "GRP", "TRD2", kx_core_ns::KX_LOGIN_SRV, kx_core_ns::KX_LOGIN_SRV, 0);
  Seed(dir, "server_login_of_a_trusted_server", server);
  Request preauth =
      Login("MEM2", "GRP", "TRD2", kx_core_ns::KX_LOGIN_AUTH, kx_core_ns::KX_LOGIN_AUTH, 0);
  Seed(dir, "pre_authenticated", preauth);
  Request admin = Login("KXADM", "XXX", "MGR1", 0, kx_core_ns::KX_LOGIN_APP, 0);
  Seed(dir, "administrative_trader", admin);
  Request unusable = Login("ME;1", "G\n", "T 1", 0, kx_core_ns::KX_LOGIN_APP, 0);
  Seed(dir, "unusable_identity", unusable);
  Request full = Login("MEMBER12345", "GRP", "TRADER12345", 0, kx_core_ns::KX_LOGIN_API, 0);
  std::memset(full.PayloadAs<LoginReq>()->memberId, 'M', 12);  // no terminator in the field
  Seed(dir, "unterminated_fields", full);
  return 0;
}
#endif
