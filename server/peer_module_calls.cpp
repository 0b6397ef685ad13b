/*
 * Passes the peer code's calls on to the product-table service and the risk-file receiver, or,
 * while a test records, notes their text and reports success without making them. Each call builds
 * its text and asks Record first; the flag and the list behind it are shared under g_lock.
 */
#include "server/peer_module_calls.h"

#include <mutex>

#include "products/pt_service.h"
#include "server/handler_support.h"
#include "server/peer_table.h"
#include "server/risk_file_transfer.h"
#include "stream/carriers.h"

namespace kx_server_ns::peer_module_calls {

namespace {

// Guards both g_recording and the list. Record releases it before the real call is made, so no
// module runs under it.
std::mutex g_lock;
bool g_recording = false;
// Callers hold g_lock. The list is never freed, so it stays usable while the process exits.
std::vector<std::string>& Calls() {
  static std::vector<std::string>* calls = new std::vector<std::string>;
  return *calls;
}

// True while tests record: the call is then only recorded, never made.
bool Record(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_recording) Calls().push_back(text);
  return g_recording;
}

// Serves the recorded text only; a message that is neither a carrier nor a header is noted with
// code 0.
int32_t TrnCodeOf(kx_stream_ns::Streamable& message) {
  if (auto* carrier = dynamic_cast<kx_core_ns::BlindCarrierMessage*>(&message))
    return carrier->header.trnCode;
  if (auto* header = dynamic_cast<kx_core_ns::Header*>(&message)) return header->trnCode;
  return 0;
}

}  // namespace

int PTLoadProdTable(int32_t exchange, const kx_stream_ns::QELmSubject& peer, int32_t completion,
                    int32_t mode) {
  // Exchange 5 with PT_FTP_TABLE is noted as "PTLoadProdTable(5,3)"; the 1 makes HandlePeerStatus
  // go on as after a started request.
  if (Record("PTLoadProdTable(" + std::to_string(exchange) + "," + std::to_string(mode) + ")"))
    return 1;
  (void)completion;  // peers' tables are taken without a per-message callback
  return kx_core_ns::PTLoadProdTable(exchange, peer.ToString(), nullptr, mode) != 0 ? 1 : 0;
}

void PTBroadcast(kx_stream_ns::Streamable& message, kx_stream_ns::QELmSession& session,
                 const std::string& subject) {
  if (Record("PTBroadcast(" + std::to_string(TrnCodeOf(message)) + "," + subject + ")")) return;
  kx_core_ns::PTBroadcast(&message, &session, subject);
}

int PTHandleTickTableRequest(const kx_core_ns::Header& header, kx_stream_ns::QELmSession& session,
                             const std::string& subject) {
  if (Record("PTHandleTickTableRequest(" + std::to_string(header.exchange) + ")")) return 1;
  return kx_core_ns::PTHandleTickTableRequest(
      header, &session, kx_stream_ns::QELmSubject(session.GetService(), subject));
}

bool ReceiveRiskFilesRequest(const PeerRecord& peer, bool compareOnly) {
  // The chosen risk source, which may differ from peer.inbox, the sender of the latest status.
  // riskInboxCounter belongs to this inbox, so the two go together.
  const std::string inbox = peer.riskInbox.ToString();
  if (Record(std::string("ReceiveRiskFiles::") + (compareOnly ? "Compare(" : "Request(") +
             DottedAddress(peer.address) + " " + inbox + ")"))
    return true;
  // The receiver deletes itself after its stream's last event, or at once when it cannot start.
  return (new ReceiveRiskFiles)
      ->Request(RiskFilePeer{peer.address, inbox, peer.riskInboxCounter, compareOnly});
}

// Switching off clears the list too, so a test must read the calls before it stops recording.
void RecordPeerModuleCalls(bool on) {
  std::lock_guard<std::mutex> lock(g_lock);
  Calls().clear();
  g_recording = on;
}

// Returns a copy taken under the lock and leaves the list as it is.
std::vector<std::string> RecordedPeerModuleCalls() {
  std::lock_guard<std::mutex> lock(g_lock);
  return Calls();
}

}  // namespace kx_server_ns::peer_module_calls
