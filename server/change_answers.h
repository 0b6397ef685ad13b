// What each administration client's validation answers: success only when every trader of that
// client's change since its last validation was stored. Clients are known by address (the
// requestId of their START; the connectionId of their validation, as clients set it), so two
// clients of one host are one client here. Receive-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>

namespace kx_server_ns {

class ChangeAnswers {
 public:
  // Clients remembered; past this, the one heard from longest ago gives way (see Touch).
  static constexpr size_t kMaxClients = 256;
  // Server-clock seconds after dropped messages within which a client heard from may have lost
  // some of its own (its change's time-out).
  static constexpr int64_t kLossSeconds = 30;

  // The client sent a START (taken or not): a validation with its address is tied to it.
  void Started(uint32_t client);
  // A change of the client was not stored: its next validation answers LC_ERROR.
  void Failed(uint32_t client);
  // The server could not tell the client from another one of its address: one validation more
  // of that address answers LC_ERROR, so that each of the two is told.
  void Shared(uint32_t client);
  // Messages for the server were dropped, whose they were is unknown: every client answers
  // LC_ERROR at its first validation after it (one not remembered too), and every client heard
  // from within kLossSeconds once more.
  void Dropped();
  // The answer to a validation carrying `connectionId`: `result`, or LC_ERROR when something of
  // that client (or, tied to no client, of anyone) was left unstored since its last validation.
  int32_t Answer(uint32_t connectionId, int32_t result);

  void Clear() { *this = ChangeAnswers(); }

 private:
  struct Client {
    uint32_t owed = 0;       // validations still to answer LC_ERROR
    bool lost = false;       // some of its messages may have been dropped
    uint64_t validated = 0;  // event of its last validation (0: none)
    uint64_t touched = 0;    // event of the last thing heard from it
  };
  Client& Touch(uint32_t client);
  bool NearLoss() const;

  std::map<uint32_t, Client> m_clients;
  uint64_t m_events = 0;     // orders what is heard: the age of a client's record
  uint64_t m_forgotten = 0;  // event of the latest failure that gave way at the bound (0: none)
  uint64_t m_dropped = 0;    // event of the latest drop (0: none)
  int64_t m_droppedAt = std::numeric_limits<int64_t>::min() / 2;  // server-clock seconds
};

}  // namespace kx_server_ns
