/*
 * Turns each accepted set-up request into a running send stream over a copy of the current
 * archive. One mutex guards the counter, the counts and the streams, so the getters can be called
 * while requests arrive. Inputs and streams are kept as long as the peer.
 */
#include "tests/velmserv/archive_serving_peer.h"

#include "messages/server/data_stream_messages.h"
#include "messaging/api/qelm_sender.h"

namespace kx_velmserv_test {

void ArchiveServingPeer::onData(kx_stream_ns::QELmSession& session,
                                const kx_stream_ns::QELmSubject&, kx_stream_ns::QELmSender* reply,
                                kx_stream_ns::Streamable* object, const kx_stream_ns::QELmInbox&) {
  auto* request = dynamic_cast<kx_datastream_ns::DataStreamSetupRequest*>(object);
  if (request == nullptr || reply == nullptr || request->GetXferType() != 1) return;
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_requests[m_counter];
  kx_datastream_ns::DataStreamRequestContext context;
  const std::string text = "RiskFiles_" + std::to_string(m_counter) + ".zip on " + m_peerDotted;
  request->MakeRequestContext(context, session, reply->GetSubject(), text.c_str());
  // Held by pointer because the stream is started on a reference to it, which must survive growth
  // of the vector.
  m_inputs.push_back(std::make_unique<std::istringstream>(Archive()));
  m_streams.push_back(std::make_unique<kx_datastream_ns::DataStreamSend>());
  m_streams.back()->Start(*m_inputs.back(), *this, context);
}

int32_t ArchiveServingPeer::Counter() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_counter;
}

int ArchiveServingPeer::Requests(int32_t counter) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_requests[counter];
}

}  // namespace kx_velmserv_test
