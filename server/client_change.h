// The administration clients' limit changes: a START, one trader's records and its END, each
// deletion, and the validation that answers for all of a client's changes since its last one;
// with the hooks by which the server's start, the daemon's loss and return and dropped messages
// reach them. One state, ClientChange, on the receive-loop thread only.
//
// Invariant: a validation answers success only when every trader its client changed since its
// last validation is stored whole, and validates and announces that client's traders only;
// whatever the server cannot tie to one client fails every client it could belong to, and a
// failure stays until its client has been told and begins a new change.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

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
//
// A client's state is kept for each user its STARTs name under its id (a validation names no
// user, so it answers for every user of its id). A failure, or a time the server heard nothing,
// stays with that user's state, and every validation of the id answers LC_ERROR while it does:
// until a validation has told it and that user begins a new change (a START of that user, or a
// deletion), so that a validation sent again because its answer was lost is answered as the
// first, and a user of a shared id is told whichever of them validates first.
//
// A time the server heard nothing (its start, the daemon's return, dropped messages, a failure
// given way at the bound) leaves every client possibly missing something. A START or deletion
// heard after it begins what the server heard whole, for a client that asks this server for the
// answer to each trader and deletion (its END or deletion names this server, which answers with
// KX_TRDLIMIT_STATUS or the deletion's copy) and waits for that answer before sending its next
// START or deletion: each trader it sent before was then heard. A client that names no server, or
// another one, in any END or deletion since its last validation is not taken at its word.
class ChangeAnswers {
 public:
  // States remembered; past this, the one heard from longest ago gives way (see Touch).
  static constexpr size_t kMaxClients = 256;
  // Characters of a user name kept to tell two users of one client id apart.
  static constexpr size_t kUserChars = 64;

  // The client sent a START under `user` (taken or not).
  void Started(const ClientId& client, const std::string& user);
  // The END of the client's change was taken; `asksHere`: it names this server.
  void Ended(const ClientId& client, const std::string& user, bool asksHere);
  // A deletion of the client was stored; `admin` names the user it claims. The client's id stays
  // one that sent no START, since the same client may have sent its changes under another id or
  // reply subject.
  void Deleted(const ClientId& client, const std::string& admin, bool asksHere);
  // A change of the client was not stored, of `user` or of a user unknown (every user of the
  // id).
  void Failed(const ClientId& client, const std::optional<std::string>& user);
  // The server could not tell the client from another one of its id and user: two validations of
  // the id must tell the failure before a new change ends it, so that each of the two is told.
  void Shared(const ClientId& client, const std::string& user);
  // The server heard nothing for a while (its start, the daemon's return) or dropped messages
  // whose they were is unknown: whatever any client sent meanwhile may be lost.
  void Unheard();
  // The answer to a validation of `client`: `result`, or LC_ERROR while something of that client
  // (or, for an id that sent no START, a failure of another client its own validation has not
  // told since this id's last success) stands.
  int32_t Answer(const ClientId& client, int32_t result);

  void Clear() { *this = ChangeAnswers(); }

 private:
  struct State {
    uint64_t failed = 0;   // event of its standing failure (0: none)
    bool lost = false;     // some of its messages may have gone unheard
    uint32_t toTell = 0;   // validations of its id that must answer LC_ERROR before a new change
                           // ends its marks
    bool toldOwn = false;  // a validation of its id answered LC_ERROR since its failure
    // Ids without START answer for its failure until its own id's validation or, once one of
    // them told it, its new change (they may be its client's validations).
    bool answersAside = false;
    bool toldAside = false;
    bool tied = false;           // it sent a START
    bool heardSince = false;     // a START or deletion of it heard since it was marked lost
    bool asksElsewhere = false;  // an END or deletion of it since its last validation named no
                                 // server or another one
    // An id without START: the event of its last success or new change after it was told of
    // other clients' failures (`toldOfOthers`); failures since then answer it.
    uint64_t since = 0;
    bool toldOfOthers = false;
    uint64_t touched = 0;  // event of the last thing heard from it
  };
  using Key = std::pair<ClientId, std::string>;
  State& Touch(const ClientId& client, const std::string& user);
  // A new mark on the state: it stands until `tellings` validations have told it and a new change
  // begins.
  void Mark(State& state, uint32_t tellings);
  void MarkLost(State& state);
  // The user begins a new change: marks told end. `heard`: this START or deletion was heard, so
  // a loss before it ends for a client that waits for this server's answers.
  void Begin(State& state, bool heard);
  bool Stands(const State& state) const;

  std::map<Key, State> m_states;
  uint64_t m_events = 0;       // orders what is heard: the age of a state
  bool m_everUnheard = false;  // a state made from now on may have missed earlier messages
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
