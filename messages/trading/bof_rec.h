// BofRec: a back-office record, one trading record (order, fill, fill modification, give-up or
// position) carried with its record type and the sequence numbers of both sides; SAR_BofRec is
// its list. DownloadBlock<T>: a transaction header followed by a batch of records of one class
// (back-office records or orders).
#pragma once

#include <cstdint>
#include <vector>

#include "messages/trading/order.h"
#include "stream/carriers.h"
#include "stream/core_class.h"
#include "stream/header.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/sar_array.h"

namespace kx_core_ns {

class BofRec : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<BlindCarrier> {
  using Base = kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<BlindCarrier>;

 public:
  static constexpr uint16_t kClassCode = 61;

  BofRec() = default;
  // A deep copy of the payload, then its content copied by its class's assignment.
  BofRec(const BofRec& other);
  // Keeps an owned payload of the other record's class (else makes a new default one) and
  // copies the content into it: orders, fill modifications, fills, give-ups and positions by
  // their assignment, any other class by streaming. A record without payload leaves this one's
  // payload as it was.
  BofRec& operator=(const BofRec& other);
  ~BofRec() override = default;

  KX_CLASS_IDENTITY(kClassCode, "BofRec")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void OnPayloadChanged() override { m_typedPayload = dynamic_cast<CoreClass*>(m_payload); }

  // The payload as a message class, or null.
  CoreClass* TypedPayload() const { return m_typedPayload; }

  int32_t m_recordType = 0;
  int32_t m_sinkSequenceNumber = 0;
  int32_t m_sourceSequenceNumber = 0;

 private:
  // The three numbers and the payload's content by class.
  void CopyRecord(const BofRec& other);

  CoreClass* m_typedPayload = nullptr;

  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_recordType", &BofRec::m_recordType, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_sinkSequenceNumber", &BofRec::m_sinkSequenceNumber,
                           kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_sourceSequenceNumber", &BofRec::m_sourceSequenceNumber,
                           kx_stream_ns::kPlain));
};

class SAR_BofRec : public SAR_Array<BofRec> {
 public:
  static constexpr uint16_t kClassCode = 147;
  explicit SAR_BofRec(uint32_t count = 2) : SAR_Array<BofRec>(count) {}
  ~SAR_BofRec() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_BofRec")
};

template <typename T>
struct DownloadBlockCode;
template <>
struct DownloadBlockCode<Order> {
  static constexpr uint16_t kValue = 315;
};
template <>
struct DownloadBlockCode<BofRec> {
  static constexpr uint16_t kValue = 317;
};

// The identity carries the code only; the registry knows the classes as "DownloadOrderBlock"
// and "DownloadBofRecBlock".
template <typename T>
class DownloadBlock : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<Header> {
 public:
  static constexpr uint16_t kClassCode = DownloadBlockCode<T>::kValue;

  DownloadBlock() = default;
  DownloadBlock(const DownloadBlock&) = default;
  DownloadBlock& operator=(const DownloadBlock&) = default;
  ~DownloadBlock() override = default;

  KX_CLASS_IDENTITY(kClassCode, "")
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Header::Stream(s, insert);
    StreamMember(s, insert, "m_batch", m_batch, kx_stream_ns::kSequence);
    return s;
  }

  std::vector<T> m_batch;
};

using DownloadOrderBlock = DownloadBlock<Order>;
using DownloadBofRecBlock = DownloadBlock<BofRec>;

}  // namespace kx_core_ns
