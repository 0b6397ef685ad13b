// A scripted peer's side of the risk-file fetch: each risk-file set-up request from a server is
// answered by data stream with the archive the peer holds at the update counter it advertises,
// and the requests are counted by that counter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "messaging/api/qelm_callback.h"
#include "transfer/data_stream_send.h"

namespace kx_velmserv_test {

class ArchiveServingPeer : public kx_stream_ns::NonSelfDeletingQELmCallback,
                           public kx_datastream_ns::IDataStream {
 public:
  // `peerDotted` names the peer in the sender text of each stream.
  explicit ArchiveServingPeer(std::string peerDotted) : m_peerDotted(std::move(peerDotted)) {}

  void onData(kx_stream_ns::QELmSession& session, const kx_stream_ns::QELmSubject&,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox&) override;
  void OnEvent(uint32_t, const char*, const char*) override {}

  int32_t Counter();
  // Set-up requests answered while the peer advertised `counter`.
  int Requests(int32_t counter);

 protected:
  // The archive served at m_counter; called with m_lock held.
  virtual std::string Archive() = 0;

  std::mutex m_lock;
  int32_t m_counter = 0;

 private:
  const std::string m_peerDotted;
  std::map<int32_t, int> m_requests;
  std::vector<std::unique_ptr<std::istringstream>> m_inputs;
  std::vector<std::unique_ptr<kx_datastream_ns::DataStreamSend>> m_streams;
};

}  // namespace kx_velmserv_test
