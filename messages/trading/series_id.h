// SeriesID: one tradable series of a product (expiry, strike, precision, tick, currency, option
// and expiry codes, key and names), the instrument of orders, fills, positions and prices and the
// key of series-keyed maps. Fields added after the named form was fixed travel there as
// attachments: the full name (126) and the option and expiry codes as letters (184, a
// SeriesEnumsTransfer); the fast form carries them in the block and as trailing data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sys/kx_date.h"
#include "messages/trading/prod_id.h"
#include "messages/trading/tick_price.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct SeriesIdBlockCopyableBase {
  int32_t precision = 0;
  int32_t decimals = 0;
  int32_t srs_precision = 0;
  int32_t srs_decimals = 0;
  int32_t strike = 0;
  int16_t comb_code = 500;  // a SeriesCombCodesEnum value
  uint16_t extra_code = 0;
  uint32_t series_flags = 0;  // option type, exercise style, period codes: see SeriesFlag
  char callput = ' ';         // a CallPutCodesEnum value
  char fractional = 'F';
  char price_display_type = 0;
  char version = 0;
  kx_coreutils_ns::KXDate exp{};
  kx_coreutils_ns::KXDate start_date{};
  kx_coreutils_ns::KXDate contr_exp{};
  char strike_display_flag = 'D';
  char currency_code[4] = {};
  char seriesKey[40] = {};
  char seriesName[20] = {};  // at most 19 characters and a NUL
  uint8_t reserved[3] = {};
};
static_assert(sizeof(SeriesIdBlockCopyableBase) == 112);
static_assert(offsetof(SeriesIdBlockCopyableBase, strike) == 16);
static_assert(offsetof(SeriesIdBlockCopyableBase, comb_code) == 20);
static_assert(offsetof(SeriesIdBlockCopyableBase, series_flags) == 24);
static_assert(offsetof(SeriesIdBlockCopyableBase, callput) == 28);
static_assert(offsetof(SeriesIdBlockCopyableBase, version) == 31);
static_assert(offsetof(SeriesIdBlockCopyableBase, exp) == 32);
static_assert(offsetof(SeriesIdBlockCopyableBase, contr_exp) == 40);
static_assert(offsetof(SeriesIdBlockCopyableBase, strike_display_flag) == 44);
static_assert(offsetof(SeriesIdBlockCopyableBase, currency_code) == 45);
static_assert(offsetof(SeriesIdBlockCopyableBase, seriesKey) == 49);
static_assert(offsetof(SeriesIdBlockCopyableBase, seriesName) == 89);
static_assert(offsetof(SeriesIdBlockCopyableBase, reserved) == 109);

}  // namespace detail

// Data a gateway keeps with a series: at most 32 bytes.
struct GatewayInternalData {
  static constexpr int16_t kCapacity = 32;
  int16_t m_length = 0;
  uint8_t m_data[kCapacity] = {};
};

// The option and expiry codes of a series as letters, by their index in the vector.
class SeriesEnumsTransfer
    : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<kx_stream_ns::Streamable> {
 public:
  static constexpr uint16_t kClassCode = 503;
  ~SeriesEnumsTransfer() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SeriesEnumsTransfer")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  std::vector<int32_t> m_transferredFlags;
};

// The fields of series_flags, numbered by their entry in SeriesEnumsTransfer (entry 3 is
// extra_code).
enum class SeriesFlag {
  kOptionType = 0,     // 'P' put, 'C' call, 'X' neither
  kExerciseStyle = 1,  // 'A', 'E', 'X'
  kFirstPeriod = 2,    // 'D', 'M', 'Q', 'Y', 'W', 'X'
  kSwitchN = 4,        // 'N' set, 'D' clear
  kSwitchH = 5,        // 'H' set, 'N' clear
  kSecondPeriod = 6,   // 'D', 'W', 'M', 'Q', 'Y', 'X'
};

class SeriesID final
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtension<detail::SeriesIdBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 157;
  static constexpr int16_t kFullNameKey = 126;
  static constexpr int16_t kEnumsKey = 184;
  // Transfer vectors longer than this come from newer peers and are kept on the object.
  static constexpr size_t kTransferredEntries = 7;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::SeriesIdBlockCopyableBase>;

  SeriesID() = default;
  // Copies everything but the extension bytes of the series and its tick.
  SeriesID(const SeriesID& other);
  SeriesID& operator=(const SeriesID& other);
  ~SeriesID() override = default;

  KX_CLASS_IDENTITY(kClassCode, "SeriesID")
  ObjectStream& Stream(ObjectStream& s, int insert) override { return Stream(s, insert, strike); }
  // The named form writing `strikeToWrite` in place of the block's strike (legs pass their
  // own); reading always stores into the block.
  ObjectStream& Stream(ObjectStream& s, int insert, int32_t strikeToWrite);
  // Drops the attachments of the series and of its product.
  void Clear() override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;
  // The fast form of a series nested in another object (no class header), for the owner's
  // one-pass write: the room it takes, 0 when the series or its product holds attachments (then
  // InsertFaster writes it); and that form written into the room reserved for it.
  size_t NestedFastSize() const;
  uint8_t* PutNestedFast(uint8_t* out) const;

  // Exchange of the product (signed), then the first 40 characters of the key.
  bool operator<(const SeriesID& other) const;

  char GetFlagLetter(SeriesFlag field) const;
  // A letter the field does not know clears it ('N' and 'H' set their switches, any other
  // letter clears them).
  void SetFlagLetter(SeriesFlag field, char letter);

  // The full name (absent, or a text of which seriesName keeps the first 19 characters).
  const std::string* FullSeriesName() const {
    return m_fullSeriesName ? &*m_fullSeriesName : nullptr;
  }
  // Takes the characters up to the first NUL or `length`.
  void SetFullSeriesName(const char* bytes, size_t length);
  void SetFullSeriesName(const char* text);
  void FreeFullSeriesName() { m_fullSeriesName.reset(); }

  const GatewayInternalData* GatewayData() const { return m_gwInternalData.get(); }
  // False (nothing changed) for more than 32 bytes.
  bool SetGatewayData(const void* bytes, int16_t length);
  void FreeGatewayData() { m_gwInternalData.reset(); }

  ProdID prod;
  TickPrice tick;

 private:
  // Named members after the strike, in wire order; the rest of the form is written out below.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("version", &SeriesID::version, kx_stream_ns::kCompressedChar),
      kx_stream_ns::Member("callput", &SeriesID::callput, kx_stream_ns::kPlainAs<int32_t>),
      kx_stream_ns::Member("fractional", &SeriesID::fractional,
                           kx_stream_ns::kCompressedLowBits<int32_t>),
      kx_stream_ns::Member("price_display_type", &SeriesID::price_display_type,
                           kx_stream_ns::kCompressedLowBits<int32_t>),
      kx_stream_ns::Member("currency_code", &SeriesID::currency_code, kx_stream_ns::kChars),
      kx_stream_ns::Member("comb_code", &SeriesID::comb_code,
                           kx_stream_ns::kCompressedLowBits<int32_t>),
      kx_stream_ns::Member("precision", &SeriesID::precision, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("decimals", &SeriesID::decimals, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("srs_precision", &SeriesID::srs_precision, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("srs_decimals", &SeriesID::srs_decimals, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("tick", &SeriesID::tick, kx_stream_ns::kNested),
      kx_stream_ns::Member("contr_exp", &SeriesID::contr_exp, kx_stream_ns::kNested),
      kx_stream_ns::Member("strike_display_flag", &SeriesID::strike_display_flag,
                           kx_stream_ns::kCompressedChar),
      kx_stream_ns::Member("seriesKey", &SeriesID::seriesKey, kx_stream_ns::kChars),
      kx_stream_ns::Member("seriesName", &SeriesID::seriesName, kx_stream_ns::kChars));

 public:
  // Nested in its usual shape (IsPlainNamedWrite), the named write is an empty attachment list,
  // these members with the block's strike, the two empty dummies and an absent gateway record:
  // it joins its owner's write runs.
  static constexpr auto kNamedWrite = kx_stream_ns::MemberList(
      kx_stream_ns::Constant<uint32_t{0}>("attachment", kx_stream_ns::kCompressed),
      kx_stream_ns::Member("prod", &SeriesID::prod, kx_stream_ns::kNested),
      kx_stream_ns::Member("exp", &SeriesID::exp, kx_stream_ns::kNested),
      kx_stream_ns::Member("start_date", &SeriesID::start_date, kx_stream_ns::kNested),
      kx_stream_ns::Member("strike", &SeriesID::strike, kx_stream_ns::kCompressedAs<int64_t>),
      kMembers, kx_stream_ns::EmptyText("dummy"), kx_stream_ns::EmptyText("dummy"),
      kx_stream_ns::Constant<int16_t{0}>("size", kx_stream_ns::kCompressed),
      kx_stream_ns::Constant<uint32_t{0}>("gateway_internal", kx_stream_ns::kCompressed));
  // No attachments of its own and none that a write adds (a full name other than seriesName,
  // series flags), and no gateway record.
  bool IsPlainNamedWrite() const;
  // Read in that shape (no attachments, empty dummies, no gateway record on the wire or held).
  bool FinishPlainNamedRead();

 private:
  // Attachments 126 and 184 around the CoreClass part.
  void PutNamedAttachments(size_t& transferred);
  // True when the full name (126) arrived.
  bool TakeNamedAttachments(kx_stream_ns::AttachmentTaker& take);
  // seriesName and the full name agree after a read.
  void ApplyNameRule(bool fullNameArrived);
  void StreamGatewayData(ObjectStream& s, int insert);
  void InsertGatewayFaster(NTLSStorage::FastStreamBuffer& b) const;
  void ExtractGatewayFaster(NTLSStorage::FastStreamBuffer& b);

  std::optional<std::string> m_fullSeriesName;
  std::unique_ptr<GatewayInternalData> m_gwInternalData;
};

}  // namespace kx_core_ns
