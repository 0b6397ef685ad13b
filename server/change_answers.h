// What each administration client's validation answers: success only when every trader of that
// client's change since its last validation was stored. Clients are known by address (the
// requestId of their START; the connectionId of their validation, as clients set it), so two
// clients of one host are one client here. Receive-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace kx_server_ns {

class ChangeAnswers {
 public:
  // Clients remembered; past this, the one touched longest ago gives way (see Touch).
  static constexpr size_t kMaxClients = 256;

  // The client sent a START (taken or not): a validation with its address is tied to it.
  void Started(uint32_t client);
  // A change of the client was not stored: its next validation answers LC_ERROR.
  void Failed(uint32_t client);
  // The server could not tell the client from another one of its address: one validation more
  // of that address answers LC_ERROR, so that each of the two is told.
  void Shared(uint32_t client);
  // Something was lost that no client can be named for (dropped messages): every remembered
  // client that has not validated since, and every validation tied to no client, answers LC_ERROR.
  void Unattributed();
  // The answer to a validation carrying `connectionId`: `result`, or LC_ERROR when something of
  // that client (or, tied to no client, of anyone) was left unstored since its last validation.
  int32_t Answer(uint32_t connectionId, int32_t result);

  // Validations of the client that will answer LC_ERROR for a failure named for it (tests).
  uint32_t Owed(uint32_t client) const;
  void Clear() { *this = ChangeAnswers(); }

 private:
  struct Client {
    uint32_t owed = 0;       // validations still to answer LC_ERROR
    uint64_t validated = 0;  // event of its last validation (0: none)
    uint64_t touched = 0;    // event of its last START, failure or validation
  };
  Client& Touch(uint32_t client);

  std::map<uint32_t, Client> m_clients;
  uint64_t m_events = 0;        // orders every event above: the age of a client's record
  uint64_t m_unattributed = 0;  // event of the latest loss not tied to a client (0: none)
};

}  // namespace kx_server_ns
