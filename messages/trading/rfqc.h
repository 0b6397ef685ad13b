// Requests for quote: RFQC (series, quantity, price, action and the requester's routing part)
// and RFQCRes (the response: a status, a text and the request it answers). Fields added after
// the first layout travel as attachments on the named path and inside the block on the fast one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/trading/routing_data.h"
#include "messages/trading/series_id.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

// The character fields are sent whole (NUL padding included) and count as empty when their
// first byte is NUL.
struct RFQCBlockCopyableBase {
  int32_t qty = 0;
  int32_t prc = 0;
  int32_t action = 0;                // an AEnum_RFQActionCodes value
  int32_t m_quoteType = 0;           // an AEnum_QuoteType value; attachment 127
  char m_attachedChars214[3] = {};   // attachment 214
  char m_attachedChars215[4] = {};   // attachment 215
  uint8_t m_attachedByte219 = 0;     // attachment 219
  char m_attachedChars227[64] = {};  // attachment 227
  int32_t m_attachedValue228 = 0;    // attachment 228
};
static_assert(sizeof(RFQCBlockCopyableBase) == 92);
static_assert(offsetof(RFQCBlockCopyableBase, m_attachedChars214) == 16);
static_assert(offsetof(RFQCBlockCopyableBase, m_attachedChars215) == 19);
static_assert(offsetof(RFQCBlockCopyableBase, m_attachedByte219) == 23);
static_assert(offsetof(RFQCBlockCopyableBase, m_attachedChars227) == 24);
static_assert(offsetof(RFQCBlockCopyableBase, m_attachedValue228) == 88);

struct RFQCResBlockCopyableBase {
  int32_t rfq_sts = 0;               // an AEnum_RFQStatusCodes value
  char m_attachedChars229[64] = {};  // attachment 229
};
static_assert(sizeof(RFQCResBlockCopyableBase) == 68);

}  // namespace detail

class RFQC : public CoreClass,
             public kx_stream_ns::BlockCopyableExtension<detail::RFQCBlockCopyableBase>,
             public RoutingData {
 public:
  static constexpr uint16_t kClassCode = 169;
  static constexpr int16_t kQuoteTypeKey = 127;
  static constexpr int16_t kChars214Key = 214;
  static constexpr int16_t kChars215Key = 215;
  static constexpr int16_t kByte219Key = 219;
  static constexpr int16_t kChars227Key = 227;
  static constexpr int16_t kValue228Key = 228;
  static constexpr int16_t kText237Key = 237;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::RFQCBlockCopyableBase>;
  using ObjectStream = kx_stream_ns::ObjectStream;

  RFQC() = default;
  // The copy starts without the extension bytes of the request and routing blocks.
  RFQC(const RFQC&) = default;
  RFQC& operator=(const RFQC&) = default;
  ~RFQC() override = default;

  KX_CLASS_IDENTITY(kClassCode, "RFQC")
  // The routing part in its attachment form; the added fields as attachments 127 to 237.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // Attachment 237 in the header, the block, the routing part, the series, "user_name".
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  SeriesID srs;
  std::string user_name;
  std::string m_attachedText237;  // attachment 237

 private:
  void StreamRouting(ObjectStream& s, int insert) {
    StreamRoutingMembers(s, insert, ExchangeMgtForm::kAttachments);
  }
  // Takes the added fields out of the attachments after a named read.
  void TakeAddedFields();
  void TakeText();

  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("srs", &RFQC::srs, kx_stream_ns::kNested),
      kx_stream_ns::Member("qty", &RFQC::qty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("prc", &RFQC::prc, kx_stream_ns::kPlain),
      kx_stream_ns::Member("action", &RFQC::action, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&RFQC::StreamRouting),
      kx_stream_ns::Member("user_name", &RFQC::user_name, kx_stream_ns::kText));
};

class RFQCRes : public CoreClass,
                public kx_stream_ns::BlockCopyableExtension<detail::RFQCResBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 189;
  static constexpr int16_t kText226Key = 226;
  static constexpr int16_t kChars229Key = 229;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::RFQCResBlockCopyableBase>;

  RFQCRes() = default;
  RFQCRes(const RFQCRes&) = default;
  RFQCRes& operator=(const RFQCRes&) = default;
  ~RFQCRes() override = default;

  KX_CLASS_IDENTITY(kClassCode, "RFQCRes")
  // "rfq", "rfq_sts"; the text as attachment 226, the 64 characters as 229 when not empty.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // Attachment 226 in the header, the block (with the 64 characters), the request.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  RFQC rfq;
  std::string m_attachedText226;  // attachment 226

 private:
  void TakeText();
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("rfq", &RFQCRes::rfq, kx_stream_ns::kNested),
      kx_stream_ns::Member("rfq_sts", &RFQCRes::rfq_sts, kx_stream_ns::kPlain));
};

}  // namespace kx_core_ns
