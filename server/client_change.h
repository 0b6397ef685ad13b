// The administration clients' limit changes: a START, one trader's records and its END, each
// deletion, and the validation that answers for all of a client's changes since its last one;
// with the hooks by which the server's start, the daemon's loss and return and dropped messages
// reach them. One state, ClientChange, on the receive-loop thread only.
//
// Invariant: a validation answers success only when every trader its client changed since its
// last validation is stored whole; whatever the server cannot tie to one client fails every
// client it could belong to, once each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "risk/trd_limit_header.h"
#include "server/dispatch_row.h"

namespace kx_server_ns {

// What each client's validation answers. Clients are known by address (the requestId of their
// START; the connectionId of their validation and deletion, as clients set it).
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

// The change in progress and the answers. The change runs while the server's
// trdLimitVmrTimeout does; limitTransferPartner (shared with the peer fetch) is its client.
struct ClientChange {
  // The reply subject of the partner's START.
  std::string partnerReply;
  // The trader whose list the client is sending.
  std::string currentTraderKey;
  // The client (from its START) and the name it gave, the trader its BEGIN named (none before
  // the BEGIN), and whether one of its records was refused.
  uint32_t client = 0;
  std::string user;
  std::optional<std::string> trader;
  bool refused = false;
  ChangeAnswers answers;
};

ClientChange& GetClientChange();
// Back to the state of process start (tests).
void ResetClientChange();

// The dispatch rows' handlers.
void ChangeStart(const DispatchContext& c);
void ChangeTraderBegin(const DispatchContext& c);
void ChangeTraderEnd(const DispatchContext& c);
void ExchangeTradersBegin(const DispatchContext& c);
void ProductLimitsBegin(const DispatchContext& c);
void ExchangeTradersList(const DispatchContext& c);
void ProductLimitsList(const DispatchContext& c);
void DeleteTrader(const DispatchContext& c);
// The result goes on the administration subject (with the client's connection id) or to the
// reply subject.
void ChangeValidation(const DispatchContext& c, bool administration);

// The end of an administration client's change, however it ends (its trader's END, a validation,
// a new START, its time-out, the loss of the daemon connection, dropped messages): the change's
// time-out is cancelled, every trader it changed but did not store is put back as stored (logged
// and audited with `why`), the local servers, given its records, are given the stored state
// (`header` for the limits sent to them), and unless its trader was stored (`cut` false) the
// client's validation fails. True when a trader was put back.
bool EndClientChange(kx_stream_ns::QELmSession& session, const std::string& why,
                     const kx_deprecated_core_ns::TrdLimitHeader& header = {}, bool cut = true);
// The change's time-out expired (receive-loop thread).
void ClientChangeTimedOut();
// The daemon connection was lost: the change in progress ends undone.
void ClientChangeDaemonLost(kx_stream_ns::QELmSession& session);
// Messages for the server were dropped: the change in progress ends undone, and the answers
// fail for every client they could have come from.
void ClientChangeMessagesDropped(kx_stream_ns::QELmSession& session);

}  // namespace kx_server_ns
