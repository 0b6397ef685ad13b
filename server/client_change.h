// The administration clients' limit changes: a START, one trader's records and its END, each
// deletion, and the validation that answers for all of a client's changes since its last one;
// with the hooks by which the server's start, the daemon's loss and return and dropped messages
// reach them. One state, ClientChange, on the receive-loop thread only.
//
// Invariant: a validation answers success only when every trader its client changed since its
// last validation is stored whole, and validates and announces that client's traders only;
// whatever the server cannot tie to one client fails every client it could belong to, once each.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "risk/trd_limit_header.h"
#include "server/dispatch_row.h"

namespace kx_server_ns {

// A client as the answers know it: its address (the requestId of its START; the connectionId of
// its validation and deletion, as clients set it) and the reply subject its messages name, which
// tells two clients of one host apart when each names an inbox of its own.
struct ClientId {
  uint32_t address = 0;
  std::string reply;
  auto operator<=>(const ClientId&) const = default;
};

// What each client's validation answers.
class ChangeAnswers {
 public:
  // Clients remembered; past this, the one heard from longest ago gives way (see Touch).
  static constexpr size_t kMaxClients = 256;
  // Server-clock seconds after dropped messages within which a client heard from may have lost
  // some of its own (its change's time-out).
  static constexpr int64_t kLossSeconds = 30;
  // Characters of a user name kept to tell two users of one client id apart.
  static constexpr size_t kUserChars = 64;

  // The client sent a START (taken or not) under `user`, or had a deletion stored: a validation
  // of its id answers for it alone. A START of another user under the same id is another client
  // that nothing else tells apart: from then on each failure of that id answers two validations,
  // and every validation of that id within kLossSeconds of it, as either client may validate
  // more than once before the other does.
  // Where nothing at all tells two apart, a failure among several STARTs since the id's last
  // validation answers the validation after it too, unless a START comes first: two clients
  // taking turns are both told, one client's next change is not.
  void Started(const ClientId& client, const std::string& user);
  // A deletion of the client was stored: it is remembered, but its id stays one that sent no
  // START, since the same client may have sent its changes under another id or reply subject.
  void Deleted(const ClientId& client);
  // A change of the client was not stored: its next validation answers LC_ERROR.
  void Failed(const ClientId& client);
  // The server could not tell the client from another one of its id: one validation more of
  // that id answers LC_ERROR, so that each of the two is told.
  void Shared(const ClientId& client);
  // The server heard nothing for a while (its start, the daemon's return): whatever any client
  // sent meanwhile is unknown, so each client's first validation after it answers LC_ERROR.
  void Unheard();
  // Messages for the server were dropped, whose they were is unknown: as Unheard, and every
  // client heard from within kLossSeconds answers LC_ERROR once more.
  void Dropped();
  // The answer to a validation of `client`: `result`, or LC_ERROR when something of that client
  // (or, for an id that sent no START, of any client since its last validation) was left unstored.
  int32_t Answer(const ClientId& client, int32_t result);

  void Clear() { *this = ChangeAnswers(); }

 private:
  struct Client {
    uint32_t owed = 0;       // validations still to answer LC_ERROR
    bool lost = false;       // some of its messages may have been dropped or unheard
    bool tied = false;       // it sent a START
    bool twoUsers = false;   // STARTs of two users came under its id
    uint32_t starts = 0;     // STARTs since its last validation (at most 2)
    bool echo = false;       // its next validation answers LC_ERROR unless a START comes first
    std::string user;        // the user of its latest START
    uint64_t failed = 0;     // event of its latest failure (0: none)
    uint64_t validated = 0;  // event of its last validation (0: none)
    uint64_t touched = 0;    // event of the last thing heard from it

    // Server-clock seconds of its latest failure.
    int64_t failedAt = std::numeric_limits<int64_t>::min() / 2;
  };
  Client& Touch(const ClientId& client);
  bool NearLoss() const;

  std::map<ClientId, Client> m_clients;
  uint64_t m_events = 0;     // orders what is heard: the age of a client's record
  uint64_t m_forgotten = 0;  // event of the latest failure that gave way at the bound (0: none)
  uint64_t m_unheard = 0;    // event of the latest start, reconnection or drop (0: none)
  int64_t m_droppedAt = std::numeric_limits<int64_t>::min() / 2;  // server-clock seconds
};

// The change in progress and the answers. The change runs while the server's
// trdLimitVmrTimeout does; limitTransferPartner (shared with the peer fetch) is its client.
struct ClientChange {
  // The trader whose list the client is sending.
  std::string currentTraderKey;
  // The client (from its START) and the name it gave, the trader its BEGIN named (none before
  // the BEGIN), and whether one of its records was refused.
  ClientId client;
  std::string user;
  std::optional<std::string> trader;
  bool refused = false;
  ChangeAnswers answers;
  // Traders a client's change stored that no validation of that client has validated yet, with
  // that client: another client's validation leaves them modified for it. One entry per trader, so
  // bounded by the trader table; an entry goes at its client's validation, at the trader's
  // deletion, or once the trader is gone from the table.
  std::map<std::string, ClientId> unvalidated;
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
// The server starts, or its daemon connection is back: what clients sent while it was not
// listening is lost.
void ClientChangeUnheard();

}  // namespace kx_server_ns
