#include "server/peer_module_calls.h"

#include <mutex>

#include "server/handler_support.h"
#include "server/peer_table.h"
#include "stream/carriers.h"

namespace kx_server_ns::peer_module_calls {

namespace {

std::mutex g_lock;
bool g_recording = false;
std::vector<std::string>& Calls() {
  static std::vector<std::string>* calls = new std::vector<std::string>;
  return *calls;
}

void Record(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_recording) Calls().push_back(text);
}

int32_t TrnCodeOf(kx_stream_ns::Streamable& message) {
  if (auto* carrier = dynamic_cast<kx_core_ns::BlindCarrierMessage*>(&message))
    return carrier->header.trnCode;
  if (auto* header = dynamic_cast<kx_core_ns::Header*>(&message)) return header->trnCode;
  return 0;
}

}  // namespace

int PTLoadProdTable(int32_t exchange, const kx_stream_ns::QELmSubject& /*peer*/,
                    int32_t /*completion*/, int32_t mode) {
  Record("PTLoadProdTable(" + std::to_string(exchange) + "," + std::to_string(mode) + ")");
  return 1;
}

void PTBroadcast(kx_stream_ns::Streamable& message, kx_stream_ns::QELmSession& /*session*/,
                 const std::string& subject) {
  Record("PTBroadcast(" + std::to_string(TrnCodeOf(message)) + "," + subject + ")");
}

int PTHandleTickTableRequest(const kx_core_ns::Header& header,
                             kx_stream_ns::QELmSession& /*session*/,
                             const std::string& /*subject*/) {
  Record("PTHandleTickTableRequest(" + std::to_string(header.exchange) + ")");
  return 1;
}

bool ReceiveRiskFilesRequest(const PeerRecord& peer) {
  Record("ReceiveRiskFiles::Request(" + DottedAddress(peer.address) + ")");
  return true;
}

void RecordPeerModuleCalls(bool on) {
  std::lock_guard<std::mutex> lock(g_lock);
  Calls().clear();
  g_recording = on;
}

std::vector<std::string> RecordedPeerModuleCalls() {
  std::lock_guard<std::mutex> lock(g_lock);
  return Calls();
}

}  // namespace kx_server_ns::peer_module_calls
