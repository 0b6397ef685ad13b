// What peer resynchronisation and the product-table callbacks call in modules that are not in
// this tree yet: the product-table protocol (loads from a peer, broadcasts to the peers, tick
// tables) and the risk-file receive by data stream. The bodies here stand in for them and record
// each call; the modules' own code replaces the bodies and keeps the calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/header.h"
#include "stream/streamable.h"

namespace kx_server_ns {
struct PeerRecord;
}

namespace kx_server_ns::peer_module_calls {

// Send mode of a product-table load: the table comes by file transfer.
inline constexpr int32_t PT_FTP_TABLE = 3;

// Starts loading the exchange's product table from the peer; non-zero when a request started.
// Stand-in: records "PTLoadProdTable(<exchange>,<mode>)" and reports a started request.
int PTLoadProdTable(int32_t exchange, const kx_stream_ns::QELmSubject& peer, int32_t completion,
                    int32_t mode);
// Publishes through the product-table module; a subject ending in '.' gets the exchange number.
// Stand-in: records "PTBroadcast(<trnCode>,<subject>)".
void PTBroadcast(kx_stream_ns::Streamable& message, kx_stream_ns::QELmSession& session,
                 const std::string& subject);
// Publishes the exchange's tick tables. Stand-in: records "PTHandleTickTableRequest(<exchange>)".
int PTHandleTickTableRequest(const kx_core_ns::Header& header, kx_stream_ns::QELmSession& session,
                             const std::string& subject);
// Starts receiving the peer's risk files over a data stream from its risk source (riskInbox at
// riskInboxCounter). Stand-in: records "ReceiveRiskFiles::Request(<dotted address> <inbox>)" and
// reports a started receive. With `compareOnly` the files are compared with this server's, not
// taken (recorded as "ReceiveRiskFiles::Compare(...)").
bool ReceiveRiskFilesRequest(const PeerRecord& peer, bool compareOnly = false);

// Recording for tests: while on, each call above appends its text.
void RecordPeerModuleCalls(bool on);
std::vector<std::string> RecordedPeerModuleCalls();

}  // namespace kx_server_ns::peer_module_calls
