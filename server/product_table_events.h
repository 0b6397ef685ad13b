// The server's callbacks into the product-table module: a local price server's update
// transaction is merged and passed on to the peers, and every applied change (from here or from
// a peer) advances or takes over the table's counter, rewrites the table file and tells the
// local trading servers that their exchange's table was updated. Receive-loop thread only.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/api/qelm_subject.h"
#include "stream/streamable.h"

namespace kx_server_ns {

inline constexpr const char* kPeerProductSubject = "KXQEL.VS.VS.";
// Listener kind of a change made through the product-table module's inbox, on this server.
inline constexpr int32_t PT_MESSAGE_INBOX = 2;

struct ProductTableEvent {
  kx_stream_ns::Streamable* message = nullptr;
  int32_t listenerKind = 0;
};

// Per-message callback of a price server's update transaction; 0 only for a table load offered
// while the exchange already has a table, else 1.
int AcceptProductTableUpdate(kx_stream_ns::Streamable* message,
                             const kx_stream_ns::QELmSubject& replySubject);
// The module's product-change callback.
int OnProductTableEvent(int32_t trnCode, int32_t unused, int32_t exchange,
                        const ProductTableEvent& event);
// Tells the local servers that the exchange's table was updated; 0 for an exchange not served.
int ReplyToLocalServer(int32_t exchange);
// 1 once a product table from the price server was accepted for the exchange.
int PriceServerTableReceived(int32_t exchange);
// The field-mask names of the log, in bit order ("TICK_TABLE,ALIAS,...").
std::string FieldMaskNames(int32_t mask);
// Back to the state of process start (tests).
void ResetProductTableEvents();

}  // namespace kx_server_ns
