// A limit session for the transaction tests: records every message sent, with its subject, its
// header fields and its bytes as the outermost object of a stream; can fail a chosen send.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "risk/limit_session.h"
#include "risk/trd_limit_header.h"
#include "stream/carriers.h"
#include "stream/fast_stream_buffer.h"
#include "stream/object_stream.h"
#include "stream/sar_array.h"
#include "stream/stream_exceptions.h"

namespace kx_risk_test {

struct SentMessage {
  std::string subject;
  uint16_t classCode = 0;
  int32_t trnCode = 0, connectionId = 0, requestId = 0, nElements = 0, trnNumber = 0;
  uint32_t ip = 0, clientIp = 0;  // the two addresses of a limit header
  std::string text;               // an all-traders text
  std::string bytes;
};

// The bytes of a message as the outermost object of a stream.
inline std::string Encoded(kx_stream_ns::Streamable& message) {
  NTLSStorage::FastStreamBuffer buf;
  {
    kx_stream_ns::ObjectStream s(buf, true);
    s.InsertObject("object", message);
  }
  return std::string(reinterpret_cast<const char*>(buf.data), buf.length);
}

// The subject, header fields, all-traders text and bytes of a message.
inline SentMessage Describe(const std::string& subject, kx_stream_ns::Streamable& message) {
  SentMessage sent;
  sent.subject = subject;
  sent.classCode = message.GetClassCode();
  const kx_core_ns::Header* header = dynamic_cast<kx_core_ns::Header*>(&message);
  kx_core_ns::BlindCarrierMessage* carrier =
      dynamic_cast<kx_core_ns::BlindCarrierMessage*>(&message);
  if (carrier != nullptr) {
    header = &carrier->header;
    if (auto* text = dynamic_cast<kx_core_ns::SAR_char*>(carrier->PayloadOrNull());
        text != nullptr && text->m_array != nullptr)
      sent.text.assign(text->m_array, strnlen(text->m_array, text->GetSize()));
  }
  if (header != nullptr) {
    sent.trnCode = header->trnCode;
    sent.connectionId = header->connectionId;
    sent.requestId = header->requestId;
    sent.nElements = header->nElements;
    sent.trnNumber = header->trnNumber;
  }
  if (auto* limit = dynamic_cast<kx_deprecated_core_ns::TrdLimitHeader*>(&message)) {
    sent.ip = limit->GetIP().s_addr;
    sent.clientIp = limit->GetClientIP().s_addr;
  }
  sent.bytes = Encoded(message);
  return sent;
}

class RecordingSession : public kx_deprecated_core_ns::LimitSession {
 public:
  std::unique_ptr<kx_deprecated_core_ns::LimitSender> CreateSender(
      const std::string& subject) override {
    return std::make_unique<Sender>(*this, subject);
  }

  std::vector<SentMessage> m_sent;
  int m_failAt = -1;  // the index of the send that throws the messaging exception

 private:
  class Sender : public kx_deprecated_core_ns::LimitSender {
   public:
    Sender(RecordingSession& session, std::string subject)
        : m_session(session), m_subject(std::move(subject)) {}
    void Send(kx_stream_ns::Streamable& message) override {
      if (static_cast<int>(m_session.m_sent.size()) == m_session.m_failAt) {
        m_session.m_failAt = -1;
        throw kx_stream_ns::QELmException("publish refused");
      }
      SentMessage sent = Describe(m_subject, message);
      m_session.m_sent.push_back(std::move(sent));
    }

   private:
    RecordingSession& m_session;
    std::string m_subject;
  };
};

}  // namespace kx_risk_test
