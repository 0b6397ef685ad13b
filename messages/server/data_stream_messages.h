// The messages of a data stream, which moves one source from a sending server to a receiving one
// in blocks of at most 2048 bytes, each acknowledged before the next leaves: the receiver's
// set-up request, the sender's set-up response, a block and its acknowledgement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_datastream_ns {

// What the sending side keeps of one received set-up request.
struct DataStreamRequestContext {
  kx_stream_ns::QELmSubject replyAddress;  // the requester's inbox
  std::string senderText;
  std::string receiverText;
  std::optional<kx_stream_ns::QELmSession> session;
  int32_t xfertype = 0;
};

class DataStreamSetupRequest : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 471;
  // The one transfer type a server answers: the risk files.
  static constexpr int32_t kRiskFiles = 1;

  KX_CLASS_IDENTITY(kClassCode, "DataStreamSetupRequest")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  void SetReceiverText(const char* text) { m_ReceiverText = text ? text : ""; }
  void SetXferType(int32_t type) { m_xfertype = type; }
  int32_t GetXferType() const { return m_xfertype; }
  const char* GetReceiverText() const { return m_ReceiverText.c_str(); }
  // Fills `context` for answering this request, which arrived with `replyAddress`. Inline, so
  // that only the programs that answer requests link the messaging session.
  void MakeRequestContext(DataStreamRequestContext& context,
                          const kx_stream_ns::QELmSession& session,
                          const kx_stream_ns::QELmSubject& replyAddress,
                          const char* senderText) const {
    context.senderText = senderText ? senderText : "";
    context.receiverText = m_ReceiverText;
    context.xfertype = m_xfertype;
    context.session.emplace(session);
    context.replyAddress = replyAddress;
  }

  std::string m_ReceiverText;  // names the requesting end
  int32_t m_xfertype = 0;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_ReceiverText", &DataStreamSetupRequest::m_ReceiverText,
                           kx_stream_ns::kText),
      kx_stream_ns::Member("m_xfertype", &DataStreamSetupRequest::m_xfertype,
                           kx_stream_ns::kPlain));
};

class DataStreamSetupResponse : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 473;
  static constexpr int32_t kAccepted = 0, kDenied = 1, kError = 2;

  KX_CLASS_IDENTITY(kClassCode, "DataStreamSetupResponse")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  std::string m_SenderText;  // names the sending end
  std::string m_Msg;         // the reason of a refusal or an error
  int32_t m_code = kError;   // a response never set reports an error

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_SenderText", &DataStreamSetupResponse::m_SenderText,
                           kx_stream_ns::kText),
      kx_stream_ns::Member("m_code", &DataStreamSetupResponse::m_code, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_Msg", &DataStreamSetupResponse::m_Msg, kx_stream_ns::kText));
};

}  // namespace kx_datastream_ns

namespace datastream_internal_ns {

class DataStreamData : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 467;
  static constexpr size_t kBlockSize = 2048;
  enum code_t : int32_t { kMore = 0, kLast = 1, kReadError = 2 };
  static constexpr const char* kReadErrorText = "error occured in reading data";

  KX_CLASS_IDENTITY(kClassCode, "DataStreamData")
  // Reading refuses a size above the block (StreamUnderflow).
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  // Zero-filled, so no earlier memory travels in the unused part of a block.
  char m_data[kBlockSize] = {};
  uint32_t m_datasize = 0;  // valid bytes of m_data
  uint32_t m_seq = 0;
  code_t m_code = kMore;

 private:
  // Wire order differs from declaration order.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_data", &DataStreamData::m_data, kx_stream_ns::kChars),
      kx_stream_ns::Member("m_seq", &DataStreamData::m_seq, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_code", &DataStreamData::m_code, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_datasize", &DataStreamData::m_datasize, kx_stream_ns::kPlain));
};

class DataStreamAck : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 469;
  // Block accepted; last block accepted; unexpected number; receiver gave up waiting; write
  // failed at the receiver.
  static constexpr int32_t kNext = 0, kComplete = 1, kBadSequence = 2, kTimedOut = 3,
                           kWriteFailed = 4;

  DataStreamAck() = default;
  DataStreamAck(int32_t code, uint32_t seq) : m_ackcode(code), m_seq(seq) {}

  KX_CLASS_IDENTITY(kClassCode, "DataStreamAck")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t m_ackcode = kNext;
  uint32_t m_seq = 0;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_ackcode", &DataStreamAck::m_ackcode, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_seq", &DataStreamAck::m_seq, kx_stream_ns::kPlain));
};

}  // namespace datastream_internal_ns
